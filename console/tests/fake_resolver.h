// A fake of the helper server's resolver class for the Event Details tests:
// registered in this process under its ProgID while a FakeResolver object
// lives, answering from a script and recording each call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/EventDialog.h"
#include "platform/base/text.h"
#include "platform/com/bstr.h"
#include "platform/com/rpc/activation.h"
#include "platform/com/rpc/class_registry.h"
#include "platform/com/variant.h"

namespace console_test {

// What the fake answers and what it was asked. The DNS answer can be held
// back until the test lets it go.
struct ResolverScript {
  std::mutex mutex;
  std::condition_variable released;
  bool holdDns = false;
  _variant_t dns = _variant_t("host.example.net");
  HRESULT dnsResult = S_OK;
  _variant_t whois = _variant_t("NetRange: 10.0.0.0 - 10.255.255.255");
  std::vector<std::string> calls;  // "<method> <argument>"

  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    holdDns = false;
    released.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

class FakeResolver {
 public:
  FakeResolver() {
    Script() = &script;
    Register();
  }
  ~FakeResolver() {
    script.Release();
    WaitForLookups();
    Unregister();
    Script() = nullptr;
  }
  FakeResolver(const FakeResolver&) = delete;
  FakeResolver& operator=(const FakeResolver&) = delete;

  // Registers the class (again); false when that fails.
  bool Register() {
    return SUCCEEDED(qm::com::RegisterScript(RegistrationScript())) &&
           SUCCEEDED(CoRegisterClassObject(kClsid, CComPtr<IClassFactory>(qm::MakeComObject<Factory>()),
                                           CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &m_cookie));
  }
  // Takes the class away: creating a resolver fails.
  void Unregister() {
    if (m_cookie) CoRevokeClassObject(m_cookie);
    m_cookie = 0;
    qm::com::UnregisterScript(RegistrationScript());
  }
  // Every dialog's DNS worker has ended.
  static bool WaitForLookups() {
    for (int i = 0; i < 1000 && CEventDialog::LookupsRunning() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return CEventDialog::LookupsRunning() == 0;
  }

  ResolverScript script;

 private:
  // {3F6A2D11-7C58-4E2B-9B64-1D0E8A5C7F23}: the fake's class id.
  static constexpr CLSID kClsid = {0x3F6A2D11, 0x7C58, 0x4E2B, {0x9B, 0x64, 0x1D, 0x0E, 0x8A, 0x5C, 0x7F, 0x23}};

  static ResolverScript*& Script() {
    static ResolverScript* script = nullptr;
    return script;
  }

  class Object final : public qm::ComObject<IDispatch> {
   public:
    HRESULT GetTypeInfoCount(UINT* n) override {
      *n = 0;
      return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
      const std::string name = qm::Utf16ToUtf8(names[0]);
      for (int i = 1; i <= 3; ++i) {
        if (qm::EqualsNoCase(name, kMethods[i])) {
          ids[0] = i;
          return S_OK;
        }
      }
      return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                   UINT*) override {
      if (id < 1 || id > 3 || params->cArgs != 1 || params->rgvarg[0].vt != VT_BSTR) return DISP_E_BADPARAMCOUNT;
      ResolverScript& s = *Script();
      const std::string argument = qm::BstrToUtf8(params->rgvarg[0].bstrVal);
      std::unique_lock<std::mutex> lock(s.mutex);
      s.calls.push_back(std::string(kMethods[id]) + " " + argument);
      switch (id) {
        case 1:
          s.released.wait(lock, [&] { return !s.holdDns; });
          if (FAILED(s.dnsResult)) return s.dnsResult;
          return VariantCopy(result, &s.dns);
        case 2:
          return VariantCopy(result, &s.whois);
        default:
          return S_OK;
      }
    }
  };

  class Factory final : public qm::ComObject<IClassFactory> {
   public:
    HRESULT CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
      CComPtr<IDispatch> object = qm::MakeComObject<Object>();
      return object->QueryInterface(riid, ppv);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
  };

  static qm::com::RegistrationScript RegistrationScript() {
    qm::com::ClassScriptInfo info;
    info.clsid = kClsid;
    info.progId = kResolverProgId;
    info.description = "Resolver Class";
    info.localServer32 = "/nonexistent/QVXFSHelpers";
    return qm::com::ClassScript(info);
  }

  static constexpr const char* kMethods[] = {"", "ResolveDNS", "ResolveWhoIs", "Put2Clipboard"};
  DWORD m_cookie = 0;
};

}  // namespace console_test
