// The shared table behind the kernel objects of one namespace.
//
// Where. One file per namespace, "objects", in the namespace's folder
// /run/quillmarch[.<ns>] (qm::ObjectFolders). The default namespace's
// folder is made at boot by root for the system's group
// (deploy/tmpfiles.d/quillmarch.conf); a namespace's own folder is made by
// the first root process that needs it. Root always uses the folder under
// /run, whatever file system /run is on; every other process uses it once it
// exists. Only a process that finds no folder there and cannot make one (an
// ordinary user running tests; /run on a disk, where an unprivileged run
// makes nothing) uses /dev/shm/quillmarch[.<ns>] instead. A folder this code makes is
// set-group-id, mode 2770, for the system's group, so any member may remove
// the files another member made. A folder that is not ours (a link, open to
// others, or neither our own nor the group's) is refused and logged with its
// path: a folder another local user made first is never used.
//
// What. A header, then a table of object slots (events, mutexes,
// semaphores, timers, mappings), then a table of holder records. Each
// handle and each mapped view owns one holder record naming the process
// (pid and start time, so a reused pid is never taken for the old process).
// An object lives while its slot has holders; the holds of processes that no
// longer run are dropped ("reaped") whenever an object is created, opened or
// closed. A mapping's bytes live in a file of their own beside the table
// ("map.<id>"), removed with the slot.
//
// Making. A new table is made complete under a name of its maker's own
// ("objects.new.<pid>.<n>") and then linked as "objects", so nobody ever
// opens a half-made one.
//
// Sizes and shares. The process that makes the table sizes it from the
// settings QUILLMARCH_OBJECT_SLOTS (default 2048) and
// QUILLMARCH_OBJECT_HOLDERS (default 8192); every other process uses the
// sizes recorded in the table. One process may own at most a share of the
// holder records, and of the slots it made and still holds by the handle it
// made them with (QUILLMARCH_OBJECT_SHARE percent, default 25): a process
// that leaks handles runs out alone (ERROR_NOT_ENOUGH_MEMORY), logged.
//
// Damage. Every member of the system's group may write the table, so it may
// hold anything: bounds are always taken from this process's own copy of
// the sizes, never from the shared header, and no pointer is ever stored in
// it (the lock is a plain word, not a library mutex whose list links a
// writer could aim). A table whose header is wrong (magic, version, sizes)
// or whose file was cut short is rebuilt in place by the first process that
// sees it: header, lock and every record made anew under a new epoch. The
// mapping stays the same file in every process, so nothing is remapped:
// each process, at its next call into the table (and its waiting threads at
// once, they are woken), sees the new epoch and puts back the objects and
// holds it has (ReassertHook), at their old places where those are free.
// A truncation is first grown back by the fault handler
// (mapped_regions.h), so touching a cut table reads zeros and never ends
// the process. Each process also checks its own records about once a
// second and puts back any a writer changed.
//
// Lock. The table is guarded by a lock word in the header: 0, or the thread
// id of its holder (with kLockContended when others sleep on it). It is
// always taken with a bound: a wait's own deadline, or kOperationBound for
// every other call, so a holder stopped by a debugger or SIGSTOP costs the
// others a timeout (logged), never their thread. A holder that no longer
// runs is seen by its waiters, which take the lock over and count every
// slot's holds anew from the holder records, freeing the slots nobody holds
// (a process killed between making a slot and recording its hold leaves one
// behind that a peer's OpenX would otherwise find). Waiters sleep on a
// futex word that is bumped on every state change that can satisfy a wait;
// sleeping never needs the lock, so a waiter killed in its sleep leaves
// nothing behind.
//
// Events are the exception: their state (Slot::count, 0 or 1) is an atomic
// word that SetEvent, ResetEvent and a wait for events only change without
// the lock (a handle's hold keeps its slot, kind and reset mode fixed), so
// the hand-overs between processes, which use only events and views mapped
// once, go on while another process holds the lock or is stopped with it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/kernel/export.h"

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
inline constexpr std::uint32_t kDefaultSlots = 2048;
inline constexpr std::uint32_t kDefaultHolders = 8192;
inline constexpr std::uint32_t kDefaultSharePercent = 25;
inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

