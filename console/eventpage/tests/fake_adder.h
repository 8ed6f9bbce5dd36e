// A fake of the helper server's training-data adder class: registered in
// this process under its ProgID while a FakeAdder lives, answering from a
// script and recording each call.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Include/QVXFSHelpers/QVXFSHelpers.h"
#include "platform/base/text.h"
#include "platform/com/bstr.h"
#include "platform/com/rpc/activation.h"
#include "platform/com/rpc/class_registry.h"
#include "platform/com/variant.h"

namespace console_test {

// The defaults play an operator who agrees and a service that adds the event; a test changes only
// the answer it is about. A failing addResult is returned before added is looked at.
struct AdderScript {
  _variant_t confirmed = _variant_t(true);
  HRESULT addResult = S_OK;
  _variant_t added = _variant_t(true);
  std::vector<std::string> calls;  // "<method>[ <argument>...]"
};

// Objects made by the factory find their script through one static pointer, so only one fake may
// live at a time, and its objects must not be called after it is gone.
class FakeAdder {
 public:
  FakeAdder() {
    // Set before the class can be created, because Invoke dereferences the pointer without testing
    // it.
    Script() = &script;
    // Two steps make the class reachable: the registration entries tie the ProgID to the class id,
    // and the class object supplies the factory. If the first fails the second is skipped and the
    // cookie stays 0. Tests check the outcome in registered.
    registered = SUCCEEDED(qm::com::RegisterScript(RegistrationScript())) &&
                 SUCCEEDED(CoRegisterClassObject(kClsid, CComPtr<IClassFactory>(qm::MakeComObject<Factory>()),
                                                 CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &m_cookie));
  }
  ~FakeAdder() {
    // Undone in reverse: creation is stopped first and the script pointer is cleared last.
    if (m_cookie) CoRevokeClassObject(m_cookie);
    qm::com::UnregisterScript(RegistrationScript());
    Script() = nullptr;
  }
  FakeAdder(const FakeAdder&) = delete;
  FakeAdder& operator=(const FakeAdder&) = delete;

  AdderScript script;
  bool registered = false;

 private:
  // {8C1E4B52-2D7A-4F90-A3B6-5E0D9C7F1A44}: the fake's class id.
  static constexpr CLSID kClsid = {0x8C1E4B52, 0x2D7A, 0x4F90, {0xA3, 0xB6, 0x5E, 0x0D, 0x9C, 0x7F, 0x1A, 0x44}};
  // The index is the dispatch id, so ids start at 1 and slot 0 is a filler. The limit of 3 in
  // GetIDsOfNames and Invoke has to follow this table.
  static constexpr const char* kMethods[] = {"", "ConfirmAdd", "Add2TrainDb", "SuccessAdded"};

  static AdderScript*& Script() {
    static AdderScript* script = nullptr;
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
      if (id < 1 || id > 3) return DISP_E_MEMBERNOTFOUND;
      AdderScript& s = *Script();
      std::string call = kMethods[id];
      // Automation passes arguments in reverse: for Add2TrainDb, rgvarg[1] is the computer and
      // rgvarg[0] the event. Counting down restores the order, "Add2TrainDb web01
      // &lt;IntrusionEvent&gt;...". The test comes before the decrement, so no arguments means no
      // turn.
      for (UINT i = params->cArgs; i-- > 0;) {  // last argument first
        if (params->rgvarg[i].vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
        call += " " + qm::BstrToUtf8(params->rgvarg[i].bstrVal);
      }
      // Recorded before the answer is chosen, so a call that is told to fail is listed too; one
      // with an argument that is not a string is not.
      s.calls.push_back(call);
      switch (id) {
        case 1: return result ? VariantCopy(result, &s.confirmed) : S_OK;
        case 2:
          if (FAILED(s.addResult)) return s.addResult;
          return result ? VariantCopy(result, &s.added) : S_OK;
        default: return S_OK;
      }
    }
  };

  class Factory final : public qm::ComObject<IClassFactory> {
   public:
    HRESULT CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
      // The local pointer drops its reference on return, which leaves the caller's from
      // QueryInterface as the owner.
      CComPtr<IDispatch> object = qm::MakeComObject<Object>();
      return object->QueryInterface(riid, ppv);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
  };

  // Built afresh from the same values for registering and unregistering, so both work on the same
  // entries.
  static qm::com::RegistrationScript RegistrationScript() {
    qm::com::ClassScriptInfo info;
    info.clsid = kClsid;
    info.progId = std::string(fshelpers::kAdd2TrainDbProgId);
    info.description = "Add2TrainDb Class";
    info.localServer32 = "/nonexistent/QVXFSHelpers";
    return qm::com::ClassScript(info);
  }

  DWORD m_cookie = 0;
};

}  // namespace console_test
