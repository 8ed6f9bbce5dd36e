// The runtime's numeric settings: environment variables read on each call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>

namespace qm::com::rpc::internal {

// The setting `name` in milliseconds; `fallback` when unset or not a
// non-negative decimal number.
inline std::chrono::milliseconds MillisecondsSetting(const char* name,
                                                     std::chrono::milliseconds fallback) {
  const char* setting = std::getenv(name);
  if (setting && *setting) {
    char* end = nullptr;
    const long long ms = std::strtoll(setting, &end, 10);
    if (end && *end == '\0' && ms >= 0) return std::chrono::milliseconds(ms);
  }
  return fallback;
}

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
