#include "platform/base/profile.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/base/hresult.h"
#include "platform/base/text.h"

namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// Writes the list as NUL-separated names with a final NUL, cut to fit.
DWORD writeList(const std::vector<std::string>& names, char* buffer, DWORD size) {
  if (!buffer || size == 0) return 0;
  if (size == 1) {
    buffer[0] = 0;
    return 0;
  }
  std::size_t pos = 0;
  for (const auto& n : names) {
    if (pos + n.size() + 1 > size - 1) {
      // Cut the last name so that two NULs end the buffer (when the names
      // before it took all but the last byte, nothing of it fits).
      const std::size_t room = pos < size - 2 ? size - 2 - pos : 0;
      std::memcpy(buffer + pos, n.data(), room);
      buffer[size - 2] = 0;
      buffer[size - 1] = 0;
      return size - 2;
    }
    std::memcpy(buffer + pos, n.data(), n.size());
    pos += n.size();
    buffer[pos++] = 0;
  }
  buffer[pos] = 0;
  if (pos == 0 && size >= 2) buffer[1] = 0;
  return static_cast<DWORD>(pos);
}

DWORD writeValue(std::string_view value, char* buffer, DWORD size) {
  if (!buffer || size == 0) return 0;
  const std::size_t n = value.size() < size ? value.size() : size - 1;
  std::memcpy(buffer, value.data(), n);
  buffer[n] = 0;
  return static_cast<DWORD>(n);
}

std::string_view trimDefault(const char* def) {
  std::string_view d = def ? def : "";
  while (!d.empty() && (d.back() == ' ' || d.back() == '\t')) d.remove_suffix(1);
  return d;
}

}  // namespace

DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue,
                               char* buffer, DWORD size, const char* fileName) {
  qm::IniDocument doc;
  const bool loaded = fileName && doc.Load(fileName);
  if (!loaded) SetLastError(ERROR_FILE_NOT_FOUND);
  if (!section) return writeList(doc.SectionNames(), buffer, size);
  if (!key) return writeList(doc.KeyNames(section), buffer, size);
  const auto value = doc.Find(section, key);
  if (loaded && !value) SetLastError(ERROR_FILE_NOT_FOUND);
  return writeValue(value ? std::string_view(*value) : trimDefault(defaultValue), buffer, size);
}

DWORD GetPrivateProfileSectionNamesA(char* buffer, DWORD size, const char* fileName) {
  return GetPrivateProfileStringA(nullptr, nullptr, nullptr, buffer, size, fileName);
}

namespace qm {

bool IniDocument::Load(const std::string& path) {
  m_sections.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  Parse(text.str());
  return true;
}

void IniDocument::Parse(std::string_view text) {
  m_sections.clear();
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Section* current = nullptr;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = trim(text.substr(0, eol));
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      line.remove_prefix(1);
      const std::size_t close = line.find(']');
      m_sections.push_back(Section{std::string(trim(line.substr(0, close))), {}});
      current = &m_sections.back();
      continue;
    }
    if (!current) continue;
    const std::size_t eq = line.find('=');
    Entry e;
    e.key = std::string(trim(line.substr(0, eq)));
    if (eq != std::string_view::npos) e.value = std::string(unquote(trim(line.substr(eq + 1))));
    current->entries.push_back(std::move(e));
  }
}

const IniDocument::Section* IniDocument::findSection(std::string_view name) const {
  for (const auto& s : m_sections)
    if (EqualsNoCase(s.name, name)) return &s;
  return nullptr;
}

std::vector<std::string> IniDocument::SectionNames() const {
  std::vector<std::string> names;
  for (const auto& s : m_sections)
    if (findSection(s.name) == &s) names.push_back(s.name);
  return names;
}

std::vector<std::string> IniDocument::KeyNames(std::string_view section) const {
  std::vector<std::string> names;
  const Section* s = findSection(section);
  if (!s) return names;
  for (const auto& e : s->entries) {
    bool seen = false;
    for (const auto& n : names) seen = seen || EqualsNoCase(n, e.key);
    if (!seen) names.push_back(e.key);
  }
  return names;
}

std::optional<std::string> IniDocument::Find(std::string_view section, std::string_view key) const {
  const Section* s = findSection(section);
  if (!s) return std::nullopt;
  for (const auto& e : s->entries)
    if (EqualsNoCase(e.key, key)) return e.value;
  return std::nullopt;
}

std::string GetProfileString(const std::string& file, std::string_view section,
                             std::string_view key, std::string_view defaultValue,
                             std::size_t maxChars) {
  IniDocument doc;
  std::optional<std::string> value;
  if (doc.Load(file)) value = doc.Find(section, key);
  if (!value) {
    while (!defaultValue.empty() && (defaultValue.back() == ' ' || defaultValue.back() == '\t'))
      defaultValue.remove_suffix(1);
    value = std::string(defaultValue);
  }
  if (value->size() > maxChars) value->resize(maxChars);
  return *value;
}

std::vector<std::string> GetProfileSectionNames(const std::string& file) {
  IniDocument doc;
  doc.Load(file);
  return doc.SectionNames();
}

std::vector<std::string> GetProfileKeyNames(const std::string& file, std::string_view section) {
  IniDocument doc;
  doc.Load(file);
  return doc.KeyNames(section);
}

}  // namespace qm
