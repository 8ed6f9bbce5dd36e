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

// ---------------------------------------------------------------------------
// A clean start
// ---------------------------------------------------------------------------

struct PreparedSpawn::Impl {
  int error = 0;  // of the preparation
  std::string program;
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::vector<internal::UniqueFd> copies;  // the caller's descriptors, close-on-exec
  // For posix_spawn:
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // For a checked program, started by this process's own fork and exec:
  bool checked = false;
  bool script = false;
  int folder = -1;       // a copy of the checked folder's descriptor
  std::string name;      // the program's name in it
  int slots[64];         // the copy each slot 0, 1, 2, 3 ... gets; -1: /dev/null
  int slotCount = 0;
  bool newSession = false;
  int firstFree = 3;
};

PreparedSpawn::PreparedSpawn(const std::string& program, const std::vector<std::string>& argv,
                             const SpawnOptions& options, const ProgramFile* checked)
    : impl_(new Impl) {
  Impl& p = *impl_;
  p.program = checked ? checked->path : program;
  p.args = argv;
  if (p.args.empty()) p.args.push_back(program);
  for (std::string& a : p.args) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  posix_spawn_file_actions_init(&p.actions);
  posix_spawnattr_init(&p.attr);

  // Each descriptor the program gets is first copied above every slot it
  // could land on, so that no dup2 below overwrites a source still needed.
  p.firstFree = 3 + static_cast<int>(options.passOn.size());
  if (p.firstFree > static_cast<int>(sizeof p.slots / sizeof p.slots[0])) p.error = EMFILE;
  const auto copy = [&](int source) {
    const int c = ::fcntl(source, F_DUPFD_CLOEXEC, p.firstFree);
    if (c < 0 && p.error == 0) p.error = errno;
    if (c >= 0) p.copies.emplace_back(c);
    return c;
  };
  auto place = [&](int source, int slot) {
    if (slot >= static_cast<int>(sizeof p.slots / sizeof p.slots[0])) return;
    p.slots[slot] = -1;
    p.slotCount = std::max(p.slotCount, slot + 1);
    if (source < 0) {
      posix_spawn_file_actions_addopen(&p.actions, slot, "/dev/null",
                                       slot == 0 ? O_RDONLY : O_WRONLY, 0);
      return;
    }
    const int c = copy(source);
    if (c < 0) return;
    p.slots[slot] = c;
    posix_spawn_file_actions_adddup2(&p.actions, c, slot);
  };
  place(options.input, 0);
  place(options.output, 1);
  place(options.error, 2);
  for (std::size_t i = 0; i < options.passOn.size(); ++i) {
    if (options.passOn[i] < 0 && p.error == 0) p.error = EBADF;
    if (options.passOn[i] >= 0) place(options.passOn[i], 3 + static_cast<int>(i));
  }
  posix_spawn_file_actions_addclosefrom_np(&p.actions, p.firstFree);

  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // sigfillset leaves out the C library's own two signals (32 and 33, the
  // first real-time ones), which its posix_spawn otherwise hands on ignored;
  // they start at their default too. (Their bits are set directly:
  // sigaddset refuses them.)
  reinterpret_cast<unsigned long*>(&all)[0] |= (1ul << (32 - 1)) | (1ul << (33 - 1));
  posix_spawnattr_setsigmask(&p.attr, &none);
  posix_spawnattr_setsigdefault(&p.attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&p.attr, flags);

  p.newSession = options.newSession;
  if (checked) {
    p.checked = true;
    p.script = checked->script;
    p.name = checked->name;
    if (!p.script) p.folder = copy(checked->folder);
  }
}

PreparedSpawn::~PreparedSpawn() {
  posix_spawn_file_actions_destroy(&impl_->actions);
  posix_spawnattr_destroy(&impl_->attr);
  delete impl_;
}

