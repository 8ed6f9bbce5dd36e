#include "Common/foundation/internal/log_settings.h"

#include "Common/foundation/internal/log_folder.h"
#include "platform/base/paths.h"
#include "platform/base/system_group.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"

namespace ProLogger::internal {

std::string DefaultLogFolder() { return qm::RuntimePath("log") + "/"; }

void CreateDefaultLogFolder() { qm::EnsureRuntimeFolder("log", nullptr); }

namespace {

constexpr const char* kLogKey = "SOFTWARE\\Helvik\\Quillmarch NX\\Log";

std::string withoutTrailingSlashes(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// A configured folder that fails the checks of log_folder.h is replaced by
// the default folder; the reason is kept for the log.
void ChooseFolder(LogSettings& s) {
  s.rules = CurrentFolderRules();
  const std::string fallback = DefaultLogFolder();
  if (withoutTrailingSlashes(s.folder) == withoutTrailingSlashes(fallback)) {
    CreateDefaultLogFolder();
  } else {
    CreateLogFolder(s.folder);
    std::string why;
    if (UsableLogFolder(s.rules, s.folder, &why)) return;
    s.refusal = "The log folder " + s.folder + " is not used: " + why + "; the log is written to " +
                fallback;
    s.folder = fallback;
    CreateDefaultLogFolder();
  }
}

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
  if (s.folder.back() != '/') s.folder += '/';
  ChooseFolder(s);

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
