/*
 * Answers the tray's questions from the registry, the resolver and the network interfaces, and
 * carries its calls to COM objects on other computers. The SystemTraySystem methods keep no state;
 * where a setting or the interface list cannot be read they give a usable default, such as an
 * empty string, the loopback address or true. ComTrayRemote::Call works the other way: a failing
 * step throws, and the one catch turns it into the HRESULT the caller gets.
 */
#include "tray/core/TrayServices.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <memory>

#include "Common/admin/admin_activation.h"
#include "Common/foundation/check.h"
#include "Common/foundation/network_functions.h"
#include "Common/foundation/util.h"
#include "platform/base/text.h"
#include "platform/com/com_error.h"
#include "platform/com/rpc/class_registry.h"
#include "platform/com/unknown.h"
#include "platform/registry/registry.h"

namespace tray {

namespace {

constexpr const char* kConfigurationKey = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";

std::vector<std::string> SplitAddresses(const std::string& list) {
  std::vector<std::string> out;
  // getNextToken moves pos along, and a negative pos ends the loop. An empty item ends it too, so
  // nothing after one is returned.
  for (int pos = 0; pos >= 0;) {
    std::string item = getNextToken(list, pos);
    if (item.empty()) break;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

std::string SystemTraySystem::NotificationMachine() {
  try {
    return getNotificationMachine();
  } catch (const _com_error&) {
    return std::string();
  }
}

std::vector<std::string> SystemTraySystem::HostAddresses(const std::string& host) {
  return SplitAddresses(getHostAddresses(host.c_str()));
}

std::vector<std::string> SystemTraySystem::InterfaceAddresses() {
  // Loopback goes in first so that it is there even when getifaddrs fails; it can appear a second
  // time when the interface list holds it.
  std::vector<std::string> out{"127.0.0.1"};
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface can have no address at all, so the null test must come before the family is
    // read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

bool SystemTraySystem::ReadWebFarmServers() {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kConfigurationKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return true;
  DWORD type = 0;
  DWORD size = 0;
  bool single = true;
  // The size of a REG_SZ counts its terminator, so 1 means an empty string. This first query asks
  // for type and size only; the second fills a buffer of that size.
  if (RegQueryValueEx(key, "WebFarmServers", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ &&
      size > 1) {
    std::string text(size, '\0');
    if (RegQueryValueEx(key, "WebFarmServers", nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) ==
            ERROR_SUCCESS &&
        text[0] != '\0') {
      single = false;
    }
  }
  RegCloseKey(key);
  return single;
}

void SystemTraySystem::CreateConfigurationKey() {
  HKEY key = nullptr;
  // Any failure to open leads to the create attempt, which asks for fewer rights; if that fails
  // too, the method returns without telling the caller.
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kConfigurationKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    DWORD disposition = 0;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kConfigurationKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                       KEY_READ | KEY_WRITE, nullptr, &key, &disposition) != ERROR_SUCCESS) {
      return;
    }
  }
  RegCloseKey(key);
}

HRESULT SystemTraySystem::QueryServiceState(const char* service, DWORD* state) {
  return queryServiceState(service, state);
}

HRESULT ComTrayRemote::Call(const char* progId, const CONNECTINFO& target, const std::vector<RemoteCall>& calls,
                            VARIANT* result) {
  try {
    CLSID clsid{};
    checkHR_error(qm::com::ClsidFromProgId(progId, &clsid));
    std::unique_ptr<admin_link::AdminIdentity> identity;
    if (!target.user.empty()) {
      identity = std::make_unique<admin_link::AdminIdentity>();
      identity->user = qm::Utf8ToUtf16(target.user);
      identity->domain = qm::Utf8ToUtf16(target.machine);
      identity->password = qm::Utf8ToUtf16(target.password);
    }
    CComPtr<IDispatch> object;
    checkHR_error(admin_link::CreateAdminObject(clsid, target.machine, identity.get(), &object));
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // Results of the earlier calls are dropped. With no calls at all the object is just created,
      // result is left alone and the answer is S_OK.
      const bool last = i + 1 == calls.size();
      checkHR_error(admin_link::InvokeByName(object, calls[i].method, calls[i].args, last ? result : nullptr));
    }
    return S_OK;
  } catch (const _com_error& e) {
    return e.Error();
  }
}

}  // namespace tray
