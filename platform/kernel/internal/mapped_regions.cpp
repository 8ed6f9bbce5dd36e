#include "platform/kernel/internal/mapped_regions.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace qm::kernel::detail {
namespace {

constexpr std::size_t kMaxRegions = 4096;

// One record. The signal handler reads it without a lock: `seq` is odd
// while the record changes, and a reader that sees it change reads again.
struct Region {
  std::atomic<std::uint32_t> seq;
  std::atomic<std::uintptr_t> begin;  // 0: the record is free
  std::atomic<std::uintptr_t> end;
  std::atomic<int> fd;
  std::atomic<bool> fdWritable;
  std::atomic<std::uint64_t> offset;
  std::atomic<int> prot;
  std::atomic<bool> shared;
  std::atomic<bool> detached;
  std::atomic<std::int64_t> windowStartMs;
  std::atomic<std::uint32_t> healsInWindow;
  std::atomic<std::uint32_t> faults;  // repairs so far
};

// Static storage, constant-initialised: usable from the first signal on.
Region g_regions[kMaxRegions];
std::atomic<std::size_t> g_used{0};  // records at or above are free
std::atomic<std::uint32_t> g_detached{0};
std::atomic<bool> g_handlerInstalled{false};
struct sigaction g_previous;

std::mutex& registryMutex() {
  static std::mutex* m = new std::mutex();  // lives to the end of the process
  return *m;
}

std::uintptr_t pageOf(std::uintptr_t address) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return address & ~(page - 1);
}

std::int64_t nowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The record holding address, or -1. Lock-free.
long find(std::uintptr_t address) {
  const std::size_t used = g_used.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < used; ++i) {
    Region& r = g_regions[i];
    const std::uint32_t before = r.seq.load(std::memory_order_acquire);
    if ((before & 1) != 0) continue;  // changing: not a region anyone touches yet
    // Acquire: a value of a change in progress brings the odd `seq` with
    // it, and the second look below cannot come before these.
    const std::uintptr_t begin = r.begin.load(std::memory_order_acquire);
    const std::uintptr_t end = r.end.load(std::memory_order_acquire);
    if (r.seq.load(std::memory_order_relaxed) != before) continue;
    if (begin != 0 && address >= begin && address < end) return static_cast<long>(i);
  }
  return -1;
}

void markDetached(Region& r) {
  if (!r.detached.exchange(true)) g_detached.fetch_add(1);
}

// Chains a SIGBUS that is not ours to what handled it before.
void chain(int sig, siginfo_t* info, void* context) {
  const struct sigaction& prev = g_previous;
  if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
    prev.sa_sigaction(sig, info, context);
    return;
  }
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
    prev.sa_handler(sig);
    return;
  }
  // The default action (an ignored fault would repeat for ever): restored,
  // and the signal made pending again; it ends the process once the handler
  // returns (a fault would also repeat and end it).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

void onBus(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  const bool repaired = info != nullptr && RepairFault(info->si_addr);
  errno = saved;
  if (!repaired) chain(sig, info, context);
}

void installHandler() {
  if (g_handlerInstalled.load(std::memory_order_acquire)) return;
  struct sigaction action {};
  action.sa_sigaction = onBus;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  if (::sigaction(SIGBUS, &action, &previous) != 0) return;
  g_previous = previous;
  g_handlerInstalled.store(true, std::memory_order_release);
}

}  // namespace

const std::atomic<std::uint32_t>* RegisterRegion(void* base, std::size_t length, int fd,
                                                 std::uint64_t offset, int prot, bool shared) {
  const int own = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
  if (fd >= 0 && own < 0) return nullptr;
  const int mode = own >= 0 ? ::fcntl(own, F_GETFL) : -1;
  std::lock_guard<std::mutex> guard(registryMutex());
  installHandler();
  const std::size_t used = g_used.load(std::memory_order_relaxed);
  std::size_t slot = used;
  for (std::size_t i = 0; i < used; ++i) {
    if (g_regions[i].begin.load(std::memory_order_relaxed) == 0) {
      slot = i;
      break;
    }
  }
  if (slot >= kMaxRegions) {
    if (own >= 0) ::close(own);
    return nullptr;
  }
  Region& r = g_regions[slot];
  r.seq.fetch_add(1, std::memory_order_acq_rel);
  // What find() reads is stored with release, after the odd `seq`.
  r.end.store(reinterpret_cast<std::uintptr_t>(base) + length, std::memory_order_release);
  r.fd.store(own, std::memory_order_relaxed);
  r.fdWritable.store(mode >= 0 && (mode & O_ACCMODE) == O_RDWR, std::memory_order_relaxed);
  r.offset.store(offset, std::memory_order_relaxed);
  r.prot.store(prot, std::memory_order_relaxed);
  r.shared.store(shared, std::memory_order_relaxed);
  r.detached.store(false, std::memory_order_relaxed);
  r.windowStartMs.store(0, std::memory_order_relaxed);
  r.healsInWindow.store(0, std::memory_order_relaxed);
  r.faults.store(0, std::memory_order_relaxed);
  r.begin.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_release);
  r.seq.fetch_add(1, std::memory_order_release);
  if (slot == used) g_used.store(used + 1, std::memory_order_release);
  return &r.faults;
}

