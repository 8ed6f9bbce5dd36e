// The shared table behind the kernel objects of one namespace.
//
// One shared-memory file per namespace ("/dev/shm/quillmarch[.<ns>]/objects")
// holds a fixed table of object slots (events, mutexes, semaphores, timers,
// mappings) and of holder records. Each handle and each mapped view owns one
// holder record naming the process (pid and start time, so a reused pid is
// never taken for the old process). An object lives while its slot has
// holders; the holds of processes that no longer run are dropped ("reaped")
// whenever an object is created or opened. A mapping's bytes live in a
// file of their own beside it ("map.<id>"), removed with the slot.
//
// The namespace's folder is set-group-id, mode 2770, for the system's group,
// so any member may remove the files another member made (/dev/shm itself
// is sticky), and a folder that is not ours (a link, open to others, or
// neither our own nor the group's) is refused.
//
// The table is guarded by a process-shared robust mutex: a process that dies
// while holding it hands it to the next locker, which carries on (every
// change to the table is a few stores, so it is never left half-made in a
// way that matters). Waiters sleep on a futex word that is bumped on every
// state change that can satisfy a wait; sleeping never needs the mutex, so a
// waiter killed in its sleep leaves nothing behind.
//
// Lock order: the segment file's flock (only taken to create or remove the
// segment) before the robust mutex.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/win_types.h"

namespace qm::kernel::detail {

enum class Kind : std::uint32_t {
  Free = 0,
  Event = 1,
  Mutex = 2,
  Semaphore = 3,
  Timer = 4,
  Mapping = 5
};

inline constexpr std::size_t kNameBytes = 264;  // 260 characters, the NUL, padding
inline constexpr std::uint32_t kSlotCount = 2048;
inline constexpr std::uint32_t kHolderCount = 8192;
inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

struct Identity {
  pid_t pid = 0;
  std::uint64_t startTime = 0;  // /proc/<pid>/stat field 22
};

// The calling process (recomputed after fork()).
Identity Self();
// The calling thread's kernel id (cached per thread, recomputed after fork()).
pid_t CurrentTid();
// Whether the process still runs (not gone, not a zombie, same start time).
bool ProcessAlive(const Identity& who);
// Whether the thread tid of the process still runs.
bool ThreadAlive(const Identity& who, pid_t tid);

struct Slot {
  Kind kind;
  std::uint32_t generation;  // bumped when the slot is freed
  std::uint32_t holders;     // holder records that name this slot
  std::uint32_t manualReset;
  std::int32_t count;  // event/timer: signalled 0/1; semaphore: count; mutex: recursion
  std::int32_t maximum;
  std::int32_t readOnly;  // mapping created with PAGE_READONLY
  pid_t ownerTid;         // mutex owner thread
  Identity owner;         // mutex owner process
  std::int64_t dueNs;     // timer: CLOCK_MONOTONIC due time, 0 = not armed
  std::int64_t periodNs;  // timer: period, 0 = once
  std::uint64_t mappingSize;
  std::uint64_t mappingId;  // names the mapping's shared-memory file
  char name[kNameBytes];    // empty for an unnamed object
};

struct Holder {
  Identity who;  // pid 0: the record is free
  std::uint32_t slot;
  std::uint32_t unused;
};

struct Segment {
  std::uint64_t magic;
  std::uint32_t version;
  std::atomic<std::uint32_t> dead;  // removed: processes must open the namespace anew
  pthread_mutex_t lock;
  std::atomic<std::uint32_t> seq;      // futex word, bumped on every signalling change
  std::atomic<std::uint32_t> waiters;  // sleepers (may overcount after a crash: harmless)
  std::uint32_t usedSlots;
  std::uint32_t holderHighWater;
  std::uint64_t nextMappingId;
  Slot slots[kSlotCount];
  Holder holders[kHolderCount];
};

// One mapped segment. Shared by the handles made in it.
class Table {
 public:
  // The table of the current namespace (qm::ObjectNamespace()), opened or
  // created on first use. Null with *error set when it cannot be had.
  static std::shared_ptr<Table> ForCurrentNamespace(DWORD* error);
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  Segment& seg() { return *seg_; }
  Slot& slot(std::uint32_t i) { return seg_->slots[i]; }

  void Lock();
  void Unlock();

  // The following run with the lock held.
  void Reap();
  std::uint32_t Find(const std::string& key);  // kNoIndex when absent
  std::uint32_t AllocSlot(Kind kind, const std::string& key);
  std::uint32_t AddHolder(std::uint32_t slot);  // kNoIndex when the table is full
  void ReleaseHolder(std::uint32_t holder);
  // Frees a slot that never got a holder.
  void Discard(std::uint32_t slot) { FreeSlot(slot); }
  // Wakes sleepers after a change (call after Unlock).
  void Bump() { seg_->seq.fetch_add(1, std::memory_order_release); }
  void WakeAll();

  // The file that holds a mapping's bytes.
  std::string MappingFileName(std::uint64_t id) const;
  // The folder of a namespace's objects.
  static std::string FolderFor(const std::string& ns);

  // Removes the segment when no object is left (takes its own locks).
  void RemoveIfEmpty();

 private:
  Table() = default;
  static std::shared_ptr<Table> Open(const std::string& ns, DWORD* error);
  void FreeSlot(std::uint32_t i);

  std::string dir_;
  std::string segName_;
  int fd_ = -1;
  Segment* seg_ = nullptr;
};

}  // namespace qm::kernel::detail
