#include "Common/rules/rules_values.h"

#include <limits>

namespace rules {

int32_t ReadNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                          s[i] == '\f' || s[i] == '\v'))
    ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1) break;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

bool ReadFlag(std::string_view text, bool defaultValue) {
  if (text == "yes") return true;
  if (text == "no") return false;
  return defaultValue;
}

bool ReadFlag(const std::optional<std::string>& text, bool defaultValue) {
  return text ? ReadFlag(std::string_view(*text), defaultValue) : defaultValue;
}

}  // namespace rules
