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
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/access.h"
#include "platform/kernel/internal/mapped_regions.h"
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

// What a handle or view needs to put its object and its hold back into a
// table that was rebuilt (object_table.h, "Damage").
struct Record {
  Kind kind = Kind::Free;
  std::string key;        // the name in the table ("" for an unnamed object)
  std::uint64_t tag = 0;  // the object's identity
  bool created = false;   // made by CreateX: its wishes are put back after a rebuild
  bool manualReset = false;
  std::int32_t initialCount = 0;
  std::int32_t maximum = 0;
  // Mappings.
  std::uint64_t mappingId = 0;
  std::uint64_t mappingSize = 0;
  bool readOnly = false;
  bool ownFile = false;  // a group-read-only mapping's creator: its file is the one
};

struct HandleData {
  Kind kind = Kind::Free;
  std::shared_ptr<Table> table;
  Table* tablePtr = nullptr;  // table.get(), read on the hot paths
  // Where the object and this handle's hold are; moved only by putting the
  // records back after a rebuild, so read once per call.
  std::atomic<std::uint32_t> slot{0};
  std::atomic<std::uint32_t> holder{kNoIndex};
  pid_t pid = 0;  // the process that made the handle
  Record record;
  // Events: the state last given through this handle (by CreateX, SetEvent
  // or ResetEvent) and when, as a Wish (0: none). Timers: as last armed
  // through it (due 0: not armed).
  std::atomic<std::int64_t> lastSet{0};
  std::atomic<std::int64_t> timerDueNs{0};
  std::atomic<std::int64_t> timerPeriodNs{0};
  // Mappings only.
  int fd = -1;
  std::uint64_t size = 0;
  bool writable = false;    // may map read/write views
  bool fdWritable = false;  // the descriptor was opened read/write

  HandleData() = default;
  HandleData(HandleData&& other) noexcept { *this = std::move(other); }
  HandleData& operator=(HandleData&& o) noexcept {
    kind = o.kind;
    table = std::move(o.table);
    tablePtr = o.tablePtr;
    slot.store(o.slot.load());
    holder.store(o.holder.load());
    pid = o.pid;
    record = std::move(o.record);
    lastSet.store(o.lastSet.load());
    timerDueNs.store(o.timerDueNs.load());
    timerPeriodNs.store(o.timerPeriodNs.load());
    fd = std::exchange(o.fd, -1);
    size = o.size;
    writable = o.writable;
    fdWritable = o.fdWritable;
    return *this;
  }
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

  // Calls fn on every open handle, with the table's mutex held.
  template <typename Fn>
  void ForEach(Fn&& fn) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (std::size_t index = 0; index < next_; ++index) {
      Chunk* c = chunks_[index / kChunk].load(std::memory_order_relaxed);
      if (c != nullptr && c->open[index % kChunk].load(std::memory_order_relaxed)) {
        fn(c->data[index % kChunk]);
      }
    }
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
  std::uint32_t holder = kNoIndex;  // changed only under viewMutex
  std::uint32_t slot = 0;
  pid_t pid = 0;
  Record record;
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

// An event's state as a process last gave it, and when: CLOCK_MONOTONIC
// nanoseconds (the same clock in every process) above the state bit.
std::int64_t Wish(std::int32_t state) {
  return (qm::kernel::detail::MonotonicNs() << 1) | (state != 0 ? 1 : 0);
}
std::int64_t WishTime(std::int64_t wish) { return wish >> 1; }
std::int32_t WishState(std::int64_t wish) { return static_cast<std::int32_t>(wish & 1); }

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
  // Mappings: the file is the creator's to write, the group's to read only.
  bool groupReadOnly = false;
};

// A recorded mapping size beyond this is a damaged record.
constexpr std::uint64_t kMaxMappingBytes = std::uint64_t{1} << 40;

std::string describeFile(const struct stat& st) {
  char text[96];
  std::snprintf(text, sizeof text, "owner %u, mode %04o, %lld bytes",
                static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
                static_cast<long long>(st.st_size));
  return text;
}

