// How the service offers its administration class: the registration
// script of "Vettor.IDSAdmin" and the class-object host that makes a new
// CIDSAdmin for every activation, in process (the service's own clients)
// and over the local RPC socket of the service's AppID.
//
// RMsvc passes a CIDSAdminClassHost to CVettor in place of the waiting host;
// Register also makes the engine state the administration class's engine.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/com/rpc/class_registry.h"
#include "platform/com/rpc/local.h"
#include "vettor/CVettor.h"

// The keys of the class under HKEY_CLASSES_ROOT: both ProgIDs (CurVer on the
// version-independent one), CLSID\{...} with ProgID,
// VersionIndependentProgID, Programmable, LocalServer32 (the program, with
// ThreadingModel "Apartment"), AppID and TypeLib.
qm::com::RegistrationScript IDSAdminRegistrationScript(const std::string& programPath,
                                                       const std::string& appId);
// The same keys for any class the service serves.
qm::com::RegistrationScript VettorClassScript(const CLSID& clsid, std::string_view progId,
                                              std::string_view progIdVersion,
                                              std::string_view description,
                                              const std::string& programPath,
                                              const std::string& appId);

// A new administration object answering riid.
HRESULT CreateIDSAdmin(IUnknown* outer, REFIID riid, void** ppv);

class CIDSAdminClassHost : public ClassObjectHost {
 public:
  explicit CIDSAdminClassHost(std::string appId = CVettor::kAppId);
  ~CIDSAdminClassHost() override;

  HRESULT Register(CVettorState& state) override;
  void Revoke() override;
  void RunLoop() override;
  void Quit() override;
  bool WaitIdle(DWORD milliseconds) override;

 private:
  std::string m_appId;
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_quit = false;
  std::unique_ptr<qm::com::rpc::LocalServer> m_server;
  DWORD m_cookie = 0;
};
