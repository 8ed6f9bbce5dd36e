// A snap-in library for mmchost's tests: the scripted snap-in as an
// in-process server with the registration of a stand-alone snap-in.

#include <algorithm>
#include <memory>
#include <string_view>

#include "platform/base/module_path.h"
#include "platform/com/rpc/class_registry.h"
#include "platform/com/unknown.h"
#include "platform/mmc/testing/scripted_snapin.h"

// Serves two classes from one library: DllGetClassObject makes a Factory whose flag picks between
// a new About object and the component data of one ScriptedSnapin shared by the whole process.
// Registration is a separate path: Scripts describes the registry entries, Module supplies the
// library path that replaces their %MODULE% placeholder, and the register and unregister exports
// walk the same scripts, so both name the same keys.
#define QM_SNAPIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// {8E5C3A41-2F7B-4D19-A6E0-5B2C94D17F38}
constexpr CLSID kTestSnapin = {
    0x8E5C3A41, 0x2F7B, 0x4D19, {0xA6, 0xE0, 0x5B, 0x2C, 0x94, 0xD1, 0x7F, 0x38}};

// {3B1F6C27-94DA-4E08-8B53-1D7E20A6C495}
constexpr CLSID kTestAbout = {
    0x3B1F6C27, 0x94DA, 0x4E08, {0x8B, 0x53, 0x1D, 0x7E, 0x20, 0xA6, 0xC4, 0x95}};

// Copies the text into CoTaskMemAlloc memory, since the caller of an ISnapinAbout getter frees the
// string with CoTaskMemFree. The extra unit holds the terminator: "1.2.3" takes 6 units, 12 bytes.
// Returns null when the allocation fails.
LPOLESTR Text(std::u16string_view text) {
  auto* out = static_cast<char16_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
  if (out) {
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = 0;
  }
  return out;
}

// What the about box of the test snap-in says.
class About final : public qm::ComObject<ISnapinAbout> {
 public:
  HRESULT GetSnapinDescription(LPOLESTR* text) override {
    *text = Text(u"Scripted nodes for the console host's tests");
    return S_OK;
  }
  HRESULT GetProvider(LPOLESTR* text) override {
    *text = Text(u"Quillmarch tests");
    return S_OK;
  }
  HRESULT GetSnapinVersion(LPOLESTR* text) override {
    *text = Text(u"1.2.3");
    return S_OK;
  }
  HRESULT GetSnapinImage(HICON* icon) override {
    *icon = nullptr;
    return S_OK;
  }
  HRESULT GetStaticFolderImage(HBITMAP* small, HBITMAP* open, HBITMAP* large, COLORREF* mask) override {
    *small = *open = *large = nullptr;
    *mask = 0;
    return S_OK;
  }
};

// Built on the first call and never deleted, so no destructor runs at exit while a console might
// still hold interfaces into it.
qm::mmc::testing::ScriptedSnapin& Snapin() {
  static auto* snapin = [] {
    auto* s = new qm::mmc::testing::ScriptedSnapin;
    s->clsid = kTestSnapin;
    s->root.name = "Test Console";
    auto folder = std::make_unique<qm::mmc::testing::ScriptNode>("Folder");
    folder->dblclickAnswer = S_FALSE;  // its row opens it (the default verb)
    auto leaf = std::make_unique<qm::mmc::testing::ScriptNode>("Leaf");
    leaf->childCountUnsaid = true;  // its button goes at its first expand
    folder->children.push_back(std::move(leaf));
    auto list = std::make_unique<qm::mmc::testing::ScriptNode>("List");
    list->ownerData = true;
    list->rows = 1000;
    list->columns = {u"Time", u"Event", u"Address"};
    // Widths pair with columns by position: Time gets 140, Event 260 and Address 0, which the
    // window test expects to see hidden.
    list->widths = {140, 260, 0};
    list->verbs = {MMC_VERB_REFRESH};
    // The order matters: the window tests take the root's child 0 as Folder and child 1 as List.
    s->root.children.push_back(std::move(folder));
    s->root.children.push_back(std::move(list));
    return s;
  }();
  return *snapin;
}

class Factory final : public qm::ComObject<IClassFactory> {
 public:
  explicit Factory(bool about) : m_about(about) {}
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    if (m_about) {
      // The local pointer holds one reference and a successful QueryInterface adds the caller's;
      // if the interface is refused, the object dies on return.
      CComPtr<ISnapinAbout> about = qm::MakeComObject<About>();
      return about->QueryInterface(riid, ppv);
    }
    return Snapin().componentData()->QueryInterface(riid, ppv);
  }
  // Keeps no lock count, as DllCanUnloadNow refuses unloading in any case.
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  bool m_about;
};

std::vector<qm::com::RegistrationScript> Scripts() {
  qm::com::ClassScriptInfo info;
  info.clsid = kTestSnapin;
  info.progId = "QmTest.Snapin.1";
  info.description = "Test snap-in";
  info.inprocServer32 = "%MODULE%";
  qm::com::ClassScriptInfo about;
  about.clsid = kTestAbout;
  about.progId = "QmTest.SnapinAbout.1";
  about.description = "Test snap-in about";
  about.inprocServer32 = "%MODULE%";
  qm::com::RegistrationScript snapins;
  snapins.root = HKEY_LOCAL_MACHINE;
  qm::com::ScriptKey key;
  key.name = qm::GuidToString(kTestSnapin);
  key.values = {{"NameString", std::string("Test Console")},
                {"About", qm::GuidToString(kTestAbout)}};
  key.keys = {{"StandAlone", {}, {}, false}};
  // Nests the snap-in's key under HKEY_LOCAL_MACHINE as Software\Microsoft\MMC\Snapins\{clsid},
  // with StandAlone below it. The About value there leads the console to the second class.
  snapins.keys = {{"Software", {}, {{"Microsoft", {}, {{"MMC", {}, {{"Snapins", {}, {key}, true}}, true}}, true}}, true}};
  return {qm::com::ClassScript(info), qm::com::ClassScript(about), snapins};
}

// Scripts serves here just as an address inside this library, from which the module is found.
qm::com::ScriptReplacements Module() {
  // The library's real path, whatever name it was loaded by.
  return {{"%MODULE%", qm::ModulePathOf(reinterpret_cast<const void*>(&Scripts))}};
}

}  // namespace

QM_SNAPIN_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // The out pointer is already null here, so a refused class leaves the caller no stale pointer.
  if (clsid != kTestSnapin && clsid != kTestAbout) return CLASS_E_CLASSNOTAVAILABLE;
  CComPtr<IClassFactory> factory = qm::MakeComObject<Factory>(clsid == kTestAbout);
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

// S_FALSE keeps COM from unloading the library while the shared snap-in lives in it.
QM_SNAPIN_EXPORT HRESULT DllCanUnloadNow() { return S_FALSE; }
