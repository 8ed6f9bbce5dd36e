#include "platform/net/internal/request_headers.h"

#include <algorithm>
#include <cstring>

#include "platform/base/text.h"
#include "platform/net/wininet.h"

namespace qm::net::internal {
namespace {

// Calls add for each non-empty line of text: 0 or the first error.
template <typename AddOne>
DWORD ForEachLine(std::string_view text, AddOne add) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) {
      const DWORD error = add(text.substr(start, end - start));
      if (error != 0) return error;
    }
    start = end + 1;
  }
  return 0;
}

}  // namespace

bool IsTokenChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x7F && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

DWORD RequestHeaders::Add(std::string_view text, DWORD modifiers) {
  return ForEachLine(text, [&](std::string_view line) { return AddLine(line, modifiers); });
}

DWORD RequestHeaders::AddWhereAbsent(std::string_view text) {
  return ForEachLine(text, [&](std::string_view line) {
    const DWORD error = AddLine(line, HTTP_ADDREQ_FLAG_ADD_IF_NEW);
    return error == ERROR_HTTP_HEADER_ALREADY_EXISTS ? 0 : error;
  });
}

std::vector<std::string> RequestHeaders::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const Line& l : m_lines) {
    if (qm::EqualsNoCase(l.name, name)) values.push_back(l.value);
  }
  return values;
}

std::vector<std::string> RequestHeaders::Lines() const {
  std::vector<std::string> lines;
  for (const Line& l : m_lines) lines.push_back(l.name + ": " + l.value);
  return lines;
}

std::vector<RequestHeaders::Line>::iterator RequestHeaders::Find(std::string_view name) {
  return std::find_if(m_lines.begin(), m_lines.end(),
                      [&](const Line& l) { return qm::EqualsNoCase(l.name, name); });
}

DWORD RequestHeaders::AddLine(std::string_view line, DWORD modifiers) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return ERROR_INVALID_PARAMETER;
  const std::string_view name = qm::TrimAsciiSpace(line.substr(0, colon));
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
    return ERROR_INVALID_PARAMETER;
  }
  const std::string_view value = qm::TrimAsciiSpace(line.substr(colon + 1));
  if (value.find('\0') != std::string_view::npos) return ERROR_INVALID_PARAMETER;
  if ((modifiers & HTTP_ADDREQ_FLAG_REPLACE) != 0) {
    m_lines.erase(std::remove_if(m_lines.begin(), m_lines.end(),
                                 [&](const Line& l) { return qm::EqualsNoCase(l.name, name); }),
                  m_lines.end());
    if (!value.empty()) m_lines.push_back({std::string(name), std::string(value)});
    return 0;
  }
  const auto present = Find(name);
  if ((modifiers & HTTP_ADDREQ_FLAG_ADD_IF_NEW) != 0 && present != m_lines.end()) {
    return ERROR_HTTP_HEADER_ALREADY_EXISTS;
  }
  const DWORD coalesce =
      modifiers & (HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA | HTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON);
  if (coalesce != 0 && present != m_lines.end()) {
    present->value += (coalesce & HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA) != 0 ? ", " : "; ";
    present->value += value;
    return 0;
  }
  m_lines.push_back({std::string(name), std::string(value)});
  return 0;
}

}  // namespace qm::net::internal