namespace {

// The child's half of a checked program's start: the same clean start as
// posix_spawn's above, with async-signal-safe calls only, then the checked
// file itself (execveat of its name in its checked folder, never a link) or,
// for a script, its checked path, which its interpreter needs. Writes the
// errno of a failed exec to `report` and ends.
[[noreturn]] void ExecChecked(const PreparedSpawn::Impl& p, int report) {
  // Every disposition back to its default (the C library refuses its own
  // two signals here; they hold its handlers at most, which exec resets).
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(signal, &standard, nullptr);
  }
  if (p.newSession) ::setsid();
  for (int slot = 0; slot < p.slotCount; ++slot) {
    int source = p.slots[slot];
    if (source < 0) {
      source = ::open("/dev/null", slot == 0 ? O_RDONLY : O_WRONLY);
      if (source >= 0 && source != slot) {
        ::dup2(source, slot);
        ::close(source);
      }
      continue;
    }
    ::dup2(source, slot);
  }
  // Everything else closes as the program starts: the folder's descriptor
  // is still there for execveat.
  ::close_range(static_cast<unsigned>(p.firstFree), ~0u, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!p.script) {
    ::syscall(SYS_execveat, p.folder, p.name.c_str(), p.argv.data(), environ, AT_SYMLINK_NOFOLLOW);
  } else {
    ::execv(p.program.c_str(), p.argv.data());
  }
  const int error = errno;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

int PreparedSpawn::Spawn(pid_t* pid) const {
  const Impl& p = *impl_;
  if (p.error != 0) return p.error;
  if (!p.checked) {
    return ::posix_spawn(pid, p.program.c_str(), &p.actions, &p.attr, p.argv.data(), environ);
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // Above every slot the child fills, like the copies.
  for (int& end : report) {
    const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, p.firstFree);
    if (moved >= 0) {
      ::close(end);
      end = moved;
    }
  }
  // No handler of this process runs in the child before its dispositions
  // are reset.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ExecChecked(p, report[1]);
  }
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return forkError;
  }
  int error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error) && error != 0) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
  }
  *pid = child;
  return 0;
}

int SpawnClean(const std::string& program, const std::vector<std::string>& argv,
               const SpawnOptions& options, pid_t* pid, const ProgramFile* checked) {
  return PreparedSpawn(program, argv, options, checked).Spawn(pid);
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

  SpawnOptions options;
  options.input = childInput.get();
  options.output = childOutput.get();
  options.error = inheritStderr ? STDERR_FILENO : -1;
  const int rc = SpawnClean(program, argv, options, &child->pid);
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
                      std::chrono::milliseconds watch, pid_t& daemonPid, DetachedWatch* seen,
                      const std::vector<int>& passOn) {
  daemonPid = 0;
  if (seen) *seen = DetachedWatch{};
  if (argv.empty()) return EINVAL;
  SpawnOptions options;
  options.passOn = passOn;
  options.newSession = true;
  // Everything is prepared here: the child below only starts the program.
  const PreparedSpawn start(argv[0], argv, options, program);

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
    // The program becomes a child of this process, which ends at once: the
    // caller only ever reaps this one.
    pid_t daemon = 0;
    const int e = start.Spawn(&daemon);
    const Report r = e == 0 ? Report{'P', static_cast<int>(daemon)} : Report{'E', e};
    (void)!::write(report[1], &r, sizeof r);
    // Watched: the daemon is this process's child until it leaves; whether
    // it ends within the watch is looked at every 10 ms (async-signal-safe
    // calls only), then it is left to run on its own.
    const long long steps = e == 0 ? watch.count() / 10 : 0;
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
    ::_exit(e == 0 ? 0 : 1);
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

int StartDetached(const std::vector<std::string>& argv, pid_t& daemonPid,
                  const std::vector<int>& passOn) {
  return StartDetachedImpl(argv, nullptr, std::chrono::milliseconds(0), daemonPid, nullptr, passOn);
}

int StartDetached(const std::vector<std::string>& argv, const ProgramFile* program,
                  pid_t& daemonPid, const std::vector<int>& passOn) {
  return StartDetachedImpl(argv, program, std::chrono::milliseconds(0), daemonPid, nullptr, passOn);
}

int StartDetachedWatched(const std::vector<std::string>& argv, std::chrono::milliseconds watch,
                         pid_t& daemonPid, DetachedWatch& seen) {
  return StartDetachedImpl(argv, nullptr, watch, daemonPid, &seen, {});
}

}  // namespace qm::kernel
