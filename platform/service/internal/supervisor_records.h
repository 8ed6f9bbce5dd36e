// The records of our supervisor, in $QUILLMARCH_ROOT/run/ (written by its
// owner only: root, or the account the supervisor runs as):
//   <name>.pid         "<pid> <start time>" of the service's running process
//   <name>.supervisor  "<pid> <start time>" of the process that supervises it
//                      (qmsupervisor: starts it, waits for it and starts it
//                      again when it ends with a failure)
//   <name>.stopping    present from a stop's request until the service ended
// <name> is the service's name in lower case. A start time is in clock ticks
// since boot (/proc/<pid>/stat field 22), so a pid that was reused by
// another process never counts as the recorded one.
#pragma once

#include <sys/types.h>

#include <string>

namespace qm::service::internal {

struct PidRecord {
  pid_t pid = 0;
  unsigned long long startTime = 0;
  bool trusted = false;  // read from a file only the supervisor's account may write
};

std::string SupervisorRunFolder();
std::string ServicePidFile(const std::string& service);
std::string SupervisorFile(const std::string& service);
std::string StopMarkerFile(const std::string& service);

// The start time of a live, non-zombie process; 0 when it is gone.
unsigned long long ProcessStartTime(pid_t pid);

// Reads a record file; false when there is none or it cannot be read.
bool ReadRecord(const std::string& path, PidRecord& record);
// Writes it (a temporary file renamed into place, mode 0640), making run/
// when missing; false, with the reason on standard error, when run/ is
// refused or the file cannot be written.
bool WriteRecord(const std::string& path, const PidRecord& record);
// Whether the recorded process still runs.
bool IsAlive(const PidRecord& record);

// Whether a stop was asked for; marks that one is.
bool StopRequested(const std::string& service);
void RequestStop(const std::string& service);

// Removes one record file (by its path as above), or all three.
void RemoveRecord(const std::string& path);
void ClearRecords(const std::string& service);

}  // namespace qm::service::internal
