#include "platform/kernel/internal/object_table.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/base/paths.h"
#include "platform/kernel/access.h"

namespace qm::kernel::detail {
namespace {

constexpr std::uint64_t kMagic = 0x4A424F4D51u;  // "QMOBJ"
constexpr std::uint32_t kVersion = 2;            // 2: sizes in the header

bool readStat(pid_t pid, char* state, std::uint64_t* start) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  char* p = std::strrchr(buf, ')');
  if (p == nullptr) return false;
  // After ")": field 3 (state) ... field 22 (start time).
  ++p;
  int field = 2;
  char* save = nullptr;
  for (char* tok = ::strtok_r(p, " ", &save); tok != nullptr;
       tok = ::strtok_r(nullptr, " ", &save)) {
    ++field;
    if (field == 3) *state = tok[0];
    if (field == 22) {
      *start = std::strtoull(tok, nullptr, 10);
      return true;
    }
  }
  return false;
}

DWORD errnoToWin32(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case ENOSPC:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
      return ERROR_INVALID_NAME;
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace

namespace {

// Bumped in the child of every fork(), so the cached identities below are
// recomputed there without a system call on every use.
std::atomic<std::uint32_t> g_forkGeneration{1};

const bool g_atforkRegistered = [] {
  pthread_atfork(nullptr, nullptr, [] { g_forkGeneration.fetch_add(1); });
  return true;
}();

}  // namespace

std::int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Identity Self() {
  static std::mutex m;
  static std::uint32_t cachedGeneration = 0;
  static Identity cached;
  static std::atomic<std::uint32_t> readyGeneration{0};
  std::uint32_t generation = g_forkGeneration.load(std::memory_order_acquire);
  if (readyGeneration.load(std::memory_order_acquire) != generation) {
    std::lock_guard<std::mutex> guard(m);
    if (cachedGeneration != generation) {
      Identity fresh;
      fresh.pid = ::getpid();
      char state = 0;
      readStat(fresh.pid, &state, &fresh.startTime);
      cached = fresh;
      cachedGeneration = generation;
    }
    Identity out = cached;
    readyGeneration.store(generation, std::memory_order_release);
    return out;
  }
  return cached;
}

pid_t CurrentTid() {
  thread_local std::uint32_t generation = 0;
  thread_local pid_t tid = 0;
  std::uint32_t now = g_forkGeneration.load(std::memory_order_acquire);
  if (generation != now) {
    tid = ::gettid();
    generation = now;
  }
  return tid;
}

bool ProcessAlive(const Identity& who) {
  if (who.pid <= 0) return false;
  if (::kill(who.pid, 0) != 0 && errno == ESRCH) return false;
  char state = 0;
  std::uint64_t start = 0;
  if (!readStat(who.pid, &state, &start)) return false;
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  return start == who.startTime;
}

bool ThreadAlive(const Identity& who, pid_t tid) {
  Identity self = Self();
  if (who.pid != self.pid || who.startTime != self.startTime) {
    if (!ProcessAlive(who)) return false;
  }
  if (::syscall(SYS_tgkill, who.pid, tid, 0) != 0 && errno == ESRCH) return false;
  return true;
}

namespace {

// ProcessAlive reads /proc; opens and closes call Reap often (on request
// paths), so a verdict "alive" is kept for a short while. A gone process is
// still seen at once (kill answers ESRCH); only a zombie or a reused pid can
// pass for its old self, for at most kAliveCacheNs.
constexpr std::int64_t kAliveCacheNs = 200'000'000;

bool recentlyAlive(const Identity& who) {
  if (who.pid <= 0) return false;
  if (::kill(who.pid, 0) != 0 && errno == ESRCH) return false;
  struct Verified {
    Identity who;
    std::int64_t at;
  };
  static std::mutex m;
  static Verified cache[32];
  static std::size_t next = 0;
  const std::int64_t now = MonotonicNs();
  {
    std::lock_guard<std::mutex> guard(m);
    for (const Verified& v : cache) {
      if (v.who.pid == who.pid && v.who.startTime == who.startTime && now - v.at < kAliveCacheNs) {
        return true;
      }
    }
  }
  if (!ProcessAlive(who)) return false;
  std::lock_guard<std::mutex> guard(m);
  cache[next] = Verified{who, now};
  next = (next + 1) % (sizeof cache / sizeof cache[0]);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Problems, settings, test hooks
// ---------------------------------------------------------------------------

void ReportProblem(const char* key, const std::string& text) {
  struct Seen {
    std::int64_t at;
    std::uint64_t leftOut;
  };
  static std::mutex m;
  static auto* seen = new std::map<std::string, Seen>();  // lives to the end of the process
  constexpr std::int64_t kQuietNs = 60'000'000'000;
  const std::int64_t now = MonotonicNs();
  std::string line = "quillmarch kernel objects: " + text;
  {
    std::lock_guard<std::mutex> guard(m);
    auto it = seen->find(key);
    if (it != seen->end() && now - it->second.at < kQuietNs) {
      ++it->second.leftOut;
      return;
    }
    if (it != seen->end() && it->second.leftOut != 0) {
      line += " (" + std::to_string(it->second.leftOut) + " more like it left out)";
    }
    (*seen)[key] = Seen{now, 0};
  }
  line += "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

namespace {

std::atomic<void (*)()> g_afterAllocHook{nullptr};
std::atomic<std::int64_t> g_operationBoundNs{
    std::chrono::duration_cast<std::chrono::nanoseconds>(kOperationBound).count()};

// A whole number setting within [low, high]; fallback when it is not set.
std::uint32_t numberSetting(const char* name, std::uint32_t fallback, std::uint32_t low,
                            std::uint32_t high) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (errno != 0 || *end != '\0' || *v == '-') {
    ReportProblem(name, std::string(name) + "=\"" + v + "\" is not a number; using " +
                            std::to_string(fallback));
    return fallback;
  }
  if (n < low || n > high) {
    std::uint32_t used = static_cast<std::uint32_t>(std::clamp<unsigned long long>(n, low, high));
    ReportProblem(name, std::string(name) + "=" + v + " is outside " + std::to_string(low) + ".." +
                            std::to_string(high) + "; using " + std::to_string(used));
    return used;
  }
  return static_cast<std::uint32_t>(n);
}

// Where each part of a table lies, from its sizes.
struct Layout {
  std::uint32_t slots = 0;
  std::uint32_t holders = 0;
  std::uint32_t slotShare = 0;
  std::uint32_t holderShare = 0;
  std::size_t slotsAt = 0;
  std::size_t holdersAt = 0;
  std::size_t bytes = 0;
};

constexpr std::uint32_t kMinCount = 16;
constexpr std::uint32_t kMaxSlots = 65536;
constexpr std::uint32_t kMaxHolders = 262144;

std::size_t alignUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

Layout layoutFor(std::uint32_t slots, std::uint32_t holders, std::uint32_t slotShare,
                 std::uint32_t holderShare) {
  Layout l;
  l.slots = slots;
  l.holders = holders;
  l.slotShare = slotShare;
  l.holderShare = holderShare;
  l.slotsAt = alignUp(sizeof(Segment), 64);
  l.holdersAt = alignUp(l.slotsAt + sizeof(Slot) * slots, 64);
  l.bytes = l.holdersAt + sizeof(Holder) * holders;
  return l;
}

Layout layoutFromSettings() {
  std::uint32_t slots =
      numberSetting("QUILLMARCH_OBJECT_SLOTS", kDefaultSlots, kMinCount, kMaxSlots);
  std::uint32_t holders =
      numberSetting("QUILLMARCH_OBJECT_HOLDERS", kDefaultHolders, kMinCount, kMaxHolders);
  std::uint32_t percent = numberSetting("QUILLMARCH_OBJECT_SHARE", kDefaultSharePercent, 1, 100);
  auto share = [percent](std::uint32_t n) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::uint64_t{n} * percent / 100));
  };
  return layoutFor(slots, holders, share(slots), share(holders));
}

// The sizes recorded by a table's maker, when they make sense for a file of
// fileBytes.
bool layoutFromHeader(const Segment& h, std::size_t fileBytes, Layout* out) {
  if (h.slotCount < kMinCount || h.slotCount > kMaxSlots || h.holderCount < kMinCount ||
      h.holderCount > kMaxHolders || h.slotShare == 0 || h.slotShare > h.slotCount ||
      h.holderShare == 0 || h.holderShare > h.holderCount) {
    return false;
  }
  *out = layoutFor(h.slotCount, h.holderCount, h.slotShare, h.holderShare);
  return fileBytes >= out->bytes;
}

std::string describeFolder(const struct stat& st) {
  char text[96];
  std::snprintf(text, sizeof text, "owner %u, group %u, mode %04o",
                static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

enum class FolderState { Ready, Refused, Unavailable };

// What an administrator does about a refused folder.
std::string remedy(const std::string& dir) {
  if (dir.rfind("/dev/shm/", 0) == 0) {
    return "remove it, or let root make the folder under /run that every process then uses "
           "(systemd-tmpfiles --create, or start the service as root once)";
  }
  return "remove it and let root make it again (systemd-tmpfiles --create, or start the "
         "service as root)";
}

// Makes the folder when it is missing (set-group-id 2770 for the system's
// group) and checks that it is ours: a folder, no link, nobody outside the
// owner and the group, owned by us or given to the system's group.
// Unavailable (errno kept) when it is missing and cannot be made here.
FolderState prepareFolder(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return FolderState::Unavailable;
    if (::mkdir(dir.c_str(), 0700) == 0) {
      // setgid: files made inside belong to the folder's group.
      int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dfd >= 0) {
        ApplyGroupAccess(dfd, 02770);
        ::close(dfd);
      }
    } else if (errno != EEXIST) {
      return FolderState::Unavailable;
    }
    if (::lstat(dir.c_str(), &st) != 0) return FolderState::Unavailable;
  }
  std::string why;
  if (S_ISLNK(st.st_mode)) {
    why = "it is a link";
  } else if (!S_ISDIR(st.st_mode)) {
    why = "it is not a folder";
  } else if ((st.st_mode & 0007) != 0) {
    why = "it is open to other users (" + describeFolder(st) + ")";
  } else if (st.st_uid != ::geteuid() && st.st_gid != SystemGroupId()) {
    why = "it belongs to another user (" + describeFolder(st) + ")";
  } else {
    return FolderState::Ready;
  }
  ReportProblem(("refused " + dir).c_str(),
                "refused the folder " + dir + " for named objects: " + why + "; " + remedy(dir));
  return FolderState::Refused;
}

}  // namespace

bool MemoryFolder(const std::string& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

namespace {

// The namespace's folder: the one under /run wherever it exists or can be
// made, the one under /dev/shm otherwise. Root always uses /run (making its
// folder when missing, whatever file system /run is on): /dev/shm is open to
// every local user, and a folder someone else made there first must never
// stop the system. Every other process uses the folder under /run once it
// exists, so it meets root's processes there; only an unprivileged run
// where nobody made it (tests of an ordinary user) uses /dev/shm.
bool chooseFolder(const std::string& ns, std::string* dir, bool* removable, DWORD* error) {
  const ObjectFolderChoice choice = ObjectFolders(ns);
  struct stat st {};
  const bool privileged = ::geteuid() == 0;
  const bool runExists = ::lstat(choice.preferred.c_str(), &st) == 0;
  // Objects must not outlive a boot nor cost disk writes: where /run is on
  // a disk (some containers), an unprivileged run whose folder root has not
  // made goes to /dev/shm rather than making one there.
  const bool tryRun = privileged || runExists ||
                      MemoryFolder(choice.preferred.substr(0, choice.preferred.rfind('/')));
  DWORD unavailable = ERROR_INVALID_FUNCTION;
  if (tryRun) {
    switch (prepareFolder(choice.preferred)) {
      case FolderState::Ready:
        *dir = choice.preferred;
        *removable = false;
        return true;
      case FolderState::Refused:
        *error = ERROR_ACCESS_DENIED;
        return false;
      case FolderState::Unavailable: {
        const int cause = errno;
        unavailable = errnoToWin32(cause);
        if (privileged) {
          ReportProblem(("cannot make " + choice.preferred).c_str(),
                        "cannot make the folder " + choice.preferred +
                            " for named objects: " + std::strerror(cause) + "; root never uses " +
                            choice.fallback + " (any local user may make it first)");
          *error = unavailable;
          return false;
        }
        break;
      }
    }
  }
  switch (prepareFolder(choice.fallback)) {
    case FolderState::Ready:
      *dir = choice.fallback;
      *removable = true;
      return true;
    case FolderState::Refused:
      *error = ERROR_ACCESS_DENIED;
      return false;
    case FolderState::Unavailable:
      unavailable = errnoToWin32(errno);
      break;
  }
  *error = unavailable;
  return false;
}

// flock with a deadline (flock itself has none).
bool flockBy(int fd, std::int64_t deadline) {
  std::int64_t pause = 100'000;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    const std::int64_t now = MonotonicNs();
    if (now >= deadline) return false;
    pause = std::min({pause * 2, std::int64_t{10'000'000}, deadline - now});
    timespec ts{static_cast<time_t>(pause / 1000000000), static_cast<long>(pause % 1000000000)};
    ::nanosleep(&ts, nullptr);
  }
}

timespec toTimespec(std::int64_t ns) {
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

#if defined(__SANITIZE_THREAD__)
#define QM_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QM_THREAD_SANITIZER 1
#endif
#endif

// pthread_mutex_lock by a CLOCK_MONOTONIC deadline.
int lockBy(pthread_mutex_t* m, std::int64_t deadline) {
#if defined(QM_THREAD_SANITIZER)
  // ThreadSanitizer knows pthread_mutex_timedlock (CLOCK_REALTIME) but not
  // pthread_mutex_clocklock: short steps, so a change of the clock cannot
  // stretch the bound by more than one step.
  for (;;) {
    const std::int64_t now = MonotonicNs();
    const std::int64_t step = std::clamp<std::int64_t>(deadline - now, 0, 10'000'000);
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    const timespec until = toTimespec(real.tv_sec * std::int64_t{1000000000} + real.tv_nsec + step);
    int r = pthread_mutex_timedlock(m, &until);
    if (r != ETIMEDOUT || step == 0) return r;
  }
#else
  const timespec until = toTimespec(deadline);
  return pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &until);
#endif
}

std::int64_t operationBoundNs() { return g_operationBoundNs.load(std::memory_order_relaxed); }

}  // namespace

void SetAfterAllocHookForTest(void (*hook)()) { g_afterAllocHook.store(hook); }

void RunAfterAllocHook() {
  if (auto* hook = g_afterAllocHook.load(std::memory_order_relaxed)) hook();
}

void SetOperationBoundForTest(std::chrono::milliseconds bound) {
  g_operationBoundNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(bound).count());
}

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------

