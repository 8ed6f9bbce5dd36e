/*
 * Builds the registry scripts of two COM classes, writes and removes them, and hands out the class
 * objects that create instances. A request goes from GetClassObject, which picks a create function
 * by CLSID, through CClassFactory to CreateIDS or CreateAbout. Class objects, server locks and
 * ModuleLock members share one counter, from which CanUnloadNow answers. Registration and removal
 * walk the same scripts, so the two stay in step.
 */
#include "console/module.h"

#include <atomic>
#include <new>

#include "console/IDS.h"
#include "console/IDSItem.h"
#include "console/IDSItemRoot.h"
#include "console/resource.h"

namespace console {
namespace {

// Counts ModuleLock objects plus server locks; it is atomic because clients may create and release
// objects on several threads.
std::atomic<long> g_count{0};

using qm::com::RegistrationScript;
using qm::com::ScriptKey;

std::string Text(const GUID& guid) { return qm::GuidToString(guid); }

// A chain of kept parent keys ("Software", "Microsoft", ...) around a key.
ScriptKey Under(std::initializer_list<const char*> parents, ScriptKey key) {
  std::vector<const char*> names(parents);
  // Wraps from the inside out: with Software, Microsoft and the key MMC, the first pass gives
  // Microsoft\MMC and the second Software\Microsoft\MMC.
  for (auto it = names.rbegin(); it != names.rend(); ++it)
    key = ScriptKey{*it, {}, {std::move(key)}, true};
  return key;
}

ScriptKey ProgIdKey(const std::string& name, const std::string& description, const CLSID& clsid,
                    const std::string& curVer) {
  ScriptKey key{name, {{"", description}}, {}, false};
  key.keys.push_back({"CLSID", {{"", Text(clsid)}}, {}, false});
  if (!curVer.empty()) key.keys.push_back({"CurVer", {{"", curVer}}, {}, false});
  return key;
}

std::vector<RegistrationScript> SnapinScripts() {
  const std::string rootType = Text(CIDSItemRoot::kNodeType);
  RegistrationScript machine;
  machine.root = HKEY_LOCAL_MACHINE;
  ScriptKey snapin{Text(CLSID_IDS),
                   {{"", kProductName8}, {"NameString", kProductName8}, {"About", Text(CLSID_IDSAbout)}},
                   {},
                   false};
  // The root node type is listed twice: here under the snap-in, and below under the NodeTypes key
  // of MMC, where the parent is kept and just the type's own key goes on removal.
  snapin.keys.push_back({"NodeTypes", {}, {{rootType, {}, {}, false}}, false});
  snapin.keys.push_back({"StandAlone", {}, {}, false});
  ScriptKey mmc{"MMC", {}, {}, true};
  mmc.keys.push_back({"Snapins", {}, {std::move(snapin)}, true});
  mmc.keys.push_back({"NodeTypes", {}, {{rootType, {}, {}, false}}, true});
  machine.keys.push_back(Under({"Software", "Microsoft"}, std::move(mmc)));

  RegistrationScript classes;
  classes.keys.push_back(ProgIdKey("Pilotdeck.IDS.1", "IDS Class", CLSID_IDS, ""));
  classes.keys.push_back(ProgIdKey("Pilotdeck.IDS", "IDS Class", CLSID_IDS, "Pilotdeck.IDS.1"));
  ScriptKey cls{Text(CLSID_IDS), {{"", "IDS Class"}}, {}, false};
  cls.keys.push_back({"ProgID", {{"", "Pilotdeck.IDS.1"}}, {}, false});
  cls.keys.push_back({"VersionIndependentProgID", {{"", "Pilotdeck.IDS"}}, {}, false});
  // %MODULE% stays a placeholder here; RegisterServer and UnregisterServer pass the library path
  // that replaces it.
  cls.keys.push_back(
      {"InprocServer32", {{"", "%MODULE%"}, {"ThreadingModel", "Apartment"}}, {}, false});
  cls.keys.push_back({"TypeLib", {{"", Text(LIBID_PILOTDECKLib)}}, {}, false});
  // Other software registers under CLSID and TypeLib too, hence keep is true: removal takes this
  // library's key and leaves the parent.
  classes.keys.push_back({"CLSID", {}, {std::move(cls)}, true});
  classes.keys.push_back(
      {"TypeLib",
       {},
       {{Text(LIBID_PILOTDECKLib), {}, {{"1.0", {{"", "Pilotdeck 1.0 Type Library"}}, {}, false}}, false}},
       true});
  return {machine, classes};
}

std::vector<RegistrationScript> AboutScripts() {
  RegistrationScript classes;
  classes.keys.push_back(ProgIdKey("IDSAbout.1", "IDSAbout Class", CLSID_IDSAbout, "IDSAbout.1"));
  ScriptKey cls{Text(CLSID_IDSAbout), {{"", "IDSAbout Class"}}, {}, false};
  cls.keys.push_back({"ProgID", {{"", "IDSAbout.1"}}, {}, false});
  cls.keys.push_back({"VersionIndependentProgID", {{"", "IDSAbout.1"}}, {}, false});
  cls.keys.push_back({"Programmable", {}, {}, false});
  cls.keys.push_back({"InprocServer32", {{"", "%MODULE%"}, {"ThreadingModel", "Both"}}, {}, false});
  classes.keys.push_back({"CLSID", {}, {std::move(cls)}, true});
  return {classes};
}

// The local pointer holds a reference during QueryInterface, so an object that does not support
// riid is released on return. A bad_alloc passes up to CreateInstance.
HRESULT CreateIDS(IUnknown* outer, REFIID riid, void** ppv) {
  if (outer) return CLASS_E_NOAGGREGATION;
  CComPtr<IComponentData> object = qm::MakeComObject<CIDS>();
  return object->QueryInterface(riid, ppv);
}

// The about object keeps no state an outer object could share; it is made
// on its own (an outer object is refused rather than answered with the
// inner object's identity).
HRESULT CreateAbout(IUnknown* outer, REFIID riid, void** ppv) {
  if (outer) return CLASS_E_NOAGGREGATION;
  CComPtr<ISnapinAbout> object = qm::MakeComObject<CIDSAbout>();
  return object->QueryInterface(riid, ppv);
}

class CClassFactory final : public qm::ComObject<IClassFactory> {
 public:
  explicit CClassFactory(HRESULT (*create)(IUnknown*, REFIID, void**)) : m_create(create) {}
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    // The result is nulled before the create function runs, since that returns early for an outer
    // object without touching ppv.
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    try {
      return m_create(outer, riid, ppv);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  HRESULT LockServer(BOOL lock) override {
    // Locks go into the same counter as objects: one object and one lock make 2, and releasing the
    // object leaves 1, so the library stays. Each lock needs its unlock.
    if (lock)
      g_count.fetch_add(1);
    else
      g_count.fetch_sub(1);
    return S_OK;
  }

 private:
  HRESULT (*m_create)(IUnknown*, REFIID, void**);
  // Counts the class object itself, so a client that holds just the factory keeps the library
  // loaded.
  ModuleLock m_lock;
};

}  // namespace

std::vector<qm::com::RegistrationScript> RegistryScripts(int id) {
  if (id == IDR_IDS) return SnapinScripts();
  if (id == IDR_IDSABOUT) return AboutScripts();
  return {};
}

HRESULT RegisterServer(const std::string& modulePath) {
  const qm::com::ScriptReplacements replacements{{"%MODULE%", modulePath}};
  for (int id : {IDR_IDS, IDR_IDSABOUT})
    for (const auto& script : RegistryScripts(id)) {
      // Removal comes first so that values of an earlier registration do not survive. A failure in
      // either step ends the loop; scripts done before it stay written.
      HRESULT hr = qm::com::UnregisterScript(script, replacements);
      if (SUCCEEDED(hr)) hr = qm::com::RegisterScript(script, replacements);
      if (FAILED(hr)) return hr;
    }
  return S_OK;
}

HRESULT UnregisterServer(const std::string& modulePath) {
  const qm::com::ScriptReplacements replacements{{"%MODULE%", modulePath}};
  HRESULT first = S_OK;
  for (int id : {IDR_IDS, IDR_IDSABOUT})
    for (const auto& script : RegistryScripts(id)) {
      const HRESULT hr = qm::com::UnregisterScript(script, replacements);
      // Goes on after a failure to remove as much as it can, and keeps the first error for the
      // caller.
      if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    }
  return first;
}

HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  HRESULT (*create)(IUnknown*, REFIID, void**) = nullptr;
  if (clsid == CLSID_IDS) create = &CreateIDS;
  if (clsid == CLSID_IDSAbout) create = &CreateAbout;
  if (!create) return CLASS_E_CLASSNOTAVAILABLE;
  try {
    CComPtr<IClassFactory> factory = qm::MakeComObject<CClassFactory>(create);
    return factory->QueryInterface(riid, ppv);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// S_FALSE is a success code as well, so a caller must compare with S_OK and not use SUCCEEDED.
HRESULT CanUnloadNow() { return g_count.load() == 0 ? S_OK : S_FALSE; }

ModuleLock::ModuleLock() { g_count.fetch_add(1); }
ModuleLock::~ModuleLock() { g_count.fetch_sub(1); }
long ModuleLock::Count() { return g_count.load(); }

}  // namespace console