// Checks a mapping's opened file on its descriptor: a regular file holding
// at least `size` bytes (grown back when the descriptor may write; a member
// may have cut it short). ERROR_SUCCESS or why not.
DWORD checkMappingFile(int fd, std::uint64_t size, bool fdWritable, const std::string& file) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ERROR_ACCESS_DENIED;
  if (!S_ISREG(st.st_mode)) {
    qm::kernel::detail::ReportProblem(("mapping " + file).c_str(),
                                      "refused " + file + " for a mapping: it is not a file");
    return ERROR_ACCESS_DENIED;
  }
  if (static_cast<std::uint64_t>(st.st_size) >= size) return ERROR_SUCCESS;
  if (fdWritable && ::ftruncate(fd, static_cast<off_t>(size)) == 0) {
    qm::kernel::detail::ReportProblem(
        ("short " + file).c_str(), "the mapping file " + file + " was cut short (" +
                                       describeFile(st) + "); grown back to " +
                                       std::to_string(size) + " bytes (the lost part reads zeros)");
    return ERROR_SUCCESS;
  }
  qm::kernel::detail::ReportProblem(("short " + file).c_str(),
                                    "the mapping file " + file + " is shorter than its mapping (" +
                                        describeFile(st) + ", " + std::to_string(size) +
                                        " bytes needed): the open fails");
  return ERROR_INVALID_DATA;
}

// Makes the file of a new mapping (or of one made anew): a fresh file for
// slot's id, zero-filled to its size, for the group to read and write or
// (groupReadOnly) only to read. Another entry under the name (left by a
// rebuilt table, or put there by someone) is never used: the next id is
// taken instead.
int makeMappingFile(Table& table, Slot& slot, bool groupReadOnly, DWORD* error) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string file = table.MappingFileName(slot.mappingId);
    const int fd =
        ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
      slot.mappingId = table.seg().nextMappingId++;
      continue;
    }
    if (fd < 0) {
      *error = ERROR_ACCESS_DENIED;
      return -1;
    }
    qm::kernel::ApplyGroupAccess(fd, groupReadOnly ? 0640 : 0660);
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

int openMappingFile(Table& table, Slot& slot, bool writable, DWORD* error) {
  if (slot.mappingSize == 0 || slot.mappingSize > kMaxMappingBytes) {
    *error = ERROR_INVALID_DATA;
    return -1;
  }
  const std::string file = table.MappingFileName(slot.mappingId);
  const int fd =
      ::open(file.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = (errno == ENOENT) ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    return -1;
  }
  const DWORD checked = checkMappingFile(fd, slot.mappingSize, writable, file);
  if (checked != ERROR_SUCCESS) {
    ::close(fd);
    *error = checked;
    return -1;
  }
  return fd;
}

// Whether an existing mapping's file is what a creator asking for a
// group-read-only mapping would have made: its own, writable by nobody
// else, long enough.
bool ownReadOnlyFile(int fd, std::uint64_t size) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 0022) == 0 && static_cast<std::uint64_t>(st.st_size) >= size;
}

// Whether this process may make an existing mapping anew under a file of
// its own: root always; anyone else only one that root did not make (a
// member never takes root's published data away from the others).
bool mayReplace(int fd) {
  struct stat st {};
  return ::geteuid() == 0 || (::fstat(fd, &st) == 0 && st.st_uid != 0);
}

// Gives up a hold of this process; false when the table stayed locked (the
// hold then goes the next time this process has the lock).
bool releaseHold(Table& table, std::uint32_t holder, std::uint32_t slot, bool reap) {
  if (!table.Lock()) {
    table.ReleaseLater(holder);
    return false;
  }
  if (reap) table.Reap();  // so that holds of ended processes do not keep the namespace
  table.ReleaseOwnHolder(holder, slot);
  table.Unlock();
  table.RemoveIfEmpty();
  return true;
}

// Gives up what a handle holds: its file and its hold on the object. False
// when the hold could not be given up at once (see releaseHold).
bool CloseHandleData(HandleData&& d) {
  if (d.fd >= 0) ::close(d.fd);
  d.fd = -1;
  if (d.pid != ::getpid() || !d.table) return true;
  return releaseHold(*d.table, d.holder.load(), d.slot.load(), true);
}