std::shared_ptr<Table> Table::ForCurrentNamespace(DWORD* error) {
  static std::mutex m;
  static std::map<std::string, std::shared_ptr<Table>>* cache =
      new std::map<std::string, std::shared_ptr<Table>>();  // lives to the end of the process
  std::string ns = qm::ObjectNamespace();
  std::lock_guard<std::mutex> guard(m);
  auto& entry = (*cache)[ns];
  if (entry && entry->seg_->dead.load(std::memory_order_acquire) == 0) return entry;
  entry = Open(ns, error);
  return entry;
}

std::shared_ptr<Table> Table::Open(const std::string& ns, DWORD* error) {
  const std::int64_t deadline = MonotonicNs() + operationBoundNs();
  auto failWith = [&](DWORD e, int fd) -> std::shared_ptr<Table> {
    *error = e;
    if (fd >= 0) ::close(fd);
    return nullptr;
  };
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string dir;
    bool removable = false;
    if (!chooseFolder(ns, &dir, &removable, error)) return nullptr;
    const std::string name = dir + "/objects";
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0 && errno == ENOENT) continue;  // the folder was removed meanwhile
    if (fd < 0) return failWith(errnoToWin32(errno), -1);
    if (!flockBy(fd, deadline)) {
      ReportProblem("flock", "the object table " + name + " stayed locked by another process");
      return failWith(ERROR_TIMEOUT, fd);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failWith(errnoToWin32(errno), fd);
    if (st.st_nlink == 0) {  // removed while we waited for the lock
      ::close(fd);
      continue;
    }
    Segment header;
    std::memset(static_cast<void*>(&header), 0, sizeof header);
    const std::size_t fileBytes = static_cast<std::size_t>(st.st_size);
    if (fileBytes >= sizeof header &&
        ::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
      return failWith(errnoToWin32(errno), fd);
    }
    // New, or its maker died before finishing: nobody uses it yet.
    const bool fresh = header.magic != kMagic;
    Layout layout;
    if (fresh) {
      layout = layoutFromSettings();
      ApplyGroupAccess(fd);
      if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(layout.bytes)) != 0) {
        return failWith(errnoToWin32(errno), fd);
      }
    } else if ((st.st_mode & 0007) != 0) {
      ReportProblem(("refused " + name).c_str(),
                    "refused the object table " + name + ": it is open to other users");
      return failWith(ERROR_ACCESS_DENIED, fd);
    } else if (header.version != kVersion || !layoutFromHeader(header, fileBytes, &layout)) {
      ReportProblem(("unreadable " + name).c_str(),
                    "the object table " + name + " is of another version or damaged");
      return failWith(ERROR_INVALID_DATA, fd);
    }
    void* p = ::mmap(nullptr, layout.bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return failWith(errnoToWin32(errno), fd);
    auto* seg = static_cast<Segment*>(p);
    if (fresh) {
      pthread_mutexattr_t attr;
      pthread_mutexattr_init(&attr);
      pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
      pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
      pthread_mutex_init(&seg->lock, &attr);
      pthread_mutexattr_destroy(&attr);
      seg->version = kVersion;
      seg->nextMappingId = 1;
      seg->slotCount = layout.slots;
      seg->holderCount = layout.holders;
      seg->slotShare = layout.slotShare;
      seg->holderShare = layout.holderShare;
      __atomic_store_n(&seg->magic, kMagic, __ATOMIC_RELEASE);
    }
    ::flock(fd, LOCK_UN);
    std::shared_ptr<Table> t(new Table());
    t->dir_ = dir;
    t->segName_ = name;
    t->removableFolder_ = removable;
    t->fd_ = fd;
    t->bytes_ = layout.bytes;
    t->seg_ = seg;
    t->slots_ = reinterpret_cast<Slot*>(static_cast<char*>(p) + layout.slotsAt);
    t->holders_ = reinterpret_cast<Holder*>(static_cast<char*>(p) + layout.holdersAt);
    t->slotCount_ = layout.slots;
    t->holderCount_ = layout.holders;
    t->slotShare_ = layout.slotShare;
    t->holderShare_ = layout.holderShare;
    t->ownGeneration_ = g_forkGeneration.load();
    return t;
  }
  *error = ERROR_INVALID_FUNCTION;
  return nullptr;
}

