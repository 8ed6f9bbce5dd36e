#include "platform/kernel/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

PipeRunResult RunWithPipes(const std::string& program, const std::vector<std::string>& argv,
                           std::string_view input, const PipeRunOptions& options) {
  PipeRunResult result;
  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) {
    result.spawnError = errno;
    return result;
  }
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    result.spawnError = errno;
    ::close(toChild[0]);
    ::close(toChild[1]);
    return result;
  }

  std::vector<std::string> args = argv;
  if (args.empty()) args.push_back(program);
  std::vector<char*> cargv;
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  if (!options.inheritStderr) {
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

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (rc != 0) {
    result.spawnError = rc;
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return result;
  }
  result.started = true;

  int in = toChild[1];
  int out = fromChild[0];
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  if (input.empty()) {
    ::close(in);
    in = -1;
    result.inputComplete = true;
  }
  const std::int64_t deadline = nowMs() + options.timeLimit.count();
  {
    SigpipeGuard sigpipe;
    char buf[65536];
    while (in >= 0 || out >= 0) {
      std::int64_t left = deadline - nowMs();
      if (left <= 0) {
        result.timedOut = true;
        break;
      }
      pollfd fds[2];
      nfds_t n = 0;
      if (out >= 0) fds[n++] = pollfd{out, POLLIN, 0};
      if (in >= 0) fds[n++] = pollfd{in, POLLOUT, 0};
      int r = ::poll(fds, n, static_cast<int>(std::min<std::int64_t>(left, 1000)));
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == out) {
          ssize_t got = ::read(out, buf, sizeof buf);
          if (got > 0) {
            std::size_t room =
                options.maxOutput - std::min(options.maxOutput, result.output.size());
            std::size_t take = std::min(room, static_cast<std::size_t>(got));
            result.output.append(buf, take);
            if (take < static_cast<std::size_t>(got)) result.outputTruncated = true;
          } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            ::close(out);
            out = -1;
          }
        } else if (fds[i].fd == in) {
          ssize_t put = ::write(in, input.data() + written, input.size() - written);
          if (put > 0) {
            written += static_cast<std::size_t>(put);
            if (written == input.size()) {
              result.inputComplete = true;
              ::close(in);
              in = -1;
            }
          } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
            if (errno == EPIPE) sigpipe.Raised();
            ::close(in);  // the program stopped reading
            in = -1;
          }
        }
      }
    }
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);

  // The output is closed; the program may still be running.
  int status = 0;
  pid_t w = 0;
  if (result.timedOut) ::kill(pid, SIGKILL);
  for (;;) {
    w = ::waitpid(pid, &status, result.timedOut ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Still running after closing its output.
    if (nowMs() >= deadline) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      continue;
    }
    timespec pause{0, 2000000};
    ::nanosleep(&pause, nullptr);
  }
  if (w == pid && WIFEXITED(status)) {
    result.exited = true;
    result.exitCode = WEXITSTATUS(status);
  } else if (w == pid && WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace qm::kernel
