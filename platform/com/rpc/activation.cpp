#include "platform/com/rpc/activation.h"

#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/trusted_files.h"
#include "platform/com/rpc/class_registry.h"
#include "platform/com/rpc/in_process.h"
#include "platform/com/rpc/local.h"
#include "platform/com/rpc/runtime_log.h"
#include "platform/com/rpc/server_start.h"

namespace {

struct Registration {
  CLSID clsid;
  CComPtr<IUnknown> classObject;
};

struct ClassTable {
  std::mutex mutex;
  std::map<DWORD, Registration> byCookie;
  DWORD nextCookie = 1;
  // Separate from `mutex`: a library's constructors may register classes.
  std::mutex libraryMutex;
  // Loaded server libraries by path (never unloaded: their objects and
  // code may be in use anywhere in the process).
  std::map<std::string, PFN_DllGetClassObject> libraries;
};

ClassTable& Table() {
  static ClassTable* table = new ClassTable;  // outlives every static destructor
  return *table;
}

CComPtr<IUnknown> RegisteredClassObject(REFCLSID clsid) {
  ClassTable& t = Table();
  std::lock_guard lock(t.mutex);
  for (const auto& [cookie, r] : t.byCookie)
    if (r.clsid == clsid) return r.classObject;
  return nullptr;
}

// DllGetClassObject of the library at path, loading it the first time.
HRESULT LibraryEntry(const std::string& path, PFN_DllGetClassObject* entry) {
  ClassTable& t = Table();
  std::lock_guard lock(t.libraryMutex);
  if (auto found = t.libraries.find(path); found != t.libraries.end()) {
    *entry = found->second;
    return S_OK;
  }
  // A server library runs with this process's rights: only one that root or
  // the service's account alone can change is loaded, and what is loaded is
  // what was checked (qm::LoadTrustedLibrary).
  std::string why;
  void* library = qm::LoadTrustedLibrary(path, RTLD_NOW | RTLD_LOCAL, &why);
  if (!library) {
    if (errno == ENOENT) return CO_E_DLLNOTFOUND;
    const HRESULT hr = errno == EACCES ? E_ACCESSDENIED : CO_E_DLLNOTFOUND;
    qm::com::rpc::RuntimeLog("the server library %s is not loaded: %s (0x%08x)", path.c_str(),
                             why.c_str(), static_cast<unsigned>(hr));
    return hr;
  }
  auto* get = reinterpret_cast<PFN_DllGetClassObject>(::dlsym(library, "DllGetClassObject"));
  if (!get) return CO_E_ERRORINDLL;  // stays loaded: it may have run code already
  t.libraries.emplace(path, get);
  *entry = get;
  return S_OK;
}

HRESULT InprocClassObject(REFCLSID clsid, const qm::com::ClassRegistration& reg, REFIID riid,
                          void** ppv) {
  PFN_DllGetClassObject get = nullptr;
  if (HRESULT hr = LibraryEntry(reg.inprocServer32, &get); FAILED(hr)) return hr;
  return get(clsid, riid, ppv);
}

HRESULT CreateFrom(IUnknown* classObject, IUnknown* outer, REFIID riid, void** ppv) {
  auto factory = CComPtr<IClassFactory>::QueryFrom(classObject);
  if (!factory) return E_NOINTERFACE;
  return factory->CreateInstance(outer, riid, ppv);
}

}  // namespace

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD, DWORD,
                              DWORD* cookie) {
  if (!classObject || !cookie) return E_INVALIDARG;
  ClassTable& t = Table();
  std::lock_guard lock(t.mutex);
  for (const auto& [c, r] : t.byCookie)
    if (r.clsid == clsid) return CO_E_OBJISREG;
  const DWORD id = t.nextCookie++;
  t.byCookie.emplace(id, Registration{clsid, CComPtr<IUnknown>(classObject)});
  *cookie = id;
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  CComPtr<IUnknown> released;  // released outside the lock
  ClassTable& t = Table();
  std::lock_guard lock(t.mutex);
  auto found = t.byCookie.find(cookie);
  if (found == t.byCookie.end()) return CO_E_OBJNOTREG;
  released = std::move(found->second.classObject);
  t.byCookie.erase(found);
  return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, void*, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (CComPtr<IUnknown> own = RegisteredClassObject(clsid)) return own->QueryInterface(riid, ppv);
  qm::com::ClassRegistration reg;
  if (HRESULT hr = qm::com::LookupClass(clsid, &reg); FAILED(hr)) return hr;
  if ((clsContext & CLSCTX_INPROC_SERVER) && !reg.inprocServer32.empty())
    return InprocClassObject(clsid, reg, riid, ppv);
  return REGDB_E_CLASSNOTREG;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsContext, REFIID riid,
                         void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (CComPtr<IUnknown> own = RegisteredClassObject(clsid)) {
    // Called from any thread of the process: through the apartment.
    CComPtr<IUnknown> object;
    HRESULT hr = CreateFrom(own, outer, IID_IUnknown, reinterpret_cast<void**>(&object));
    if (FAILED(hr)) return hr;
    return qm::com::rpc::InProcessInterface(object, riid, ppv);
  }
  qm::com::ClassRegistration reg;
  if (HRESULT hr = qm::com::LookupClass(clsid, &reg); FAILED(hr)) return hr;
  if ((clsContext & CLSCTX_INPROC_SERVER) && !reg.inprocServer32.empty()) {
    CComPtr<IUnknown> classObject;
    HRESULT hr = InprocClassObject(clsid, reg, IID_IUnknown, reinterpret_cast<void**>(&classObject));
    if (FAILED(hr)) return hr;
    return CreateFrom(classObject, outer, riid, ppv);
  }
  if ((clsContext & CLSCTX_LOCAL_SERVER) && !reg.localServer32.empty()) {
    if (outer) return CLASS_E_NOAGGREGATION;
    const std::string clsidText = qm::GuidToString(clsid);
    CComPtr<IDispatch> object;
    const std::string appId = reg.appId.empty() ? clsidText : reg.appId;
    HRESULT hr = qm::com::rpc::ActivateLocal(appId, clsidText, &object);
    // Not running: its service may be started, unless the caller only looks.
    if (hr == RPC_S_SERVER_UNAVAILABLE_HR && qm::com::rpc::NoServerStart::Allowed())
      hr = qm::com::rpc::StartServerAndActivate(appId, clsidText, &object);
    if (FAILED(hr)) return hr;
    return object->QueryInterface(riid, ppv);
  }
  return REGDB_E_CLASSNOTREG;
}

namespace qm::com::rpc {
namespace {
thread_local int t_noServerStart = 0;
}  // namespace

NoServerStart::NoServerStart() { ++t_noServerStart; }
NoServerStart::~NoServerStart() { --t_noServerStart; }
bool NoServerStart::Allowed() { return t_noServerStart == 0; }

}  // namespace qm::com::rpc

