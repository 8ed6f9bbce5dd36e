// Our own small supervisor, for machines without systemd: a service's
// program (`ImagePath`, with the multi-string `Arguments`) is started
// detached in a session of its own; its pid and start time are kept in
// $QUILLMARCH_ROOT/run/<name>.pid, and a stop sends it SIGTERM. A pid whose
// process has ended, turned zombie or been reused by another process counts
// as stopped.
//
// run/ is written by its owner only (root, or the account the supervisor
// runs as), so no member of the group can point a record at another
// process. A stop signals only the process a record names by pid and start
// time, and only from a record that the supervisor's account alone could
// have written (a file and folder owned by root or that account, writable
// by nobody else); anything else is refused (ERROR_ACCESS_DENIED) and the
// reason written to standard error.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/base/paths.h"
#include "platform/base/system_group.h"
#include "platform/base/trusted_files.h"
#include "platform/base/text.h"
#include "platform/kernel/process.h"
#include "platform/service/internal/dependents.h"
#include "platform/service/event_log.h"
#include "platform/service/internal/service_config.h"
#include "platform/service/service_manager.h"

namespace qm::service {

namespace {

constexpr DWORD kPendingWaitHint = 100;

struct PidRecord {
  pid_t pid = 0;
  unsigned long long startTime = 0;
  bool trusted = false;  // read from a file only the supervisor's account may write
};

std::string runDir() { return qm::RuntimePath("run"); }
std::string pidFile(const std::string& service) {
  return runDir() + "/" + qm::AsciiToLower(service) + ".pid";
}
std::string stopMarker(const std::string& service) {
  return runDir() + "/" + qm::AsciiToLower(service) + ".stopping";
}

// The start time (clock ticks since boot) of a live, non-zombie process; 0
// when the process is gone.
unsigned long long processStartTime(pid_t pid) {
  // The whole file: the name in parentheses may hold any byte, line feeds
  // and ")" too, so the fields start after the last ")".
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::ostringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X" || state == "x") return 0;
  std::string skip;
  for (int i = 4; i < 22; ++i) fields >> skip;  // fields 4..21
  unsigned long long start = 0;
  fields >> start;
  return start;
}

bool readPid(const std::string& service, PidRecord& rec) {
  const int folder = ::open(runDir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return false;
  const std::string name = qm::AsciiToLower(service) + ".pid";
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // A file and folder that only root or the service's account can have
  // written.
  const bool trusted = fd >= 0 &&
                       qm::IsTrustedDescriptor(fd, qm::TrustedKind::kFile, name, nullptr) &&
                       qm::IsTrustedDescriptor(folder, qm::TrustedKind::kFolder, runDir(), nullptr);
  ::close(folder);
  if (fd < 0) return false;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  std::istringstream in(text);
  long long pid = 0;
  unsigned long long start = 0;
  if (!(in >> pid >> start) || pid <= 0) return false;
  rec.pid = static_cast<pid_t>(pid);
  rec.startTime = start;
  rec.trusted = trusted;
  return true;
}

bool isAlive(const PidRecord& rec) {
  const unsigned long long start = processStartTime(rec.pid);
  return start != 0 && start == rec.startTime;
}

bool writePid(const std::string& service, const PidRecord& rec) {
  // run/ is written by its owner only; one that is a link, another user's or
  // the group's to write is refused.
  std::string why;
  if (!qm::EnsureProtectedRuntimeFolder("run", &why)) {
    std::fprintf(stderr, "supervisor: cannot record a pid: %s\n", why.c_str());
    return false;
  }
  const std::string path = pidFile(service);
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return false;
  ::fchmod(fd, 0640);
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%lld %llu\n", static_cast<long long>(rec.pid),
                              rec.startTime);
  const bool ok = ::write(fd, text, static_cast<std::size_t>(n)) == n;
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

// Waits (at most `limit`) until the process has ended.
bool waitEnded(const PidRecord& rec, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (isAlive(rec)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Ends a daemon whose pid could not be recorded, so nothing runs untracked:
// SIGTERM, up to `grace` to end, then SIGKILL (and a moment for that to
// take effect).
void endUntracked(const PidRecord& rec, std::chrono::milliseconds grace) {
  if (!isAlive(rec) || ::kill(rec.pid, SIGTERM) != 0) return;
  if (waitEnded(rec, grace) || !isAlive(rec)) return;
  if (::kill(rec.pid, SIGKILL) == 0) waitEnded(rec, std::chrono::milliseconds(1000));
}

// A stop signals only the process the supervisor recorded: the record
// must come from a file that only its account may write, and the pid must
// still be the process that started at the recorded time.
DWORD verifyForStop(const std::string& service, const PidRecord& rec) {
  if (rec.trusted) return isAlive(rec) ? ERROR_SUCCESS : ERROR_SERVICE_NOT_ACTIVE;
  std::fprintf(
      stderr,
      "supervisor: refused to stop %s: its record %s may have been written by another user\n",
      service.c_str(), pidFile(service).c_str());
  return ERROR_ACCESS_DENIED;
}

void clearRecords(const std::string& service) {
  // Within the folder itself, never through a link in its place.
  const int folder = ::open(runDir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;
  const std::string name = qm::AsciiToLower(service);
  ::unlinkat(folder, (name + ".pid").c_str(), 0);
  ::unlinkat(folder, (name + ".stopping").c_str(), 0);
  ::close(folder);
}

DWORD win32FromErrno(int e) {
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

class SupervisorBackend : public Backend {
 public:
  explicit SupervisorBackend(std::chrono::milliseconds stopGrace) : m_stopGrace(stopGrace) {}

  const char* Name() const override { return "supervisor"; }

  DWORD Exists(const std::string& service) override {
    const internal::ServiceConfig config = internal::ReadServiceConfig(service);
    if (config.exists && !config.imagePath.empty()) return ERROR_SUCCESS;
    PidRecord rec;
    return readPid(service, rec) ? ERROR_SUCCESS : ERROR_SERVICE_DOES_NOT_EXIST;
  }

  DWORD QueryStatus(const std::string& service, ServiceStatus& status) override {
    const DWORD rc = Exists(service);
    if (rc != ERROR_SUCCESS) return rc;
    status = ServiceStatus{};
    PidRecord rec;
    if (readPid(service, rec) && isAlive(rec)) {
      if (::access(stopMarker(service).c_str(), F_OK) == 0) {
        status.currentState = SERVICE_STOP_PENDING;
        status.waitHint = kPendingWaitHint;
      } else {
        status.currentState = SERVICE_RUNNING;
      }
      return ERROR_SUCCESS;
    }
    clearRecords(service);
    status.currentState = SERVICE_STOPPED;
    return ERROR_SUCCESS;
  }

  DWORD Start(const std::string& service) override {
    ServiceStatus status;
    DWORD rc = QueryStatus(service, status);
    if (rc != ERROR_SUCCESS) return rc;
    if (status.currentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
    const internal::ServiceConfig config = internal::ReadServiceConfig(service);
    if (config.imagePath.empty() || config.imagePath.front() != '/') return ERROR_FILE_NOT_FOUND;
    // The program runs with this process's rights: only one that root or the
    // service's account alone can change is started, and it is started from
    // what was checked, never by its name again.
    std::string why;
    const qm::TrustedPath checked = qm::OpenTrusted(config.imagePath, qm::TrustedKind::kFile, &why);
    if (!checked) {
      if (errno == ENOENT) return ERROR_FILE_NOT_FOUND;
      const std::string text = "The service " + service + " is not started: its program " + why;
      qm::service::ReportServiceEvent("Quillmarch NX", text.c_str());
      return ERROR_ACCESS_DENIED;
    }
    // The pid record's folder before anything runs: a run/ that a member
    // made or swapped starts nothing.
    if (!qm::EnsureProtectedRuntimeFolder("run", &why)) {
      std::fprintf(stderr, "supervisor: the service %s is not started: %s\n", service.c_str(),
                   why.c_str());
      return ERROR_ACCESS_DENIED;
    }
    qm::kernel::ProgramFile program{checked.folder(), checked.name(), checked.path(), false};
    const int head = checked.OpenForReading();
    char magic[2] = {0, 0};
    if (head >= 0) {
      program.script = ::read(head, magic, sizeof magic) == 2 && magic[0] == '#' && magic[1] == '!';
      ::close(head);
    }
    std::vector<std::string> argv{config.imagePath};
    argv.insert(argv.end(), config.arguments.begin(), config.arguments.end());
    pid_t pid = 0;
    const int e = qm::kernel::StartDetached(argv, &program, pid);
    if (e != 0) return win32FromErrno(e);
    PidRecord rec{pid, processStartTime(pid)};
    if (rec.startTime == 0) return ERROR_SUCCESS;  // it has ended already: stopped
    if (writePid(service, rec)) return ERROR_SUCCESS;
    endUntracked(rec, m_stopGrace);
    return ERROR_ACCESS_DENIED;
  }

  DWORD Stop(const std::string& service) override {
    ServiceStatus status;
    DWORD rc = QueryStatus(service, status);
    if (rc != ERROR_SUCCESS) return rc;
    if (status.currentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    if (status.currentState != SERVICE_RUNNING) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    PidRecord rec;
    if (!readPid(service, rec)) return ERROR_SERVICE_NOT_ACTIVE;
    const DWORD verified = verifyForStop(service, rec);
    if (verified != ERROR_SUCCESS) return verified;
    const int fd =
        ::open(stopMarker(service).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd >= 0) ::close(fd);
    if (::kill(rec.pid, SIGTERM) != 0) {
      const int e = errno;
      ::unlink(stopMarker(service).c_str());
      return e == ESRCH ? ERROR_SERVICE_NOT_ACTIVE : win32FromErrno(e);
    }
    return ERROR_SUCCESS;
  }

  DWORD Dependents(const std::string& service, DWORD stateClass,
                   std::vector<std::string>& names) override {
    return internal::RegistryDependents(*this, service, stateClass, names);
  }

 private:
  std::chrono::milliseconds m_stopGrace;
};

}  // namespace

std::shared_ptr<Backend> MakeSupervisorBackend() {
  return MakeSupervisorBackend(std::chrono::milliseconds(2000));
}

std::shared_ptr<Backend> MakeSupervisorBackend(std::chrono::milliseconds stopGrace) {
  return std::make_shared<SupervisorBackend>(stopGrace);
}

}  // namespace qm::service
