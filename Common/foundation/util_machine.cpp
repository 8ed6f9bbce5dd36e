// The machine-wide settings read by the utility module: the web server's
// version, the administrator mode and the management and notification
// machines.
#include <mutex>

#include "Common/foundation/util.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"

namespace {

constexpr const char* kConfigurationKey = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";

bool readDword(const char* subKey, const char* name, DWORD& value) {
  qm::registry::RegKey key;
  return key.Open(HKEY_LOCAL_MACHINE, subKey, KEY_READ) == ERROR_SUCCESS &&
         key.QueryDword(name, &value) == ERROR_SUCCESS;
}

LONG storeMachine(const char* valueName, const char* name) {
  qm::registry::RegKey key;
  LONG rc = key.Open(HKEY_LOCAL_MACHINE, kConfigurationKey,
                     KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE);
  if (rc != ERROR_SUCCESS) return rc;
  return key.SetString(valueName, name != nullptr ? name : "");
}

}  // namespace

DWORD getIISMajorVersion() {
  DWORD version = 0;
  if (readDword("SOFTWARE\\Microsoft\\InetStp", "MajorVersion", version)) return version;
  if (readDword("SOFTWARE\\Microsoft\\InetMgr\\Parameters", "MajorVersion", version)) {
    return version;
  }
  return 0;
}

bool isNotAdminMode() {
  static std::once_flag once;
  static bool notAdmin = true;
  std::call_once(once, [] {
    DWORD mode = 0;
    notAdmin = !(readDword(kConfigurationKey, "AdminMode", mode) && mode != 0);
  });
  return notAdmin;
}

void engineDisplayName(std::string& text) {
  if (isNotAdminMode() && text.find("RM engine") != std::string::npos) text = "Behavioral engine";
}

void formatIntrusionField(std::string& out, const std::string& value, int column) {
  if (column == 1) {
    out = value;
    engineDisplayName(out);
  } else if (column == 14) {
    out = securityModeText(std::atoi(value.c_str()));
  } else if (column == 15) {
    out = eventFromText(std::atoi(value.c_str()));
  } else if (column == 0 || (column >= 2 && column <= 13)) {
    out = value;
  } else {
    out.clear();
  }
  out = qm::ReadableUtf8(out);
}

std::string getManagementMachine() { return getComputerName().str(); }

std::string getNotificationMachine() { return getComputerName().str(); }

LONG setManagementMachine(const char* name) { return storeMachine("ManagementMachine", name); }

LONG setNotificationMachine(const char* name) { return storeMachine("NotificationMachine", name); }
