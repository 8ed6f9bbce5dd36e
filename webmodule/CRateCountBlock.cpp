#include "webmodule/CRateCountBlock.h"

#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#include "Common/foundation/log_throttle.h"
#include "Common/foundation/ProLogger.h"

namespace {

constexpr std::uint32_t kMagic = 0x42435251;  // "QRCB"
constexpr std::uint32_t kVersion = 1;

std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

std::uint32_t RecordCheck(const CRateCountBlock::Record& r) {
  std::uint64_t h = Mix(r.rule ^ 0x9e3779b97f4a7c15ULL);
  h = Mix(h ^ (static_cast<std::uint64_t>(r.address) << 32 | static_cast<std::uint32_t>(r.count)));
  h = Mix(h ^ static_cast<std::uint64_t>(r.first));
  h = Mix(h ^ static_cast<std::uint32_t>(r.window));
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

std::uint32_t HeaderCheck(const CRateCountBlock::Header& h) {
  std::uint64_t x = Mix(static_cast<std::uint64_t>(h.magic) << 32 | h.version);
  x = Mix(x ^ (static_cast<std::uint64_t>(h.buckets) << 32 | h.slots));
  x = Mix(x ^ h.size);
  return static_cast<std::uint32_t>(x ^ (x >> 32));
}

bool HeaderWhole(const CRateCountBlock::Header& h) {
  return h.magic == kMagic && h.version == kVersion && h.buckets == CRateCountBlock::kBuckets &&
         h.slots == CRateCountBlock::kSlots && h.size == CRateCountBlock::kBlockSize &&
         h.check == HeaderCheck(h);
}

void Seal(CRateCountBlock::Record& r) { r.check = RecordCheck(r); }

// Milliseconds of the machine's monotonic clock (the same in every process),
// cut to 32 bits: lock words compare them by their difference.
std::uint32_t NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
                                    static_cast<std::uint64_t>(ts.tv_nsec) / 1000000);
}

std::uint64_t LockValue(std::uint32_t stamp) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(::getpid())) << 32 | stamp;
}

// Whether a lock word stands for a holder worth waiting for: taken within
// the stale bound by a process that still runs. Anything else (an old stamp,
// one from the future, a process that is gone) is taken over.
bool HolderLive(std::uint64_t word, std::uint32_t now) {
  const std::uint32_t age = now - static_cast<std::uint32_t>(word);
  if (age > CRateCountBlock::kStaleLockMs) return false;
  const auto pid = static_cast<pid_t>(word >> 32);
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Each kind of repair and each left-out count: one line a minute at most.
LogThrottle g_damageLines;
LogThrottle g_busyLines;

}  // namespace

