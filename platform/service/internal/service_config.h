// A service's settings in our registry, under HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\Services\<name>".
#pragma once

#include <string>
#include <vector>

#include "platform/service/export.h"

namespace qm::service::internal {

struct ServiceConfig {
  bool exists = false;  // the key exists
  std::string name;     // the key's name as stored
  std::vector<std::string> dependOnService;
  std::string imagePath;
  std::vector<std::string> arguments;
  std::string unitName;
};

ServiceConfig ReadServiceConfig(const std::string& name);

// The names of every service key, in the registry's order.
std::vector<std::string> ListServiceNames();

// Splits a REG_MULTI_SZ value (names each ended by NUL, one more NUL at the
// end) into its names; stops at the first empty name.
QM_SERVICE_API std::vector<std::string> SplitMultiString(const std::string& data);

}  // namespace qm::service::internal
