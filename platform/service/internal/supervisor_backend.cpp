// Our own small supervisor, for machines without systemd. A start runs
// qmsupervisor (supervisor.h) detached and clean: it starts the service's
// program (`ImagePath`, with the multi-string `Arguments`), stays its parent,
// and starts it again when it ends with a failure without being stopped.
// The records live in $QUILLMARCH_ROOT/run/ (supervisor_records.h); a stop
// marks the service stopping and sends it SIGTERM (or its supervisor, while
// that waits to start it again). A pid whose process has ended, turned
// zombie or been reused by another process counts as gone.
//
// run/ is written by its owner only (root, or the account the supervisor
// runs as), so no member of the group can point a record at another
// process. A stop signals only the process a record names by pid and start
// time, and only from a record that the supervisor's account alone could
// have written (a file and folder owned by root or that account, writable
// by nobody else); anything else is refused (ERROR_ACCESS_DENIED) and the
// reason written to standard error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/system_group.h"
#include "platform/base/trusted_files.h"
#include "platform/kernel/process.h"
#include "platform/service/event_log.h"
#include "platform/service/internal/dependents.h"
#include "platform/service/internal/service_config.h"
#include "platform/service/internal/supervisor_records.h"
#include "platform/service/service_manager.h"
#include "platform/service/supervisor.h"

namespace qm::service {

namespace {

using internal::PidRecord;

constexpr DWORD kPendingWaitHint = 100;
// How long a start waits for the supervisor's word on the first start.
constexpr int kStartReportMs = 30000;

// A stop signals only the process the supervisor recorded: the record
// must come from a file that only its account may write, and the pid must
// still be the process that started at the recorded time.
DWORD verifyForStop(const std::string& service, const PidRecord& rec, const std::string& file) {
  if (rec.trusted) return internal::IsAlive(rec) ? ERROR_SUCCESS : ERROR_SERVICE_NOT_ACTIVE;
  std::fprintf(
      stderr,
      "supervisor: refused to stop %s: its record %s may have been written by another user\n",
      service.c_str(), file.c_str());
  return ERROR_ACCESS_DENIED;
}

// The supervisor's word on the first start: ERROR_SUCCESS, or its error.
DWORD readStartReport(int fd) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartReportMs);
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ERROR_SERVICE_REQUEST_TIMEOUT;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ERROR_SERVICE_REQUEST_TIMEOUT;
    char buffer[64];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (text.rfind("P ", 0) == 0) return ERROR_SUCCESS;
  if (text.rfind("E ", 0) == 0) {
    const unsigned long code = std::strtoul(text.c_str() + 2, nullptr, 10);
    return code != 0 ? static_cast<DWORD>(code) : ERROR_INVALID_FUNCTION;
  }
  // It ended before it said anything.
  return ERROR_SERVICE_REQUEST_TIMEOUT;
}

class SupervisorBackend : public Backend {
 public:
  explicit SupervisorBackend(std::chrono::milliseconds stopGrace) : m_stopGrace(stopGrace) {}

  const char* Name() const override { return "supervisor"; }

  DWORD Exists(const std::string& service) override {
    const internal::ServiceConfig config = internal::ReadServiceConfig(service);
    if (config.exists && !config.imagePath.empty()) return ERROR_SUCCESS;
    PidRecord rec;
    return internal::ReadRecord(internal::ServicePidFile(service), rec)
               ? ERROR_SUCCESS
               : ERROR_SERVICE_DOES_NOT_EXIST;
  }

  DWORD QueryStatus(const std::string& service, ServiceStatus& status) override {
    const DWORD rc = Exists(service);
    if (rc != ERROR_SUCCESS) return rc;
    status = ServiceStatus{};
    const Processes p = processes(service);
    const bool stopping = internal::StopRequested(service);
    if (p.serviceAlive || p.supervisorAlive) {
      // A supervisor without its service is about to start it again.
      status.currentState = stopping ? SERVICE_STOP_PENDING
                            : p.serviceAlive ? SERVICE_RUNNING
                                             : SERVICE_START_PENDING;
      if (status.currentState != SERVICE_RUNNING) status.waitHint = kPendingWaitHint;
      if (status.currentState == SERVICE_START_PENDING) status.win32ExitCode = ERROR_PROCESS_ABORTED;
      if (p.serviceAlive) status.processId = static_cast<DWORD>(p.service.pid);
      return ERROR_SUCCESS;
    }
    internal::ClearRecords(service);
    status.currentState = SERVICE_STOPPED;
    return ERROR_SUCCESS;
  }

