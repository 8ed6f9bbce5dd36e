// qmsupervisor: the parent of one supervised service (supervisor.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/module_path.h"
#include "platform/base/paths.h"
#include "platform/base/system_group.h"
#include "platform/base/trusted_files.h"
#include "platform/kernel/process.h"
#include "platform/service/event_log.h"
#include "platform/service/internal/service_config.h"
#include "platform/service/internal/supervisor_records.h"
#include "platform/service/service_manager.h"
#include "platform/service/supervisor.h"

namespace qm::service {

namespace {

using Clock = std::chrono::steady_clock;
using internal::PidRecord;

constexpr char kEventSource[] = "Quillmarch NX";

// Appends one line to $QUILLMARCH_ROOT/log/supervisor.log, opened for the
// line alone and only as a regular file of this process's own account (the
// log folder is the group's: a member may have put anything in its place),
// and writes it to the event log.
void Note(const std::string& text) {
  ReportServiceEvent(kEventSource, text.c_str());
  std::string why;
  if (!qm::EnsureRuntimeFolder("log", &why)) return;
  const std::string path = qm::RuntimePath("log") + "/supervisor.log";
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1) {
    ::close(fd);
    return;
  }
  qm::ApplyGroupAccess(fd, 0640);
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  const std::string line =
      std::string(stamp) + " [" + std::to_string(::getpid()) + "] " + text + "\r\n";
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

DWORD Win32FromErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

// The signals this process waits for instead of handling them.
sigset_t WaitedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  return set;
}

bool IsStopSignal(int signal) { return signal == SIGTERM || signal == SIGINT; }

// Waits for one of the waited signals, up to `limit` (none: without end);
// the signal, or 0 when the time passed.
int WaitSignal(const sigset_t& set, std::optional<Clock::duration> limit) {
  for (;;) {
    int rc = 0;
    if (limit) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::max<Clock::duration>(*limit, Clock::duration::zero()));
      timespec wait{static_cast<time_t>(ns.count() / 1000000000),
                    static_cast<long>(ns.count() % 1000000000)};
      rc = ::sigtimedwait(&set, nullptr, &wait);
    } else {
      rc = ::sigwaitinfo(&set, nullptr);
    }
    if (rc > 0) return rc;
    if (errno == EAGAIN) return 0;
    if (errno != EINTR) return 0;
  }
}

