// Runs test code in a real child process (fork), for the cross-process tests.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "platform/kernel/internal/object_table.h"
#include "platform/kernel/kernel.h"

namespace qm::kernel::testing {

// Forks; the child runs body and ends with _exit(its answer), never
// returning into the test framework.
inline pid_t ForkChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    ::_exit(code);
  }
  return pid;
}

// Reaps the child: its exit code, or 128 + signal, or -1.
inline int WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// A process of the namespace stopped (SIGSTOP) while it holds the
// kernel-object table's lock, half-way through a create, as a debugger
// would leave it; the caller sends it SIGCONT or SIGKILL and reaps it. -1
// when it could not be made.
inline pid_t StoppedTableHolder() {
  const pid_t holder = ForkChild([] {
    qm::kernel::detail::SetAfterAllocHookForTest([] { ::raise(SIGSTOP); });
    qm::kernel::UniqueHandle made(CreateEvent(nullptr, FALSE, FALSE, "made_by_stopped_holder"));
    return made ? 0 : 1;
  });
  int status = 0;
  if (holder < 0 || ::waitpid(holder, &status, WUNTRACED) != holder || !WIFSTOPPED(status)) {
    return -1;
  }
  return holder;
}

// A one-byte pipe signal between parent and child.
class PipeSignal {
 public:
  PipeSignal() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~PipeSignal() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void Post() {
    char c = 1;
    (void)!::write(fds_[1], &c, 1);
  }
  bool Await() {
    char c = 0;
    return ::read(fds_[0], &c, 1) == 1;
  }

 private:
  int fds_[2];
};

}  // namespace qm::kernel::testing