  DWORD Start(const std::string& service) override {
    ServiceStatus status;
    DWORD rc = QueryStatus(service, status);
    if (rc != ERROR_SUCCESS) return rc;
    if (status.currentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
    // The service's program is checked here first, so that a refusal is
    // told to this caller (the supervisor checks it again, on what it
    // starts), before anything below mends the runtime folders.
    const internal::ServiceConfig config = internal::ReadServiceConfig(service);
    if (config.imagePath.empty() || config.imagePath.front() != '/') return ERROR_FILE_NOT_FOUND;
    std::string why;
    const qm::TrustedPath image = qm::OpenTrusted(config.imagePath, qm::TrustedKind::kFile, &why);
    if (!image) {
      if (errno == ENOENT) return ERROR_FILE_NOT_FOUND;
      const std::string text = "The service " + service + " is not started: its program " + why;
      ReportServiceEvent("Quillmarch NX", text.c_str());
      return ERROR_ACCESS_DENIED;
    }
    // The supervisor runs with this process's rights, like the program: it
    // is started from what was checked, never by its name again.
    const qm::TrustedPath checked =
        qm::OpenTrusted(SupervisorProgram(), qm::TrustedKind::kFile, &why);
    if (!checked) {
      if (errno == ENOENT) return ERROR_FILE_NOT_FOUND;
      const std::string text = "The service " + service + " is not started: its supervisor " + why;
      ReportServiceEvent("Quillmarch NX", text.c_str());
      return ERROR_ACCESS_DENIED;
    }
    // The records' folder before anything runs: a run/ that a member made or
    // swapped starts nothing (the supervisor checks it again).
    if (!qm::EnsureProtectedRuntimeFolder("run", &why)) {
      std::fprintf(stderr, "supervisor: the service %s is not started: %s\n", service.c_str(),
                   why.c_str());
      return ERROR_ACCESS_DENIED;
    }
    const qm::kernel::ProgramFile program{checked.folder(), checked.name(), checked.path(), false};
    std::vector<std::string> argv{program.path, service, std::to_string(m_stopGrace.count())};
    // Where this process sends its event-log entries, the supervisor does.
    if (EventLogSocketPath() != "/dev/log") argv.push_back(EventLogSocketPath());
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    pid_t pid = 0;
    const int e = qm::kernel::StartDetached(argv, &program, pid, {report[1]});
    ::close(report[1]);
    rc = e == 0 ? readStartReport(report[0]) : ERROR_FILE_NOT_FOUND;
    ::close(report[0]);
    return rc;
  }

  DWORD Stop(const std::string& service) override {
    ServiceStatus status;
    DWORD rc = QueryStatus(service, status);
    if (rc != ERROR_SUCCESS) return rc;
    if (status.currentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    if (status.currentState != SERVICE_RUNNING && status.currentState != SERVICE_START_PENDING)
      return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    // A running service gets the signal; one waiting to be started again,
    // its supervisor.
    const Processes p = processes(service);
    const bool running = status.currentState == SERVICE_RUNNING;
    const PidRecord& target = running ? p.service : p.supervisor;
    const std::string file =
        running ? internal::ServicePidFile(service) : internal::SupervisorFile(service);
    const DWORD verified = verifyForStop(service, target, file);
    if (verified != ERROR_SUCCESS) return verified;
    internal::RequestStop(service);
    if (::kill(target.pid, SIGTERM) != 0) {
      const int e = errno;
      internal::RemoveRecord(internal::StopMarkerFile(service));
      return e == ESRCH ? ERROR_SERVICE_NOT_ACTIVE : ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
  }

  DWORD Dependents(const std::string& service, DWORD stateClass,
                   std::vector<std::string>& names) override {
    return internal::RegistryDependents(*this, service, stateClass, names);
  }

 private:
  struct Processes {
    PidRecord service, supervisor;
    bool serviceAlive = false, supervisorAlive = false;
  };
  static Processes processes(const std::string& service) {
    Processes p;
    p.serviceAlive = internal::ReadRecord(internal::ServicePidFile(service), p.service) &&
                     internal::IsAlive(p.service);
    p.supervisorAlive = internal::ReadRecord(internal::SupervisorFile(service), p.supervisor) &&
                        internal::IsAlive(p.supervisor);
    return p;
  }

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
