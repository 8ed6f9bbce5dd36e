// Reading INI files with the system's profile-string rules.
//
// File format: "[section]" lines and "key=value" lines; blanks (spaces and
// tabs) around section names, keys and values are removed, and a value
// enclosed in a matching pair of double or single quotes loses them. Lines
// starting with ';' are comments; lines before the first section and lines
// without '=' outside a section are ignored; a line without '=' inside a
// section is a key with an empty value. Section and key names are compared
// without regard to ASCII case. When a section name occurs more than once,
// the first occurrence is the one that is read; the same holds for a key
// repeated within a section. A UTF-8 byte-order mark is skipped; lines end
// in LF or CR LF. Text is 8-bit (UTF-8) and passed through unchanged.
//
// The file is read again on every call, so a change is seen at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/export.h"
#include "platform/base/win_types.h"

// Win32 form. section == nullptr: every section name of the file, in file
// order, each followed by NUL, with one more NUL at the end; key == nullptr:
// the key names of the section in the same form. Otherwise the value, or the
// default (nullptr means "", trailing blanks removed) when the file, the
// section or the key is missing. Answers the characters written without the
// final NUL; a value that does not fit is cut (answer size - 1), a list that
// does not fit is cut and ends in two NULs (answer size - 2). A missing file
// sets the last error to ERROR_FILE_NOT_FOUND.
QM_BASE_API DWORD GetPrivateProfileStringA(const char* section, const char* key,
                                           const char* defaultValue, char* buffer, DWORD size,
                                           const char* fileName);
QM_BASE_API DWORD GetPrivateProfileSectionNamesA(char* buffer, DWORD size, const char* fileName);

namespace qm {

// The longest value the system reads (its buffer holds 2,048 characters).
inline constexpr std::size_t kProfileValueMax = 2047;

class QM_BASE_API IniDocument {
 public:
  // false (and an empty document) when the file cannot be read.
  bool Load(const std::string& path);
  void Parse(std::string_view text);

  std::vector<std::string> SectionNames() const;
  std::vector<std::string> KeyNames(std::string_view section) const;
  // The value, or nothing when the section or key is missing.
  std::optional<std::string> Find(std::string_view section, std::string_view key) const;

 private:
  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };
  const Section* findSection(std::string_view name) const;
  std::vector<Section> m_sections;
};

// The value (at most maxChars characters) or the default when the file,
// section or key is missing.
QM_BASE_API std::string GetProfileString(const std::string& file, std::string_view section,
                                         std::string_view key, std::string_view defaultValue = {},
                                         std::size_t maxChars = kProfileValueMax);
QM_BASE_API std::vector<std::string> GetProfileSectionNames(const std::string& file);
QM_BASE_API std::vector<std::string> GetProfileKeyNames(const std::string& file,
                                                        std::string_view section);

}  // namespace qm