Table::~Table() {
  if (seg_ != nullptr) ::munmap(seg_, bytes_);
  if (fd_ >= 0) ::close(fd_);
}

// ---------------------------------------------------------------------------
// The lock
// ---------------------------------------------------------------------------

bool Table::Lock(std::int64_t deadline) {
  int r = pthread_mutex_trylock(&seg_->lock);
  if (r == EBUSY) {
    const std::int64_t start = MonotonicNs();
    const std::int64_t bound = operationBoundNs();
    if (deadline == kOperationDeadline) deadline = start + bound;
    bool reported = false;
    for (;;) {
      // An unbounded wait still comes up for air to say that it is stuck.
      const std::int64_t step = deadline >= 0 ? deadline : MonotonicNs() + bound;
      r = lockBy(&seg_->lock, step);
      if (r != ETIMEDOUT) break;
      const std::int64_t now = MonotonicNs();
      const bool givingUp = deadline >= 0 && now >= deadline;
      if (!reported && now - start >= bound) {
        reported = true;
        const pid_t owner = static_cast<pid_t>(
            __atomic_load_n(&seg_->lock.__data.__lock, __ATOMIC_RELAXED) & FUTEX_TID_MASK);
        ReportProblem("lock", "the object table " + segName_ + " has been locked for " +
                                  std::to_string((now - start) / 1000000) + " ms by thread " +
                                  std::to_string(owner) + " (stopped?); " +
                                  (givingUp ? "the call fails with ERROR_TIMEOUT"
                                            : "an unbounded wait keeps waiting"));
      }
      if (givingUp) return false;
    }
  }
  if (r == EOWNERDEAD) {
    pthread_mutex_consistent(&seg_->lock);
    ReapOrphans();
    r = 0;
  }
  if (r != 0) {
    ReportProblem("lock failed",
                  "the object table " + segName_ + " cannot be locked: " + std::strerror(r));
    return false;
  }
  if (pendingCount_.load(std::memory_order_acquire) != 0) ReleasePending();
  return true;
}