// How long a call other than a bounded wait tries for the table lock before
// it fails with ERROR_TIMEOUT.
inline constexpr std::chrono::milliseconds kOperationBound{5000};
// A bounded wait tries for the lock until its own deadline, but at least
// this long (so a poll with timeout 0 is not refused by a peer that is in
// the table for a few microseconds).
inline constexpr std::chrono::milliseconds kWaitLockGrace{20};

// Deadlines for Table::Lock: CLOCK_MONOTONIC nanoseconds, or one of these.
inline constexpr std::int64_t kNoDeadline = -1;         // an INFINITE wait
inline constexpr std::int64_t kOperationDeadline = -2;  // kOperationBound from now

// How often a process checks its own records in the table (and lets its
// waits do so while they sleep).
inline constexpr std::int64_t kSelfCheckNs = 1'000'000'000;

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
// CLOCK_MONOTONIC now, in nanoseconds.
std::int64_t MonotonicNs();

// Whether dir lies on a memory file system (tmpfs, ramfs). Named objects use
// the folders under /run only where /run does.
QM_KERNEL_API bool MemoryFolder(const std::string& dir);

// Writes one line about a problem of the kernel objects to stderr, at most
// once a minute per key (the next line says how many were left out).
void ReportProblem(const char* key, const std::string& text);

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
  std::uint64_t tag;        // the object's identity, random, fixed at its making
  std::int64_t wishNs;      // event: when the state put back after a rebuild was given
  char name[kNameBytes];    // empty for an unnamed object
  // The futex word of waits that include this object (bumped on every
  // signalling change to it), and how many sleep on it (may overcount
  // after a crash or a rebuild: harmless). See Table::WakeSlot.
  std::uint32_t wake;
  std::uint32_t sleepers;
};

inline constexpr std::uint32_t kCreatorHold = 1;  // Holder::flags: the hold made with the slot

struct Holder {
  Identity who;  // pid 0: the record is free
  std::uint32_t slot;
  std::uint32_t flags;
};

// The lock word: the holder's thread id, and this bit while others sleep.
inline constexpr std::uint32_t kLockContended = 0x80000000u;

// The table's header; the slots and then the holder records follow it.
struct Segment {
  std::uint64_t magic;
  std::uint32_t version;
  std::atomic<std::uint32_t> dead;  // removed: processes must open the namespace anew
  std::atomic<std::uint32_t> lock;  // see kLockContended
  std::atomic<std::uint32_t> seq;   // futex word, bumped on every signalling change
  std::atomic<std::uint32_t> waiters;  // sleepers (may overcount after a crash: harmless)
  std::uint32_t usedSlots;
  std::uint32_t holderHighWater;
  std::atomic<std::uint32_t> rebuilds;     // futex word bumped by every rebuild
  std::atomic<std::uint64_t> epoch;        // new at every rebuild; never 0 in a sound table
  std::atomic<std::int64_t> rebuiltAtNs;   // CLOCK_MONOTONIC of the last rebuild
  std::uint64_t nextMappingId;
  // Fixed by the table's maker.
  std::uint32_t slotCount;
  std::uint32_t holderCount;
  std::uint32_t slotShare;    // slots one process may have made and still hold
  std::uint32_t holderShare;  // holder records one process may own
};

class Table;
// What putting a process's records back found.
enum class Reasserted {
  kIntact,   // every record was where and as this process left it
  kPutBack,  // some were missing or changed and are back now
  kNoRoom,   // some could not be put back: the table is full (of garbage)
};
// Puts back this process's objects and holds in table (lock held); set by
// the handle layer. rebuilt: the table was made anew since this process
// last looked (else a periodic check of its own records).
using ReassertHook = Reasserted (*)(Table& table, bool rebuilt);
void SetReassertHook(ReassertHook hook);

