// A service's settings in our registry, under HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\Services\<name>".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/settings.h"
#include "platform/service/export.h"

namespace qm::service::internal {

// The longest pause before a restart, however often the service failed.
inline constexpr std::uint32_t kLongestRestartDelayMs = 60000;
// The ranges of the restart values (milliseconds).
inline constexpr qm::MillisecondsRange kRestartDelayRange{std::chrono::milliseconds(10),
                                                          std::chrono::milliseconds(kLongestRestartDelayMs)};
inline constexpr qm::MillisecondsRange kRestartWindowRange{std::chrono::milliseconds(1000),
                                                           std::chrono::milliseconds(86400000)};

struct ServiceConfig {
  bool exists = false;  // the key exists
  std::string name;     // the key's name as stored
  std::vector<std::string> dependOnService;
  std::string imagePath;
  std::vector<std::string> arguments;
  std::string unitName;
  // What our supervisor does when the program ends with a failure without
  // being stopped (service_manager.h): start it again after restartDelayMs,
  // doubled for each further restart within restartWindowMs, at most
  // restartLimit times within that window (0: never).
  std::uint32_t restartDelayMs = 2000;
  std::uint32_t restartLimit = 5;
  std::uint32_t restartWindowMs = 300000;
};

ServiceConfig ReadServiceConfig(const std::string& name);

// The names of every service key, in the registry's order.
std::vector<std::string> ListServiceNames();

// Splits a REG_MULTI_SZ value (names each ended by NUL, one more NUL at the
// end) into its names; stops at the first empty name.
QM_SERVICE_API std::vector<std::string> SplitMultiString(const std::string& data);

}  // namespace qm::service::internal