void Table::Unlock() { pthread_mutex_unlock(&seg_->lock); }

void Table::WakeAll() {
  if (seg_->waiters.load(std::memory_order_seq_cst) != 0) {
    ::syscall(SYS_futex, &seg_->seq, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  }
}

void Table::WakeSlot(std::uint32_t slot) {
  if (seg_->waiters.load(std::memory_order_seq_cst) != 0) {
    ::syscall(SYS_futex, &seg_->seq, FUTEX_WAKE_BITSET, INT_MAX, nullptr, nullptr, WakeBit(slot));
  }
}

std::string Table::MappingFileName(std::uint64_t id) const {
  return dir_ + "/map." + std::to_string(id);
}

// ---------------------------------------------------------------------------
// Holds and slots (lock held)
// ---------------------------------------------------------------------------

bool Table::IsSelf(const Identity& who) const {
  const Identity self = Self();
  return who.pid == self.pid && who.startTime == self.startTime;
}

void Table::SyncAfterFork() {
  const std::uint32_t generation = g_forkGeneration.load(std::memory_order_acquire);
  if (ownGeneration_ != generation) {  // a forked child holds nothing yet
    ownGeneration_ = generation;
    ownHolders_ = 0;
    ownCreated_ = 0;
  }
}

void Table::Reap() {
  Identity self = Self();
  struct Known {
    Identity who;
    bool alive;
  };
  std::vector<Known> known;
  const std::uint32_t end = std::min(seg_->holderHighWater, holderCount_);
  for (std::uint32_t i = 0; i < end; ++i) {
    Holder& h = holders_[i];
    if (h.who.pid == 0) continue;
    if (h.who.pid == self.pid && h.who.startTime == self.startTime) continue;
    bool alive = false;
    bool found = false;
    for (const Known& k : known) {
      if (k.who.pid == h.who.pid && k.who.startTime == h.who.startTime) {
        alive = k.alive;
        found = true;
        break;
      }
    }
    if (!found) {
      alive = recentlyAlive(h.who);
      known.push_back(Known{h.who, alive});
    }
    if (!alive) ReleaseHolder(i);
  }
}

// A process died holding the lock, perhaps between two steps of a change:
// every slot's holds are counted anew from the holder records, and slots
// that nobody holds are freed (a slot made but never held would otherwise
// be found by name and make a peer look present).
void Table::ReapOrphans() {
  for (std::uint32_t i = 0; i < slotCount_; ++i) slots_[i].holders = 0;
  std::uint32_t highWater = 0;
  for (std::uint32_t i = 0; i < holderCount_; ++i) {
    Holder& h = holders_[i];
    if (h.who.pid == 0) continue;
    if (h.slot >= slotCount_ || slots_[h.slot].kind == Kind::Free) {
      h.who = Identity{};  // half made: names no object
      continue;
    }
    ++slots_[h.slot].holders;
    highWater = i + 1;
  }
  seg_->holderHighWater = highWater;
  std::uint32_t used = 0;
  for (std::uint32_t i = 0; i < slotCount_; ++i) {
    if (slots_[i].kind == Kind::Free) continue;
    if (slots_[i].holders == 0) {
      FreeSlot(i);
    } else {
      ++used;
    }
  }
  seg_->usedSlots = used;
}

std::uint32_t Table::Find(const std::string& key) {
  for (std::uint32_t i = 0; i < slotCount_; ++i) {
    const Slot& s = slots_[i];
    if (s.kind != Kind::Free && s.name[0] != '\0' && key == s.name) return i;
  }
  return kNoIndex;
}

std::uint32_t Table::AllocSlot(Kind kind, const std::string& key) {
  SyncAfterFork();
  if (ownCreated_ >= slotShare_) {
    ReportProblem("slot share", "this process holds its whole share of " +
                                    std::to_string(slotShare_) + " objects it made in " + dir_ +
                                    " (QUILLMARCH_OBJECT_SHARE); creating more fails");
    return kNoIndex;
  }
  for (std::uint32_t i = 0; i < slotCount_; ++i) {
    Slot& s = slots_[i];
    if (s.kind != Kind::Free) continue;
    std::uint32_t generation = s.generation;
    std::memset(static_cast<void*>(&s), 0, sizeof s);
    s.generation = generation;
    s.kind = kind;
    std::memcpy(s.name, key.data(), key.size());
    s.name[key.size()] = '\0';
    ++seg_->usedSlots;
    return i;
  }
  ReportProblem("slots full", "all " + std::to_string(slotCount_) + " object slots of " + dir_ +
                                  " are in use (QUILLMARCH_OBJECT_SLOTS)");
  return kNoIndex;
}

std::uint32_t Table::AddHolder(std::uint32_t slot, bool creator) {
  SyncAfterFork();
  if (ownHolders_ >= holderShare_) {
    ReportProblem("holder share", "this process holds its whole share of " +
                                      std::to_string(holderShare_) + " handles and views in " +
                                      dir_ + " (QUILLMARCH_OBJECT_SHARE); opening more fails");
    return kNoIndex;
  }
  for (std::uint32_t i = 0; i < holderCount_; ++i) {
    Holder& h = holders_[i];
    if (h.who.pid != 0) continue;
    h.slot = slot;
    h.flags = creator ? kCreatorHold : 0;
    ++slots_[slot].holders;
    h.who = Self();
    if (i + 1 > seg_->holderHighWater) seg_->holderHighWater = i + 1;
    ++ownHolders_;
    if (creator) ++ownCreated_;
    return i;
  }
  ReportProblem("holders full", "all " + std::to_string(holderCount_) + " holder records of " +
                                    dir_ + " are in use (QUILLMARCH_OBJECT_HOLDERS)");
  return kNoIndex;
}

void Table::ReleaseHolder(std::uint32_t holder) {
  if (holder >= holderCount_) return;
  Holder& h = holders_[holder];
  if (h.who.pid == 0) return;
  if (IsSelf(h.who)) {
    SyncAfterFork();
    if (ownHolders_ > 0) --ownHolders_;
    if ((h.flags & kCreatorHold) != 0 && ownCreated_ > 0) --ownCreated_;
  }
  std::uint32_t slot = h.slot;
  h.who = Identity{};
  h.slot = 0;
  h.flags = 0;
  while (seg_->holderHighWater > 0 && holders_[seg_->holderHighWater - 1].who.pid == 0) {
    --seg_->holderHighWater;
  }
  if (slot >= slotCount_) return;
  Slot& s = slots_[slot];
  if (s.holders > 0 && --s.holders == 0) FreeSlot(slot);
}

void Table::FreeSlot(std::uint32_t i) {
  Slot& s = slots_[i];
  if (s.kind == Kind::Mapping) ::unlink(MappingFileName(s.mappingId).c_str());
  s.kind = Kind::Free;
  s.name[0] = '\0';
  ++s.generation;
  if (seg_->usedSlots > 0) --seg_->usedSlots;
}

void Table::ReleaseLater(std::uint32_t holder) {
  std::lock_guard<std::mutex> guard(pendingMutex_);
  pending_.push_back(Pending{holder, ::getpid()});
  pendingCount_.store(pending_.size(), std::memory_order_release);
}

void Table::ReleasePending() {
  std::vector<Pending> due;
  {
    std::lock_guard<std::mutex> guard(pendingMutex_);
    due.swap(pending_);
    pendingCount_.store(0, std::memory_order_release);
  }
  const pid_t pid = ::getpid();
  for (const Pending& p : due) {
    if (p.pid == pid) ReleaseHolder(p.holder);  // a forked child drops none of its parent's
  }
}

void Table::RemoveIfEmpty() {
  if (seg_->usedSlots != 0) return;  // unlocked peek; checked again below
  if (!flockBy(fd_, MonotonicNs() + operationBoundNs())) return;  // a later close tries again
  bool removed = false;
  if (Lock()) {
    if (seg_->usedSlots == 0 && seg_->dead.load() == 0 && ::unlink(segName_.c_str()) == 0) {
      seg_->dead.store(1, std::memory_order_release);
      removed = true;
    }
    Unlock();
  }
  ::flock(fd_, LOCK_UN);
  // The folder under /dev/shm goes with the table when it is empty (only its
  // owner may remove it: /dev/shm is sticky). The folders under /run stay:
  // a member who is not root could not make them again.
  if (removed && removableFolder_) ::rmdir(dir_.c_str());
}

}  // namespace qm::kernel::detail
