// The snap-in library as the console host meets it: registration in the
// registry, class objects, the about object and unloading.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/IDS.h"
#include "console/IDSItem.h"
#include "platform/base/text.h"
#include "platform/com/rpc/class_registry.h"
#include "platform/registry/registry.h"

namespace {

// Loads the module for the length of one test. RTLD_LOCAL keeps its symbols out of the test
// program's own lookups, so the entry points are reached by name. The handle is null when loading
// fails, and each test asserts on it before using an entry point.
struct Library {
  void* handle = dlopen(QM_PILOTDECK_MODULE, RTLD_NOW | RTLD_LOCAL);
  ~Library() {
#if !defined(__SANITIZE_ADDRESS__)
    // Under the leak checker the library stays loaded: the module's log
    // formatter keeps its time locale for the module's life, and an unloaded
    // module's globals no longer hold it.
    if (handle) dlclose(handle);
#endif
  }
  // F is a function type such as HRESULT(). dlsym returns an untyped address, so nothing checks
  // that F matches the exported function; the caller must get it right.
  template <class F>
  F* Entry(const char* name) const {
    return reinterpret_cast<F*>(dlsym(handle, name));
  }
  HRESULT Register() const { return Entry<HRESULT()>("DllRegisterServer")(); }
  HRESULT Unregister() const { return Entry<HRESULT()>("DllUnregisterServer")(); }
};

const std::string kSnapins = "Software\\Microsoft\\MMC\\Snapins";
const std::string kNodeTypes = "Software\\Microsoft\\MMC\\NodeTypes";
const std::string kSnapinKey = kSnapins + "\\" + qm::GuidToString(CLSID_IDS);
const std::string kRootType = "{3305A117-A53A-4DDB-8AD8-56E7458D2541}";

bool Exists(HKEY root, const std::string& key) {
  qm::registry::RegKey k;
  return k.Open(root, key, KEY_READ) == ERROR_SUCCESS;
}
// A missing key and a missing value give different marker texts, so a failed comparison tells
// which of the two was absent. An empty value name reads the key's default value.
std::string Text(HKEY root, const std::string& key, const std::string& value) {
  qm::registry::RegKey k;
  std::string out;
  if (k.Open(root, key, KEY_READ) != ERROR_SUCCESS) return "(no key)";
  if (k.QueryString(value, &out) != ERROR_SUCCESS) return "(no value)";
  return out;
}
// A key that cannot be opened gives an empty list, the same as a key without subkeys.
std::vector<std::string> SubKeys(HKEY root, const std::string& key) {
  qm::registry::RegKey k;
  std::vector<std::string> out;
  if (k.Open(root, key, KEY_READ) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    char name[256];
    // Set again in each round, because the call takes the buffer's size in it and returns the
    // name's length, without the null. Left alone, it would shrink to the length of the previous
    // name.
    DWORD chars = sizeof name;
    if (RegEnumKeyEx(k.get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    out.emplace_back(name, chars);
  }
  return out;
}

// Registers twice with a foreign value planted in between, to show that a second registration
// replaces the snap-in's key and does not add a second one.
TEST(Module, RegistrationWritesTheSnapinAndBothClassesOnce) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  ASSERT_EQ(lib.Register(), S_OK);
  {
    qm::registry::RegKey stale;
    ASSERT_EQ(stale.Open(HKEY_LOCAL_MACHINE, kSnapinKey, KEY_ALL_ACCESS), ERROR_SUCCESS);
    stale.SetString("Left", "from an older version");
  }
  ASSERT_EQ(lib.Register(), S_OK);
  EXPECT_EQ(SubKeys(HKEY_LOCAL_MACHINE, kSnapins),
            std::vector<std::string>{qm::GuidToString(CLSID_IDS)});
  // "(no value)" rather than "(no key)": the key is there but the planted value is gone, so
  // registration starts it afresh instead of writing over the old contents.
  EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, kSnapinKey, "Left"), "(no value)");
  EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, kSnapinKey, ""), "Quillmarch NX");
  EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, kSnapinKey, "NameString"), "Quillmarch NX");
  EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, kSnapinKey, "About"), "{66D21EED-A0A1-4DE5-8565-7AE8EFD13A6E}");
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, kSnapinKey + "\\NodeTypes\\" + kRootType));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, kSnapinKey + "\\StandAlone"));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, kNodeTypes + "\\" + kRootType));

  EXPECT_EQ(Text(HKEY_CLASSES_ROOT, "Pilotdeck.IDS", ""), "IDS Class");
  EXPECT_EQ(Text(HKEY_CLASSES_ROOT, "Pilotdeck.IDS\\CurVer", ""), "Pilotdeck.IDS.1");
  CLSID found{};
  // Looks the class up by its program name and then by its CLSID, the two ways a client can find
  // it, so both directions of the registration have to agree.
  EXPECT_EQ(qm::com::ClsidFromProgId("Pilotdeck.IDS.1", &found), S_OK);
  EXPECT_EQ(found, CLSID_IDS);
  qm::com::ClassRegistration ids, about;
  ASSERT_EQ(qm::com::LookupClass(CLSID_IDS, &ids), S_OK);
  EXPECT_EQ(ids.progId, "Pilotdeck.IDS.1");
  EXPECT_EQ(ids.inprocServer32, QM_PILOTDECK_MODULE);
  const std::string idsKey = "CLSID\\" + qm::GuidToString(CLSID_IDS);
  EXPECT_EQ(Text(HKEY_CLASSES_ROOT, idsKey + "\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_EQ(Text(HKEY_CLASSES_ROOT, idsKey + "\\TypeLib", ""),
            "{3FC7E580-20BF-4C89-B511-FD5E548EE28C}");
  ASSERT_EQ(qm::com::LookupClass(CLSID_IDSAbout, &about), S_OK);
  EXPECT_EQ(about.progId, "IDSAbout.1");
  const std::string aboutKey = "CLSID\\" + qm::GuidToString(CLSID_IDSAbout);
  // The about class has the same name, with its version number, as both its program ID and its
  // version-independent one, unlike the snap-in class.
  EXPECT_EQ(Text(HKEY_CLASSES_ROOT, aboutKey + "\\VersionIndependentProgID", ""), "IDSAbout.1");
  EXPECT_EQ(Text(HKEY_CLASSES_ROOT, aboutKey + "\\InprocServer32", "ThreadingModel"), "Both");
  EXPECT_TRUE(Exists(HKEY_CLASSES_ROOT, aboutKey + "\\Programmable"));
}

