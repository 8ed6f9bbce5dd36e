#include "platform/com/rpc/server_start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/base/paths.h"
#include "platform/com/rpc/internal/settings.h"
#include "platform/com/rpc/local.h"
#include "platform/com/rpc/runtime_log.h"
#include "platform/registry/registry.h"
#include "platform/service/service_manager.h"

namespace qm::com::rpc {

namespace {

// The pauses between attempts to reach a server being started: doubling
// from the first to the longest.
constexpr std::chrono::milliseconds kFirstRetryPause{20};
constexpr std::chrono::milliseconds kLongestRetryPause{500};

// The service the AppID names; empty when none.
std::string LocalServiceOf(const std::string& appId) {
  qm::registry::RegKey key;
  if (key.Open(HKEY_CLASSES_ROOT, "AppID\\" + appId, KEY_READ) != ERROR_SUCCESS) return {};
  std::string service;
  if (key.QueryString("LocalService", &service) != ERROR_SUCCESS) return {};
  return service;
}

// Whether this process may ask the backend to start a service without the
// service running under its account.
bool MayStart(const qm::service::Backend& backend) {
  if (std::strcmp(backend.Name(), "systemd") == 0) return true;  // systemd decides
  const uid_t self = ::geteuid();
  if (self == 0) return true;
  struct stat root {};
  return ::stat(qm::RuntimeRoot().c_str(), &root) == 0 && root.st_uid == self;
}

HRESULT Failed(const std::string& service, const char* why, HRESULT hr) {
  RuntimeLog("the service %s for a local server is not started: %s (0x%08x)", service.c_str(), why,
             static_cast<unsigned>(hr));
  return hr;
}

}  // namespace

std::chrono::milliseconds ServerStartBound() {
  return qm::MillisecondsSetting("QUILLMARCH_SERVER_START_MS", std::chrono::milliseconds(30000),
                                internal::kConnectWaitRange);
}

HRESULT StartServerAndActivate(const std::string& appId, const std::string& clsid,
                               IDispatch** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  const std::string service = LocalServiceOf(appId);
  if (service.empty()) return RPC_S_SERVER_UNAVAILABLE_HR;  // nothing we may start

  qm::service::ServiceManager manager;
  qm::service::ServiceManager::Open(manager);
  const std::shared_ptr<qm::service::Backend> backend = qm::service::CurrentBackend();
  if (!backend || !MayStart(*backend))
    return Failed(service, "the caller may not start it", E_ACCESSDENIED);
  qm::service::ServiceHandle handle;
  if (manager.OpenService(service, handle) != ERROR_SUCCESS)
    return Failed(service, "no such service", CO_E_SERVER_EXEC_FAILURE);
  const DWORD started = handle.Start();
  if (started == ERROR_ACCESS_DENIED)
    return Failed(service, "the caller may not start it", E_ACCESSDENIED);
  if (started != ERROR_SUCCESS && started != ERROR_SERVICE_ALREADY_RUNNING)
    return Failed(service, "the start failed", CO_E_SERVER_EXEC_FAILURE);

  // A server coming up takes its first calls within a few polls; one that
  // stays silent is asked less and less often.
  const auto deadline = qm::DeadlineAfter(ServerStartBound());
  std::chrono::milliseconds pause = kFirstRetryPause;
  for (;;) {
    const HRESULT hr = ActivateLocal(appId, clsid, object);
    if (hr != RPC_S_SERVER_UNAVAILABLE_HR) return hr;
    qm::service::ServiceStatus status;
    // Ended, whether or not its manager starts it again.
    if (handle.QueryStatus(status) == ERROR_SUCCESS &&
        (status.currentState == SERVICE_STOPPED ||
         (status.currentState == SERVICE_START_PENDING &&
          status.win32ExitCode == ERROR_PROCESS_ABORTED)))
      return Failed(service, "it ended before it took calls", CO_E_SERVER_EXEC_FAILURE);
    if (std::chrono::steady_clock::now() >= deadline)
      return Failed(service, "it did not come up in time", CO_E_SERVER_EXEC_FAILURE);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::this_thread::sleep_for(std::min(pause, left));
    pause = std::min(pause * 2, kLongestRetryPause);
  }
}

}  // namespace qm::com::rpc
