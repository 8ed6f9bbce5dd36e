#include "vettor/rules_folders.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "Common/foundation/ProLogger.h"
#include "platform/base/paths.h"
#include "platform/base/system_group.h"
#include "platform/registry/registry.h"

namespace {

constexpr const char* kConfigKey = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

bool HasConfiguredFolders() {
  qm::registry::RegKey key;
  DWORD type = 0;
  std::vector<BYTE> data;
  return key.Open(HKEY_LOCAL_MACHINE, kConfigKey, KEY_QUERY_VALUE) == ERROR_SUCCESS &&
         key.QueryValue("RulesFolders", &type, &data) == ERROR_SUCCESS && type == REG_MULTI_SZ;
}

std::vector<std::string> ConfiguredFolders() {
  qm::registry::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kConfigKey, KEY_QUERY_VALUE) == ERROR_SUCCESS) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (key.QueryValue("RulesFolders", &type, &data) == ERROR_SUCCESS && type == REG_MULTI_SZ) {
      std::vector<std::string> folders;
      std::size_t pos = 0;
      while (pos < data.size() && data[pos] != 0) {
        const char* start = reinterpret_cast<const char*>(&data[pos]);
        const std::size_t len = strnlen(start, data.size() - pos);
        folders.emplace_back(start, len);
        pos += len + 1;
      }
      return folders;
    }
  }
  return {qm::RuntimeRoot() + "/rules"};
}

}  // namespace

void EnsureDefaultRulesFolder() {
  if (HasConfiguredFolders()) return;
  std::string why;
  if (!qm::EnsureRuntimeFolder("rules", &why))
    g_Logger.logEvent(ProLogger::eError, "the rules folder %s/rules cannot be made: %s",
                      qm::RuntimeRoot().c_str(), why.c_str());
}

std::vector<std::string> RulesFolders() {
  std::vector<std::string> resolved;
  for (const std::string& folder : ConfiguredFolders()) {
    std::string real = RealPath(folder);
    if (!real.empty()) resolved.push_back(real);
  }
  return resolved;
}

std::string ConfinedRulesPath(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return {};
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  if (name.empty() || name == "." || name == "..") return {};
  const std::string realFolder = RealPath(folder);
  if (realFolder.empty()) return {};
  bool inside = false;
  for (const std::string& allowed : RulesFolders()) {
    inside = inside || realFolder == allowed || realFolder.rfind(allowed + "/", 0) == 0;
  }
  if (!inside) return {};
  const std::string full = realFolder + "/" + name;
  struct stat st {};
  if (::lstat(full.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return {};
  return full;
}
