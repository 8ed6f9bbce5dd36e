// IUnknown, the base of every interface, an implementation base with an
// atomic reference count, and the CComPtr smart pointer.
//
// An interface declares its id as a static member `iid` and, when it extends
// another interface than IUnknown, names it as `BaseInterface`, so that
// QueryInterface answers for the whole chain:
//
//   struct IFoo : IDispatch {
//     static constexpr IID iid = {...};
//     using BaseInterface = IDispatch;
//     virtual HRESULT Bar() = 0;
//   };
//   class Foo final : public qm::ComObject<IFoo> { HRESULT Bar() override; };
//   CComPtr<IFoo> foo = qm::MakeComObject<Foo>();
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <utility>

#include "platform/base/guid.h"
#include "platform/base/hresult.h"
#include "platform/com/bstr.h"
#include "platform/com/export.h"

inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IDispatch = {
    0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct QM_COM_API IUnknown {
  static constexpr const IID& iid = IID_IUnknown;

  virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

inline constexpr IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_NULL = GUID_NULL;

using DISPID = std::int32_t;
using SCODE = std::int32_t;
using LCID = DWORD;
using MEMBERID = DISPID;

inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;

inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;

// IDispatch::Invoke's wFlags.
inline constexpr WORD DISPATCH_METHOD = 0x1;
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

struct VARIANT;
using VARIANTARG = VARIANT;
struct ITypeInfo;

// The arguments of one Invoke: rgvarg holds them last argument first; named
// arguments (their DISPIDs in rgdispidNamedArgs) come first in rgvarg.
struct DISPPARAMS {
  VARIANTARG* rgvarg;
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

// What a failed Invoke reports when the caller asks for it. The callee fills
// the texts (the caller frees them) and scode with the failure's HRESULT.
struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};

// The automation interface: members found by name (GetIDsOfNames) and
// called by DISPID with VARIANT arguments (Invoke). qm::DispatchObject
// (platform/com/dispatch.h) implements it from a contract table; values of
// VT_DISPATCH hold it.
struct QM_COM_API IDispatch : IUnknown {
  static constexpr const IID& iid = IID_IDispatch;
  using BaseInterface = IUnknown;

  // This runtime keeps no type information: 0 and DISP_E_BADINDEX.
  virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
  virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
  // rgszNames[0] is the member's name; further names would be its
  // parameters' names. riid must be IID_NULL.
  virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                DISPID* rgDispId) = 0;
  virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                         DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                         UINT* puArgErr) = 0;
};

// Makes objects of one class (the class object a server registers).
struct QM_COM_API IClassFactory : IUnknown {
  static constexpr const IID& iid = IID_IClassFactory;
  using BaseInterface = IUnknown;

  // A new object answering riid in *ppv; pUnkOuter non-null asks for
  // aggregation (CLASS_E_NOAGGREGATION where the class does not support it).
  virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) = 0;
  // TRUE keeps the server up without objects; FALSE undoes one such lock.
  virtual HRESULT LockServer(BOOL fLock) = 0;
};

namespace qm {

template <typename I>
constexpr const IID& IidOf() {
  return I::iid;
}

namespace detail {
template <typename I, typename Self>
void* findInterface(Self* self, REFIID riid) {
  if (riid == I::iid) return static_cast<I*>(self);
  if constexpr (requires { typename I::BaseInterface; }) {
    using B = typename I::BaseInterface;
    if constexpr (!std::same_as<B, IUnknown>) {
      if (riid == B::iid) return static_cast<B*>(static_cast<I*>(self));
      return findInterface<B>(static_cast<I*>(self), riid);
    }
  }
  return nullptr;
}
}  // namespace detail

// Implements IUnknown for one or more interfaces. The count starts at 0; the
// first CComPtr takes it to 1, and the last Release deletes the object.
// A class that answers more interfaces overrides QueryInterface and calls
// this one for the rest.
template <typename First, typename... Rest>
class ComObject : public First, public Rest... {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    void* found = nullptr;
    if (riid == IID_IUnknown) {
      found = static_cast<IUnknown*>(static_cast<First*>(this));
    } else {
      found = detail::findInterface<First>(this, riid);
      ((found = found ? found : detail::findInterface<Rest>(this, riid)), ...);
    }
    *ppv = found;
    if (!found) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    const ULONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  // This object as IUnknown (its first interface's view).
  IUnknown* GetUnknown() { return static_cast<First*>(this); }

 protected:
  ComObject() = default;
  ~ComObject() override = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

 private:
  std::atomic<ULONG> m_refs{0};
};

}  // namespace qm

// Holds one reference to an interface. Copy adds a reference, destruction
// and reassignment release it.
template <typename T>
class CComPtr {
 public:
  CComPtr() noexcept = default;
  CComPtr(std::nullptr_t) noexcept {}
  CComPtr(T* p) noexcept : p_(p) {  // NOLINT: implicit like the system's usage
    if (p_) p_->AddRef();
  }
  template <typename U>
  requires std::convertible_to<U*, T*> CComPtr(const CComPtr<U>& other)
  noexcept : CComPtr(static_cast<T*>(other.p_)) {}
  CComPtr(const CComPtr& other) noexcept : CComPtr(other.p_) {}
  CComPtr(CComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ~CComPtr() { Release(); }

  CComPtr& operator=(const CComPtr& other) noexcept {
    CComPtr(other).Swap(*this);
    return *this;
  }
  CComPtr& operator=(CComPtr&& other) noexcept {
    CComPtr(std::move(other)).Swap(*this);
    return *this;
  }
  CComPtr& operator=(T* p) noexcept {
    CComPtr(p).Swap(*this);
    return *this;
  }

  // Asks any interface for T; a null pointer when it is not supported.
  static CComPtr QueryFrom(IUnknown* unk) {
    CComPtr r;
    if (unk) unk->QueryInterface(T::iid, reinterpret_cast<void**>(&r.p_));
    return r;
  }
  template <typename Q>
  HRESULT QueryInterface(Q** out) const {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!p_) return E_POINTER;
    return p_->QueryInterface(Q::iid, reinterpret_cast<void**>(out));
  }

  void Release() noexcept {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Takes over a reference the caller owns.
  void Attach(T* p) noexcept {
    Release();
    p_ = p;
  }
  // Hands the reference to the caller.
  T* Detach() noexcept { return std::exchange(p_, nullptr); }
  // Copies out with a new reference.
  HRESULT CopyTo(T** out) const noexcept {
    if (!out) return E_POINTER;
    *out = p_;
    if (p_) p_->AddRef();
    return S_OK;
  }
  // For out arguments: releases what is held and answers the slot.
  T** operator&() noexcept {
    Release();
    return &p_;
  }
  void Swap(CComPtr& other) noexcept { std::swap(p_, other.p_); }

  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  operator T*() const noexcept { return p_; }
  T* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  bool operator!() const noexcept { return p_ == nullptr; }

  T* p_ = nullptr;
};

namespace qm {
// Creates a T (derived from ComObject) and answers the first reference.
template <typename T, typename... Args>
CComPtr<T> MakeComObject(Args&&... args) {
  return CComPtr<T>(new T(std::forward<Args>(args)...));
}
}  // namespace qm