// Ends a child whose pid could not be recorded, so nothing runs untracked:
// SIGTERM, up to `grace` to end, then SIGKILL; reaped either way.
void EndUntracked(pid_t child, std::chrono::milliseconds grace) {
  ::kill(child, SIGTERM);
  const auto end = Clock::now() + grace;
  while (Clock::now() < end) {
    if (::waitpid(child, nullptr, WNOHANG) == child) return;
    ::usleep(5000);
  }
  ::kill(child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The service's program, checked before every start: ERROR_SUCCESS, what
// was checked and the argument vector, or why it may not be started.
DWORD CheckProgram(const std::string& service, qm::TrustedPath* checked,
                   std::vector<std::string>* argv) {
  const internal::ServiceConfig config = internal::ReadServiceConfig(service);
  if (!config.exists) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (config.imagePath.empty() || config.imagePath.front() != '/') return ERROR_FILE_NOT_FOUND;
  // The program runs with this process's rights: only one that root or the
  // service's account alone can change is started, and it is started from
  // what was checked, never by its name again.
  std::string why;
  *checked = qm::OpenTrusted(config.imagePath, qm::TrustedKind::kFile, &why);
  if (!*checked) {
    if (errno == ENOENT) return ERROR_FILE_NOT_FOUND;
    ReportServiceEvent(kEventSource,
                       ("The service " + service + " is not started: its program " + why).c_str());
    return ERROR_ACCESS_DENIED;
  }
  *argv = {config.imagePath};
  argv->insert(argv->end(), config.arguments.begin(), config.arguments.end());
  return ERROR_SUCCESS;
}

// Starts the checked program once, clean, as a child of this process, and
// records it: ERROR_SUCCESS and its pid, or why not.
DWORD StartProgram(const std::string& service, const qm::TrustedPath& checked,
                   const std::vector<std::string>& argv, std::chrono::milliseconds grace,
                   pid_t* pid) {
  // The records' folder before anything runs: a run/ that a member made or
  // swapped starts nothing.
  std::string why;
  if (!qm::EnsureProtectedRuntimeFolder("run", &why)) {
    ReportServiceEvent(kEventSource, ("The service " + service + " is not started: " + why).c_str());
    return ERROR_ACCESS_DENIED;
  }
  // A script is started by its checked path (its interpreter reads it by
  // name), a program from its checked folder and name.
  qm::kernel::ProgramFile program{checked.folder(), checked.name(), checked.path(), false};
  const int head = checked.OpenForReading();
  char magic[2] = {0, 0};
  if (head >= 0) {
    program.script = ::read(head, magic, sizeof magic) == 2 && magic[0] == '#' && magic[1] == '!';
    ::close(head);
  }
  pid_t child = 0;
  const int e = qm::kernel::SpawnClean(argv[0], argv, {}, &child, &program);
  if (e != 0) return Win32FromErrno(e);
  // One that ended already is reaped by the caller's wait like any other.
  const PidRecord record{child, internal::ProcessStartTime(child)};
  if (record.startTime != 0 && !internal::WriteRecord(internal::ServicePidFile(service), record)) {
    EndUntracked(child, grace);
    return ERROR_ACCESS_DENIED;
  }
  *pid = child;
  return ERROR_SUCCESS;
}

// Tells the starter how the first start went, once.
void Report(int& fd, DWORD rc, pid_t pid) {
  if (fd < 0) return;
  char text[64];
  const int n = rc == ERROR_SUCCESS
                    ? std::snprintf(text, sizeof text, "P %d\n", static_cast<int>(pid))
                    : std::snprintf(text, sizeof text, "E %u\n", static_cast<unsigned>(rc));
  [[maybe_unused]] const ssize_t written = ::write(fd, text, static_cast<std::size_t>(n));
  ::close(fd);
  fd = -1;
}

struct Ending {
  int status = 0;       // as waitpid gives it
  bool stopped = false;  // a stop was asked for while it ran
};

// Waits until the child ends; a stop signal to this process is passed on.
Ending WaitChild(pid_t child, const sigset_t& signals) {
  Ending ending;
  bool passedOn = false;
  for (;;) {
    int status = 0;
    const pid_t w = ::waitpid(child, &status, WNOHANG);
    if (w == child) {
      ending.status = status;
      return ending;
    }
    if (w < 0 && errno != EINTR) {
      ending.status = 0;  // not ours to wait for any more
      return ending;
    }
    const int signal = WaitSignal(signals, std::nullopt);
    if (IsStopSignal(signal) && !passedOn) {
      ending.stopped = true;
      passedOn = true;
      ::kill(child, SIGTERM);
    }
  }
}

// Whether an ending counts as a failure (systemd's Restart=on-failure).
bool Failed(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status) != 0;
  if (!WIFSIGNALED(status)) return false;
  const int signal = WTERMSIG(status);
  return signal != SIGHUP && signal != SIGINT && signal != SIGTERM && signal != SIGPIPE;
}

std::string HowItEnded(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = ::sigabbrev_np(signal);
    return "killed by signal " + std::to_string(signal) + (name ? std::string(" (SIG") + name + ")" : "");
  }
  return "status " + std::to_string(status);
}

// The pause before restart number n (1 for the first) of a window.
Clock::duration RestartDelay(const internal::ServiceConfig& config, std::size_t n) {
  std::uint64_t ms = config.restartDelayMs;
  for (std::size_t i = 1; i < n && ms < internal::kLongestRestartDelayMs; ++i) ms *= 2;
  ms = std::min<std::uint64_t>(ms, internal::kLongestRestartDelayMs);
  return std::chrono::milliseconds(ms);
}

}  // namespace

std::string SupervisorProgram() {
  static const char anchor = 0;
  return qm::FolderOf(qm::ModulePathOf(&anchor)) + "/qmsupervisor";
}