// One mapped table. Shared by the handles made in it.
class Table {
 public:
  // The table of the current namespace (qm::ObjectNamespace()), opened or
  // created on first use. Null with *error set when it cannot be had.
  QM_KERNEL_API static std::shared_ptr<Table> ForCurrentNamespace(DWORD* error);
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  Segment& seg() { return *seg_; }
  Slot& slot(std::uint32_t i) { return slots_[i]; }
  Holder& holder(std::uint32_t i) { return holders_[i]; }
  std::uint32_t slotCount() const { return slotCount_; }
  std::uint32_t holderCount() const { return holderCount_; }
  // The folder that holds the table.
  const std::string& folder() const { return dir_; }

  // Takes the table lock by deadline (see kNoDeadline, kOperationDeadline).
  // False when the deadline passed first; a lock out of reach for
  // kOperationBound or longer is logged. With the lock, a damaged table is
  // rebuilt and this process's records are put back when the table was
  // rebuilt since it last looked (see "Damage" above).
  bool Lock(std::int64_t deadline = kOperationDeadline);
  void Unlock();

  // For calls that need no lock (events): when the table was rebuilt since
  // this process last looked, takes the lock once so that its records are
  // put back. One atomic load otherwise.
  // Also, about once a second, checks this process's records (see "Damage"
  // above): waits call it while they sleep. The lock is only tried, never
  // waited for.
  void Settle() {
    if (seg_->epoch.load(std::memory_order_relaxed) != epochSeen_.load(std::memory_order_relaxed) ||
        MonotonicNs() - lastReassertNs_.load(std::memory_order_relaxed) >= kSelfCheckNs) {
      SettleSlow();
    }
  }
  std::uint64_t EpochSeen() const { return epochSeen_.load(std::memory_order_acquire); }
  // Puts this process's records back now (takes the lock): for a handle or
  // view that was being made while the table was rebuilt.
  void Reassert();

  // The following run with the lock held.
  void Reap();
  std::uint32_t Find(const std::string& key);  // kNoIndex when absent
  // A new slot; kNoIndex when the table or this process's share is full.
  std::uint32_t AllocSlot(Kind kind, const std::string& key);
  // The same for a record being put back: no share is charged, and after a
  // rebuild the search starts at the far end, away from the places the
  // other processes are putting their records back to.
  std::uint32_t AllocSlotForReassert(Kind kind, const std::string& key);
  std::uint32_t AddHolderForReassert(std::uint32_t slot, std::uint32_t flags);
  // Counts every slot's holds anew from the holder records and frees the
  // slots nobody holds (removing their mappings' files when removeFiles).
  void Recount(bool removeFiles);
  // A hold of this process on slot (creator: the first hold of a slot it
  // made); kNoIndex when the table or this process's share is full.
  std::uint32_t AddHolder(std::uint32_t slot, bool creator = false);
  void ReleaseHolder(std::uint32_t holder);
  // Gives up a hold of this process: only when the record still names this
  // process and slot (after a rebuild it may be another's now).
  void ReleaseOwnHolder(std::uint32_t holder, std::uint32_t slot);
  // Frees a slot that never got a holder.
  void Discard(std::uint32_t slot) { FreeSlot(slot); }
  // Marks a change for sleepers (under the lock, or after an event's new
  // state); WakeSlot then wakes them (after Unlock). Sequentially
  // consistent, as is WakeSlot's look at the sleepers: an event is
  // signalled and waited for without the lock (kernel_objects.cpp), and a
  // waiter that missed the signal must see the bump or be woken. Bump(slot)
  // also bumps the slot's own word.
  void Bump() { seg_->seq.fetch_add(1, std::memory_order_seq_cst); }
  void Bump(std::uint32_t slot) {
    Bump();
    SlotWake(slot).fetch_add(1, std::memory_order_seq_cst);
  }
  // After a change to an object (an event's signal, a semaphore or mutex
  // released): wakes the sleepers whose waits include this object. A wait
  // sleeps on the words of its own objects at once (futex_waitv), so a
  // busy hand-over channel wakes nobody who waits for something else. On a
  // kernel without futex_waitv waits sleep on the namespace's word, and
  // the change wakes those whose waits include an object of the slot's
  // wake bit (one of 32). (A rebuilt table wakes every sleeper.)
  void WakeSlot(std::uint32_t slot);
  static std::uint32_t WakeBit(std::uint32_t slot) { return 1u << (slot % 32); }
  std::atomic_ref<std::uint32_t> SlotWake(std::uint32_t slot) {
    return std::atomic_ref<std::uint32_t>(slots_[slot].wake);
  }
  std::atomic_ref<std::uint32_t> SlotSleepers(std::uint32_t slot) {
    return std::atomic_ref<std::uint32_t>(slots_[slot].sleepers);
  }

