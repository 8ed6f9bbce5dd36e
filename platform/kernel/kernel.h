// Kernel objects shared between the system's processes: events, mutexes,
// semaphores, waitable timers and file mappings, with the waits on them.
//
// The system's components meet through named kernel objects: the web-server
// module, the service, the console and the tray notifier create and open
// events and file mappings by name and hand records over with set/wait
// handshakes. This header gives that vocabulary on Linux, with the call
// shapes the system's code is written in (CreateEvent, WaitForSingleObject,
// MapViewOfFile, CloseHandle ...), plus RAII holders for new code.
//
// Names and namespaces
//   * Every name lives in the namespace of the calling process, chosen by
//     QUILLMARCH_NAMESPACE (qm::ObjectNamespace()), read each time an object
//     is created or opened. Processes with different namespaces never meet,
//     which keeps parallel tests apart.
//   * The prefixes "Global\" and "Local\" are accepted and dropped: Linux has
//     no terminal sessions, so every name is machine-wide within its
//     namespace ("Global\X", "Local\X" and "X" are one object).
//   * Names are compared case-sensitively and hold at most 260 bytes after
//     the prefix (longer: ERROR_FILENAME_EXCED_RANGE). Events, mutexes,
//     semaphores, timers and mappings share one name space: creating or
//     opening a name that belongs to an object of another kind fails with
//     ERROR_INVALID_HANDLE.
//   * A null or empty name makes an unnamed object, reachable only through
//     its handle.
//
// Create, open and lifetime
//   * CreateX on a name that exists opens the existing object unchanged (its
//     reset kind, signalled state, counts and mapping size win) and sets the
//     thread's last error to ERROR_ALREADY_EXISTS; a new object sets it to
//     ERROR_SUCCESS. Both return a valid handle.
//   * OpenX never creates: when no live process holds an object of that name
//     it returns null with ERROR_FILE_NOT_FOUND. Peers detect each other this
//     way.
//   * An object lives while any process holds a handle to it (or, for a
//     mapping, a mapped view). A process that ends, normally or by a crash,
//     holds nothing: its holds are dropped the next time any process creates
//     or opens an object of the namespace, so a stale object never makes a
//     peer look present.
//   * Handles are per process; after fork() the child must create or open
//     its own (closing an inherited handle in the child releases nothing).
//
// Access
//   Every object and mapping is stored in the namespace's folder
//   /run/quillmarch[.<namespace>] (set-group-id, mode 2770; the default
//   namespace's folder is made by root at boot, deploy/tmpfiles.d) with mode
//   0660 and the system's group (see platform/kernel/access.h): the owner and
//   the group's members may use it, nobody else. Root always uses the folder
//   under /run (and makes it when missing, whatever file system /run is on);
//   other processes use it once it exists. Only an unprivileged process that
//   finds none there and cannot make one (an ordinary user running tests)
//   uses /dev/shm/quillmarch[.<namespace>] instead, never root. A folder that
//   is a link, is open to others, or belongs neither to the caller nor to
//   the group is refused (ERROR_ACCESS_DENIED) and logged with its path and
//   what to do about it.
//   SECURITY_ATTRIBUTES are accepted for the call shape and otherwise
//   ignored; the desired-access argument of OpenX is honoured for mappings
//   (read-only versus read/write views) and ignored otherwise.
//   A mapping whose creator passes qm::kernel::kMapGroupReadOnly is stored
//   0640: only its creator writes it, the group's members map it read-only.
//   Such a creator never uses a file someone else could write: when the
//   name exists with a file of another owner, one the group may write, or
//   one too small, the mapping is made anew under a new file (logged), and
//   whoever held the old one keeps it (a process other than root never
//   makes one of root's anew).
//
// Damage (the group's members may write the shared files)
//   * A mapping file cut short (truncate) while this process has a view of
//     it: touching the lost part is no crash. The file is grown back (the
//     lost part reads zeros, as if written so) when this process may write
//     it, else the view shows zeros from there on until the file is long
//     enough again (MappedViewIntact says which). Sizes are checked on the
//     descriptor when a mapping is opened and a view mapped. Whoever reads
//     a view the group may write validates what it reads.
//   * The object table damaged (its header overwritten, its file cut
//     short): the first process to see it makes it anew, and every process
//     puts back the objects it holds at its next call into the table (its
//     waiting threads at once). Objects keep their handles; an event keeps
//     the state its maker last gave it. See internal/object_table.h.
//
// Limits
//   * No call waits for another process without a bound. A wait with a
//     timeout answers WAIT_TIMEOUT by its deadline even when a peer stopped
//     (SIGSTOP, a debugger) inside the shared table; every other call fails
//     with ERROR_TIMEOUT after a few seconds (logged to stderr). CloseHandle
//     and UnmapViewOfFile that fail so have still closed the handle or view;
//     its hold is given up the next time the process gets into the table.
//   * A namespace holds QUILLMARCH_OBJECT_SLOTS objects (default 2048) and
//     QUILLMARCH_OBJECT_HOLDERS handles and views (default 8192), as set
//     where the namespace's table is made. One process may hold at most
//     QUILLMARCH_OBJECT_SHARE percent of each (default 25; an object counts
//     against the process that made it while the handle it was made with is
//     open); past that, or
//     when the table is full, creating or opening fails with
//     ERROR_NOT_ENOUGH_MEMORY (logged).
//
// Waits
//   * WaitForSingleObject / WaitForMultipleObjects take a timeout in
//     milliseconds or INFINITE (0 polls). They answer WAIT_OBJECT_0 + i,
//     WAIT_ABANDONED_0 + i (a mutex whose owning thread ended without
//     releasing it; the caller now owns it), WAIT_TIMEOUT or WAIT_FAILED
//     (with the last error set).
//   * Wait-any answers the lowest signalled index; only that object is
//     consumed. Wait-all waits until every object is signalled at once and
//     then consumes them all together.
//   * Consuming: an auto-reset event or timer is reset by the wait that sees
//     it signalled, atomically, so exactly one waiter of all processes gets
//     each SetEvent. A semaphore's count drops by one. A mutex becomes owned
//     by the waiting thread (recursively). Manual-reset events and timers
//     stay signalled until reset.
//   * All handles of one wait must belong to the same namespace.
//
// Thread safety: every function may be called from any thread. The objects'
// state lives in shared memory guarded by a process-shared robust lock, so a
// process that dies at any point leaves the table usable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/base/win_types.h"
#include "platform/kernel/export.h"

