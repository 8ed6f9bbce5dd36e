/*
 * Wraps an object's IDispatch so that its calls run inside the apartment. InProcessInterface
 * builds the wrapper, an InProcessObject, and each forwarded method puts an InProcessCall on its
 * stack, which holds the apartment until the method returns. When the entry fails, the object is
 * not touched and RPC_E_TIMEOUT comes back. Invoke sends object results through InProcessInterface
 * again, so what a call returns is wrapped in turn.
 */
#include "platform/com/rpc/in_process.h"

#include <new>
#include <thread>

#include "platform/com/rpc/apartment.h"
#include "platform/com/rpc/call_context.h"
#include "platform/com/rpc/runtime_log.h"
#include "platform/com/variant.h"

namespace qm::com::rpc {

namespace {

// Enters the apartment for one call of the stand-in and gives it its
// context; Entered() false when the wait passed its bound (logged).
class InProcessCall {
 public:
  explicit InProcessCall(const char* what)
      : bound_(ApartmentWaitBound()),
        entry_(bound_),
        scope_(entry_.Entered() && !CurrentCaller() ? &InProcessCaller() : nullptr) {
    if (!entry_.Entered())
      RuntimeLog("%s: the apartment stayed busy for %lld ms, the call is abandoned (0x%08x)", what,
                 static_cast<long long>(bound_.count()), static_cast<unsigned>(RPC_E_TIMEOUT));
  }
  bool Entered() const { return entry_.Entered(); }

 private:
  // The order matters: scope_ is built from entry_'s outcome and, being destroyed first, ends
  // before the apartment is left.
  std::chrono::milliseconds bound_;
  ApartmentEntry entry_;
  CallScope scope_;
};

class InProcessObject final : public qm::ComObject<IDispatch> {
 public:
  explicit InProcessObject(IDispatch* inner) : inner_(inner) { CoAddRefServerProcess(); }

  ~InProcessObject() override {
    // Detached because CComPtr would otherwise release the object after this body, outside the
    // apartment.
    IDispatch* inner = inner_.Detach();
    {
      ApartmentEntry entry(ApartmentWaitBound());
      if (entry.Entered()) {
        inner->Release();
        inner = nullptr;
      }
    }
    if (inner) {
      RuntimeLog("an in-process object is released later: the apartment stayed busy");
      PostToApartment([inner] { inner->Release(); });
    }
    CoReleaseServerProcess();
  }

  HRESULT GetTypeInfoCount(UINT* count) override {
    InProcessCall call("GetTypeInfoCount");
    return call.Entered() ? inner_->GetTypeInfoCount(count) : RPC_E_TIMEOUT;
  }
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override {
    InProcessCall call("GetTypeInfo");
    return call.Entered() ? inner_->GetTypeInfo(index, lcid, info) : RPC_E_TIMEOUT;
  }
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
    InProcessCall call("GetIDsOfNames");
    return call.Entered() ? inner_->GetIDsOfNames(riid, names, count, lcid, ids) : RPC_E_TIMEOUT;
  }
  HRESULT Invoke(DISPID member, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                 VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) override {
    InProcessCall call("Invoke");
    if (!call.Entered()) return RPC_E_TIMEOUT;
    const HRESULT hr = inner_->Invoke(member, riid, lcid, flags, params, result, excepInfo, argErr);
    // An object the call answers is called through a stand-in too.
    if (SUCCEEDED(hr) && result && result->vt == VT_DISPATCH && result->pdispVal) {
      IDispatch* made = nullptr;
      if (SUCCEEDED(InProcessInterface(result->pdispVal, IID_IDispatch,
                                       reinterpret_cast<void**>(&made)))) {
        VariantClear(result);
        result->vt = VT_DISPATCH;
        result->pdispVal = made;
      }
    }
    return hr;
  }

 private:
  CComPtr<IDispatch> inner_;
};

}  // namespace

HRESULT InProcessInterface(IUnknown* object, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!object) return E_POINTER;
  if (riid != IID_IDispatch && riid != IID_IUnknown) return object->QueryInterface(riid, ppv);
  CComPtr<IDispatch> dispatch;
  // An object without IDispatch has no calls to wrap: asked for IUnknown it answers directly,
  // asked for IDispatch it fails with its own code.
  if (HRESULT hr = object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
      FAILED(hr)) {
    return riid == IID_IUnknown ? object->QueryInterface(riid, ppv) : hr;
  }
  auto* standIn = new (std::nothrow) InProcessObject(dispatch);
  if (!standIn) return E_OUTOFMEMORY;
  standIn->AddRef();
  *ppv = static_cast<IDispatch*>(standIn);
  return S_OK;
}

}  // namespace qm::com::rpc
