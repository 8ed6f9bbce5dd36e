#include "Common/service/import_folders.h"

#include <climits>
#include <cstdlib>

#include "platform/registry/registry.h"

namespace IISLog {
namespace {

constexpr const char* kConfigurationKey = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";

bool RealPath(const std::string& path, std::string& out) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return false;
  out = resolved;
  std::free(resolved);
  return true;
}

}  // namespace

std::vector<std::string> ReadMultiString(const char* valueName) {
  std::vector<std::string> out;
  qm::registry::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kConfigurationKey, KEY_READ) != ERROR_SUCCESS) return out;
  DWORD type = 0;
  std::vector<BYTE> data;
  if (key.QueryValue(valueName, &type, &data) != ERROR_SUCCESS || type != REG_MULTI_SZ) return out;
  std::string current;
  for (BYTE b : data) {
    if (b == 0) {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(b));
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

std::vector<std::string> LogImportFolders() {
  qm::registry::RegKey key;
  DWORD type = 0;
  std::vector<BYTE> data;
  // A value that is there but empty allows nothing; a missing one the default.
  if (key.Open(HKEY_LOCAL_MACHINE, kConfigurationKey, KEY_READ) != ERROR_SUCCESS ||
      key.QueryValue(kLogImportFoldersValue, &type, &data) != ERROR_SUCCESS)
    return {kDefaultLogImportFolder};
  return ReadMultiString(kLogImportFoldersValue);
}

bool IsImportFolderAllowed(const std::string& folder, const std::vector<std::string>& allowed) {
  if (folder.empty()) return false;
  std::string real;
  if (!RealPath(folder, real)) return false;
  for (const std::string& root : allowed) {
    std::string realRoot;
    if (root.empty() || !RealPath(root, realRoot)) continue;
    if (real == realRoot) return true;
    const std::string prefix = realRoot == "/" ? realRoot : realRoot + "/";
    if (real.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

bool IsImportFolderAllowed(const std::string& folder) {
  return IsImportFolderAllowed(folder, LogImportFolders());
}

}  // namespace IISLog