int SupervisorMain(int argc, char** argv) {
  if ((argc != 3 && argc != 4) || !IsValidServiceName(argv[1])) {
    std::fprintf(stderr, "usage: qmsupervisor SERVICE STOP_GRACE_MS [EVENT_LOG_SOCKET]\n");
    return 2;
  }
  if (argc == 4) SetEventLogSocketPath(argv[3]);
  const std::string service = argv[1];
  const std::chrono::milliseconds grace(std::strtoul(argv[2], nullptr, 10));
  int report = ::fcntl(3, F_GETFD) >= 0 ? 3 : -1;
  if (report >= 0) ::fcntl(report, F_SETFD, FD_CLOEXEC);

  // Signals are taken when this process waits for them, never in between.
  const sigset_t signals = WaitedSignals();
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // The program is checked before anything is written: the records' folder
  // is mended where it needs it, and the check sees it as it was.
  qm::TrustedPath program;
  std::vector<std::string> command;
  DWORD checked = CheckProgram(service, &program, &command);
  const PidRecord self{::getpid(), internal::ProcessStartTime(::getpid())};
  if (checked == ERROR_SUCCESS && !internal::WriteRecord(internal::SupervisorFile(service), self))
    checked = ERROR_ACCESS_DENIED;
  if (checked != ERROR_SUCCESS) {
    Report(report, checked, 0);
    return 1;
  }

  int exitStatus = 0;
  std::deque<Clock::time_point> restarts;  // within the current window
  for (bool first = true;; first = false) {
    pid_t child = 0;
    if (!first) checked = CheckProgram(service, &program, &command);
    const DWORD rc =
        checked == ERROR_SUCCESS ? StartProgram(service, program, command, grace, &child) : checked;
    if (first) {
      Report(report, rc, child);
      if (rc != ERROR_SUCCESS) {
        exitStatus = 1;
        break;
      }
    } else if (rc == ERROR_SUCCESS) {
      Note("The service " + service + " was started again (pid " + std::to_string(child) + ")");
    }
    Ending ending;
    if (rc == ERROR_SUCCESS) ending = WaitChild(child, signals);
    internal::RemoveRecord(internal::ServicePidFile(service));
    if (ending.stopped || internal::StopRequested(service)) break;
    const std::string how =
        rc == ERROR_SUCCESS ? "ended (" + HowItEnded(ending.status) + ")"
                            : "could not be started again (error " + std::to_string(rc) + ")";
    if (rc == ERROR_SUCCESS && !Failed(ending.status)) {
      Note("The service " + service + " " + how + " without being stopped");
      break;
    }
    const internal::ServiceConfig config = internal::ReadServiceConfig(service);
    if (config.restartLimit == 0) {
      Note("The service " + service + " " + how + "; it is not started again (RestartLimit is 0)");
      break;
    }
    const Clock::time_point now = Clock::now();
    const auto window = std::chrono::milliseconds(config.restartWindowMs);
    while (!restarts.empty() && now - restarts.front() >= window) restarts.pop_front();
    if (restarts.size() >= config.restartLimit) {
      Note("The service " + service + " " + how + "; it was started again " +
           std::to_string(restarts.size()) + " times within " +
           std::to_string(config.restartWindowMs / 1000) + " s and is left stopped");
      break;
    }
    restarts.push_back(now);
    const Clock::duration delay = RestartDelay(config, restarts.size());
    Note("The service " + service + " " + how + " without being stopped; it is started again in " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()) +
         " ms (restart " + std::to_string(restarts.size()) + " of at most " +
         std::to_string(config.restartLimit) + " within " +
         std::to_string(config.restartWindowMs / 1000) + " s)");
    // The pause ends early only for a stop.
    const Clock::time_point end = Clock::now() + delay;
    bool stopped = false;
    while (!stopped && Clock::now() < end) {
      const int signal = WaitSignal(signals, end - Clock::now());
      if (signal == 0) break;
      stopped = IsStopSignal(signal);
      if (signal == SIGCHLD) ::waitpid(-1, nullptr, WNOHANG);
    }
    if (stopped || internal::StopRequested(service)) break;
  }
  internal::ClearRecords(service);
  return exitStatus;
}

}  // namespace qm::service
