// The service's classes on the COM runtime: the class objects registered in
// the process, the local socket of the service's AppID, and the
// apartment's message loop (platform/com/rpc).
//
// Register (on the service thread): enters the apartment, sets the call
// security, sends the runtime's log lines to RMsvc.log, registers the
// class object of every VettorClass and listens on the AppID's socket.
// Started as a plain local server (the AppID has no "LocalService"), the
// process ends kDelayedShutdown after the last object a client held was
// released; as a service it runs until stopped. Revoke makes the classes
// unreachable and closes the socket (inside the apartment: after the call
// that runs, or on the apartment thread later when the call outlasts the
// wait). WaitIdle waits, bounded, for the running call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/guid.h"
#include "platform/com/rpc/class_registry.h"
#include "platform/com/rpc/local.h"
#include "platform/com/rpc/remote.h"
#include "platform/com/unknown.h"
#include "vettor/CVettor.h"

// One class the service offers: its CLSID, how one object is made (each
// activation makes a new one) and, optionally, what the class binds to the
// engine state while it is registered (called with the state at Register,
// with null at Revoke, before the state goes).
struct VettorClass {
  CLSID clsid;
  std::function<HRESULT(CVettorState& state, IDispatch** object)> create;
  std::function<void(CVettorState* state)> bind;
};

// The classes of RMsvc (VettorClasses.cpp) and their registration scripts
// for the program at programPath.
std::vector<VettorClass> VettorClasses();
std::vector<qm::com::RegistrationScript> VettorClassScripts(const std::string& programPath);

class ComClassObjectHost : public ClassObjectHost {
 public:
  explicit ComClassObjectHost(std::vector<VettorClass> classes = VettorClasses());
  ~ComClassObjectHost() override;

  HRESULT Register(CVettorState& state) override;
  void Revoke() override;
  void RunLoop() override;
  void Quit() override;
  bool WaitIdle(DWORD milliseconds) override;

  // True when the AppID names the service (run as a service), false for a
  // plain local server.
  static bool RunsAsService();

 private:
  std::vector<VettorClass> m_classes;
  std::mutex m_lock;  // guards the members below
  std::vector<DWORD> m_cookies;
  bool m_bound = false;
  std::unique_ptr<qm::com::rpc::LocalServer> m_server;
  std::unique_ptr<qm::com::rpc::RemoteServer> m_remote;  // null without a certificate
};