// ---------------------------------------------------------------------------
// Types and constants
// ---------------------------------------------------------------------------

// A process-local reference to a kernel object. Null means "no object"; the
// handle functions never return INVALID_HANDLE_VALUE (it only names "the
// paging file" for CreateFileMapping).
using HANDLE = void*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

// Accepted for the call shape; access is fixed by the system's group.
struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void* lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;


inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
inline constexpr DWORD WAIT_ABANDONED = 0x00000080;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102;  // 258
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
inline constexpr DWORD STILL_ACTIVE = 259;

// Access rights (accepted by the OpenX functions).
inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;
inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
inline constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
inline constexpr DWORD SEMAPHORE_MODIFY_STATE = 0x0002;
inline constexpr DWORD SEMAPHORE_ALL_ACCESS = 0x001F0003;
inline constexpr DWORD TIMER_MODIFY_STATE = 0x0002;
inline constexpr DWORD TIMER_ALL_ACCESS = 0x001F0003;

// File mappings: page protection for CreateFileMapping, view access for
// OpenFileMapping / MapViewOfFile.
inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD FILE_MAP_COPY = 0x0001;
inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

// Creates (or opens, see above) an event. manualReset: stays signalled until
// ResetEvent; otherwise one satisfied wait resets it. initialState: starts
// signalled (only for a new object).
QM_KERNEL_API HANDLE CreateEvent(const SECURITY_ATTRIBUTES* sa, BOOL manualReset, BOOL initialState,
                                 const char* name);
inline HANDLE CreateEventA(const SECURITY_ATTRIBUTES* sa, BOOL manualReset, BOOL initialState,
                           const char* name) {
  return CreateEvent(sa, manualReset, initialState, name);
}
// Opens an existing event; null and ERROR_FILE_NOT_FOUND when none is held.
QM_KERNEL_API HANDLE OpenEvent(DWORD desiredAccess, BOOL inheritHandle, const char* name);
inline HANDLE OpenEventA(DWORD desiredAccess, BOOL inheritHandle, const char* name) {
  return OpenEvent(desiredAccess, inheritHandle, name);
}
QM_KERNEL_API BOOL SetEvent(HANDLE event);
QM_KERNEL_API BOOL ResetEvent(HANDLE event);

// ---------------------------------------------------------------------------
// Mutexes (owned by a thread, recursive)
// ---------------------------------------------------------------------------

