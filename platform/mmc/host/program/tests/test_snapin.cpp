// A snap-in library for mmchost's tests: the scripted snap-in as an
// in-process server with the registration of a stand-alone snap-in.
#include <dlfcn.h>

#include <memory>

#include "platform/com/rpc/class_registry.h"
#include "platform/com/unknown.h"
#include "platform/mmc/testing/scripted_snapin.h"

#define QM_SNAPIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// {8E5C3A41-2F7B-4D19-A6E0-5B2C94D17F38}
constexpr CLSID kTestSnapin = {
    0x8E5C3A41, 0x2F7B, 0x4D19, {0xA6, 0xE0, 0x5B, 0x2C, 0x94, 0xD1, 0x7F, 0x38}};

qm::mmc::testing::ScriptedSnapin& Snapin() {
  static auto* snapin = [] {
    auto* s = new qm::mmc::testing::ScriptedSnapin;
    s->clsid = kTestSnapin;
    s->root.name = "Test Console";
    auto folder = std::make_unique<qm::mmc::testing::ScriptNode>("Folder");
    folder->children.push_back(std::make_unique<qm::mmc::testing::ScriptNode>("Leaf"));
    auto list = std::make_unique<qm::mmc::testing::ScriptNode>("List");
    list->ownerData = true;
    list->rows = 1000;
    list->columns = {u"Time", u"Event", u"Address"};
    list->widths = {140, 260, 0};
    list->verbs = {MMC_VERB_REFRESH};
    s->root.children.push_back(std::move(folder));
    s->root.children.push_back(std::move(list));
    return s;
  }();
  return *snapin;
}

class Factory final : public qm::ComObject<IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    return Snapin().componentData()->QueryInterface(riid, ppv);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

std::vector<qm::com::RegistrationScript> Scripts() {
  qm::com::ClassScriptInfo info;
  info.clsid = kTestSnapin;
  info.progId = "QmTest.Snapin.1";
  info.description = "Test snap-in";
  info.inprocServer32 = "%MODULE%";
  qm::com::RegistrationScript snapins;
  snapins.root = HKEY_LOCAL_MACHINE;
  qm::com::ScriptKey key;
  key.name = qm::GuidToString(kTestSnapin);
  key.values = {{"NameString", std::string("Test Console")}};
  key.keys = {{"StandAlone", {}, {}, false}};
  snapins.keys = {{"Software", {}, {{"Microsoft", {}, {{"MMC", {}, {{"Snapins", {}, {key}, true}}, true}}, true}}, true}};
  return {qm::com::ClassScript(info), snapins};
}

qm::com::ScriptReplacements Module() {
  Dl_info self{};
  ::dladdr(reinterpret_cast<void*>(&Scripts), &self);
  return {{"%MODULE%", self.dli_fname ? self.dli_fname : ""}};
}

}  // namespace

QM_SNAPIN_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (clsid != kTestSnapin) return CLASS_E_CLASSNOTAVAILABLE;
  CComPtr<IClassFactory> factory = qm::MakeComObject<Factory>();
  return factory->QueryInterface(riid, ppv);
}

QM_SNAPIN_EXPORT HRESULT DllRegisterServer() {
  for (const auto& script : Scripts()) {
    const HRESULT hr = qm::com::RegisterScript(script, Module());
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

QM_SNAPIN_EXPORT HRESULT DllUnregisterServer() {
  for (const auto& script : Scripts()) qm::com::UnregisterScript(script, Module());
  return S_OK;
}

QM_SNAPIN_EXPORT HRESULT DllCanUnloadNow() { return S_FALSE; }
