/*
 * Builds the registration script for the service's classes and activates the administration class,
 * in process through a COM class factory and from outside through the local RPC server. Both
 * routes end in CreateIDSAdmin, which makes a new object per call. Register installs the engine
 * before it opens either route, and Revoke closes both before it takes the engine away. RunLoop
 * blocks a thread until Quit sets m_quit under the shared lock.
 */
#include "vettor/CIDSAdminServer.h"

#include <utility>

#include "Include/Vettor/Vettor.h"
#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "platform/com/rpc/activation.h"
#include "vettor/CIDSAdmin.h"
#include "vettor/CIDSAdminEngine.h"

namespace {

class IDSAdminFactory final : public qm::ComObject<IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    return CreateIDSAdmin(outer, riid, ppv);
  }
  // No lock count is kept: the host's Quit and Revoke decide how long the class is served.
  HRESULT LockServer(BOOL) override { return S_OK; }
};

}  // namespace

qm::com::RegistrationScript VettorClassScript(const CLSID& clsid, std::string_view progId,
                                              std::string_view progIdVersion,
                                              std::string_view description,
                                              const std::string& programPath,
                                              const std::string& appId) {
  qm::com::ClassScriptInfo info;
  info.clsid = clsid;
  info.progId = std::string(progIdVersion);
  info.versionIndependentProgId = std::string(progId);
  info.description = std::string(description);
  info.localServer32 = programPath;
  qm::com::RegistrationScript script = qm::com::ClassScript(info);
  for (qm::com::ScriptKey& top : script.keys) {
    // ClassScript writes the common keys; the service's additions belong under the CLSID branch,
    // so the ProgID branches are passed over.
    if (top.name != "CLSID") continue;
    for (qm::com::ScriptKey& cls : top.keys) {
      cls.values.push_back({"AppID", appId});
      cls.keys.push_back({"Programmable", {}, {}, false});
      cls.keys.push_back({"TypeLib", {{"", qm::GuidToString(LIBID_Vettor)}}, {}, false});
      for (qm::com::ScriptKey& sub : cls.keys) {
        if (sub.name == "LocalServer32") sub.values.push_back({"ThreadingModel", "Apartment"});
      }
    }
  }
  return script;
}

qm::com::RegistrationScript IDSAdminRegistrationScript(const std::string& programPath,
                                                       const std::string& appId) {
  return VettorClassScript(CLSID_CIDSAdmin, vettor::kIDSAdminProgId, vettor::kIDSAdminProgIdVersion,
                           vettor::kIDSAdminDescription, programPath, appId);
}

HRESULT CreateIDSAdmin(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // *ppv is already null here, so a refused or failed creation leaves no stale pointer with the
  // caller.
  if (outer) return CLASS_E_NOAGGREGATION;
  try {
    CComPtr<CIDSAdmin> admin = qm::MakeComObject<CIDSAdmin>();
    return admin->QueryInterface(riid, ppv);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

CIDSAdminClassHost::CIDSAdminClassHost(std::string appId) : m_appId(std::move(appId)) {}

CIDSAdminClassHost::~CIDSAdminClassHost() { Revoke(); }

// The shared_ptr made here owns nothing: it has no control block and does not delete the state
// when the engine goes.
HRESULT CIDSAdminClassHost::Register(CVettorState& state) {
  // The engine state outlives the registration: CVettor revokes the class
  // objects before it frees the state.
  SetIDSAdminEngine(MakeVettorStateAdminEngine(
      std::shared_ptr<CVettorState>(std::shared_ptr<CVettorState>(), &state)));
  CComPtr<IDSAdminFactory> factory = qm::MakeComObject<IDSAdminFactory>();
  HRESULT hr = CoRegisterClassObject(CLSID_CIDSAdmin, factory->GetUnknown(), CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE, &m_cookie);
  if (FAILED(hr)) return hr;
  const std::string clsid = qm::GuidToString(CLSID_CIDSAdmin);
  hr = qm::com::rpc::LocalServer::Start(
      m_appId,
      [clsid](const std::string& requested, IDispatch** object) -> HRESULT {
        CLSID asked{};
        // Text that differs from the usual spelling, for example in the case of its hex digits, is
        // parsed and compared as a CLSID before it is refused.
        if (requested != clsid &&
            (FAILED(CLSIDFromString(qm::Utf8ToUtf16(requested).c_str(), &asked)) ||
             asked != CLSID_CIDSAdmin)) {
          return REGDB_E_CLASSNOTREG;
        }
        return CreateIDSAdmin(nullptr, IID_IDispatch, reinterpret_cast<void**>(object));
      },
      &m_server);
  // Without the RPC server the registration counts as failed, so the class object and the engine
  // are withdrawn too.
  if (FAILED(hr)) Revoke();
  return hr;
}

void CIDSAdminClassHost::Revoke() {
  // Can run twice, by call and from the destructor: the reset server and the zero cookie make the
  // second pass harmless.
  m_server.reset();
  if (m_cookie) {
    CoRevokeClassObject(m_cookie);
    m_cookie = 0;
  }
  SetIDSAdminEngine(nullptr);
}

void CIDSAdminClassHost::RunLoop() {
  std::unique_lock<std::mutex> lock(m_lock);
  // The predicate lets a Quit that came before RunLoop end it at once, and ignores spurious
  // wake-ups.
  m_wake.wait(lock, [this] { return m_quit; });
}

void CIDSAdminClassHost::Quit() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_quit = true;
  m_wake.notify_all();
}

bool CIDSAdminClassHost::WaitIdle(DWORD) { return true; }
