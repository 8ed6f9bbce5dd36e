// A scriptable in-memory service manager for tests.
//
// Each service has a state, a wait hint and its dependencies; a stop or
// start control moves it to the pending state, where it stays for a
// scripted number of status queries before it reaches the end state (or
// forever, with kNever). Every control is recorded in order ("stop NAME",
// "start NAME") so a test can check who was stopped first.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/service/export.h"
#include "platform/service/service_manager.h"

namespace qm::service {

class QM_SERVICE_API ScriptedBackend : public Backend {
 public:
  static constexpr int kNever = -1;

  struct Service {
    std::string name;
    DWORD state = SERVICE_STOPPED;
    DWORD waitHint = 100;
    std::vector<std::string> dependsOn;
    int stopQueries = 1;               // status queries spent in STOP_PENDING after a stop
    int startQueries = 1;              // status queries spent in START_PENDING after a start
    DWORD startError = ERROR_SUCCESS;  // a start that fails with this code
    bool startFallsBack = false;       // the start ends in SERVICE_STOPPED
    int pendingLeft = 0;
  };

  void Add(Service service);
  // A copy of the service's current record (an empty name when unknown).
  Service Get(const std::string& name) const;
  void SetState(const std::string& name, DWORD state);
  std::vector<std::string> Controls() const;
  int StatusQueries() const;

  const char* Name() const override { return "scripted"; }
  DWORD Exists(const std::string& service) override;
  DWORD QueryStatus(const std::string& service, ServiceStatus& status) override;
  DWORD Start(const std::string& service) override;
  DWORD Stop(const std::string& service) override;
  DWORD Dependents(const std::string& service, DWORD stateClass,
                   std::vector<std::string>& names) override;

 private:
  Service* find(const std::string& name);
  const Service* find(const std::string& name) const;

  mutable std::mutex m_mutex;
  std::vector<Service> m_services;
  std::vector<std::string> m_controls;
  int m_queries = 0;
};

}  // namespace qm::service
