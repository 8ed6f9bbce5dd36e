/*
 * Puts the service's classes within reach of COM clients and withdraws them again. Register binds
 * each class to the engine state, registers a factory for it and then starts the servers; an
 * activation runs through that factory into the class's own create function. Revoke takes the same
 * things down and can be repeated, which the destructor relies on. The factories hold the engine
 * state by reference, so it must stay alive while the classes are registered.
 */
#include "vettor/ComClassObjectHost.h"

#include <chrono>
#include <utility>

#include "Common/foundation/ProLogger.h"
#include "platform/com/rpc/activation.h"
#include "platform/com/rpc/apartment.h"
#include "platform/com/rpc/remote.h"
#include "platform/com/rpc/runtime_log.h"
#include "platform/com/rpc/serve.h"
#include "platform/registry/registry.h"

namespace {

// The class object of one VettorClass over the engine state.
class VettorClassFactory final : public qm::ComObject<IClassFactory> {
 public:
  VettorClassFactory(VettorClass cls, CVettorState& state) : m_class(std::move(cls)), m_state(state) {}

  // The create function answers an IDispatch, and QueryInterface turns that into the interface the
  // client asked for. The smart pointer drops its own reference on return, so the client's
  // reference is the one that remains.
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    CComPtr<IDispatch> object;
    const HRESULT hr = m_class.create(m_state, &object);
    if (FAILED(hr)) return hr;
    if (!object) return E_UNEXPECTED;
    return object->QueryInterface(riid, ppv);
  }
  // Locks count for the whole process and not for this class object, so each TRUE needs its own
  // FALSE.
  HRESULT LockServer(BOOL lock) override {
    if (lock) {
      CoAddRefServerProcess();
    } else {
      CoReleaseServerProcess();
    }
    return S_OK;
  }

 private:
  VettorClass m_class;
  CVettorState& m_state;
};

}  // namespace

ComClassObjectHost::ComClassObjectHost(std::vector<VettorClass> classes)
    : m_classes(std::move(classes)) {}

ComClassObjectHost::~ComClassObjectHost() { Revoke(); }

// A missing key, a missing value and an empty value all count as a plain local server.
bool ComClassObjectHost::RunsAsService() {
  qm::registry::RegKey appId;
  if (appId.Open(HKEY_CLASSES_ROOT, std::string("AppID\\") + CVettor::kAppId, KEY_READ) !=
      ERROR_SUCCESS)
    return false;
  std::string service;
  return appId.QueryString("LocalService", &service) == ERROR_SUCCESS && !service.empty();
}

HRESULT ComClassObjectHost::Register(CVettorState& state) {
  CoInitialize(nullptr);
  // The runtime authenticates and authorises every call itself.
  HRESULT hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 0, nullptr, 0, nullptr);
  if (FAILED(hr)) return hr;
  qm::com::rpc::SetRuntimeLog(
      [](const std::string& line) { g_Logger.logEvent(ProLogger::eError, "%s", line.c_str()); });
  std::lock_guard<std::mutex> lock(m_lock);
  // Set before the loop so that a failure part way can be undone: if the second of two classes
  // fails to register, Revoke still revokes the one cookie kept and calls bind with null for both.
  m_bound = true;
  for (const VettorClass& cls : m_classes) {
    // Binding comes before registration, so the first activation finds the class already tied to
    // the state. bind runs with m_lock held and must not call Register or Revoke.
    if (cls.bind) cls.bind(&state);
    DWORD cookie = 0;
    hr = CoRegisterClassObject(cls.clsid, qm::MakeComObject<VettorClassFactory>(cls, state),
                               CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    if (FAILED(hr)) return hr;
    m_cookies.push_back(cookie);
  }
  // Started after the loop, so a client that connects finds every class registered.
  hr = qm::com::rpc::LocalServer::Start(CVettor::kAppId, qm::com::rpc::RegisteredClassFactory(),
                                        &m_server);
  if (FAILED(hr)) return hr;
  // Remote administration listens only when a certificate and key are set;
  // the service runs without it when they do not load.
  const HRESULT remote = qm::com::rpc::RemoteServer::Start(*m_server, &m_remote);
  if (remote == S_FALSE) {
    g_Logger.logEvent(ProLogger::eInformation, "CVettor: no certificate set, remote administration off");
  } else if (FAILED(remote)) {
    g_Logger.logEvent(ProLogger::eError, "CVettor: remote administration not started, error = 0x%x",
                      static_cast<unsigned>(remote));
  }
  if (!RunsAsService()) {
    qm::com::rpc::SetIdleCallback(qm::com::rpc::kDelayedShutdown, [] {
      g_Logger.logEvent(ProLogger::eInformation, "CVettor: no client holds an object, ending");
      qm::com::rpc::PostQuit();
    });
  }
  return S_OK;
}

// The members are moved out under the lock and dealt with after it is released. A second call
// finds no cookies, no server and a false flag, and so does nothing.
void ComClassObjectHost::Revoke() {
  std::vector<DWORD> cookies;
  std::unique_ptr<qm::com::rpc::LocalServer> server;
  bool bound = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_remote.reset();  // before the apartment it feeds
    cookies.swap(m_cookies);
    server = std::move(m_server);
    bound = std::exchange(m_bound, false);
  }
  for (DWORD cookie : cookies) CoRevokeClassObject(cookie);
  if (bound)
    for (const VettorClass& cls : m_classes)
      if (cls.bind) cls.bind(nullptr);
  if (!server) return;
  qm::com::rpc::SetIdleCallback(std::chrono::milliseconds(0), nullptr);
  // The socket closes inside the apartment: after the running call, or
  // later on the apartment thread when the call outlasts the wait.
  qm::com::rpc::ApartmentEntry inside(std::chrono::milliseconds(100));
  if (inside.Entered()) {
    // The entry is still in scope here, so the server is destroyed inside the apartment.
    server.reset();
    return;
  }
  std::shared_ptr<qm::com::rpc::LocalServer> later(std::move(server));
  qm::com::rpc::PostToApartment([later]() mutable { later.reset(); });
}

void ComClassObjectHost::RunLoop() { qm::com::rpc::RunMessageLoop(); }

void ComClassObjectHost::Quit() { qm::com::rpc::PostQuit(); }

bool ComClassObjectHost::WaitIdle(DWORD milliseconds) {
  // The entry ends with this function: true means that the apartment was free at that moment, not
  // that it stays free.
  qm::com::rpc::ApartmentEntry inside{std::chrono::milliseconds(milliseconds)};
  return inside.Entered();
}
