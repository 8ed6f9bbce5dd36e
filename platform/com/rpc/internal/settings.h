// The runtime's numeric settings: environment variables read on each call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>

#include "platform/base/settings.h"

namespace qm::com::rpc::internal {

// The ranges of the runtime's millisecond settings (platform/base/settings.h
// says what a value outside its range becomes).
inline constexpr qm::MillisecondsRange kCallWaitRange{std::chrono::milliseconds(100),
                                                      std::chrono::milliseconds(3600000)};
inline constexpr qm::MillisecondsRange kConnectWaitRange{std::chrono::milliseconds(100),
                                                         std::chrono::milliseconds(600000)};

// The setting `name` as a count of at least 1; `fallback` when unset or not
// such a decimal number.
inline std::size_t CountSetting(const char* name, std::size_t fallback) {
  const char* setting = std::getenv(name);
  if (setting && *setting) {
    char* end = nullptr;
    const long long n = std::strtoll(setting, &end, 10);
    if (end && *end == '\0' && n >= 1) return static_cast<std::size_t>(n);
  }
  return fallback;
}

}  // namespace qm::com::rpc::internal