// initialOwner makes the calling thread the owner of a new mutex (ignored
// when the mutex already exists).
QM_KERNEL_API HANDLE CreateMutex(const SECURITY_ATTRIBUTES* sa, BOOL initialOwner,
                                 const char* name);
inline HANDLE CreateMutexA(const SECURITY_ATTRIBUTES* sa, BOOL initialOwner, const char* name) {
  return CreateMutex(sa, initialOwner, name);
}
QM_KERNEL_API HANDLE OpenMutex(DWORD desiredAccess, BOOL inheritHandle, const char* name);
// Fails with ERROR_NOT_OWNER when the calling thread does not own it.
QM_KERNEL_API BOOL ReleaseMutex(HANDLE mutex);

// ---------------------------------------------------------------------------
// Semaphores
// ---------------------------------------------------------------------------

// 0 <= initialCount <= maximumCount, maximumCount > 0, else
// ERROR_INVALID_PARAMETER.
QM_KERNEL_API HANDLE CreateSemaphore(const SECURITY_ATTRIBUTES* sa, LONG initialCount,
                                     LONG maximumCount, const char* name);
inline HANDLE CreateSemaphoreA(const SECURITY_ATTRIBUTES* sa, LONG initialCount, LONG maximumCount,
                               const char* name) {
  return CreateSemaphore(sa, initialCount, maximumCount, name);
}
QM_KERNEL_API HANDLE OpenSemaphore(DWORD desiredAccess, BOOL inheritHandle, const char* name);
// Adds releaseCount (> 0); a count that would pass the maximum changes
// nothing and fails with ERROR_TOO_MANY_POSTS. previousCount may be null.
QM_KERNEL_API BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount);

// ---------------------------------------------------------------------------
// Waitable timers
// ---------------------------------------------------------------------------

// manualReset: a notification timer (stays signalled until set again);
// otherwise a synchronisation timer (one satisfied wait resets it).
QM_KERNEL_API HANDLE CreateWaitableTimer(const SECURITY_ATTRIBUTES* sa, BOOL manualReset,
                                         const char* name);
inline HANDLE CreateWaitableTimerA(const SECURITY_ATTRIBUTES* sa, BOOL manualReset,
                                   const char* name) {
  return CreateWaitableTimer(sa, manualReset, name);
}
QM_KERNEL_API HANDLE OpenWaitableTimer(DWORD desiredAccess, BOOL inheritHandle, const char* name);
// Arms the timer and makes it non-signalled. dueTime in 100 ns units:
// negative = relative to now, positive = absolute FILETIME (UTC since
// 1601-01-01). periodMs > 0 signals it again every period after the first
// time. Completion routines are not supported (must be null); resume is
// ignored.
QM_KERNEL_API BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG periodMs,
                                    void* completionRoutine, void* completionArg, BOOL resume);
// Disarms the timer; its signalled state is left as it is.
QM_KERNEL_API BOOL CancelWaitableTimer(HANDLE timer);

// ---------------------------------------------------------------------------
// Waits
// ---------------------------------------------------------------------------

QM_KERNEL_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// count in 1..MAXIMUM_WAIT_OBJECTS, else WAIT_FAILED / ERROR_INVALID_PARAMETER.
QM_KERNEL_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                           DWORD milliseconds);

// ---------------------------------------------------------------------------
// File mappings (backed by shared memory, "the paging file")
// ---------------------------------------------------------------------------

// file must be INVALID_HANDLE_VALUE (ERROR_NOT_SUPPORTED otherwise).
// protect: PAGE_READWRITE or PAGE_READONLY, with qm::kernel::kMapGroupReadOnly
// for a mapping only its creator writes (see "Access"). The size
// (high:low) must be > 0 and at most 1 TiB.
// A new mapping is zero-filled. When the name exists, the existing mapping
// (with its size) is opened and ERROR_ALREADY_EXISTS is set.
QM_KERNEL_API HANDLE CreateFileMapping(HANDLE file, const SECURITY_ATTRIBUTES* sa, DWORD protect,
                                       DWORD maximumSizeHigh, DWORD maximumSizeLow,
                                       const char* name);
