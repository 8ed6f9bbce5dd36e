/*
 * Serves this library's COM classes from one constant table. GetClassObject finds the row for a
 * CLSID and wraps it in a CClassFactory, whose CreateInstance runs that row's create function.
 * RegisterServer and UnregisterServer turn the same rows into registry scripts and hand them to
 * the registrar with the placeholders' values. Factories, objects that hold a ModuleLock and
 * LockServer calls share one counter, which CanUnloadNow reads.
 */
#include "fshelpers/CQVXFSHelpersModule.h"

#include <new>

#include "Include/QVXFSHelpers/QVXFSHelpers.h"
#include "fshelpers/CAdd2TrainDb.h"
#include "fshelpers/CFSDataAccessor.h"
#include "fshelpers/CFSDbUpdater.h"
#include "fshelpers/CResolver.h"
#include "fshelpers/CSMSSender.h"
#include "platform/com/com_error.h"

namespace fshelpers {
namespace {

// Atomic because objects may come and go on different threads. With one factory and one Resolver
// made from it the count is 2, and it is back at 0 once both are released.
std::atomic<long> g_moduleCount{0};

// The local pointer keeps the new object alive across QueryInterface. If riid is not supported,
// dropping that pointer destroys the object; otherwise the caller's reference in *ppv keeps it.
template <typename T>
HRESULT CreateObject(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  try {
    CComPtr<T> object = qm::MakeComObject<T>();
    return object->QueryInterface(riid, ppv);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const _com_error& e) {
    return e.Error();
  }
}

// Script ids have gaps, so a row is found by its id and not by its index. Factories keep
// references to these rows, which works because the table lives as long as the module.
constexpr ClassEntry kClasses[] = {
    {"Add2TrainDb", &CLSID_Add2TrainDb, kAdd2TrainDbProgId, "Add2TrainDb Class", 102,
     &CreateObject<CAdd2TrainDb>},
    {"FSDataAccessor", &CLSID_FSDataAccessor, kFSDataAccessorProgId, "FSDataAccessor Class", 103,
     &CreateObject<CFSDataAccessor>},
    {"FSDbUpdater", &CLSID_FSDbUpdater, kFSDbUpdaterProgId, "FSDbUpdater Class", 105,
     &CreateObject<CFSDbUpdater>},
    {"Resolver", &CLSID_Resolver, kResolverProgId, "Resolver Class", 107,
     &CreateObject<CResolver>},
    {"SMSSender", &CLSID_SMSSender, kSMSSenderProgId, "SMSSender Class", 109,
     &CreateObject<CSMSSender>},
};

constexpr int kAppIdScript = 101;

// The class object of one table row.
class CClassFactory final : public qm::ComObject<IClassFactory> {
 public:
  explicit CClassFactory(const ClassEntry& entry) : m_entry(entry) {}
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    return m_entry.create(outer, riid, ppv);
  }
  // Each lock needs one matching unlock, or CanUnloadNow answers wrongly for the whole module.
  HRESULT LockServer(BOOL lock) override {
    if (lock)
      ModuleLock::Lock();
    else
      ModuleLock::Unlock();
    return S_OK;
  }

