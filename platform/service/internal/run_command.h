// Runs a program with an argument vector (never a shell), started clean
// (platform/kernel/process.h: no signal blocked or ignored, no descriptor of
// the caller's), and collects its standard output.
#pragma once

#include <poll.h>

#include <string>
#include <vector>

#include "platform/service/export.h"

namespace qm::service::internal {

struct CommandResult {
  bool started = false;   // false: the program could not be run (errorNumber)
  bool timedOut = false;  // killed after the time limit
  int exitStatus = -1;    // the exit status of a program that exited
  int errorNumber = 0;    // why it could not be run, or why waiting for it failed
  std::string output;     // standard output (standard error is discarded)
};

// Exported for the library's tests, as SetPollForTesting and SplitMultiString.
QM_SERVICE_API CommandResult RunCommand(const std::vector<std::string>& argv, int timeLimitMs);

// Replaces poll() for RunCommand (tests); null puts the real one back.
using PollFunction = int (*)(pollfd*, nfds_t, int);
QM_SERVICE_API void SetPollForTesting(PollFunction poll);

}  // namespace qm::service::internal