// The record of the object in slot s, as a handle or view of this process
// keeps it.
Record recordOf(const Slot& s, const std::string& key, bool created) {
  Record r;
  r.kind = s.kind;
  r.key = key;
  r.tag = s.tag;
  r.created = created;
  r.manualReset = s.manualReset != 0;
  r.initialCount = s.kind == Kind::Event ? EventState(const_cast<Slot&>(s)).load() : s.count;
  r.maximum = s.maximum;
  r.mappingId = s.mappingId;
  r.mappingSize = s.mappingSize;
  r.readOnly = s.readOnly != 0;
  return r;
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
    const std::uint64_t epoch = table->EpochSeen();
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
      if (error == ERROR_SUCCESS && fresh) {
        data->fd = makeMappingFile(*table, s, req.groupReadOnly, &error);
        data->fdWritable = true;
      } else if (error == ERROR_SUCCESS) {
        data->fd = openMappingFile(*table, s, req.writable, &error);
        data->fdWritable = req.writable;
        if (data->fd >= 0 && req.create && req.groupReadOnly &&
            !ownReadOnlyFile(data->fd, req.mappingSize) && mayReplace(data->fd)) {
          // The creator wants a mapping only it writes, and the one of that
          // name is not: made by another user, writable by the group, or too
          // small. Made anew under a new file; whoever holds the old one
          // keeps it, whoever opens the name from now on gets this one.
          const std::string old = table->MappingFileName(s.mappingId);
          ::close(data->fd);
          s.mappingId = table->seg().nextMappingId++;
          s.mappingSize = req.mappingSize;
          s.readOnly = req.readOnly ? 1 : 0;
          data->fd = makeMappingFile(*table, s, true, &error);
          if (data->fd >= 0) {
            ::unlink(old.c_str());
            qm::kernel::detail::ReportProblem(
                ("made anew " + key).c_str(),
                "the mapping " + key + " (" + old +
                    ") was not its creator's alone to write; made anew for the group to read only");
          }
        }
      }
      data->size = s.mappingSize;
      data->writable = req.writable && !s.readOnly;
    }
    if (error == ERROR_SUCCESS) {
      if (fresh) qm::kernel::detail::RunAfterAllocHook();
      data->holder.store(table->AddHolder(index, fresh));
      if (data->holder.load() == kNoIndex) error = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (error != ERROR_SUCCESS) {
      if (fresh) table->Discard(index);  // nobody holds the new slot
      table->Unlock();
      if (data->fd >= 0) ::close(data->fd);
      data->fd = -1;
      table->RemoveIfEmpty();
      return fail(error);
    }
    data->kind = req.kind;
    data->slot.store(index);
    // Made now: its initial state is the first wish (a CreateX that opened
    // an existing event changed nothing).
    if (req.kind == Kind::Event && fresh) data->lastSet.store(Wish(req.count));
    data->record = recordOf(table->slot(index), key, req.create);
    data->record.ownFile = req.kind == Kind::Mapping && req.create && req.groupReadOnly;
    if (req.create) {
      data->record.manualReset = req.manualReset;
      data->record.initialCount = req.count;
      data->record.maximum = req.maximum;
    }
    data->pid = ::getpid();
    table->Unlock();
    data->tablePtr = table.get();
    data->table = table;
    HANDLE h = handles().Add(std::move(*data));
    if (h == nullptr) {
      CloseHandleData(std::move(*data));
      return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    // Rebuilt between our lock and the handle's entry: its records were not
    // among those put back.
    if (table->EpochSeen() != epoch) table->Reassert();
    SetLastError(result);
    return h;
  }
  return fail(ERROR_INVALID_FUNCTION);
}

