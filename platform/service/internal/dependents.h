#pragma once

#include <string>
#include <vector>

#include "platform/service/service_manager.h"

namespace qm::service::internal {

// The services whose DependOnService names the service (without case), in
// the registry's order, filtered by their state as the backend reports it.
DWORD RegistryDependents(Backend& backend, const std::string& service, DWORD stateClass,
                         std::vector<std::string>& names);

}  // namespace qm::service::internal
