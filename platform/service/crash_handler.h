// Process crash handler: on a fatal signal, a short text dump goes into the
// runtime folder's dumps/, then the signal goes on to whatever handled it
// before us.
//
//   InstallCrashHandler ("brackwater") at start-up, once per process (a
//   second call changes nothing), before the process's threads start.
//
// Signals: SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT. A SIGBUS inside a
// mapped view of a shared file that another process cut short is no crash:
// the kernel layer repairs it (qm::kernel::RepairMappedViewFault) and the
// process goes on, without a dump. The handlers run on an
// alternate signal stack, so a thread that overflowed its stack still gets
// its dump. The stack is per thread: InstallCrashHandler gives one to the
// calling thread; other threads call InstallCrashStackForThread (without it
// a stack overflow on such a thread ends the process without a dump; every
// other fault is handled on the thread's own stack).
//
// The dump: $QUILLMARCH_ROOT/dumps/<program>.dmp, mode 0600 (it holds the
// process's memory map: only the process's own user reads it), replaced at
// each crash: it is written to "<program>.dmp.<pid>", made afresh with
// O_EXCL | O_NOFOLLOW, then renamed over the last dump, so an entry planted
// under either name is never written through and a reader never sees half
// a dump. The folder is made (0750) and opened at installation; the
// handler builds no path and allocates nothing. Content, one item a line:
//   "Quillmarch NX crash dump", program, signal (number and name), si_code,
//   faulting address, pid, tid, time (seconds since the epoch), then the
//   backtrace (backtrace_symbols_fd, see crash_handler.cpp for why that is
//   acceptable) and a copy of /proc/self/maps to resolve the addresses.
//
// After the dump, the previous disposition of the signal:
//   a handler function       called with the same arguments; when it
//                            returns, the process ends with _exit(1)
//   SIG_DFL                  restored and the signal raised again (the
//                            process ends as if we had never been there,
//                            core dump included)
//   SIG_IGN                  treated as no handler: _exit(1) (ignoring a
//                            fault would repeat it for ever)
// No dialog, no message: the dump file is the report.
#pragma once

#include <string>

#include "platform/service/export.h"

namespace qm::service {

enum class CrashHandlerInstall {
  kInstalled,         // handlers in place, dumps go to the folder
  kNoDumpFolder,      // handlers in place (chaining works), but the dumps
                      // folder could not be made or opened: no dump
  kAlreadyInstalled,  // an earlier call installed them; nothing changed
  kBadProgramName,    // empty, ".", "..", or holding "/": nothing installed
};

QM_SERVICE_API CrashHandlerInstall InstallCrashHandler(const std::string& programName);

// Gives the calling thread its own alternate signal stack (idempotent per
// thread). False when the stack could not be allocated.
QM_SERVICE_API bool InstallCrashStackForThread();

// The dump file the installed handler writes ("" before installation).
QM_SERVICE_API std::string CrashDumpPath();

}  // namespace qm::service