void UnregisterRegion(const void* base) {
  const auto b = reinterpret_cast<std::uintptr_t>(base);
  std::lock_guard<std::mutex> guard(registryMutex());
  const std::size_t used = g_used.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < used; ++i) {
    Region& r = g_regions[i];
    if (r.begin.load(std::memory_order_relaxed) != b) continue;
    r.seq.fetch_add(1, std::memory_order_acq_rel);
    r.begin.store(0, std::memory_order_release);
    const int fd = r.fd.exchange(-1, std::memory_order_relaxed);
    if (r.detached.exchange(false)) g_detached.fetch_sub(1);
    r.seq.fetch_add(1, std::memory_order_release);
    if (fd >= 0) ::close(fd);
    return;
  }
}

bool RegionDetached(const void* base) {
  const long i = find(reinterpret_cast<std::uintptr_t>(base));
  return i >= 0 && g_regions[i].detached.load();
}

std::uint32_t RegionFaults(const void* base) {
  const long i = find(reinterpret_cast<std::uintptr_t>(base));
  return i >= 0 ? g_regions[i].faults.load() : 0;
}

bool AnyRegionDetached() { return g_detached.load(std::memory_order_relaxed) != 0; }

void ReattachRegions() {
  if (!AnyRegionDetached()) return;
  std::lock_guard<std::mutex> guard(registryMutex());
  const std::size_t used = g_used.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < used; ++i) {
    Region& r = g_regions[i];
    const std::uintptr_t begin = r.begin.load(std::memory_order_relaxed);
    if (begin == 0 || !r.detached.load()) continue;
    const int fd = r.fd.load(std::memory_order_relaxed);
    if (fd < 0) continue;
    const std::uintptr_t end = r.end.load(std::memory_order_relaxed);
    const std::uint64_t offset = r.offset.load(std::memory_order_relaxed);
    const auto needed = static_cast<off_t>(offset + (end - begin));
    struct stat st {};
    if (::fstat(fd, &st) != 0) continue;
    if (st.st_size < needed &&
        (!r.fdWritable.load(std::memory_order_relaxed) || ::ftruncate(fd, needed) != 0)) {
      continue;  // still too short: stays detached, tried again later
    }
    void* p = ::mmap(reinterpret_cast<void*>(begin), end - begin, r.prot.load(),
                     MAP_FIXED | (r.shared.load() ? MAP_SHARED : MAP_PRIVATE), fd,
                     static_cast<off_t>(offset));
    if (p == MAP_FAILED) continue;
    r.windowStartMs.store(0);
    r.healsInWindow.store(0);
    if (r.detached.exchange(false)) g_detached.fetch_sub(1);
  }
}

bool RepairFault(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  const long i = find(at);
  if (i < 0) return false;
  Region& r = g_regions[i];
  const std::uintptr_t begin = r.begin.load(std::memory_order_relaxed);
  const std::uintptr_t end = r.end.load(std::memory_order_relaxed);
  if (begin == 0) return false;

  // 1. Grow the file back, unless this region faults too often.
  const int fd = r.fd.load(std::memory_order_relaxed);
  const std::int64_t now = nowMs();
  if (now - r.windowStartMs.load() >= 1000) {
    r.windowStartMs.store(now);
    r.healsInWindow.store(0);
  }
  if (fd >= 0 && r.fdWritable.load(std::memory_order_relaxed) && !r.detached.load() &&
      r.healsInWindow.fetch_add(1) < kHealsPerSecond) {
    const auto needed = static_cast<off_t>(r.offset.load() + (end - begin));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_size >= needed || ::ftruncate(fd, needed) == 0)) {
      r.faults.fetch_add(1);
      return true;  // long enough now: the access is made again
    }
  }

  // 2. Private zero pages from the faulting page to the end of the region.
  const std::uintptr_t page = pageOf(at);
  void* p = ::mmap(reinterpret_cast<void*>(page), end - page, r.prot.load(),
                   MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  markDetached(r);
  r.faults.fetch_add(1);
  return true;
}

}  // namespace qm::kernel::detail
