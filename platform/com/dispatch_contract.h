// The contract of an automation interface as data: one row per member with
// its name, DISPID, kind, parameter types, impersonation flag and the least
// role its caller needs. A server class binds its member functions to such a
// table (platform/com/dispatch.h); the table is what clients calling by name
// rely on, so it lives apart from any implementation.
//
// Parameter types are one letter each, in declaration order; an out
// parameter (the result, always the last) has '*' before its letter:
//   L  long (int32_t)        I  int (int32_t)       U  unsigned long (uint32_t)
//   S  short (int16_t)       b  VARIANT_BOOL        R  double
//   T  DATE                  B  BSTR                V  VARIANT
//   D  IDispatch*
// "BBV*V" is (BSTR, BSTR, VARIANT, VARIANT* result).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/com/unknown.h"

namespace qm {

enum class DispatchKind : std::uint8_t { Method, PropertyGet, PropertyPut };

// Who may call a member. The runtime checks it before the member runs.
enum class Role : std::uint8_t { None, Member, Admin };

struct DispatchContract {
  std::string_view name;
  DISPID dispid;
  DispatchKind kind;
  std::string_view params;
  bool impersonate;  // the member runs as its caller
  Role role;
};

namespace dispatch_types {
// True for the letters above.
constexpr bool IsTypeCode(char c) {
  return std::string_view("LIUSbRTBVD").find(c) != std::string_view::npos;
}
}  // namespace dispatch_types

// The number of in parameters of a parameter text, or -1 when the text is
// malformed (an unknown letter, an out parameter that is not the last).
constexpr int ContractInCount(std::string_view params) {
  int in = 0;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i] == '*') {
      if (i + 2 != params.size() || !dispatch_types::IsTypeCode(params[i + 1])) return -1;
      return in;
    }
    if (!dispatch_types::IsTypeCode(params[i])) return -1;
    ++in;
  }
  return in;
}

// The type letter of parameter `index` (0-based, outs included); 0 past the end.
constexpr char ContractParamCode(std::string_view params, std::size_t index) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i] == '*') continue;
    if (index-- == 0) return params[i];
  }
  return 0;
}

}  // namespace qm
