#include "platform/kernel/kernel.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/access.h"
#include "platform/kernel/internal/object_table.h"

using qm::kernel::detail::Identity;
using qm::kernel::detail::Kind;
using qm::kernel::detail::kNoIndex;
using qm::kernel::detail::Slot;
using qm::kernel::detail::Table;

namespace {

// ---------------------------------------------------------------------------
// Process-local handle table
// ---------------------------------------------------------------------------

struct HandleData {
  Kind kind = Kind::Free;
  std::shared_ptr<Table> table;
  Table* tablePtr = nullptr;  // table.get(), read on the hot paths
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;
  std::uint32_t holder = kNoIndex;
  pid_t pid = 0;  // the process that made the handle
  // Mappings only.
  int fd = -1;
  std::uint64_t size = 0;
  bool writable = false;
};

// Handles are indexes into chunks that are never freed, so the hot paths
// (set, wait) find their object without a lock or a reference count. A
// handle closed while another thread still uses it is the caller's bug (as
// on Windows); it can never touch freed memory here.
class HandleTable {
 public:
  HANDLE Add(HandleData&& data) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::size_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      index = next_++;
      if (index >= kChunk * kMaxChunks) return nullptr;
      if (chunks_[index / kChunk].load(std::memory_order_relaxed) == nullptr) {
        chunks_[index / kChunk].store(new Chunk(), std::memory_order_release);
      }
    }
    Chunk* c = chunks_[index / kChunk].load(std::memory_order_relaxed);
    c->data[index % kChunk] = std::move(data);
    c->open[index % kChunk].store(true, std::memory_order_release);
    return reinterpret_cast<HANDLE>((index + 1) << 2);
  }

  HandleData* Get(HANDLE h) {
    std::size_t index;
    if (!toIndex(h, &index)) return nullptr;
    Chunk* c = chunks_[index / kChunk].load(std::memory_order_acquire);
    if (c == nullptr || !c->open[index % kChunk].load(std::memory_order_acquire)) return nullptr;
    return &c->data[index % kChunk];
  }

  // Closes the entry; false for a handle that is not open.
  bool Take(HANDLE h, HandleData* out) {
    std::size_t index;
    if (!toIndex(h, &index)) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    Chunk* c = chunks_[index / kChunk].load(std::memory_order_acquire);
    if (c == nullptr || !c->open[index % kChunk].load(std::memory_order_acquire)) return false;
    c->open[index % kChunk].store(false, std::memory_order_release);
    *out = std::move(c->data[index % kChunk]);
    c->data[index % kChunk] = HandleData{};
    free_.push_back(index);
    return true;
  }

 private:
  static constexpr std::size_t kChunk = 1024;
  static constexpr std::size_t kMaxChunks = 1024;
  struct Chunk {
    HandleData data[kChunk];
    std::atomic<bool> open[kChunk] = {};
  };

  static bool toIndex(HANDLE h, std::size_t* index) {
    auto v = reinterpret_cast<std::uintptr_t>(h);
    if (v == 0 || (v & 3) != 0 || h == INVALID_HANDLE_VALUE) return false;
    *index = (v >> 2) - 1;
    return *index < kChunk * kMaxChunks;
  }

  std::mutex mutex_;
  std::atomic<Chunk*> chunks_[kMaxChunks] = {};
  std::size_t next_ = 0;
  std::vector<std::size_t> free_;
};

HandleTable& handles() {
  static HandleTable* table = new HandleTable();  // lives to the end of the process
  return *table;
}

struct ViewData {
  std::size_t length = 0;
  std::shared_ptr<Table> table;
  std::uint32_t holder = kNoIndex;
  pid_t pid = 0;
};

