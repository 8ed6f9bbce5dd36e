#include "Common/foundation/internal/log_settings.h"

#include <sys/stat.h>

#include "platform/base/paths.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"

namespace ProLogger::internal {

void CreateFolder(const std::string& folder) {
  // Missing parents are created as well; an existing folder or a failure is
  // ignored (the lines are then lost silently).
  for (std::size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos == folder.size() || folder[pos] == '/') {
      const std::string part = folder.substr(0, pos);
      if (!part.empty()) ::mkdir(part.c_str(), 0750);
    }
  }
}

std::string DefaultLogFolder() { return qm::RuntimePath("log") + "/"; }

namespace {

constexpr const char* kLogKey = "SOFTWARE\\Helvik\\Quillmarch NX\\Log";

}  // namespace

LogSettings ReadLogSettings() {
  LogSettings s;
  // The folder: `Path`, or the default (stored back) when the key or the
  // value cannot be read, is empty or is too long for the 260-byte buffer.
  {
    qm::registry::RegKey key;
    std::string path;
    if (key.Open(HKEY_LOCAL_MACHINE, kLogKey, KEY_READ) == ERROR_SUCCESS &&
        key.QueryString("Path", &path) == ERROR_SUCCESS && !path.empty() && path.size() <= 259) {
      s.folder = path;
    } else {
      s.folder = DefaultLogFolder();
      qm::registry::RegKey writable;
      if (writable.Create(HKEY_LOCAL_MACHINE, kLogKey, KEY_WRITE) == ERROR_SUCCESS) {
        writable.SetString("Path", s.folder);
      }
    }
  }
  CreateFolder(s.folder);
  if (s.folder.back() != '/') s.folder += '/';

  // The amount: `Log`, or 1 (stored back) when it cannot be read.
  {
    qm::registry::RegKey key;
    DWORD log = 1;
    if (key.Open(HKEY_LOCAL_MACHINE, kLogKey, KEY_READ) == ERROR_SUCCESS &&
        key.QueryDword("Log", &log) == ERROR_SUCCESS) {
      s.log = log;
    } else {
      s.log = 1;
      qm::registry::RegKey writable;
      if (writable.Create(HKEY_LOCAL_MACHINE, kLogKey, KEY_WRITE) == ERROR_SUCCESS) {
        writable.SetDword("Log", 1);
      }
    }
  }
  return s;
}

std::string NarrowForDump(const char16_t* text) {
  return text ? qm::Utf16ToUtf8(std::u16string_view(text)) : std::string();
}

}  // namespace ProLogger::internal
