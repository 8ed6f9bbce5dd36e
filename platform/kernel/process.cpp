#include "platform/kernel/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/kernel/internal/unique_fd.h"

extern char** environ;

namespace qm::kernel {
namespace {

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string processName(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  char buf[4096];
  ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string path(buf, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() &&
        path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      path.resize(path.size() - kDeleted.size());
    }
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  int fd = ::open((base + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return {};
  std::string comm(buf, static_cast<std::size_t>(n));
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

std::int64_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Blocks SIGPIPE in the calling thread for a scope, and swallows one that
// our own writes raised.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old_);
  }
  ~SigpipeGuard() {
    if (raised_ && !wasPending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{};
      while (sigtimedwait(&set, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t old_{};
  bool wasPending_ = false;
  bool raised_ = false;
};

}  // namespace

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    std::string name = processName(static_cast<pid_t>(pid));
    if (name.empty()) continue;  // ended meanwhile
    out.push_back(ProcessEntry{static_cast<pid_t>(pid), std::move(name)});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

std::vector<pid_t> FindProcessesByName(std::string_view name) {
  std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::vector<pid_t> out;
  if (name.empty()) return out;
  for (const ProcessEntry& p : ListProcesses()) {
    if (equalNoCase(p.name, name)) out.push_back(p.pid);
  }
  return out;
}

namespace {

// The program's ends of the two pipes are its standard input and output; the
// caller keeps the other ends, non-blocking.
struct SpawnedChild {
  pid_t pid = -1;
  internal::UniqueFd input;   // the program's standard input
  internal::UniqueFd output;  // the program's standard output
};

// Starts program with its standard input and output on fresh pipes: 0, or
// the errno of the failed step.
int SpawnWithPipes(const std::string& program, const std::vector<std::string>& argv,
                   bool inheritStderr, SpawnedChild* child) {
  int toChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) return errno;
  internal::UniqueFd childInput(toChild[0]);
  internal::UniqueFd input(toChild[1]);
  int fromChild[2];
  if (::pipe2(fromChild, O_CLOEXEC) != 0) return errno;
  internal::UniqueFd output(fromChild[0]);
  internal::UniqueFd childOutput(fromChild[1]);

  std::vector<std::string> args = argv;
  if (args.empty()) args.push_back(program);
  std::vector<char*> cargv;
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childInput.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, childOutput.get(), 1);
  if (!inheritStderr) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const int rc =
      ::posix_spawn(&child->pid, program.c_str(), &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return rc;
  ::fcntl(input.get(), F_SETFL, ::fcntl(input.get(), F_GETFL) | O_NONBLOCK);
  ::fcntl(output.get(), F_SETFL, ::fcntl(output.get(), F_GETFL) | O_NONBLOCK);
  child->input = std::move(input);
  child->output = std::move(output);
  return 0;
}

// Takes what the program wrote, keeping at most maxOutput bytes. False when
// its output has ended (or failed) and the pipe should be closed.
bool ReadOutput(int fd, std::size_t maxOutput, PipeRunResult* result) {
  char buf[65536];
  const ssize_t got = ::read(fd, buf, sizeof buf);
  if (got > 0) {
    const std::size_t room = maxOutput - std::min(maxOutput, result->output.size());
    const std::size_t take = std::min(room, static_cast<std::size_t>(got));
    result->output.append(buf, take);
    if (take < static_cast<std::size_t>(got)) result->outputTruncated = true;
    return true;
  }
  return got < 0 && (errno == EAGAIN || errno == EINTR);
}

// Gives the program the next part of the input. False when the pipe should
// be closed: every byte was taken (inputComplete), or the program stopped
// reading.
bool WriteInput(int fd, std::string_view input, std::size_t* written, SigpipeGuard* sigpipe,
                PipeRunResult* result) {
  const ssize_t put = ::write(fd, input.data() + *written, input.size() - *written);
  if (put > 0) {
    *written += static_cast<std::size_t>(put);
    if (*written < input.size()) return true;
    result->inputComplete = true;
    return false;
  }
  if (put < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (put < 0 && errno == EPIPE) sigpipe->Raised();
  return false;
}

// Moves the input into the program and its output into the result through
// poll(), until both pipes are closed or the deadline passes (timedOut). The
// pipes are closed on return.
void PumpPipes(internal::UniqueFd in, internal::UniqueFd out, std::string_view input,
               std::int64_t deadline, std::size_t maxOutput, PipeRunResult* result) {
  std::size_t written = 0;
  if (input.empty()) {
    in.reset();
    result->inputComplete = true;
  }
  SigpipeGuard sigpipe;
  while (in || out) {
    const std::int64_t left = deadline - nowMs();
    if (left <= 0) {
      result->timedOut = true;
      return;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (out) fds[n++] = pollfd{out.get(), POLLIN, 0};
    if (in) fds[n++] = pollfd{in.get(), POLLOUT, 0};
    const int r = ::poll(fds, n, static_cast<int>(std::min<std::int64_t>(left, 1000)));
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out.get()) {
        if (!ReadOutput(out.get(), maxOutput, result)) out.reset();
      } else if (fds[i].fd == in.get()) {
        if (!WriteInput(in.get(), input, &written, &sigpipe, result)) in.reset();
      }
    }
  }
}

// Waits for the program to end (its output is closed, but it may still run),
// killing it when the run has timed out or the deadline passes, and records
// how it ended.
void ReapChild(pid_t pid, std::int64_t deadline, PipeRunResult* result) {
  int status = 0;
  pid_t w = 0;
  if (result->timedOut) ::kill(pid, SIGKILL);
  for (;;) {
    w = ::waitpid(pid, &status, result->timedOut ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (nowMs() >= deadline) {
      result->timedOut = true;
      ::kill(pid, SIGKILL);
      continue;
    }
    timespec pause{0, 2000000};
    ::nanosleep(&pause, nullptr);
  }
  if (w == pid && WIFEXITED(status)) {
    result->exited = true;
    result->exitCode = WEXITSTATUS(status);
  } else if (w == pid && WIFSIGNALED(status)) {
    result->signal = WTERMSIG(status);
  }
}

}  // namespace

PipeRunResult RunWithPipes(const std::string& program, const std::vector<std::string>& argv,
                           std::string_view input, const PipeRunOptions& options) {
  PipeRunResult result;
  SpawnedChild child;
  result.spawnError = SpawnWithPipes(program, argv, options.inheritStderr, &child);
  if (result.spawnError != 0) return result;
  result.started = true;
  const std::int64_t deadline = nowMs() + options.timeLimit.count();
  PumpPipes(std::move(child.input), std::move(child.output), input, deadline, options.maxOutput,
            &result);
  ReapChild(child.pid, deadline, &result);
  return result;
}

namespace {

struct Report {
  char tag;  // 'P' the daemon's pid, 'E' an errno of fork or exec,
             // 'X' the daemon's wait status when it ended within the watch
  int value;
};

int StartDetachedImpl(const std::vector<std::string>& argv, const ProgramFile* program,
                      std::chrono::milliseconds watch, pid_t& daemonPid, DetachedWatch* seen) {
  daemonPid = 0;
  if (seen) *seen = DetachedWatch{};
  if (argv.empty()) return EINVAL;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t child = ::fork();
  if (child < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return e;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    const pid_t daemon = ::fork();
    if (daemon < 0) {
      const Report r{'E', errno};
      (void)!::write(report[1], &r, sizeof r);
      ::_exit(1);
    }
    if (daemon == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO) ::close(null);
      }
      ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
      if (program != nullptr && !program->script) {
        // The checked file itself: its name in its checked folder, never a
        // link (the folder's descriptor closes as the program starts).
        ::syscall(SYS_execveat, program->folder, program->name.c_str(), args.data(), environ,
                  AT_SYMLINK_NOFOLLOW);
      } else {
        // A script's interpreter reads it by name: its checked path.
        ::execv(program != nullptr ? program->path.c_str() : args[0], args.data());
      }
      const Report r{'E', errno};
      (void)!::write(report[1], &r, sizeof r);
      ::_exit(127);
    }
    const Report r{'P', static_cast<int>(daemon)};
    (void)!::write(report[1], &r, sizeof r);
    // Watched: the daemon is this process's child until it leaves; whether
    // it ends within the watch is looked at every 10 ms (async-signal-safe
    // calls only), then it is left to run on its own.
    const long long steps = watch.count() / 10;
    for (long long i = 0; i < steps; ++i) {
      int status = 0;
      const pid_t done = ::waitpid(daemon, &status, WNOHANG);
      if (done == daemon) {
        const Report x{'X', status};
        (void)!::write(report[1], &x, sizeof x);
        break;
      }
      if (done < 0 && errno != EINTR) break;
      const timespec tick{0, 10 * 1000 * 1000};
      ::nanosleep(&tick, nullptr);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  daemonPid = 0;
  Report r{};
  for (;;) {
    const ssize_t n = ::read(report[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.tag == 'P') daemonPid = static_cast<pid_t>(r.value);
    if (r.tag == 'E') error = r.value;
    if (r.tag == 'X' && seen) {
      seen->ended = true;
      seen->exitCode = WIFEXITED(r.value) ? WEXITSTATUS(r.value) : -1;
    }
  }
  ::close(report[0]);
  if (error == 0 && daemonPid <= 0) error = ECHILD;
  return error;
}

}  // namespace

int StartDetached(const std::vector<std::string>& argv, pid_t& daemonPid) {
  return StartDetachedImpl(argv, nullptr, std::chrono::milliseconds(0), daemonPid, nullptr);
}

int StartDetached(const std::vector<std::string>& argv, const ProgramFile* program,
                  pid_t& daemonPid) {
  return StartDetachedImpl(argv, program, std::chrono::milliseconds(0), daemonPid, nullptr);
}

int StartDetachedWatched(const std::vector<std::string>& argv, std::chrono::milliseconds watch,
                         pid_t& daemonPid, DetachedWatch& seen) {
  return StartDetachedImpl(argv, nullptr, watch, daemonPid, &seen);
}

}  // namespace qm::kernel