// Puts one object record and its hold back into a rebuilt (or changed)
// table; lock held. slot and holder are where they were and, on return,
// where they are now (kNoIndex: the table is full, the record is lost).
// fd: the handle's descriptor of a mapping's file, to give the file its name
// again when it is gone (-1: none).
qm::kernel::detail::Reasserted putBack(Table& t, Record& r, bool rebuilt, std::uint32_t* slot, std::uint32_t* holder,
             std::uint32_t holderFlags, std::int64_t lastSet, std::int64_t dueNs,
             std::int64_t periodNs, int fd) {
  using qm::kernel::detail::Reasserted;
  if (*slot >= t.slotCount()) return Reasserted::kNoRoom;
  Reasserted outcome = Reasserted::kIntact;
  const auto matches = [&](const Slot& s) {
    return s.kind == r.kind && s.tag == r.tag &&
           ::strnlen(s.name, sizeof s.name) == r.key.size() &&
           std::memcmp(s.name, r.key.data(), r.key.size()) == 0;
  };
  bool filled = false;
  if (!matches(t.slot(*slot))) {
    outcome = Reasserted::kPutBack;
    std::uint32_t found = kNoIndex;
    if (!r.key.empty()) found = t.Find(r.key);
    if (found != kNoIndex && t.slot(found).kind == r.kind) {
      // Put back elsewhere by another holder: that is the object now.
      *slot = found;
      r.tag = t.slot(found).tag;
    } else {
      std::uint32_t at = t.slot(*slot).kind == Kind::Free ? *slot : kNoIndex;
      if (at == kNoIndex) at = t.AllocSlotForReassert(r.kind, r.key);
      if (at == kNoIndex) return Reasserted::kNoRoom;
      Slot& s = t.slot(at);
      const std::uint32_t generation = s.generation;
      std::memset(static_cast<void*>(&s), 0, sizeof s);
      s.generation = generation;
      s.kind = r.kind;
      s.tag = r.tag;
      std::memcpy(s.name, r.key.data(), r.key.size());
      s.manualReset = r.manualReset ? 1 : 0;
      s.maximum = r.maximum;
      s.mappingId = r.mappingId;
      s.mappingSize = r.mappingSize;
      s.readOnly = r.readOnly ? 1 : 0;
      if (r.kind == Kind::Semaphore && r.created) s.count = r.initialCount;
      *slot = at;
      filled = true;
    }
  }
  Slot& s = t.slot(*slot);
  if (r.ownFile && (s.mappingId != r.mappingId || s.mappingSize != r.mappingSize)) {
    // Its creator's file, which only it may write, is the mapping's.
    s.mappingId = r.mappingId;
    s.mappingSize = r.mappingSize;
  }
  if (r.kind == Kind::Mapping && fd >= 0 && s.mappingId == r.mappingId) {
    // The file's name goes with a slot freed while its holds were damaged:
    // a handle gives it back, so the mapping can be opened by name again.
    const std::string file = t.MappingFileName(r.mappingId);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, file.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        outcome = Reasserted::kPutBack;
      }
    }
  }
  // An event comes back in the state last given to it, by whichever
  // process: each puts back what it gave last (CreateX, SetEvent,
  // ResetEvent) with its time on the machine's monotonic clock, and the
  // latest wins. So an event used as a lock comes back free, a start-up
  // event as its setter left it, a channel's "ready" as its receiver last
  // gave it; a signal a waiter already took may come again (every hand-over
  // carries its own number and tolerates that), but none that frees a lock
  // or a channel is lost. Timers come back as last armed.
  if (r.kind == Kind::Event && lastSet != 0 && (filled || rebuilt)) {
    const std::int64_t at = WishTime(lastSet);
    if (filled || at > s.wishNs) {
      EventState(s).store(WishState(lastSet));
      s.wishNs = at;
    }
  }
  if (r.kind == Kind::Timer && filled && dueNs != 0) {
    s.dueNs = dueNs;
    s.periodNs = periodNs;
  }
  if (*holder < t.holderCount()) {
    qm::kernel::detail::Holder& h = t.holder(*holder);
    const qm::kernel::detail::Identity self = qm::kernel::detail::Self();
    if (h.who.pid == self.pid && h.who.startTime == self.startTime && h.slot == *slot) {
      return outcome;
    }
    if (h.who.pid == 0) {
      h.slot = *slot;
      h.flags = holderFlags;
      h.who = self;
      if (*holder + 1 > t.seg().holderHighWater) t.seg().holderHighWater = *holder + 1;
      return Reasserted::kPutBack;
    }
  }
  const std::uint32_t added = t.AddHolderForReassert(*slot, holderFlags);
  if (added == kNoIndex) return Reasserted::kNoRoom;
  *holder = added;
  return Reasserted::kPutBack;
}

// The hook the table calls with its lock held (object_table.h, "Damage"):
// every handle and view of this process in it is put back.
qm::kernel::detail::Reasserted ReassertRecords(Table& t, bool rebuilt) {
  using qm::kernel::detail::Reasserted;
  const pid_t pid = ::getpid();
  Reasserted worst = Reasserted::kIntact;
  const auto note = [&](Reasserted r) {
    if (static_cast<int>(r) > static_cast<int>(worst)) worst = r;
  };
  handles().ForEach([&](HandleData& d) {
    if (d.pid != pid || d.tablePtr != &t) return;
    std::uint32_t slot = d.slot.load();
    std::uint32_t holder = d.holder.load();
    // The creator's mark goes with the hold; a hold found changed never was.
    const std::uint32_t flags =
        holder < t.holderCount() && t.holder(holder).slot == slot
            ? t.holder(holder).flags & qm::kernel::detail::kCreatorHold
            : 0;
    note(putBack(t, d.record, rebuilt, &slot, &holder, flags, d.lastSet.load(),
                 d.timerDueNs.load(), d.timerPeriodNs.load(), d.fd));
    d.slot.store(slot);
    d.holder.store(holder);
  });
  std::lock_guard<std::mutex> guard(viewMutex());
  for (auto& [base, v] : views()) {
    if (v.pid != pid || v.table.get() != &t) continue;
    note(putBack(t, v.record, rebuilt, &v.slot, &v.holder, 0, -1, 0, 0, -1));
  }
  return worst;
}

