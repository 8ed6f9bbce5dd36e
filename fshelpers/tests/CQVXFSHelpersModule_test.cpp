// The server library as the runtime and qmregsvr see it: its exports,
// registration, activation by ProgID and the unload answer.
#include "fshelpers/CQVXFSHelpersModule.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "Include/QVXFSHelpers/QVXFSHelpers.h"
#include "platform/base/guid.h"
#include "platform/base/paths.h"
#include "platform/com/bstr.h"
#include "platform/com/rpc/activation.h"
#include "platform/com/rpc/class_registry.h"
#include "platform/com/variant.h"
#include "platform/registry/registry.h"
#include "platform/service/crash_handler.h"

namespace {

using EntryPoint = HRESULT (*)();

// The server library, loaded once per test process.
class ServerModule : public ::testing::Test {
 protected:
  // realpath gives the absolute path without links or dots, and the registration test later
  // expects exactly this string under InprocServer32. A failed assertion here keeps gtest from
  // running the test body, so the bodies use m_handle unchecked.
  void SetUp() override {
    char real[PATH_MAX];
    ASSERT_NE(::realpath(QM_FSHELPERS_MODULE, real), nullptr);
    m_path = real;
    // RTLD_NOW binds the undefined functions at once, so a missing one shows up here with the
    // loader's text and not in the middle of a test. RTLD_LOCAL keeps the module's symbols out of
    // the global scope; the tests reach them through m_handle.
    m_handle = ::dlopen(m_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_handle, nullptr) << ::dlerror();
  }
  // A missing export becomes E_NOTIMPL, which fails a comparison with S_OK instead of jumping to a
  // null address. It suits entry points without parameters; DllGetClassObject takes arguments and
  // must not be called through it.
  HRESULT Call(const char* name) {
    auto entry = reinterpret_cast<EntryPoint>(::dlsym(m_handle, name));
    return entry ? entry() : E_NOTIMPL;
  }
  // Sub-keys of HKCR\<path>, or -1 when the key is missing.
  static int SubKeys(const std::string& path) {
    // Direct children are counted, neither values nor deeper keys. 0 therefore means a key that
    // exists without children, which the tests tell apart from the -1 of a removed key.
    qm::registry::RegKey key;
    if (key.Open(HKEY_CLASSES_ROOT, path, KEY_READ) != ERROR_SUCCESS) return -1;
    DWORD count = 0;
    RegQueryInfoKey(key.get(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr, nullptr);
    return static_cast<int>(count);
  }

  std::string m_path;
  void* m_handle = nullptr;
};

TEST_F(ServerModule, ExportsOnlyTheFourEntryPoints) {
  for (const char* name :
       {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer"})
    EXPECT_NE(::dlsym(m_handle, name), nullptr) << name;
  EXPECT_EQ(::dlsym(m_handle, "g_Logger"), nullptr);
  // libcurl's functions come from libcurl, never through the module.
  if (void* curl = ::dlsym(m_handle, "curl_easy_init")) {
    // dlsym on a handle also searches the libraries the module depends on, so finding the name
    // proves nothing by itself. dladdr tells which file the address lies in.
    Dl_info info{};
    ASSERT_NE(::dladdr(curl, &info), 0);
    EXPECT_EQ(std::string(info.dli_fname).find("QVXFSHelpers"), std::string::npos);
  }
}

// No entry point is called here: loading the library in SetUp must be enough to write the log line
// and set the dump path.
TEST_F(ServerModule, OpensItsLogAndInstallsTheCrashHandlerWhenLoaded) {
  std::ifstream log(qm::RuntimePath("log") + "/QVXFSHelpers.log", std::ios::binary);
  // The {} is the end-of-stream iterator. A log that could not be opened reads as an empty text,
  // so the search below fails.
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("Quillmarch NX Mapper Utility"), std::string::npos) << text;
  // Dumps are named after the host program, here the test program.
  EXPECT_EQ(qm::service::CrashDumpPath(), qm::RuntimePath("dumps") + "/fshelpers_tests.dmp");
}

TEST_F(ServerModule, RegistersUnregistersAndRegistersAgain) {
  // Round 0 registers, round 1 unregisters, round 2 registers again, which shows that the removal
  // leaves nothing that blocks a new registration. The classes stay registered when the test ends.
  for (int round = 0; round < 3; ++round) {
    const bool registered = round != 1;
    ASSERT_EQ(Call(registered ? "DllRegisterServer" : "DllUnregisterServer"), S_OK);
    for (const auto& c : fshelpers::ClassTable()) {
      const std::string progId(c.progId);
      const std::string clsidText = qm::GuidToString(*c.clsid);
      CLSID found{};
      // The plain ProgID and the one ending in ".1" must both lead to the same CLSID, and both
      // must be gone after round 1.
      for (const std::string& name : {progId, progId + ".1"}) {
        const HRESULT hr = qm::com::ClsidFromProgId(name, &found);
        EXPECT_EQ(hr, registered ? S_OK : CO_E_CLASSSTRING) << name;
        if (registered) {
          EXPECT_EQ(found, *c.clsid) << name;
        }
      }
      qm::com::ClassRegistration reg;
      const HRESULT hr = qm::com::LookupClass(*c.clsid, &reg);
      // After unregistering there is no registration to inspect, so the remaining checks are
      // skipped for this class.
      if (!registered) {
        EXPECT_EQ(hr, REGDB_E_CLASSNOTREG) << progId;
        continue;
      }
      ASSERT_EQ(hr, S_OK) << progId;
      // The class table holds the ProgID without a version, while the lookup reports the versioned
      // one.
      EXPECT_EQ(reg.progId, progId + ".1");
      EXPECT_EQ(reg.inprocServer32, m_path);
      EXPECT_EQ(reg.appId, qm::GuidToString(APPID_QVXFSHelpers));
      // ProgID, VersionIndependentProgID, Programmable, InprocServer32, TypeLib: once each.
      EXPECT_EQ(SubKeys("CLSID\\" + clsidText), 5) << progId;
      qm::registry::RegKey inproc;
      ASSERT_EQ(inproc.Open(HKEY_CLASSES_ROOT, "CLSID\\" + clsidText + "\\InprocServer32", KEY_READ),
                ERROR_SUCCESS);
      // ThreadingModel is a value of the InprocServer32 key, so the sub-key count above would not
      // notice its absence.
      std::string model;
      inproc.QueryString("ThreadingModel", &model);
      EXPECT_EQ(model, "Apartment");
      EXPECT_EQ(SubKeys(progId), 2);  // CLSID, CurVer
    }
    const std::string appId = "AppID\\" + qm::GuidToString(APPID_QVXFSHelpers);
    // Unregistering has to delete the AppID keys themselves: an emptied key would still count 0,
    // not -1.
    EXPECT_EQ(SubKeys(appId), registered ? 0 : -1);
    EXPECT_EQ(SubKeys("AppID\\QVXFSHelpers.so"), registered ? 0 : -1);
  }
}

TEST_F(ServerModule, ActivatesByProgIdThroughTheRuntime) {
  // The test registers for itself, so it does not depend on the registration test having run
  // before.
  ASSERT_EQ(Call("DllRegisterServer"), S_OK);
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(_bstr_t("QVXFSHelpers.FSDataAccessor"), &clsid), S_OK);
  CComPtr<IDispatch> object;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                             reinterpret_cast<void**>(&object)),
            S_OK);
  // The unload answer is asked of the copy behind m_handle. The loader maps one file once per
  // process, so an object created through the runtime counts here too.
  auto canUnload = reinterpret_cast<EntryPoint>(::dlsym(m_handle, "DllCanUnloadNow"));
  EXPECT_EQ(canUnload(), S_FALSE);
  _bstr_t name("TotalNumberOfVectors");
  LPOLESTR names[] = {name};
  DISPID id = 0;
  ASSERT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id), S_OK);
  // The number is pinned because clients may keep a DISPID instead of asking for it by name again.
  EXPECT_EQ(id, 4);
  _variant_t result;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // No connection yet: the property answers E_UNEXPECTED.
  EXPECT_EQ(object->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_PROPERTYGET, &none,
                           &result, nullptr, nullptr),
            E_UNEXPECTED);
  CComPtr<IFSDataAccessor> typed = CComPtr<IFSDataAccessor>::QueryFrom(object);
  EXPECT_TRUE(typed);
  // typed and object each hold a reference to the same object. Both must be released before the
  // module can answer S_OK.
  typed.Release();
  object.Release();
  EXPECT_EQ(canUnload(), S_OK);
}