TEST(Module, UnregistrationKeepsTheSharedParents) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  ASSERT_EQ(lib.Register(), S_OK);
  ASSERT_EQ(lib.Unregister(), S_OK);
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, kSnapinKey));
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, kNodeTypes + "\\" + kRootType));
  EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, "Pilotdeck.IDS"));
  EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, "Pilotdeck.IDS.1"));
  EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, "IDSAbout.1"));
  EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, "CLSID\\" + qm::GuidToString(CLSID_IDS)));
  EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, "CLSID\\" + qm::GuidToString(CLSID_IDSAbout)));
  // Other snap-ins and classes keep their entries under these parents, so removal must stop at the
  // module's own keys.
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, kSnapins));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, kNodeTypes));
  EXPECT_TRUE(Exists(HKEY_CLASSES_ROOT, "CLSID"));
  EXPECT_EQ(lib.Unregister(), S_OK);  // nothing left to remove
}

// DllCanUnloadNow must follow the live objects: S_OK before the first, S_FALSE while a factory or
// an instance exists, and S_OK again after the last release. Unloading the library earlier would
// leave pointers into code that is gone.
TEST(Module, ClassObjectsMakeTheSnapinAndTheLibraryUnloadsWhenAllIsReleased) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  auto* getClassObject = lib.Entry<HRESULT(REFCLSID, REFIID, void**)>("DllGetClassObject");
  auto* canUnload = lib.Entry<HRESULT()>("DllCanUnloadNow");
  EXPECT_EQ(canUnload(), S_OK);
  {
    // The inner scope releases data and persist at its end, so the check after it runs with no
    // object left.
    CComPtr<IClassFactory> factory;
    ASSERT_EQ(getClassObject(CLSID_IDS, IClassFactory::iid, reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_EQ(canUnload(), S_FALSE);
    CComPtr<IComponentData> data;
    // Not a real object, only a pointer that is not null. Aggregation must be refused on that
    // alone, without a call through it.
    IUnknown* outer = reinterpret_cast<IUnknown*>(&data);
    EXPECT_EQ(factory->CreateInstance(outer, IComponentData::iid, reinterpret_cast<void**>(&data)),
              CLASS_E_NOAGGREGATION);
    ASSERT_EQ(factory->CreateInstance(nullptr, IComponentData::iid, reinterpret_cast<void**>(&data)),
              S_OK);
    CComPtr<IPersistStreamInit> persist = QueryAs<IPersistStreamInit>(data);
    ASSERT_TRUE(persist);
    CLSID clsid{};
    EXPECT_EQ(persist->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_IDS);
    // With the factory gone, only the instance still holds the module, which shows that instances
    // are counted on their own.
    factory = nullptr;
    EXPECT_EQ(canUnload(), S_FALSE);
  }
  EXPECT_EQ(canUnload(), S_OK);
  void* none = nullptr;
  EXPECT_EQ(getClassObject(CLSID_IDS, IClassFactory::iid, nullptr), E_POINTER);
  EXPECT_EQ(getClassObject(GUID{}, IClassFactory::iid, &none), CLASS_E_CLASSNOTAVAILABLE);
}

// Creates the about object directly, without loading the library. Each text returned is allocated
// for the caller, who frees it with CoTaskMemFree before the pointer is used again.
TEST(Module, AboutTexts) {
  CComPtr<ISnapinAbout> about = qm::MakeComObject<CIDSAbout>();
  LPOLESTR text = nullptr;
  ASSERT_EQ(about->GetSnapinDescription(&text), S_OK);
  EXPECT_EQ(qm::Utf16ToUtf8(text),
            "Quillmarch NX\r\nVersion: 2.0.1.0    Date: 03/25/2011\r\n" + std::string(kCopyright));
  CoTaskMemFree(text);
  ASSERT_EQ(about->GetSnapinVersion(&text), S_OK);
  EXPECT_EQ(qm::Utf16ToUtf8(text), "2.0.1.0");
  CoTaskMemFree(text);
  ASSERT_EQ(about->GetProvider(&text), S_OK);
  EXPECT_FALSE(qm::Utf16ToUtf8(text).empty());
  CoTaskMemFree(text);
  EXPECT_EQ(about->GetSnapinVersion(nullptr), E_POINTER);
  HBITMAP small = nullptr, open = nullptr, large = nullptr;
  COLORREF mask = 0;
  ASSERT_EQ(about->GetStaticFolderImage(&small, &open, &large, &mask), S_OK);
  EXPECT_EQ(mask, 0xFFFF00u);
  // The closed and the open folder share one small image, so the two handles are equal. The
  // handles are really pointers to Bitmap, which is why the widths can be read through a cast.
  EXPECT_EQ(small, open);
  EXPECT_EQ(reinterpret_cast<qm::mmc::Bitmap*>(small)->width, 16);
  EXPECT_EQ(reinterpret_cast<qm::mmc::Bitmap*>(large)->width, 32);
}

}  // namespace