 private:
  const ClassEntry& m_entry;
  // Counts the factory itself, so the module stays in use while a client holds only the class
  // object.
  ModuleLock m_lock;
};

qm::com::ScriptKey ProgIdKey(const ClassEntry& c, const std::string& name, bool withCurVer) {
  qm::com::ScriptKey key{name, {{"", std::string(c.description)}}, {}, false};
  key.keys.push_back({"CLSID", {{"", qm::GuidToString(*c.clsid)}}, {}, false});
  // CurVer leads from the version-independent ProgID to the versioned one, which is the same text
  // plus ".1". An empty value name means the key's default value.
  if (withCurVer) key.keys.push_back({"CurVer", {{"", std::string(c.progId) + ".1"}}, {}, false});
  return key;
}

qm::com::RegistrationScript ClassScript(const ClassEntry& c) {
  const std::string progId(c.progId);
  qm::com::RegistrationScript script;
  script.keys.push_back(ProgIdKey(c, progId + ".1", false));
  script.keys.push_back(ProgIdKey(c, progId, true));
  qm::com::ScriptKey cls{qm::GuidToString(*c.clsid),
                         {{"", std::string(c.description)}, {"AppID", "%APPID%"}},
                         {},
                         false};
  cls.keys.push_back({"ProgID", {{"", progId + ".1"}}, {}, false});
  cls.keys.push_back({"VersionIndependentProgID", {{"", progId}}, {}, false});
  cls.keys.push_back({"Programmable", {}, {}, false});
  cls.keys.push_back(
      {"InprocServer32", {{"", "%MODULE%"}, {"ThreadingModel", "Apartment"}}, {}, false});
  cls.keys.push_back({"TypeLib", {{"", qm::GuidToString(LIBID_QVXFSHelpersLib)}}, {}, false});
  // The last field is true for this parent key, which other servers' classes share, and false for
  // the class key moved beneath it.
  script.keys.push_back({"CLSID", {}, {std::move(cls)}, true});
  return script;
}

qm::com::RegistrationScript AppIdScript() {
  qm::com::RegistrationScript script;
  qm::com::ScriptKey appId{"AppID", {}, {}, true};
  // The key's name is itself a placeholder, so removal needs the same replacements as
  // registration.
  appId.keys.push_back({"%APPID%", {{"", std::string(kProjectName)}}, {}, false});
  appId.keys.push_back({std::string(kModuleFileName), {{"AppID", "%APPID%"}}, {}, false});
  script.keys.push_back(std::move(appId));
  return script;
}

}  // namespace

std::span<const ClassEntry> ClassTable() { return kClasses; }

qm::com::RegistrationScript RegistryScript(int id) {
  if (id == kAppIdScript) return AppIdScript();
  for (const auto& c : kClasses)
    if (c.script == id) return ClassScript(c);
  return {};
}

qm::com::ScriptReplacements ScriptReplacementsFor(const std::string& modulePath) {
  return {{"%MODULE%", modulePath}, {"%APPID%", qm::GuidToString(APPID_QVXFSHelpers)}};
}

HRESULT RegisterServer(const std::string& modulePath) {
  const auto replacements = ScriptReplacementsFor(modulePath);
  HRESULT hr = qm::com::RegisterScript(RegistryScript(kAppIdScript), replacements);
  for (const auto& c : kClasses) {
    if (FAILED(hr)) break;
    hr = qm::com::RegisterScript(RegistryScript(c.script), replacements);
  }
  return FAILED(hr) ? hr : S_OK;
}

HRESULT UnregisterServer(const std::string& modulePath) {
  const auto replacements = ScriptReplacementsFor(modulePath);
  // Carries on past a failure so that one key that cannot be removed does not keep the rest
  // registered. The AppID goes last, after the classes that refer to it.
  HRESULT first = S_OK;
  for (const auto& c : kClasses) {
    const HRESULT hr = qm::com::UnregisterScript(RegistryScript(c.script), replacements);
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  }
  const HRESULT hr = qm::com::UnregisterScript(RegistryScript(kAppIdScript), replacements);
  if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  return first;
}

HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  for (const auto& c : kClasses) {
    if (*c.clsid != clsid) continue;
    try {
      CComPtr<IClassFactory> factory = qm::MakeComObject<CClassFactory>(c);
      return factory->QueryInterface(riid, ppv);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CanUnloadNow() { return ModuleLock::Count() == 0 ? S_OK : S_FALSE; }

ModuleLock::ModuleLock() { Lock(); }
ModuleLock::~ModuleLock() { Unlock(); }
long ModuleLock::Count() { return g_moduleCount.load(); }
void ModuleLock::Lock() { g_moduleCount.fetch_add(1); }
void ModuleLock::Unlock() { g_moduleCount.fetch_sub(1); }

}  // namespace fshelpers
