// Doubles of what the tray manager reaches: this computer, the services of
// other computers, and the windows it posts to.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tray/core/CTrayIconManager.h"
#include "tray/core/TrayServices.h"

struct FakeSystem : tray::TraySystem {
  std::string notificationMachine;
  std::map<std::string, std::vector<std::string>> resolver;  // name -> addresses
  std::vector<std::string> interfaces{"127.0.0.1", "192.0.2.10"};
  bool singleServer = true;
  int configurationKeys = 0;
  DWORD localState = 4;  // SERVICE_RUNNING
  HRESULT localStateResult = S_OK;

  std::string NotificationMachine() override { return notificationMachine; }
  std::vector<std::string> HostAddresses(const std::string& host) override {
    auto it = resolver.find(host);
    return it == resolver.end() ? std::vector<std::string>() : it->second;
  }
  std::vector<std::string> InterfaceAddresses() override { return interfaces; }
  bool ReadWebFarmServers() override { return singleServer; }
  void CreateConfigurationKey() override { ++configurationKeys; }
  HRESULT QueryServiceState(const char*, DWORD* state) override {
    if (SUCCEEDED(localStateResult)) *state = localState;
    return localStateResult;
  }
};

// Records every call as "progId@machine[user/password] method(args)".
struct FakeRemote : tray::TrayRemote {
  std::mutex lock;
  std::vector<std::string> calls;
  std::map<std::string, HRESULT> failures;  // method -> its answer
  int32_t state = 1;                        // GetServiceStatus's answer

  HRESULT Call(const char* progId, const CONNECTINFO& target, const std::vector<tray::RemoteCall>& list,
               VARIANT* result) override {
    std::lock_guard<std::mutex> l(lock);
    for (const tray::RemoteCall& c : list) {
      std::string line = std::string(progId) + "@" + target.machine;
      if (!target.user.empty()) line += "[" + target.user + "/" + target.password + "]";
      line += " " + std::string(c.method) + "(";
      for (std::size_t i = 0; i < c.args.size(); ++i) {
        line += (i ? "," : "") + c.args[i].str();
      }
      calls.push_back(line + ")");
      auto f = failures.find(c.method);
      if (f != failures.end()) return f->second;
    }
    if (result != nullptr) {
      _variant_t v(state);
      VariantCopy(result, &v);
    }
    return S_OK;
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(lock);
    return std::exchange(calls, {});
  }
};

struct FakePoster : tray::TrayPoster {
  struct Posted {
    tray::TrayWindow to;
    UINT message;
    tray::WPARAM wParam;
    std::string text;
  };
  std::mutex lock;
  std::vector<Posted> posted;
  void Post(tray::TrayWindow to, tray::TrayMessage m) override {
    std::lock_guard<std::mutex> l(lock);
    posted.push_back({to, m.message, m.wParam, m.text});
  }
  std::vector<Posted> Take() {
    std::lock_guard<std::mutex> l(lock);
    return std::exchange(posted, {});
  }
};
