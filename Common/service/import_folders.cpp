#include "Common/service/import_folders.h"

#include <climits>
#include <cstdlib>

#include "Common/foundation/ProLogger.h"
#include "Common/service/web_site_config.h"
#include "platform/base/trusted_files.h"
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
  // A value that is there but empty allows nothing; a missing one the
  // default and the web site's own log folder.
  if (key.Open(HKEY_LOCAL_MACHINE, kConfigurationKey, KEY_READ) != ERROR_SUCCESS ||
      key.QueryValue(kLogImportFoldersValue, &type, &data) != ERROR_SUCCESS) {
    std::vector<std::string> out;
    if (std::string site = TrustedSiteLogFolder(); !site.empty()) out.push_back(std::move(site));
    out.push_back(kDefaultLogImportFolder);
    return out;
  }
  std::vector<std::string> out = ReadMultiString(kLogImportFoldersValue);
  if (out.empty()) return out;
  if (std::string site = TrustedSiteLogFolder(); !site.empty()) out.insert(out.begin(), std::move(site));
  return out;
}

std::string TrustedSiteLogFolder() {
  // The web service's registration and configuration are root's; the folder
  // itself must be too, since the service reads it as root: a folder the
  // web server's group could write into could hold a link to any file.
  const std::string site = WebSiteLogFolder();
  if (site.empty()) return {};
  std::string why;
  if (!qm::IsTrustedFolder(site, &why)) {
    g_Logger.logEvent(ProLogger::eWarning,
                      "The web site's log folder %s is not offered for import: %s", site.c_str(),
                      why.c_str());
    return {};
  }
  return site;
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
