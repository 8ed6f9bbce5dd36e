// The systemd backend: each service is a unit driven through systemctl.
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "platform/base/text.h"
#include "platform/service/internal/dependents.h"
#include "platform/service/internal/run_command.h"
#include "platform/service/internal/service_config.h"
#include "platform/service/service_manager.h"

namespace qm::service {

namespace {

// Maps service-manager calls onto systemctl commands and translates the results into Win32 error
// codes and service states. Queries go through show(), which turns systemctl's property lines into
// a map; Start and Stop query the state first and then queue a job without waiting for it. No unit
// state is kept between calls, so a caller follows a queued job by calling QueryStatus again.
constexpr int kCommandTimeLimitMs = 15000;
constexpr DWORD kPendingWaitHint = 250;
constexpr DWORD ERROR_GEN_FAILURE_CODE = 31;

// When neither path is executable the first is still returned, so a missing systemctl comes to
// light only when a command is run.
std::string systemctlPath() {
  for (const char* p : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "/usr/bin/systemctl";
}

// The configured unit name wins, then the fixed case for W3SVC, then the lower-cased service name:
// "Spooler" becomes "spooler.service".
std::string unitFor(const std::string& service) {
  const internal::ServiceConfig config = internal::ReadServiceConfig(service);
  if (!config.unitName.empty()) return config.unitName;
  if (qm::EqualsNoCase(service, "W3SVC")) return "apache2.service";
  return qm::AsciiToLower(service) + ".service";
}

// The exit status counts only for a command that started and finished in time, so those two cases
// are ruled out first. Statuses 4 and 5 are systemctl's codes for insufficient privileges and a
// unit that is not loaded.
DWORD errorFromExit(const internal::CommandResult& r) {
  if (!r.started) return ERROR_FILE_NOT_FOUND;
  if (r.timedOut) return ERROR_SERVICE_REQUEST_TIMEOUT;
  switch (r.exitStatus) {
    case 0:
      return ERROR_SUCCESS;
    case 4:
      return ERROR_ACCESS_DENIED;
    case 5:
      return ERROR_SERVICE_DOES_NOT_EXIST;
    default:
      return ERROR_GEN_FAILURE_CODE;
  }
}

class SystemdBackend : public Backend {
 public:
  explicit SystemdBackend(std::string systemctl) : m_systemctl(std::move(systemctl)) {}

  const char* Name() const override { return "systemd"; }

  DWORD Exists(const std::string& service) override {
    std::map<std::string, std::string> props;
    return show(service, props);
  }

  // On an error `status` is left as the caller passed it.
  DWORD QueryStatus(const std::string& service, ServiceStatus& status) override {
    std::map<std::string, std::string> props;
    const DWORD rc = show(service, props);
    if (rc != ERROR_SUCCESS) return rc;
    // The reference stays valid while later lookups add keys, because a std::map never moves its
    // elements.
    const std::string& active = props["ActiveState"];
    status = ServiceStatus{};
    status.processId = static_cast<DWORD>(std::strtoul(props["MainPID"].c_str(), nullptr, 10));
    if (active == "active" || active == "reloading") {
      status.currentState = SERVICE_RUNNING;
    } else if (active == "activating") {
      status.currentState = SERVICE_START_PENDING;
      status.waitHint = kPendingWaitHint;
      // Waiting to start it again after it failed.
      if (props["SubState"] == "auto-restart") status.win32ExitCode = ERROR_PROCESS_ABORTED;
    } else if (active == "deactivating") {
      status.currentState = SERVICE_STOP_PENDING;
      status.waitHint = kPendingWaitHint;
    } else {
      // Both "inactive" and "failed" end up here, and the exit code tells them apart: a main
      // process that exited with 3 gives win32ExitCode 3.
      status.currentState = SERVICE_STOPPED;
      status.win32ExitCode = static_cast<DWORD>(std::atoi(props["ExecMainStatus"].c_str()));
    }
    return ERROR_SUCCESS;
  }

  // systemctl reports success for a unit that is already active, so that error has to come from
  // the state read beforehand. The query and the start each have their own time limit, so a call
  // can take about 30 seconds.
  DWORD Start(const std::string& service) override {
    ServiceStatus status;
    DWORD rc = QueryStatus(service, status);
    if (rc != ERROR_SUCCESS) return rc;
    if (status.currentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
    return errorFromExit(internal::RunCommand(
        {m_systemctl, "start", "--no-block", "--", unitFor(service)}, kCommandTimeLimitMs));
  }

  // Success means the stop was queued, not that the service has ended.
  DWORD Stop(const std::string& service) override {
    ServiceStatus status;
    DWORD rc = QueryStatus(service, status);
    if (rc != ERROR_SUCCESS) return rc;
    if (status.currentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    if (status.currentState != SERVICE_RUNNING) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    return errorFromExit(internal::RunCommand(
        {m_systemctl, "stop", "--no-block", "--", unitFor(service)}, kCommandTimeLimitMs));
  }

  DWORD Dependents(const std::string& service, DWORD stateClass,
                   std::vector<std::string>& names) override {
    return internal::RegistryDependents(*this, service, stateClass, names);
  }

 private:
  DWORD show(const std::string& service, std::map<std::string, std::string>& props) {
    const internal::CommandResult r =
        internal::RunCommand({m_systemctl, "show", "--property=LoadState", "--property=ActiveState",
                              "--property=SubState", "--property=ExecMainStatus", "--property=MainPID", "--",
                              unitFor(service)},
                             kCommandTimeLimitMs);
    const DWORD rc = errorFromExit(r);
    if (rc != ERROR_SUCCESS) return rc;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
      const std::size_t eq = line.find('=');
      // Splits at the first '=', so a value may contain more of them: "MainPID=812" gives
      // props["MainPID"] = "812".
      if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // systemctl show exits with 0 even for an unknown unit, so only LoadState reveals that it is
    // missing. Any other load state, such as "masked", counts as existing.
    if (props["LoadState"] == "not-found" || props["LoadState"].empty()) {
      return ERROR_SERVICE_DOES_NOT_EXIST;
    }
    return ERROR_SUCCESS;
  }

  std::string m_systemctl;
};

}  // namespace

// The path is looked up once, here, and kept for the backend's lifetime.
std::shared_ptr<Backend> MakeSystemdBackend() {
  return std::make_shared<SystemdBackend>(systemctlPath());
}

std::shared_ptr<Backend> MakeSystemdBackend(const std::string& systemctlPath) {
  return std::make_shared<SystemdBackend>(systemctlPath);
}

}  // namespace qm::service
