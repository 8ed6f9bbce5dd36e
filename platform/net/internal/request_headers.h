// The header lines of a request, kept by name with the rules of
// HttpAddRequestHeadersA's modifiers (see platform/net/wininet.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace qm::net::internal {

// A character that may stand in a header name or a method (an HTTP token).
bool IsTokenChar(char c);

class RequestHeaders {
 public:
  // Adds the lines of text (separated by CR or LF; empty lines skipped) by
  // the modifiers' rules: 0, or the error of the first line refused (the
  // lines before it stay added).
  DWORD Add(std::string_view text, DWORD modifiers);
  // Adds the lines of text whose names are not present yet; lines already
  // present are skipped. 0 or the error of a malformed line.
  DWORD AddWhereAbsent(std::string_view text);

  // The values of the lines of that name (compared without case), in order.
  std::vector<std::string> Values(std::string_view name) const;
  // Every line as "Name: value", in order.
  std::vector<std::string> Lines() const;

 private:
  struct Line {
    std::string name;
    std::string value;
  };

  DWORD AddLine(std::string_view line, DWORD modifiers);
  std::vector<Line>::iterator Find(std::string_view name);

  std::vector<Line> m_lines;
};

}  // namespace qm::net::internal