std::uint64_t CRateCountBlock::RuleKey(std::string_view url, const ASBlocker::Limits& limits) {
  std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a over the lower-cased URL
  for (const char c : url) {
    const unsigned char u = static_cast<unsigned char>(c);
    h ^= (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
    h *= 0x100000001b3ULL;
  }
  h = Mix(h ^ limits.count);
  h = Mix(h ^ static_cast<std::uint64_t>(limits.timeDiff));
  return h != 0 ? h : 1;
}

CRateCountBlock::CRateCountBlock(ASBlocker::Clock clock, const char* name)
    : m_clock(std::move(clock)), m_name(name) {}

CRateCountBlock::~CRateCountBlock() {
  if (m_view != nullptr) UnmapViewOfFile(m_view);
}

std::time_t CRateCountBlock::Now() const { return m_clock ? m_clock() : std::time(nullptr); }

bool CRateCountBlock::Open() {
  if (m_view != nullptr) return true;
  m_mapping.reset(CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                    static_cast<DWORD>(kBlockSize), m_name));
  const DWORD error = GetLastError();
  if (!m_mapping) {
    g_Logger.logEvent(ProLogger::eError,
                      "CRateCountBlock::Open: the shared rate counts cannot be had (error %u); "
                      "each process counts its own requests",
                      static_cast<unsigned>(error));
    return false;
  }
  // A block of another size was made by something else: not ours to use.
  if (GetFileMappingSize(m_mapping.get()) != kBlockSize) {
    g_Logger.logEvent(ProLogger::eError,
                      "CRateCountBlock::Open: the shared rate counts have the wrong size (%llu "
                      "bytes); each process counts its own requests",
                      static_cast<unsigned long long>(GetFileMappingSize(m_mapping.get())));
    m_mapping.reset();
    return false;
  }
  m_view = MapViewOfFile(m_mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (m_view == nullptr) {
    g_Logger.logEvent(ProLogger::eError,
                      "CRateCountBlock::Open: the shared rate counts cannot be mapped (error %u); "
                      "each process counts its own requests",
                      static_cast<unsigned>(GetLastError()));
    m_mapping.reset();
    return false;
  }
  // A new block is all zeros: the first user lays it out, quietly.
  Rebuild(nullptr);
  return true;
}

void CRateCountBlock::Damaged(const char* what) {
  ++m_repairs;
  if (const std::uint64_t n = g_damageLines.Add()) {
    g_Logger.logEvent(ProLogger::eError,
                      "CRateCountBlock: the shared rate counts were damaged (%s) and repaired; "
                      "%llu repairs since the last line",
                      what, static_cast<unsigned long long>(n));
  }
}

bool CRateCountBlock::LockWord(std::uint64_t* word, bool* tookOver) {
  std::atomic_ref<std::uint64_t> lock(*word);
  const std::uint32_t start = NowMs();
  for (int round = 0;; ++round) {
    const std::uint32_t now = NowMs();
    std::uint64_t seen = 0;
    if (lock.compare_exchange_weak(seen, LockValue(now), std::memory_order_acquire)) return true;
    // The holder's stamp is judged by a clock read after its word was seen:
    // one read before may be older than a hold taken since, which would then
    // look as if it came from the future and be taken over while it runs.
    const std::uint32_t after = NowMs();
    if (seen != 0 && !HolderLive(seen, after)) {
      if (lock.compare_exchange_strong(seen, LockValue(after), std::memory_order_acquire)) {
        if (tookOver != nullptr) *tookOver = true;
        return true;
      }
      continue;
    }
    if (after - start > kLockWaitMs) return false;
    if (round > 64) ::sched_yield();
  }
}

void CRateCountBlock::UnlockWord(std::uint64_t* word) {
  std::atomic_ref<std::uint64_t> lock(*word);
  std::uint64_t seen = lock.load(std::memory_order_relaxed);
  // Only our own hold is given back: one taken over meanwhile is not ours.
  if ((seen >> 32) == static_cast<std::uint32_t>(::getpid())) {
    lock.compare_exchange_strong(seen, 0, std::memory_order_release);
  }
}

void CRateCountBlock::Rebuild(const char* why) {
  auto* header = static_cast<Header*>(m_view);
  bool tookOver = false;
  const bool locked = LockWord(&header->lock, &tookOver);
  // Someone else may have laid it out while we waited.
  if (HeaderWhole(*header)) {
    if (locked) UnlockWord(&header->lock);
    return;
  }
  auto* buckets = reinterpret_cast<Bucket*>(static_cast<char*>(m_view) + sizeof(Header));
  std::memset(static_cast<void*>(buckets), 0, kBuckets * sizeof(Bucket));
  header->magic = kMagic;
  header->version = kVersion;
  header->buckets = kBuckets;
  header->slots = kSlots;
  header->size = kBlockSize;
  header->rebuilds = why != nullptr ? header->rebuilds + 1 : 0;
  header->check = HeaderCheck(*header);
  std::atomic_thread_fence(std::memory_order_release);
  if (locked) UnlockWord(&header->lock);
  if (why != nullptr) Damaged(why);
}

bool CRateCountBlock::Usable() {
  if (m_view == nullptr) return false;
  const auto* header = static_cast<const Header*>(m_view);
  // A file cut short is grown back by the kernel layer when the view
  // touches a page it lost (this look at the header may be the one): what
  // was cut reads as zeros, free records or a header to lay out, and the
  // view's fault count tells that it happened.
  const bool whole = HeaderWhole(*header);
  const std::uint32_t faults = qm::kernel::MappedViewFaults(m_view);
  if (faults != m_faults.exchange(faults)) Damaged("the file was cut short");
  if (!whole) {
    // All zeros is a block another process has only just made (or one cut
    // short, told above).
    const bool fresh = header->magic == 0 && header->check == 0;
    Rebuild(fresh ? nullptr : "its header did not check");
  }
  return true;
}

CRateCountBlock::Bucket& CRateCountBlock::BucketOf(std::uint64_t rule, DWORD address) {
  const std::uint64_t h = Mix(rule ^ (static_cast<std::uint64_t>(address) * 0x9e3779b97f4a7c15ULL));
  auto* buckets = reinterpret_cast<Bucket*>(static_cast<char*>(m_view) + sizeof(Header));
  return buckets[h % kBuckets];
}

CRateCountBlock::Record* CRateCountBlock::Find(Bucket& bucket, std::uint64_t rule, DWORD address) {
  Record* found = nullptr;
  for (Record& r : bucket.records) {
    if (r.rule == 0) continue;
    if (r.check != RecordCheck(r) || r.count < 1) {
      std::memset(static_cast<void*>(&r), 0, sizeof r);
      Damaged("a record did not check");
      continue;
    }
    if (found == nullptr && r.rule == rule && r.address == address) found = &r;
  }
  return found;
}

CRateCountBlock::Record& CRateCountBlock::Place(Bucket& bucket, std::time_t now) {
  Record* oldest = &bucket.records[0];
  for (Record& r : bucket.records) {
    if (r.rule == 0) return r;
    // A record whose window has run out gives way first.
    if (static_cast<std::int64_t>(now - r.first) > r.window) return r;
    if (r.first < oldest->first) oldest = &r;
  }
  return *oldest;
}

std::optional<bool> CRateCountBlock::RegisterAttempt(std::uint64_t rule,
                                                     const ASBlocker::Limits& limits,
                                                     DWORD address) {
  if (!Usable()) return std::nullopt;
  Bucket& bucket = BucketOf(rule, address);
  bool tookOver = false;
  if (!LockWord(&bucket.lock, &tookOver)) {
    if (const std::uint64_t n = g_busyLines.Add()) {
      g_Logger.logEvent(ProLogger::eWarning,
                        "CRateCountBlock: a count waited more than %u ms for its share of the "
                        "rate counts and was left out; %llu since the last line",
                        kLockWaitMs, static_cast<unsigned long long>(n));
    }
    return std::nullopt;
  }
  if (tookOver) Damaged("a lock was held too long");
  const std::time_t now = Now();
  const std::int32_t window = limits.timeDiff > INT32_MAX   ? INT32_MAX
                              : limits.timeDiff < INT32_MIN ? INT32_MIN
                                                            : static_cast<std::int32_t>(limits.timeDiff);
  bool hit = false;
  Record* r = Find(bucket, rule, address);
  if (r == nullptr) {
    Record& fresh = Place(bucket, now);
    fresh = Record{rule, address, 1, static_cast<std::int64_t>(now), window, 0};
    Seal(fresh);
  } else {
    if (r->count < std::numeric_limits<std::int32_t>::max()) ++r->count;
    const std::int64_t age = static_cast<std::int64_t>(now) - r->first;
    if (static_cast<ULONGLONG>(r->count) >= limits.count && age <= window) {
      std::memset(static_cast<void*>(r), 0, sizeof *r);
      hit = true;
    } else {
      if (age > window) {
        r->first = now;
        r->count = 1;
      }
      r->window = window;
      Seal(*r);
    }
  }
  UnlockWord(&bucket.lock);
  return hit;
}

std::int32_t CRateCountBlock::AttemptCount(std::uint64_t rule, DWORD address) {
  if (!Usable()) return 0;
  Bucket& bucket = BucketOf(rule, address);
  if (!LockWord(&bucket.lock, nullptr)) return 0;
  const Record* r = Find(bucket, rule, address);
  const std::int32_t count = r != nullptr ? r->count : 0;
  UnlockWord(&bucket.lock);
  return count;
}