// These calls go straight to the functions linked into the test program; neither the loaded
// library nor the registry takes part.
TEST(ModuleClassTable, AnswersClassObjectsOfItsClassesOnly) {
  for (const auto& c : fshelpers::ClassTable()) {
    CComPtr<IClassFactory> factory;
    ASSERT_EQ(fshelpers::GetClassObject(*c.clsid, IID_IClassFactory,
                                        reinterpret_cast<void**>(&factory)),
              S_OK);
    CComPtr<IUnknown> object;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&object)),
              S_OK)
        << c.className;
    CComPtr<IUnknown> outer;
    // A non-null outer object asks for aggregation. IID_IUnknown is the interface COM demands in
    // that case, so the refusal is about aggregation and not about the interface.
    EXPECT_EQ(factory->CreateInstance(object, IID_IUnknown, reinterpret_cast<void**>(&outer)),
              CLASS_E_NOAGGREGATION);
  }
  void* none = nullptr;
  // The AppID is a well-formed GUID but not a class of the table, so it must be refused like an
  // unknown CLSID.
  EXPECT_EQ(fshelpers::GetClassObject(APPID_QVXFSHelpers, IID_IClassFactory, &none),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_TRUE(fshelpers::RegistryScript(104).keys.empty());
}

}  // namespace