inline HANDLE CreateFileMappingA(HANDLE file, const SECURITY_ATTRIBUTES* sa, DWORD protect,
                                 DWORD maximumSizeHigh, DWORD maximumSizeLow, const char* name) {
  return CreateFileMapping(file, sa, protect, maximumSizeHigh, maximumSizeLow, name);
}
// desiredAccess: FILE_MAP_READ for read-only views, FILE_MAP_WRITE or
// FILE_MAP_ALL_ACCESS for read/write views.
QM_KERNEL_API HANDLE OpenFileMapping(DWORD desiredAccess, BOOL inheritHandle, const char* name);
inline HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL inheritHandle, const char* name) {
  return OpenFileMapping(desiredAccess, inheritHandle, name);
}
// Maps a view: FILE_MAP_READ gives a read-only view, FILE_MAP_WRITE or
// FILE_MAP_ALL_ACCESS a read/write one (ERROR_ACCESS_DENIED on a read-only
// mapping or handle). The offset must be a multiple of the page size;
// bytes 0 means "to the end"; a view past the end fails with
// ERROR_INVALID_PARAMETER. The view keeps the mapping alive until
// UnmapViewOfFile, even after CloseHandle.
QM_KERNEL_API void* MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh,
                                  DWORD offsetLow, std::size_t bytes);
QM_KERNEL_API BOOL UnmapViewOfFile(const void* baseAddress);

// The size of a mapping in bytes (0 and ERROR_INVALID_HANDLE for another
// handle). Not a Windows call; handy for readers that must stay inside.
QM_KERNEL_API std::uint64_t GetFileMappingSize(HANDLE mapping);

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

// Closes any handle made here. Null or unknown handles fail with
// ERROR_INVALID_HANDLE.
QM_KERNEL_API BOOL CloseHandle(HANDLE handle);

namespace qm::kernel {

// Added to CreateFileMapping's protect: the mapping's file is its creator's
// to write and the group's only to read (see "Access" above).
inline constexpr DWORD kMapGroupReadOnly = 0x00100000;

// Handles a SIGBUS at address inside a view of this process (see "Damage"
// above): true when it was one and the access may be made again; false for
// every other address. Async-signal-safe. The kernel layer installs its own
// handler for SIGBUS; a process's crash handler calls this first as well.
QM_KERNEL_API bool RepairMappedViewFault(const void* address);

// Whether the view that starts at `view` shows its file (false while a
// fault left it showing zeros; the file is mapped there again as soon as it
// is long enough).
QM_KERNEL_API bool MappedViewIntact(const void* view);

// How many faults in the view that starts at `view` were handled so far:
// a reader that sees the count change while it copied a record knows the
// file was cut under it and the record is not whole.
QM_KERNEL_API std::uint32_t MappedViewFaults(const void* view);

// The names of the live events of this namespace that begin with prefix
// (itself without "Global\\"/"Local\\", which are dropped as for OpenEvent),
// sorted, each without a prefix: a service reaching a family of per-process
// events ("<name>.<pid>") opens each by name. Empty when the table cannot be
// had.
QM_KERNEL_API std::vector<std::string> ListEventNames(const char* prefix);

// The folder that holds this namespace's named objects, chosen as every
// create and open chooses it (made when it is missing). Empty when the
// namespace's table cannot be had; error, when given, receives why.
QM_KERNEL_API std::string ObjectFolder(DWORD* error = nullptr);

// Owns one handle and closes it when it goes.
//   qm::kernel::UniqueHandle ready(CreateEvent(nullptr, FALSE, TRUE, "Global\\ready"));
//   if (!ready) ...
class QM_KERNEL_API UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : handle_(h) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE h = nullptr) {
    HANDLE old = std::exchange(handle_, h);
    if (old != nullptr) ::CloseHandle(old);
  }

 private:
  HANDLE handle_ = nullptr;
};

// Owns one mapped view and unmaps it when it goes.
class QM_KERNEL_API MappedView {
 public:
  MappedView() = default;
  explicit MappedView(void* p) : view_(p) {}
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;
  MappedView(MappedView&& other) noexcept : view_(std::exchange(other.view_, nullptr)) {}
  MappedView& operator=(MappedView&& other) noexcept {
    if (this != &other) reset(std::exchange(other.view_, nullptr));
    return *this;
  }
  ~MappedView() { reset(); }

  void* get() const { return view_; }
  template <typename T>
  T* as() const {
    return static_cast<T*>(view_);
  }
  explicit operator bool() const { return view_ != nullptr; }
  void reset(void* p = nullptr) {
    void* old = std::exchange(view_, p);
    if (old != nullptr) ::UnmapViewOfFile(old);
  }

 private:
  void* view_ = nullptr;
};

}  // namespace qm::kernel
