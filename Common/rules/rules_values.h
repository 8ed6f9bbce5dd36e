// File: rules_values.h
//
// How the readers of the mapping-rules document read attribute texts:
//   - a "number" is read like atoi: leading white space and one sign are
//     accepted, reading stops at the first non-digit, a text without digits
//     reads 0 (values beyond 32 bits are clamped);
//   - a "flag" is "yes" or "no"; an absent or empty value takes the default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rules {

int32_t ReadNumber(std::string_view text);
bool ReadFlag(std::string_view text, bool defaultValue);
bool ReadFlag(const std::optional<std::string>& text, bool defaultValue);

}  // namespace rules
