// The supervising process of our own supervisor (the service manager's
// backend for machines without systemd, service_manager.h).
//
// A start of a service runs the program qmsupervisor (beside this library)
// detached and clean; it is the service's parent for as long as the
// service is wanted:
//   - it starts the program (ImagePath, Arguments) clean, from what passed
//     the trust check (qm::OpenTrusted: the checked file itself, never its
//     name again), records it in run/<name>.pid, and tells the starter how
//     the first start went;
//   - when the program ends without a stop having been asked for, with a
//     failure (an exit status other than 0, or a signal other than SIGHUP,
//     SIGINT, SIGTERM and SIGPIPE: systemd's Restart=on-failure), it starts
//     it again after the service's RestartDelay (2 s by default), doubled for
//     each further restart within RestartWindow (5 minutes), up to a minute,
//     at most RestartLimit times (5) within that window; past the limit it
//     leaves the service stopped;
//   - a stop (qmsvc stop: run/<name>.stopping, then SIGTERM to the service,
//     or to this process while it waits to restart) is never undone; a
//     SIGTERM to this process is passed on to the service and ends both.
// Each end, restart and refusal is written to the event log (syslog) and to
// $QUILLMARCH_ROOT/log/supervisor.log. Its own record is
// run/<name>.supervisor (supervisor_records.h).
#pragma once

#include <string>

#include "platform/service/export.h"

namespace qm::service {

// The supervising program: qmsupervisor in the folder of this library.
QM_SERVICE_API std::string SupervisorProgram();

// The program's main: qmsupervisor SERVICE STOP_GRACE_MS [EVENT_LOG_SOCKET].
// Descriptor 3, when open, takes the outcome of the first start
// ("P <pid>\n" or "E <Win32 error>\n") and is closed after it.
// STOP_GRACE_MS is how long a program whose pid cannot be recorded gets to
// end after SIGTERM before it is killed; EVENT_LOG_SOCKET replaces /dev/log
// for its event-log entries (as its starter had it). Answers the exit
// status.
QM_SERVICE_API int SupervisorMain(int argc, char** argv);

}  // namespace qm::service