const bool g_reassertHookSet = [] {
  qm::kernel::detail::SetReassertHook(&ReassertRecords);
  return true;
}();

// The handle's data when it names an object of one of the kinds (Free = any).
HandleData* lookup(HANDLE h, Kind kind) {
  HandleData* d = handles().Get(h);
  if (!d || (kind != Kind::Free && d->kind != kind)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return d;
}

// Changes an object's state under the table lock and wakes the sleepers of
// waits for it (by its wake bit).
template <typename Fn>
BOOL modify(HANDLE h, Kind kind, Fn&& fn) {
  HandleData* d = lookup(h, kind);
  if (!d) return FALSE;
  Table& t = *d->tablePtr;
  if (!t.Lock()) return failBool(ERROR_TIMEOUT);
  const std::uint32_t slot = d->slot.load();
  Slot& s = t.slot(slot);
  DWORD error = fn(s);
  bool wake = error == ERROR_SUCCESS;
  if (wake) t.Bump(slot);
  t.Unlock();
  if (wake) t.WakeSlot(slot);
  if (error != ERROR_SUCCESS) return failBool(error);
  return TRUE;
}

// Timers: signal when due, re-arm periodic ones.
void advanceTimer(Slot& s, std::int64_t now) {
  if (s.dueNs < 0 || s.periodNs < 0) {  // no time a timer is ever armed with
    s.dueNs = 0;
    s.periodNs = 0;
  }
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

// Whether waits sleep on their own objects' wake words (futex_waitv, Linux
// 5.16 and later): -1 not asked yet, 1 yes, 0 no (they sleep on the
// namespace's word with the objects' wake bits).
std::atomic<int> g_slotWords{-1};

bool SlotWords() {
  int v = g_slotWords.load(std::memory_order_relaxed);
  if (v < 0) {
    // A kernel that knows the call refuses an empty set (EINVAL).
    errno = 0;
    const long rc = ::syscall(SYS_futex_waitv, nullptr, 0, 0, nullptr, CLOCK_MONOTONIC);
    v = rc == -1 && errno == EINVAL ? 1 : 0;
    int unknown = -1;
    g_slotWords.compare_exchange_strong(unknown, v, std::memory_order_relaxed);
    v = g_slotWords.load(std::memory_order_relaxed);
  }
  return v == 1;
}

// One sleep of a wait on the wake words of its objects and the table's
// rebuild word at once: only a change to one of its objects (or a rebuilt
// table) wakes it. Made before the wait looks at its objects: it counts
// itself as a sleeper on each word and takes the words' values, so a change
// the look misses either changes a word before the sleep or wakes it.
class SlotSleep {
 public:
  SlotSleep(Table& t, const WaitSet& hs, std::size_t count) : t_(t), count_(count) {
    rebuildSeen_ = t.seg().rebuilds.load(std::memory_order_seq_cst);
    for (std::size_t i = 0; i < count; ++i) {
      slots_[i] = hs[i]->slot.load(std::memory_order_acquire);
      t.SlotSleepers(slots_[i]).fetch_add(1, std::memory_order_seq_cst);
    }
    for (std::size_t i = 0; i < count; ++i) {
      seen_[i] = t.SlotWake(slots_[i]).load(std::memory_order_seq_cst);
    }
  }
  ~SlotSleep() {
    // Never below 0: a rebuild in between zeroed the count.
    for (std::size_t i = 0; i < count_; ++i) {
      std::atomic_ref<std::uint32_t> n = t_.SlotSleepers(slots_[i]);
      std::uint32_t v = n.load(std::memory_order_relaxed);
      while (v != 0 && !n.compare_exchange_weak(v, v - 1, std::memory_order_seq_cst)) {
      }
    }
  }
  SlotSleep(const SlotSleep&) = delete;
  SlotSleep& operator=(const SlotSleep&) = delete;

  // The slot of the wait's object i as this sleep counted it.
  std::uint32_t slot(std::size_t i) const { return slots_[i]; }

  // Until a word changes or wakeAt (CLOCK_MONOTONIC ns; -1: no bound).
  void Sleep(std::int64_t wakeAt) {
    std::array<futex_waitv, MAXIMUM_WAIT_OBJECTS + 1> words{};
    for (std::size_t i = 0; i < count_; ++i) {
      words[i].val = seen_[i];
      words[i].uaddr = reinterpret_cast<std::uintptr_t>(&t_.slot(slots_[i]).wake);
      words[i].flags = FUTEX_32;
    }
    words[count_].val = rebuildSeen_;
    words[count_].uaddr = reinterpret_cast<std::uintptr_t>(&t_.seg().rebuilds);
    words[count_].flags = FUTEX_32;
    timespec abs{};
    if (wakeAt >= 0) {
      abs.tv_sec = static_cast<time_t>(wakeAt / 1000000000);
      abs.tv_nsec = static_cast<long>(wakeAt % 1000000000);
    }
    const long rc = ::syscall(SYS_futex_waitv, words.data(), static_cast<unsigned>(count_ + 1), 0,
                              wakeAt >= 0 ? &abs : nullptr, CLOCK_MONOTONIC);
    // Refused after all (a filter of system calls): the namespace's word
    // from now on.
    if (rc == -1 && (errno == ENOSYS || errno == EPERM)) g_slotWords.store(0);
  }

 private:
  Table& t_;
  std::size_t count_;
  std::uint32_t rebuildSeen_ = 0;
  std::array<std::uint32_t, MAXIMUM_WAIT_OBJECTS> slots_{};
  std::array<std::uint32_t, MAXIMUM_WAIT_OBJECTS> seen_{};
};

// A wait for any of a set of events, without the table lock: the signals
// are atomic words, and the sleep is the table's futex word as for every
// other wait, woken only by changes that may concern these events (their
// wake bits, or any change that wakes all).
DWORD waitEvents(const WaitSet& hs, std::size_t count, DWORD ms) {
  Table& t = *hs[0]->tablePtr;
  const std::int64_t deadline =
      ms == INFINITE ? -1 : monoNow() + static_cast<std::int64_t>(ms) * 1000000;
  std::atomic<std::uint32_t>& seq = t.seg().seq;
  std::atomic<std::uint32_t>& waiters = t.seg().waiters;
  for (;;) {
    t.Settle();  // a rebuilt table: this process's records go back first
    if (SlotWords()) {
      SlotSleep sleep(t, hs, count);
      for (std::size_t i = 0; i < count; ++i) {
        if (TakeEvent(t.slot(sleep.slot(i)))) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
      }
      const std::int64_t now = monoNow();
      if (deadline >= 0 && now >= deadline) return WAIT_TIMEOUT;
      // At most kSelfCheckNs at a time (see below).
      std::int64_t wakeAt = now + qm::kernel::detail::kSelfCheckNs;
      if (deadline >= 0 && deadline < wakeAt) wakeAt = deadline;
      sleep.Sleep(wakeAt);
      continue;
    }
    // Counted as a sleeper before the look, so a signal that the look
    // misses either bumps the word before the sleep or wakes it.
    waiters.fetch_add(1, std::memory_order_seq_cst);
    const std::uint32_t seen = seq.load(std::memory_order_seq_cst);
    std::uint32_t wakeBits = 0;  // the slots' bits now (a rebuilt table moves slots)
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t slot = hs[i]->slot.load(std::memory_order_acquire);
      if (TakeEvent(t.slot(slot))) {
        waiters.fetch_sub(1, std::memory_order_seq_cst);
        return WAIT_OBJECT_0 + static_cast<DWORD>(i);
      }
      wakeBits |= Table::WakeBit(slot);
    }
    const std::int64_t now = monoNow();
    if (deadline >= 0 && now >= deadline) {
      waiters.fetch_sub(1, std::memory_order_seq_cst);
      return WAIT_TIMEOUT;
    }
    // Sleeps at most kSelfCheckNs at a time, so that a process whose
    // threads only wait still checks its records (object_table.h).
    std::int64_t wakeAt = now + qm::kernel::detail::kSelfCheckNs;
    if (deadline >= 0 && deadline < wakeAt) wakeAt = deadline;
    timespec abs{};
    abs.tv_sec = static_cast<time_t>(wakeAt / 1000000000);
    abs.tv_nsec = static_cast<long>(wakeAt % 1000000000);
    ::syscall(SYS_futex, &seq, FUTEX_WAIT_BITSET, seen, &abs, nullptr, wakeBits);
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
    std::uint32_t wakeBits = 0;  // the objects' wake bits (slots as they are under the lock)
    if (!t.Lock(lockDeadline)) {
      if (ms != INFINITE) return WAIT_TIMEOUT;
      SetLastError(ERROR_INVALID_FUNCTION);
      return WAIT_FAILED;
    }
    // Under the lock, before the look: see SlotSleep.
    std::optional<SlotSleep> sleep;
    if (SlotWords()) sleep.emplace(t, hs, count);
    const std::int64_t now = (deadline >= 0 || hasTimer) ? monoNow() : 0;
    std::int64_t nextDue = -1;
    bool foreignOwner = false;
    bool all = true;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t slot = hs[i]->slot.load();
      wakeBits |= Table::WakeBit(slot);
      Slot& s = t.slot(slot);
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
        consume(t.slot(hs[i]->slot.load()), self, tid, ready[i]);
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
    // At most kSelfCheckNs at a time, so that a process whose threads only
    // wait still checks its records (object_table.h).
    const std::int64_t check = (now != 0 ? now : monoNow()) + qm::kernel::detail::kSelfCheckNs;
    if (wakeAt < 0 || check < wakeAt) wakeAt = check;
    if (sleep) {
      t.Unlock();
      sleep->Sleep(wakeAt);
      continue;
    }
    const std::uint32_t seq = t.seg().seq.load(std::memory_order_acquire);
    t.seg().waiters.fetch_add(1, std::memory_order_acq_rel);
    t.Unlock();
    // An absolute deadline: a wait woken early (by a change to another
    // object of the namespace that shares a wake bit) sleeps again without
    // recomputing its timer. Only changes to the waited-for objects (their
    // bits) and those that wake all (a rebuilt table) wake it.
    timespec abs{};
    if (wakeAt >= 0) {
      abs.tv_sec = static_cast<time_t>(wakeAt / 1000000000);
      abs.tv_nsec = static_cast<long>(wakeAt % 1000000000);
    }
    ::syscall(SYS_futex, &t.seg().seq, FUTEX_WAIT_BITSET, seq, wakeAt >= 0 ? &abs : nullptr,
              nullptr, wakeBits);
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
  t.Settle();
  d->lastSet.store(Wish(1), std::memory_order_relaxed);
  const std::uint32_t slot = d->slot.load(std::memory_order_acquire);
  EventState(t.slot(slot)).store(1, std::memory_order_seq_cst);
  t.Bump(slot);
  t.WakeSlot(slot);
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  HandleData* d = lookup(event, Kind::Event);
  if (!d) return FALSE;
  Table& t = *d->tablePtr;
  t.Settle();
  d->lastSet.store(Wish(0), std::memory_order_relaxed);
  EventState(t.slot(d->slot.load(std::memory_order_acquire))).store(0, std::memory_order_seq_cst);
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
  // Any due time is taken, the furthest saturating at the clock's end (a
  // timer then never signals) rather than overflowing into the past.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto times100 = [](std::int64_t v) { return v > kMax / 100 ? kMax : v * 100; };
  std::int64_t delayNs;
  if (dueTime->QuadPart < 0) {
    delayNs = dueTime->QuadPart == std::numeric_limits<std::int64_t>::min()
                  ? kMax
                  : times100(-dueTime->QuadPart);
  } else {
    // FILETIME: 100 ns units since 1601-01-01 UTC.
    constexpr std::int64_t kUnixEpochIn100ns = 116444736000000000;
    const std::int64_t unixNs = times100(dueTime->QuadPart) == kMax
                                    ? kMax
                                    : (dueTime->QuadPart - kUnixEpochIn100ns) * 100;
    delayNs = unixNs - realNow();
    if (delayNs < 0) delayNs = 0;
  }
  const std::int64_t dueNs = std::max<std::int64_t>(1, delayNs > kMax - now ? kMax : now + delayNs);
  const std::int64_t periodNs = static_cast<std::int64_t>(periodMs) * 1000000;
  if (HandleData* d = lookup(timer, Kind::Timer)) {
    d->timerDueNs.store(dueNs);
    d->timerPeriodNs.store(periodNs);
  }
  return modify(timer, Kind::Timer, [&](Slot& s) {
    s.count = 0;
    s.dueNs = dueNs;
    s.periodNs = periodNs;
    return ERROR_SUCCESS;
  });
}

BOOL CancelWaitableTimer(HANDLE timer) {
  if (HandleData* d = lookup(timer, Kind::Timer)) d->timerDueNs.store(0);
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
        if (hs[j]->slot.load() == d->slot.load()) {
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
  const bool groupReadOnly = (protect & qm::kernel::kMapGroupReadOnly) != 0;
  protect &= ~qm::kernel::kMapGroupReadOnly;
  if (protect != PAGE_READWRITE && protect != PAGE_READONLY) return fail(ERROR_INVALID_PARAMETER);
  std::uint64_t size = (static_cast<std::uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
  if (size == 0 || size > kMaxMappingBytes) return fail(ERROR_INVALID_PARAMETER);
  Request r{Kind::Mapping, true, name};
  r.mappingSize = size;
  r.readOnly = protect == PAGE_READONLY;
  r.writable = protect == PAGE_READWRITE;
  r.groupReadOnly = groupReadOnly;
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
  const std::uint32_t slot = d->slot.load();
  const std::uint32_t holder = t.AddHolder(slot);
  const std::uint64_t epoch = t.EpochSeen();
  Record record = d->record;  // put back (and changed) under the lock only
  t.Unlock();
  if (holder == kNoIndex) return fail(ERROR_NOT_ENOUGH_MEMORY);
  // The file may have been cut short since the handle was opened: checked
  // on the descriptor (grown back where the descriptor may write).
  if (const DWORD checked = checkMappingFile(d->fd, offset + length, d->fdWritable,
                                             t.MappingFileName(record.mappingId));
      checked != ERROR_SUCCESS) {
    releaseHold(t, holder, slot, false);
    return fail(checked);
  }
  int prot = PROT_READ | ((write || copy) ? PROT_WRITE : 0);
  void* p = ::mmap(nullptr, static_cast<std::size_t>(length), prot, copy ? MAP_PRIVATE : MAP_SHARED,
                   d->fd, static_cast<off_t>(offset));
  // A view that another process may cut short is recorded, so that a fault
  // in it is handled (mapped_regions.h).
  if (p != MAP_FAILED &&
      qm::kernel::detail::RegisterRegion(p, static_cast<std::size_t>(length), d->fd, offset,
                                         prot, !copy) == nullptr) {
    ::munmap(p, static_cast<std::size_t>(length));
    p = MAP_FAILED;
  }
  if (p == MAP_FAILED) {
    releaseHold(t, holder, slot, false);
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  {
    std::lock_guard<std::mutex> guard(viewMutex());
    ViewData& v = views()[reinterpret_cast<std::uintptr_t>(p)];
    v = ViewData{static_cast<std::size_t>(length), d->table, holder, slot, ::getpid(), record};
    v.record.created = false;
    v.record.ownFile = false;
  }
  if (t.EpochSeen() != epoch) t.Reassert();  // rebuilt meanwhile: see createOrOpen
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
  qm::kernel::detail::UnregisterRegion(baseAddress);
  ::munmap(const_cast<void*>(baseAddress), v.length);
  if (v.pid == ::getpid() && !releaseHold(*v.table, v.holder, v.slot, false)) {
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

bool detail::UseSlotWordsForTest(bool on) {
  g_slotWords.store(on ? -1 : 0);
  return SlotWords();
}

std::vector<std::string> ListEventNames(const char* prefix) {
  std::vector<std::string> names;
  std::string key;
  if (!makeKey(prefix, &key)) return names;
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<Table> table = Table::ForCurrentNamespace(&error);
  if (!table || !table->Lock()) return names;
  table->Reap();
  const std::uint32_t count = table->slotCount();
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

bool RepairMappedViewFault(const void* address) { return detail::RepairFault(address); }

std::uint32_t MappedViewFaults(const void* view) { return detail::RegionFaults(view); }

bool MappedViewIntact(const void* view) {
  detail::ReattachRegions();
  return !detail::RegionDetached(view);
}

std::string ObjectFolder(DWORD* error) {
  DWORD why = ERROR_SUCCESS;
  const std::shared_ptr<Table> table = Table::ForCurrentNamespace(&why);
  if (error != nullptr) *error = table ? ERROR_SUCCESS : why;
  return table ? table->folder() : std::string();
}

}  // namespace qm::kernel
