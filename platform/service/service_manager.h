// The service manager: open the manager and a service, read its status,
// start it, send it the stop control and list the services that depend on
// it and are active.
//
// Three backends stand behind one interface, chosen at run time:
//   - systemd, where systemd runs (/run/systemd/system exists): the service
//     is a unit driven by `systemctl` (argument vectors only, never a shell);
//   - our own small supervisor elsewhere (supervisor.h): the service's
//     program (registry value `ImagePath`) runs under qmsupervisor, which
//     starts it clean, keeps its pid in $QUILLMARCH_ROOT/run/<name>.pid and
//     starts it again when it ends with a failure without being stopped
//     (systemd's Restart=on-failure); it is stopped by SIGTERM;
//   - a scriptable in-memory backend for tests (scripted_backend.h).
// QUILLMARCH_SERVICE_BACKEND ("systemd" or "supervisor") forces a choice.
//
// Service names compare without regard to case. "W3SVC" is the web server
// (the Apache service). A service's settings live in our registry under
// HKEY_LOCAL_MACHINE "SYSTEM\CurrentControlSet\Services\<name>":
//   DependOnService  REG_MULTI_SZ  the services it depends on
//   ImagePath        REG_SZ        the program the supervisor starts
//   Arguments        REG_MULTI_SZ  its arguments (optional)
//   UnitName         REG_SZ        the systemd unit (optional; by default
//                                  "apache2.service" for W3SVC and the
//                                  lower-case name + ".service" otherwise)
//   RestartDelay     REG_DWORD     our supervisor, after a failure (see
//                                  supervisor.h; `qmsvc restart-policy`):
//                                  ms before the first restart (default
//                                  2000, 10-60,000), doubled for each further
//                                  one within RestartWindow, at most a minute
//   RestartLimit     REG_DWORD     restarts within RestartWindow (default 5;
//                                  0: never); past them the service is left
//                                  stopped
//   RestartWindow    REG_DWORD     ms (default 300000, 1,000-86,400,000)
//
// Every call answers a Win32 error code (ERROR_SUCCESS on success) and also
// leaves it as the thread's last error.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/base/win_types.h"
#include "platform/service/export.h"

// Service states.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// Controls.
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;

// States asked of a dependants list.
inline constexpr DWORD SERVICE_ACTIVE = 1;
inline constexpr DWORD SERVICE_INACTIVE = 2;
inline constexpr DWORD SERVICE_STATE_ALL = 3;

namespace qm::service {

struct ServiceStatus {
  DWORD currentState = 0;   // SERVICE_STOPPED .. SERVICE_PAUSED
  DWORD waitHint = 0;       // milliseconds until the next change is expected
  // The exit status of a stopped service's program; ERROR_PROCESS_ABORTED
  // for one that ended with a failure and waits to be started again
  // (SERVICE_START_PENDING).
  DWORD win32ExitCode = 0;
  DWORD processId = 0;  // the running program's pid (0 when none runs)
};

// What a backend offers. Names arrive as the caller spelt them; backends
// compare them without case. Each call answers a Win32 error code:
// ERROR_SERVICE_DOES_NOT_EXIST for an unknown service,
// ERROR_SERVICE_ALREADY_RUNNING for a start of an active service,
// ERROR_SERVICE_NOT_ACTIVE for a stop of a stopped one,
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL for a stop while it is stopping or starting.
class QM_SERVICE_API Backend {
 public:
  virtual ~Backend() = default;
  virtual const char* Name() const = 0;
  virtual DWORD Exists(const std::string& service) = 0;
  virtual DWORD QueryStatus(const std::string& service, ServiceStatus& status) = 0;
  virtual DWORD Start(const std::string& service) = 0;
  virtual DWORD Stop(const std::string& service) = 0;
  // The services that depend on this one and are in the given state class
  // (SERVICE_ACTIVE: running or pending), in the manager's order.
  virtual DWORD Dependents(const std::string& service, DWORD stateClass,
                           std::vector<std::string>& names) = 0;
};

// The backend for this machine: systemd where it runs, else the supervisor
// (or the one a test installed with SetBackend).
QM_SERVICE_API std::shared_ptr<Backend> CurrentBackend();
// Installs a backend for the process (tests); null goes back to the default.
QM_SERVICE_API void SetBackend(std::shared_ptr<Backend> backend);

QM_SERVICE_API std::shared_ptr<Backend> MakeSystemdBackend();
// The same with another systemctl program (tests use a stand-in script).
QM_SERVICE_API std::shared_ptr<Backend> MakeSystemdBackend(const std::string& systemctlPath);
QM_SERVICE_API std::shared_ptr<Backend> MakeSupervisorBackend();
// The same with another time a daemon whose pid cannot be recorded gets to
// end after SIGTERM before it is killed (2 seconds by default).
QM_SERVICE_API std::shared_ptr<Backend> MakeSupervisorBackend(std::chrono::milliseconds stopGrace);

// True when systemd is the running init system.
QM_SERVICE_API bool SystemdRuns();

class ServiceHandle;

// The local service manager. Holds the backend that was current when opened.
class QM_SERVICE_API ServiceManager {
 public:
  ServiceManager() = default;
  // Opens the local manager; answers ERROR_SUCCESS.
  static DWORD Open(ServiceManager& manager);
  bool IsOpen() const { return m_backend != nullptr; }
  void Close() { m_backend.reset(); }

  // Opens a service by name; ERROR_SERVICE_DOES_NOT_EXIST when there is none,
  // ERROR_INVALID_HANDLE on a closed manager, ERROR_INVALID_NAME for an empty
  // name or one holding "/" or "..".
  DWORD OpenService(const std::string& name, ServiceHandle& service) const;

 private:
  std::shared_ptr<Backend> m_backend;
};

// One open service. Move-only; closing it (or its end) releases nothing on
// the service itself.
class QM_SERVICE_API ServiceHandle {
 public:
  ServiceHandle() = default;
  bool IsOpen() const { return m_backend != nullptr; }
  const std::string& Name() const { return m_name; }
  void Close() {
    m_backend.reset();
    m_name.clear();
  }

  DWORD QueryStatus(ServiceStatus& status) const;
  DWORD Start() const;
  // Sends the stop control; status, when given, receives the status after it.
  DWORD Stop(ServiceStatus* status = nullptr) const;
  DWORD ActiveDependents(std::vector<std::string>& names) const;

 private:
  friend class ServiceManager;
  std::shared_ptr<Backend> m_backend;
  std::string m_name;
};

// The registry path of a service's key: "SYSTEM\CurrentControlSet\Services\<name>".
QM_SERVICE_API std::string ServiceKeyPath(const std::string& name);

// True when the name may be used as a service name (not empty, at most 256
// characters, no "/", "\", NUL or "..").
QM_SERVICE_API bool IsValidServiceName(const std::string& name);

}  // namespace qm::service