  // Gives up a hold of this process once the lock is next had (by any call
  // of this process): for a close that could not get the lock in time.
  void ReleaseLater(std::uint32_t holder);

  // The file that holds a mapping's bytes.
  std::string MappingFileName(std::uint64_t id) const;

  // Removes the table when no object is left (takes its own locks).
  void RemoveIfEmpty();
  // Whether the table's file still has a name (fstat).
  bool StillNamed() const;

 private:
  struct Pending {
    std::uint32_t holder;
    pid_t pid;
  };

  Table() = default;
  static std::shared_ptr<Table> Open(const std::string& ns, DWORD* error);
  void FreeSlot(std::uint32_t i, bool removeFile = true);
  void ReapOrphans();
  // Lock word helpers.
  bool Acquire(std::int64_t deadline);
  // With the lock: what is wrong with the header ("" when nothing).
  std::string HeaderDamage() const;
  void Rebuild(const std::string& why);
  void CheckFile(std::int64_t now);
  void SettleSlow();
  void PutBackRecords(bool rebuilt);
  std::uint64_t NewEpoch() const;
  void ReleasePending();
  bool IsSelf(const Identity& who) const;
  void SyncAfterFork();

  std::string dir_;
  std::string segName_;
  bool removableFolder_ = false;  // the /dev/shm folder: removed with the table
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::size_t bytes_ = 0;
  // The fault handler's count of repairs in the table's mapping, and the
  // count last seen (lock held): a change means the file was cut.
  const std::atomic<std::uint32_t>* faults_ = nullptr;
  std::uint32_t faultsSeen_ = 0;
  Segment* seg_ = nullptr;
  Slot* slots_ = nullptr;
  Holder* holders_ = nullptr;
  // Copied from the header when the table is opened: the shared copy is
  // never trusted for a bound.
  std::uint32_t slotCount_ = 0;
  std::uint32_t holderCount_ = 0;
  std::uint32_t slotShare_ = 0;
  std::uint32_t holderShare_ = 0;

  // This process's holds, counted under the table lock (nobody else adds or
  // drops them while it runs); reset in a forked child.
  std::uint32_t ownGeneration_ = 0;
  std::uint32_t ownHolders_ = 0;
  std::uint32_t ownCreated_ = 0;

  // The epoch this process's records were last put back for, and when its
  // own records and the table's file were last checked.
  std::atomic<std::uint64_t> epochSeen_{0};
  std::atomic<std::int64_t> lastReassertNs_{0};
  std::atomic<std::int64_t> lastSettleTryNs_{0};
  std::int64_t lastFileCheckNs_ = 0;  // lock held

  std::mutex pendingMutex_;
  std::vector<Pending> pending_;
  std::atomic<std::size_t> pendingCount_{0};
};

// Tests only: runs hook with the lock held between a new slot's allocation
// and its first hold (null: none).
QM_KERNEL_API void SetAfterAllocHookForTest(void (*hook)());
void RunAfterAllocHook();
// Tests only: the bound of calls other than waits (default kOperationBound).
QM_KERNEL_API void SetOperationBoundForTest(std::chrono::milliseconds bound);
// Tests only: whether waits sleep on their objects' own words (true: where
// the kernel has futex_waitv) or on the namespace's word (false, as on
// kernels without it). Answers whether they do now.
QM_KERNEL_API bool UseSlotWordsForTest(bool on);

}  // namespace qm::kernel::detail
