#include "platform/service/internal/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "platform/kernel/process.h"

namespace qm::service::internal {

namespace {
std::atomic<PollFunction> g_poll{::poll};
}  // namespace

void SetPollForTesting(PollFunction poll) { g_poll.store(poll ? poll : ::poll); }

CommandResult RunCommand(const std::vector<std::string>& argv, int timeLimitMs) {
  CommandResult result;
  if (argv.empty()) {
    result.errorNumber = EINVAL;
    return result;
  }
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    result.errorNumber = errno;
    return result;
  }
  qm::kernel::SpawnOptions options;
  options.output = out[1];
  pid_t pid = -1;
  const int rc = qm::kernel::SpawnClean(argv[0], argv, options, &pid);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    result.errorNumber = rc;
    return result;
  }
  result.started = true;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeLimitMs);
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      result.timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int n = g_poll.load()(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Waiting itself fails: give up rather than spin until the time limit.
      result.errorNumber = errno;
      break;
    }
    if (n == 0) continue;
    const ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    result.output.append(buf, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  if (result.timedOut || result.errorNumber != 0) ::kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!result.timedOut && result.errorNumber == 0 && WIFEXITED(status))
    result.exitStatus = WEXITSTATUS(status);
  return result;
}

}  // namespace qm::service::internal
