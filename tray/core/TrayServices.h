// What the tray manager needs from this computer and from the services of
// other computers, behind interfaces the tests replace.
#pragma once

#include <string>
#include <vector>

#include "Common/foundation/CONNECTINFO.h"
#include "platform/base/hresult.h"
#include "platform/base/win_types.h"
#include "platform/com/variant.h"

namespace tray {

// This computer: its settings, its addresses and its web server's state.
// (Changing the web server and the training data goes through the service,
// which checks the caller's rights: see TrayRemote.)
class TraySystem {
 public:
  virtual ~TraySystem() = default;
  // The configured notification machine (empty: none).
  virtual std::string NotificationMachine() = 0;
  // The IPv4 addresses a name resolves to, in dotted form (empty: none).
  virtual std::vector<std::string> HostAddresses(const std::string& host) = 0;
  // The addresses of this host's interfaces, loopback included.
  virtual std::vector<std::string> InterfaceAddresses() = 0;
  // False only when `WebFarmServers` is a non-empty REG_SZ.
  virtual bool ReadWebFarmServers() = 0;
  // Opens the Configuration key, creating it when missing.
  virtual void CreateConfigurationKey() = 0;
  virtual HRESULT QueryServiceState(const char* service, DWORD* state) = 0;
};

// One method call by name.
struct RemoteCall {
  const char* method;
  std::vector<_variant_t> args;
};

// The services of other computers, reached late-bound by name.
class TrayRemote {
 public:
  virtual ~TrayRemote() = default;
  // Creates progId on target.machine, as target.user with its password when
  // a user is given (else as this machine), and makes the calls in order;
  // the first failure ends them and is answered. result (may be null) gets
  // the last call's result. Failures are logged with the check line.
  virtual HRESULT Call(const char* progId, const CONNECTINFO& target, const std::vector<RemoteCall>& calls,
                       VARIANT* result) = 0;
};

// The real ones: the registry, the resolver and getifaddrs, the service
// manager; the RPC runtime's activation (an empty machine is this computer's
// service, reached through its local socket).
class SystemTraySystem : public TraySystem {
 public:
  std::string NotificationMachine() override;
  std::vector<std::string> HostAddresses(const std::string& host) override;
  std::vector<std::string> InterfaceAddresses() override;
  bool ReadWebFarmServers() override;
  void CreateConfigurationKey() override;
  HRESULT QueryServiceState(const char* service, DWORD* state) override;
};

class ComTrayRemote : public TrayRemote {
 public:
  HRESULT Call(const char* progId, const CONNECTINFO& target, const std::vector<RemoteCall>& calls,
               VARIANT* result) override;
};

}  // namespace tray
