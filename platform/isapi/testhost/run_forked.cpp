// RunForked (test_host.h): a scenario in a child process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "platform/isapi/testhost/test_host.h"

namespace qm::isapi::testhost {
namespace {

// Runs a scenario in a forked child and carries its text back through a pipe. The child writes its
// text and leaves with _exit; the parent collects until the pipe ends or the limit passes, then
// reaps the child and reports its exit code or signal. WriteAll carries on after short and
// interrupted writes and gives up silently on other errors.
void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

}  // namespace

ForkedResult RunForked(const std::function<std::string()>& scenario,
                       std::chrono::milliseconds limit) {
  ForkedResult result;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.output = "pipe failed";
    return result;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    result.output = "fork failed";
    return result;
  }
  if (pid == 0) {
    ::close(pipeFds[0]);
    int code = 0;
    std::string output;
    try {
      output = scenario();
    } catch (const std::exception& e) {
      output = std::string("exception: ") + e.what();
      code = 3;
    } catch (...) {
      output = "exception: ";
      code = 3;
    }
    WriteAll(pipeFds[1], output);
    ::_exit(code);
  }
  ::close(pipeFds[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char block[4096];
  for (;;) {
    // Rounded down to whole milliseconds, so a rest of less than 1 ms already counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the next round sees the deadline
    const ssize_t n = ::read(pipeFds[0], block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 is the end of the pipe, which comes only when no write end is open; hence the
    // parent closed its own copy before the loop.
    if (n <= 0) break;
    result.output.append(block, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  // Reaps the child after a timeout too, so no zombie stays behind; a signal that interrupts the
  // wait just starts it again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace qm::isapi::testhost
