#include "platform/service/internal/service_config.h"

#include "platform/service/service_manager.h"

#include "platform/base/settings.h"
#include "platform/registry/registry.h"

namespace qm::service::internal {

std::vector<std::string> SplitMultiString(const std::string& data) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t end = data.find('\0', pos);
    const std::string name =
        data.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (name.empty()) break;
    names.push_back(name);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return names;
}

namespace {

bool queryText(const qm::registry::RegKey& key, const char* name, std::string& out) {
  return key.QueryString(name, &out) == ERROR_SUCCESS;
}

std::vector<std::string> queryMulti(const qm::registry::RegKey& key, const char* name) {
  DWORD type = 0;
  std::vector<BYTE> data;
  if (key.QueryValue(name, &type, &data) != ERROR_SUCCESS || type != REG_MULTI_SZ) return {};
  return SplitMultiString(std::string(data.begin(), data.end()));
}

}  // namespace

ServiceConfig ReadServiceConfig(const std::string& name) {
  ServiceConfig config;
  config.name = name;
  if (!IsValidServiceName(name)) return config;
  qm::registry::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, ServiceKeyPath(name), KEY_READ) != ERROR_SUCCESS) return config;
  config.exists = true;
  config.dependOnService = queryMulti(key, "DependOnService");
  queryText(key, "ImagePath", config.imagePath);
  config.arguments = queryMulti(key, "Arguments");
  queryText(key, "UnitName", config.unitName);
  // Milliseconds in their ranges (platform/base/settings.h).
  DWORD number = 0;
  const std::string where = "Services\\" + name + "\\";
  if (key.QueryDword("RestartDelay", &number) == ERROR_SUCCESS) {
    config.restartDelayMs = static_cast<std::uint32_t>(
        qm::MillisecondsInRange(where + "RestartDelay", number, kRestartDelayRange).count());
  }
  if (key.QueryDword("RestartLimit", &number) == ERROR_SUCCESS) config.restartLimit = number;
  if (key.QueryDword("RestartWindow", &number) == ERROR_SUCCESS) {
    config.restartWindowMs = static_cast<std::uint32_t>(
        qm::MillisecondsInRange(where + "RestartWindow", number, kRestartWindowRange).count());
  }
  return config;
}

std::vector<std::string> ListServiceNames() {
  std::vector<std::string> names;
  qm::registry::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services", KEY_READ) !=
      ERROR_SUCCESS) {
    return names;
  }
  for (DWORD i = 0;; ++i) {
    char name[REG_MAX_KEY_NAME + 1];
    DWORD chars = sizeof name;
    if (RegEnumKeyEx(key.get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    names.emplace_back(name, chars);
  }
  return names;
}

}  // namespace qm::service::internal
