#include "platform/service/service_manager.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qm::service {

namespace {

std::mutex g_backendMutex;
std::shared_ptr<Backend> g_installed;  // set by tests
std::shared_ptr<Backend> g_default;    // chosen on first use

DWORD answer(DWORD code) {
  SetLastError(code);
  return code;
}

}  // namespace

bool SystemdRuns() {
  struct stat st;
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::shared_ptr<Backend> CurrentBackend() {
  std::lock_guard<std::mutex> lock(g_backendMutex);
  if (g_installed) return g_installed;
  if (!g_default) {
    const char* forced = std::getenv("QUILLMARCH_SERVICE_BACKEND");
    if (forced != nullptr && std::strcmp(forced, "systemd") == 0) {
      g_default = MakeSystemdBackend();
    } else if (forced != nullptr && std::strcmp(forced, "supervisor") == 0) {
      g_default = MakeSupervisorBackend();
    } else {
      g_default = SystemdRuns() ? MakeSystemdBackend() : MakeSupervisorBackend();
    }
  }
  return g_default;
}

void SetBackend(std::shared_ptr<Backend> backend) {
  std::lock_guard<std::mutex> lock(g_backendMutex);
  g_installed = std::move(backend);
}

std::string ServiceKeyPath(const std::string& name) {
  return "SYSTEM\\CurrentControlSet\\Services\\" + name;
}

bool IsValidServiceName(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return false;
  return name.find("..") == std::string::npos;
}

DWORD ServiceManager::Open(ServiceManager& manager) {
  manager.m_backend = CurrentBackend();
  return answer(manager.m_backend ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED);
}

DWORD ServiceManager::OpenService(const std::string& name, ServiceHandle& service) const {
  service.Close();
  if (!m_backend) return answer(ERROR_INVALID_HANDLE);
  if (!IsValidServiceName(name)) return answer(ERROR_INVALID_NAME);
  const DWORD rc = m_backend->Exists(name);
  if (rc != ERROR_SUCCESS) return answer(rc);
  service.m_backend = m_backend;
  service.m_name = name;
  return answer(ERROR_SUCCESS);
}

DWORD ServiceHandle::QueryStatus(ServiceStatus& status) const {
  if (!m_backend) return answer(ERROR_INVALID_HANDLE);
  ServiceStatus s;
  const DWORD rc = m_backend->QueryStatus(m_name, s);
  if (rc == ERROR_SUCCESS) status = s;
  return answer(rc);
}

DWORD ServiceHandle::Start() const {
  if (!m_backend) return answer(ERROR_INVALID_HANDLE);
  return answer(m_backend->Start(m_name));
}

DWORD ServiceHandle::Stop(ServiceStatus* status) const {
  if (!m_backend) return answer(ERROR_INVALID_HANDLE);
  const DWORD rc = m_backend->Stop(m_name);
  if (status != nullptr) {
    ServiceStatus s;
    if (m_backend->QueryStatus(m_name, s) == ERROR_SUCCESS) *status = s;
  }
  return answer(rc);
}

DWORD ServiceHandle::ActiveDependents(std::vector<std::string>& names) const {
  names.clear();
  if (!m_backend) return answer(ERROR_INVALID_HANDLE);
  return answer(m_backend->Dependents(m_name, SERVICE_ACTIVE, names));
}

}  // namespace qm::service
