#include "platform/service/scripted_backend.h"

#include "platform/base/text.h"

namespace qm::service {

void ScriptedBackend::Add(Service service) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_services.push_back(std::move(service));
}

ScriptedBackend::Service* ScriptedBackend::find(const std::string& name) {
  for (auto& s : m_services) {
    if (qm::EqualsNoCase(s.name, name)) return &s;
  }
  return nullptr;
}

const ScriptedBackend::Service* ScriptedBackend::find(const std::string& name) const {
  return const_cast<ScriptedBackend*>(this)->find(name);
}

ScriptedBackend::Service ScriptedBackend::Get(const std::string& name) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const Service* s = find(name);
  return s ? *s : Service{};
}

void ScriptedBackend::SetState(const std::string& name, DWORD state) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (Service* s = find(name)) {
    s->state = state;
    s->pendingLeft = 0;
  }
}

std::vector<std::string> ScriptedBackend::Controls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_controls;
}

int ScriptedBackend::StatusQueries() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queries;
}

DWORD ScriptedBackend::Exists(const std::string& service) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return find(service) ? ERROR_SUCCESS : ERROR_SERVICE_DOES_NOT_EXIST;
}

DWORD ScriptedBackend::QueryStatus(const std::string& service, ServiceStatus& status) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Service* s = find(service);
  if (!s) return ERROR_SERVICE_DOES_NOT_EXIST;
  ++m_queries;
  if ((s->state == SERVICE_STOP_PENDING || s->state == SERVICE_START_PENDING) &&
      s->pendingLeft != kNever) {
    if (s->pendingLeft > 0) {
      --s->pendingLeft;
    } else {
      const bool stopping = s->state == SERVICE_STOP_PENDING;
      s->state = stopping || s->startFallsBack ? SERVICE_STOPPED : SERVICE_RUNNING;
    }
  }
  status.currentState = s->state;
  status.waitHint = s->waitHint;
  status.win32ExitCode = 0;
  return ERROR_SUCCESS;
}

DWORD ScriptedBackend::Start(const std::string& service) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Service* s = find(service);
  if (!s) return ERROR_SERVICE_DOES_NOT_EXIST;
  m_controls.push_back("start " + s->name);
  if (s->state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
  if (s->startError != ERROR_SUCCESS) return s->startError;
  s->state = SERVICE_START_PENDING;
  s->pendingLeft = s->startQueries;
  return ERROR_SUCCESS;
}

DWORD ScriptedBackend::Stop(const std::string& service) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Service* s = find(service);
  if (!s) return ERROR_SERVICE_DOES_NOT_EXIST;
  m_controls.push_back("stop " + s->name);
  if (s->state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  if (s->state == SERVICE_STOP_PENDING || s->state == SERVICE_START_PENDING) {
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  s->state = SERVICE_STOP_PENDING;
  s->pendingLeft = s->stopQueries;
  return ERROR_SUCCESS;
}

DWORD ScriptedBackend::Dependents(const std::string& service, DWORD stateClass,
                                  std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(m_mutex);
  names.clear();
  if (!find(service)) return ERROR_SERVICE_DOES_NOT_EXIST;
  for (const auto& s : m_services) {
    bool depends = false;
    for (const auto& d : s.dependsOn) depends = depends || qm::EqualsNoCase(d, service);
    if (!depends) continue;
    const bool active = s.state != SERVICE_STOPPED;
    if ((active && (stateClass & SERVICE_ACTIVE)) || (!active && (stateClass & SERVICE_INACTIVE))) {
      names.push_back(s.name);
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace qm::service
