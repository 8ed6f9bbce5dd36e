#include "platform/service/internal/dependents.h"

#include "platform/base/text.h"
#include "platform/service/internal/service_config.h"

namespace qm::service::internal {

DWORD RegistryDependents(Backend& backend, const std::string& service, DWORD stateClass,
                         std::vector<std::string>& names) {
  names.clear();
  for (const std::string& candidate : ListServiceNames()) {
    const ServiceConfig config = ReadServiceConfig(candidate);
    bool depends = false;
    for (const auto& d : config.dependOnService) depends = depends || qm::EqualsNoCase(d, service);
    if (!depends) continue;
    ServiceStatus status;
    if (backend.QueryStatus(candidate, status) != ERROR_SUCCESS) continue;
    const bool active = status.currentState != SERVICE_STOPPED;
    if ((active && (stateClass & SERVICE_ACTIVE)) || (!active && (stateClass & SERVICE_INACTIVE))) {
      names.push_back(candidate);
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace qm::service::internal