std::mutex& viewMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::map<std::uintptr_t, ViewData>& views() {
  static auto* m = new std::map<std::uintptr_t, ViewData>();
  return *m;
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

std::int64_t monoNow() { return qm::kernel::detail::MonotonicNs(); }

std::int64_t realNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Name -> table key: prefixes dropped (see kernel.h). False with the last
// error set for a name that is too long.
bool makeKey(const char* name, std::string* key) {
  key->clear();
  if (name == nullptr) return true;
  std::string_view n(name);
  for (std::string_view prefix : {std::string_view("Global\\"), std::string_view("Local\\")}) {
    if (n.substr(0, prefix.size()) == prefix) {
      n.remove_prefix(prefix.size());
      break;
    }
  }
  if (n.size() > MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  key->assign(n);
  return true;
}

HANDLE fail(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// An event's state: 1 signalled, 0 not. Read and changed atomically, with
// or without the table lock (see object_table.h).
std::atomic_ref<std::int32_t> EventState(Slot& s) { return std::atomic_ref<std::int32_t>(s.count); }

// Takes an event's signal: a manual-reset event stays signalled; an
// auto-reset one is taken by exactly one waiter.
bool TakeEvent(Slot& s) {
  std::atomic_ref<std::int32_t> state = EventState(s);
  if (s.manualReset) return state.load() > 0;
  std::int32_t signalled = 1;
  return state.compare_exchange_strong(signalled, 0);
}

BOOL failBool(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// What a create or open asks for.
struct Request {
  Kind kind;
  bool create;
  const char* name;
  // New objects only.
  bool manualReset = false;
  std::int32_t count = 0;
  std::int32_t maximum = 0;
  bool ownNow = false;  // mutex: the creator owns it
  std::uint64_t mappingSize = 0;
  bool readOnly = false;
  // Mappings: the handle may map read/write views.
  bool writable = true;
};

int openMappingFile(Table& table, Slot& slot, bool fresh, bool writable, DWORD* error) {
  std::string file = table.MappingFileName(slot.mappingId);
  if (!fresh) {
    int fd = ::open(file.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) *error = (errno == ENOENT) ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    return fd;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0 && errno == EEXIST) {  // left over by a namespace that was removed
      ::unlink(file.c_str());
      continue;
    }
    if (fd < 0) {
      *error = ERROR_ACCESS_DENIED;
      return -1;
    }
    qm::kernel::ApplyGroupAccess(fd);
    if (::ftruncate(fd, static_cast<off_t>(slot.mappingSize)) != 0) {
      ::close(fd);
      ::unlink(file.c_str());
      *error = ERROR_NOT_ENOUGH_MEMORY;
      return -1;
    }
    return fd;
  }
  *error = ERROR_ACCESS_DENIED;
  return -1;
}

// Gives up a hold of this process; false when the table stayed locked (the
// hold then goes the next time this process has the lock).
bool releaseHold(Table& table, std::uint32_t holder, bool reap) {
  if (!table.Lock()) {
    table.ReleaseLater(holder);
    return false;
  }
  if (reap) table.Reap();  // so that holds of ended processes do not keep the namespace
  table.ReleaseHolder(holder);
  table.Unlock();
  table.RemoveIfEmpty();
  return true;
}

// Gives up what a handle holds: its file and its hold on the object. False
// when the hold could not be given up at once (see releaseHold).
bool CloseHandleData(HandleData&& d) {
  if (d.fd >= 0) ::close(d.fd);
  if (d.pid != ::getpid() || !d.table) return true;
  return releaseHold(*d.table, d.holder, true);
}

HANDLE createOrOpen(const Request& req) {
  std::string key;
  if (!makeKey(req.name, &key)) return nullptr;
  if (!req.create && key.empty()) return fail(ERROR_INVALID_PARAMETER);

  for (int attempt = 0; attempt < 10; ++attempt) {
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<Table> table = Table::ForCurrentNamespace(&error);
    if (!table) return fail(error);
    if (!table->Lock()) return fail(ERROR_TIMEOUT);
    if (table->seg().dead.load() != 0) {  // removed meanwhile: open the namespace anew
      table->Unlock();
      continue;
    }
    std::uint32_t index = kNoIndex;
    if (!key.empty()) {
      table->Reap();
      index = table->Find(key);
    }
    bool fresh = false;
    DWORD result = ERROR_SUCCESS;
    if (index != kNoIndex) {
      if (table->slot(index).kind != req.kind) error = ERROR_INVALID_HANDLE;
      if (req.create) result = ERROR_ALREADY_EXISTS;
    } else if (!req.create) {
      error = ERROR_FILE_NOT_FOUND;
    } else {
      index = table->AllocSlot(req.kind, key);
      if (index == kNoIndex) {
        error = ERROR_NOT_ENOUGH_MEMORY;
      } else {
        fresh = true;
        Slot& s = table->slot(index);
        s.manualReset = req.manualReset ? 1 : 0;
        if (req.kind == Kind::Event) {
          EventState(s).store(req.count);
        } else {
          s.count = req.count;
        }
        s.maximum = req.maximum;
        if (req.ownNow) {
          s.owner = qm::kernel::detail::Self();
          s.ownerTid = qm::kernel::detail::CurrentTid();
        }
        if (req.kind == Kind::Mapping) {
          s.mappingSize = req.mappingSize;
          s.readOnly = req.readOnly ? 1 : 0;
          s.mappingId = table->seg().nextMappingId++;
        }
      }
    }
    auto data = std::make_unique<HandleData>();
    if (error == ERROR_SUCCESS && req.kind == Kind::Mapping) {
      Slot& s = table->slot(index);
      if (!fresh && req.writable && s.readOnly) error = ERROR_ACCESS_DENIED;
      if (error == ERROR_SUCCESS) {
        data->fd = openMappingFile(*table, s, fresh, req.writable || fresh, &error);
        data->size = s.mappingSize;
        data->writable = req.writable && !s.readOnly;
      }
    }
    if (error == ERROR_SUCCESS) {
      if (fresh) qm::kernel::detail::RunAfterAllocHook();
      data->holder = table->AddHolder(index, fresh);
      if (data->holder == kNoIndex) error = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (error != ERROR_SUCCESS) {
      if (fresh) table->Discard(index);  // nobody holds the new slot
      table->Unlock();
      if (data->fd >= 0) ::close(data->fd);
      table->RemoveIfEmpty();
      return fail(error);
    }
    data->kind = req.kind;
    data->slot = index;
    data->generation = table->slot(index).generation;
    data->pid = ::getpid();
    table->Unlock();
    data->tablePtr = table.get();
    data->table = std::move(table);
    HANDLE h = handles().Add(std::move(*data));
    if (h == nullptr) {
      CloseHandleData(std::move(*data));
      return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    SetLastError(result);
    return h;
  }
  return fail(ERROR_INVALID_FUNCTION);
}

// The handle's data when it names an object of one of the kinds (Free = any).
HandleData* lookup(HANDLE h, Kind kind) {
  HandleData* d = handles().Get(h);
  if (!d || (kind != Kind::Free && d->kind != kind)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return d;
}

// Changes an object's state under the table lock and wakes the sleepers.
template <typename Fn>
BOOL modify(HANDLE h, Kind kind, Fn&& fn) {
  HandleData* d = lookup(h, kind);
  if (!d) return FALSE;
  Table& t = *d->tablePtr;
  if (!t.Lock()) return failBool(ERROR_TIMEOUT);
  Slot& s = t.slot(d->slot);
  DWORD error = fn(s);
  bool wake = error == ERROR_SUCCESS;
  if (wake) t.Bump();
  t.Unlock();
  if (wake) t.WakeAll();
  if (error != ERROR_SUCCESS) return failBool(error);
  return TRUE;
}

// Timers: signal when due, re-arm periodic ones.
void advanceTimer(Slot& s, std::int64_t now) {
  if (s.dueNs == 0 || now < s.dueNs) return;
  s.count = 1;
  if (s.periodNs > 0) {
    std::int64_t behind = (now - s.dueNs) / s.periodNs + 1;
    s.dueNs += behind * s.periodNs;
  } else {
    s.dueNs = 0;
  }
}

enum class Ready { No, Yes, Abandoned };

Ready readiness(Slot& s, const Identity& self, pid_t tid, bool* foreignOwner) {
  switch (s.kind) {
    case Kind::Event:
      return EventState(s).load() > 0 ? Ready::Yes : Ready::No;
    case Kind::Timer:
    case Kind::Semaphore:
      return s.count > 0 ? Ready::Yes : Ready::No;
    case Kind::Mutex:
      if (s.count == 0) return Ready::Yes;
      if (s.owner.pid == self.pid && s.owner.startTime == self.startTime && s.ownerTid == tid) {
        return Ready::Yes;
      }
      if (!qm::kernel::detail::ThreadAlive(s.owner, s.ownerTid)) return Ready::Abandoned;
      *foreignOwner = true;
      return Ready::No;
    default:
      return Ready::No;
  }
}

void consume(Slot& s, const Identity& self, pid_t tid, Ready how) {
  switch (s.kind) {
    case Kind::Event:
      if (!s.manualReset) EventState(s).store(0);
      break;
    case Kind::Timer:
      if (!s.manualReset) s.count = 0;
      break;
    case Kind::Semaphore:
      --s.count;
      break;
    case Kind::Mutex:
      if (how == Ready::Abandoned || s.count == 0) {
        s.owner = self;
        s.ownerTid = tid;
        s.count = 1;
      } else {
        ++s.count;
      }
      break;
    default:
      break;
  }
}

using WaitSet = std::array<HandleData*, MAXIMUM_WAIT_OBJECTS>;

// A wait for any of a set of events, without the table lock: the signals
// are atomic words, and the sleep is the table's futex word as for every
// other wait.
DWORD waitEvents(const WaitSet& hs, std::size_t count, DWORD ms) {
  Table& t = *hs[0]->tablePtr;
  const std::int64_t deadline =
      ms == INFINITE ? -1 : monoNow() + static_cast<std::int64_t>(ms) * 1000000;
  std::atomic<std::uint32_t>& seq = t.seg().seq;
  std::atomic<std::uint32_t>& waiters = t.seg().waiters;
  for (;;) {
    // Counted as a sleeper before the look, so a signal that the look
    // misses either bumps the word before the sleep or wakes it.
    waiters.fetch_add(1, std::memory_order_seq_cst);
    const std::uint32_t seen = seq.load(std::memory_order_seq_cst);
    for (std::size_t i = 0; i < count; ++i) {
      if (TakeEvent(t.slot(hs[i]->slot))) {
        waiters.fetch_sub(1, std::memory_order_seq_cst);
        return WAIT_OBJECT_0 + static_cast<DWORD>(i);
      }
    }
    if (deadline >= 0 && monoNow() >= deadline) {
      waiters.fetch_sub(1, std::memory_order_seq_cst);
      return WAIT_TIMEOUT;
    }
    timespec abs{};
    if (deadline >= 0) {
      abs.tv_sec = static_cast<time_t>(deadline / 1000000000);
      abs.tv_nsec = static_cast<long>(deadline % 1000000000);
    }
    ::syscall(SYS_futex, &seq, FUTEX_WAIT_BITSET, seen, deadline >= 0 ? &abs : nullptr, nullptr,
              FUTEX_BITSET_MATCH_ANY);
    waiters.fetch_sub(1, std::memory_order_seq_cst);
  }
}

DWORD waitCore(const WaitSet& hs, std::size_t count, bool waitAll, DWORD ms) {
  bool onlyEvents = !waitAll;
  for (std::size_t i = 0; i < count; ++i) onlyEvents = onlyEvents && hs[i]->kind == Kind::Event;
  if (onlyEvents) return waitEvents(hs, count, ms);
  Table& t = *hs[0]->tablePtr;
  const Identity self = qm::kernel::detail::Self();
  const pid_t tid = qm::kernel::detail::CurrentTid();
  const std::int64_t start = ms == INFINITE ? 0 : monoNow();
  const std::int64_t deadline =
      ms == INFINITE ? -1 : start + static_cast<std::int64_t>(ms) * 1000000;
  // The table lock is tried until the wait's deadline (a little longer for a
  // poll); an INFINITE wait waits for it too.
  const std::int64_t lockDeadline =
      ms == INFINITE
          ? qm::kernel::detail::kNoDeadline
          : std::max(deadline,
                     start + std::chrono::nanoseconds(qm::kernel::detail::kWaitLockGrace).count());
  bool hasTimer = false;
  for (std::size_t i = 0; i < count; ++i) hasTimer = hasTimer || hs[i]->kind == Kind::Timer;
  std::array<Ready, MAXIMUM_WAIT_OBJECTS> ready{};
  for (;;) {
    if (!t.Lock(lockDeadline)) {
      if (ms != INFINITE) return WAIT_TIMEOUT;
      SetLastError(ERROR_INVALID_FUNCTION);
      return WAIT_FAILED;
    }
    const std::int64_t now = (deadline >= 0 || hasTimer) ? monoNow() : 0;
    std::int64_t nextDue = -1;
    bool foreignOwner = false;
    bool all = true;
    for (std::size_t i = 0; i < count; ++i) {
      Slot& s = t.slot(hs[i]->slot);
      if (s.kind == Kind::Timer) {
        advanceTimer(s, now);
        if (s.dueNs != 0 && (nextDue < 0 || s.dueNs < nextDue)) nextDue = s.dueNs;
      }
      if (!waitAll && s.kind == Kind::Event) {
        // Taken atomically: a wait for events only takes signals unlocked.
        if (TakeEvent(s)) {
          t.Unlock();
          return WAIT_OBJECT_0 + static_cast<DWORD>(i);
        }
        continue;
      }
      ready[i] = readiness(s, self, tid, &foreignOwner);
      if (!waitAll && ready[i] != Ready::No) {
        consume(s, self, tid, ready[i]);
        t.Unlock();
        return (ready[i] == Ready::Abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) +
               static_cast<DWORD>(i);
      }
      if (ready[i] == Ready::No) all = false;
    }
    if (waitAll && all) {
      DWORD answer = WAIT_OBJECT_0;
      for (std::size_t i = 0; i < count; ++i) {
        consume(t.slot(hs[i]->slot), self, tid, ready[i]);
        if (ready[i] == Ready::Abandoned && answer == WAIT_OBJECT_0) {
          answer = WAIT_ABANDONED_0 + static_cast<DWORD>(i);
        }
      }
      t.Unlock();
      return answer;
    }
    if (deadline >= 0 && now >= deadline) {
      t.Unlock();
      return WAIT_TIMEOUT;
    }
    // When to wake at the latest (CLOCK_MONOTONIC; -1: never): the wait's
    // deadline, the next timer, or a poll for a dead mutex owner (a dead
    // owner wakes nobody).
    std::int64_t wakeAt = deadline;
    if (nextDue >= 0 && (wakeAt < 0 || nextDue < wakeAt)) wakeAt = nextDue;
    constexpr std::int64_t kOwnerPoll = 50'000'000;
    if (foreignOwner) {
      const std::int64_t poll = (now != 0 ? now : monoNow()) + kOwnerPoll;
      if (wakeAt < 0 || poll < wakeAt) wakeAt = poll;
    }
    const std::uint32_t seq = t.seg().seq.load(std::memory_order_acquire);
    t.seg().waiters.fetch_add(1, std::memory_order_acq_rel);
    t.Unlock();
    // An absolute deadline: a wait woken early (by a change to another
    // object of the namespace) sleeps again without recomputing its timer.
    timespec abs{};
    if (wakeAt >= 0) {
      abs.tv_sec = static_cast<time_t>(wakeAt / 1000000000);
      abs.tv_nsec = static_cast<long>(wakeAt % 1000000000);
    }
    ::syscall(SYS_futex, &t.seg().seq, FUTEX_WAIT_BITSET, seq, wakeAt >= 0 ? &abs : nullptr,
              nullptr, FUTEX_BITSET_MATCH_ANY);
    t.seg().waiters.fetch_sub(1, std::memory_order_acq_rel);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

HANDLE CreateEvent(const SECURITY_ATTRIBUTES*, BOOL manualReset, BOOL initialState,
                   const char* name) {
  Request r{Kind::Event, true, name};
  r.manualReset = manualReset != FALSE;
  r.count = initialState ? 1 : 0;
  return createOrOpen(r);
}

HANDLE OpenEvent(DWORD, BOOL, const char* name) { return createOrOpen({Kind::Event, false, name}); }

// Neither takes the table lock (see object_table.h).
BOOL SetEvent(HANDLE event) {
  HandleData* d = lookup(event, Kind::Event);
  if (!d) return FALSE;
  Table& t = *d->tablePtr;
  EventState(t.slot(d->slot)).store(1, std::memory_order_seq_cst);
  t.Bump();
  t.WakeAll();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  HandleData* d = lookup(event, Kind::Event);
  if (!d) return FALSE;
  EventState(d->tablePtr->slot(d->slot)).store(0, std::memory_order_seq_cst);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Mutexes
// ---------------------------------------------------------------------------

HANDLE CreateMutex(const SECURITY_ATTRIBUTES*, BOOL initialOwner, const char* name) {
  Request r{Kind::Mutex, true, name};
  r.ownNow = initialOwner != FALSE;
  r.count = r.ownNow ? 1 : 0;
  return createOrOpen(r);
}

HANDLE OpenMutex(DWORD, BOOL, const char* name) { return createOrOpen({Kind::Mutex, false, name}); }

BOOL ReleaseMutex(HANDLE mutex) {
  const Identity self = qm::kernel::detail::Self();
  const pid_t tid = qm::kernel::detail::CurrentTid();
  return modify(mutex, Kind::Mutex, [&](Slot& s) {
    if (s.count == 0 || s.owner.pid != self.pid || s.owner.startTime != self.startTime ||
        s.ownerTid != tid) {
      return ERROR_NOT_OWNER;
    }
    if (--s.count == 0) {
      s.owner = Identity{};
      s.ownerTid = 0;
    }
    return ERROR_SUCCESS;
  });
}

// ---------------------------------------------------------------------------
// Semaphores
// ---------------------------------------------------------------------------

HANDLE CreateSemaphore(const SECURITY_ATTRIBUTES*, LONG initialCount, LONG maximumCount,
                       const char* name) {
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  Request r{Kind::Semaphore, true, name};
  r.count = initialCount;
  r.maximum = maximumCount;
  return createOrOpen(r);
}

HANDLE OpenSemaphore(DWORD, BOOL, const char* name) {
  return createOrOpen({Kind::Semaphore, false, name});
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount) {
  if (releaseCount <= 0) return failBool(ERROR_INVALID_PARAMETER);
  return modify(semaphore, Kind::Semaphore, [&](Slot& s) {
    if (static_cast<std::int64_t>(s.count) + releaseCount > s.maximum) return ERROR_TOO_MANY_POSTS;
    if (previousCount != nullptr) *previousCount = s.count;
    s.count += releaseCount;
    return ERROR_SUCCESS;
  });
}

// ---------------------------------------------------------------------------
// Waitable timers
// ---------------------------------------------------------------------------

HANDLE CreateWaitableTimer(const SECURITY_ATTRIBUTES*, BOOL manualReset, const char* name) {
  Request r{Kind::Timer, true, name};
  r.manualReset = manualReset != FALSE;
  return createOrOpen(r);
}

HANDLE OpenWaitableTimer(DWORD, BOOL, const char* name) {
  return createOrOpen({Kind::Timer, false, name});
}

BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG periodMs,
                      void* completionRoutine, void*, BOOL) {
  if (dueTime == nullptr || periodMs < 0) return failBool(ERROR_INVALID_PARAMETER);
  if (completionRoutine != nullptr) return failBool(ERROR_NOT_SUPPORTED);
  const std::int64_t now = monoNow();
  std::int64_t delayNs;
  if (dueTime->QuadPart < 0) {
    delayNs = -dueTime->QuadPart * 100;
  } else {
    // FILETIME: 100 ns units since 1601-01-01 UTC.
    constexpr std::int64_t kUnixEpochIn100ns = 116444736000000000;
    std::int64_t unixNs = (dueTime->QuadPart - kUnixEpochIn100ns) * 100;
    delayNs = unixNs - realNow();
    if (delayNs < 0) delayNs = 0;
  }
  return modify(timer, Kind::Timer, [&](Slot& s) {
    s.count = 0;
    s.dueNs = now + delayNs;
    if (s.dueNs == 0) s.dueNs = 1;
    s.periodNs = static_cast<std::int64_t>(periodMs) * 1000000;
    return ERROR_SUCCESS;
  });
}

BOOL CancelWaitableTimer(HANDLE timer) {
  return modify(timer, Kind::Timer, [](Slot& s) {
    s.dueNs = 0;
    s.periodNs = 0;
    return ERROR_SUCCESS;
  });
}

// ---------------------------------------------------------------------------
// Waits
// ---------------------------------------------------------------------------

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles_, BOOL waitAll,
                             DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles_ == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  WaitSet hs;
  for (DWORD i = 0; i < count; ++i) {
    HandleData* d = lookup(handles_[i], Kind::Free);
    if (!d || d->kind == Kind::Mapping) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (i > 0 && d->tablePtr != hs[0]->tablePtr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
    if (waitAll) {
      for (DWORD j = 0; j < i; ++j) {
        if (hs[j]->slot == d->slot) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
      }
    }
    hs[i] = d;
  }
  return waitCore(hs, count, waitAll != FALSE, milliseconds);
}

// ---------------------------------------------------------------------------
// File mappings
// ---------------------------------------------------------------------------

HANDLE CreateFileMapping(HANDLE file, const SECURITY_ATTRIBUTES*, DWORD protect,
                         DWORD maximumSizeHigh, DWORD maximumSizeLow, const char* name) {
  if (file != INVALID_HANDLE_VALUE) return fail(ERROR_NOT_SUPPORTED);
  if (protect != PAGE_READWRITE && protect != PAGE_READONLY) return fail(ERROR_INVALID_PARAMETER);
  std::uint64_t size = (static_cast<std::uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
  if (size == 0) return fail(ERROR_INVALID_PARAMETER);
  Request r{Kind::Mapping, true, name};
  r.mappingSize = size;
  r.readOnly = protect == PAGE_READONLY;
  r.writable = protect == PAGE_READWRITE;
  return createOrOpen(r);
}

HANDLE OpenFileMapping(DWORD desiredAccess, BOOL, const char* name) {
  Request r{Kind::Mapping, false, name};
  r.writable = (desiredAccess & (FILE_MAP_WRITE | GENERIC_WRITE | GENERIC_ALL)) != 0;
  return createOrOpen(r);
}

void* MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                    std::size_t bytes) {
  HandleData* d = lookup(mapping, Kind::Mapping);
  if (!d) return nullptr;
  const bool copy = (desiredAccess & FILE_MAP_COPY) != 0 && (desiredAccess & FILE_MAP_WRITE) == 0;
  const bool write = (desiredAccess & FILE_MAP_WRITE) != 0;
  if (write && !d->writable) return fail(ERROR_ACCESS_DENIED);
  std::uint64_t offset = (static_cast<std::uint64_t>(offsetHigh) << 32) | offsetLow;
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  if (offset % page != 0 || offset >= d->size) return fail(ERROR_INVALID_PARAMETER);
  std::uint64_t length = bytes == 0 ? d->size - offset : bytes;
  if (length > d->size - offset) return fail(ERROR_INVALID_PARAMETER);

  Table& t = *d->tablePtr;
  if (!t.Lock()) return fail(ERROR_TIMEOUT);
  std::uint32_t holder = t.AddHolder(d->slot);
  t.Unlock();
  if (holder == kNoIndex) return fail(ERROR_NOT_ENOUGH_MEMORY);
  int prot = PROT_READ | ((write || copy) ? PROT_WRITE : 0);
  void* p = ::mmap(nullptr, static_cast<std::size_t>(length), prot, copy ? MAP_PRIVATE : MAP_SHARED,
                   d->fd, static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    releaseHold(t, holder, false);
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  std::lock_guard<std::mutex> guard(viewMutex());
  views()[reinterpret_cast<std::uintptr_t>(p)] =
      ViewData{static_cast<std::size_t>(length), d->table, holder, ::getpid()};
  return p;
}

BOOL UnmapViewOfFile(const void* baseAddress) {
  ViewData v;
  {
    std::lock_guard<std::mutex> guard(viewMutex());
    auto it = views().find(reinterpret_cast<std::uintptr_t>(baseAddress));
    if (it == views().end()) return failBool(ERROR_INVALID_ADDRESS);
    v = std::move(it->second);
    views().erase(it);
  }
  ::munmap(const_cast<void*>(baseAddress), v.length);
  if (v.pid == ::getpid() && !releaseHold(*v.table, v.holder, false)) {
    return failBool(ERROR_TIMEOUT);
  }
  return TRUE;
}

std::uint64_t GetFileMappingSize(HANDLE mapping) {
  HandleData* d = lookup(mapping, Kind::Mapping);
  return d ? d->size : 0;
}

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

BOOL CloseHandle(HANDLE handle) {
  HandleData d;
  if (!handles().Take(handle, &d)) return failBool(ERROR_INVALID_HANDLE);
  if (!CloseHandleData(std::move(d))) return failBool(ERROR_TIMEOUT);
  return TRUE;
}

namespace qm::kernel {

bool MappingFileShort(HANDLE mapping) {
  HandleData* d = lookup(mapping, Kind::Mapping);
  if (!d) return true;
  struct stat st {};
  if (::fstat(d->fd, &st) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return true;
  }
  return static_cast<std::uint64_t>(st.st_size) < d->size;
}

BOOL RestoreMappingSize(HANDLE mapping) {
  HandleData* d = lookup(mapping, Kind::Mapping);
  if (!d) return FALSE;
  if (!d->writable) return failBool(ERROR_ACCESS_DENIED);
  struct stat st {};
  if (::fstat(d->fd, &st) != 0) return failBool(ERROR_INVALID_HANDLE);
  if (static_cast<std::uint64_t>(st.st_size) >= d->size) return TRUE;
  if (::ftruncate(d->fd, static_cast<off_t>(d->size)) != 0) return failBool(ERROR_NOT_ENOUGH_MEMORY);
  return TRUE;
}

std::vector<std::string> ListEventNames(const char* prefix) {
  std::vector<std::string> names;
  std::string key;
  if (!makeKey(prefix, &key)) return names;
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<Table> table = Table::ForCurrentNamespace(&error);
  if (!table || !table->Lock()) return names;
  table->Reap();
  const std::uint32_t count = table->seg().slotCount;
  for (std::uint32_t i = 0; i < count; ++i) {
    const Slot& s = table->slot(i);
    if (s.kind != Kind::Event || s.holders == 0) continue;
    const std::string_view name(s.name, ::strnlen(s.name, sizeof s.name));
    if (!name.empty() && name.substr(0, key.size()) == key) names.emplace_back(name);
  }
  table->Unlock();
  std::sort(names.begin(), names.end());
  return names;
}

std::string ObjectFolder(DWORD* error) {
  DWORD why = ERROR_SUCCESS;
  const std::shared_ptr<Table> table = Table::ForCurrentNamespace(&why);
  if (error != nullptr) *error = table ? ERROR_SUCCESS : why;
  return table ? table->folder() : std::string();
}

}  // namespace qm::kernel
