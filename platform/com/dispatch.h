// IDispatch from one constexpr table per interface.
//
// The interface's contract (platform/com/dispatch_contract.h) says which
// members exist; the server class binds its member functions to it, and the
// binding is checked while compiling: every contract row bound exactly once,
// no binding outside the contract, every member's parameter types (deduced
// from its signature) matching the row's.
//
//   inline constexpr qm::DispatchContract kCounterContract[] = {
//       {"Add", 1, qm::DispatchKind::Method, "L*L", false, qm::Role::Member},
//       {"Total", 2, qm::DispatchKind::PropertyGet, "*L", false, qm::Role::Member},
//   };
//   class Counter final : public qm::DispatchObject<Counter, ICounter> {
//    public:
//     HRESULT Add(int32_t n, int32_t* total);
//     HRESULT get_Total(int32_t* total);
//     static constexpr auto kDispatchTable = qm::BindContract<Counter>(
//         kCounterContract, QM_DISPATCH_METHOD(Counter, Add), QM_DISPATCH_GET(Counter, Total));
//   };
//
// Members return HRESULT. Parameter types: int32_t, uint32_t, int16_t
// (short or VARIANT_BOOL), double (double or DATE), BSTR (borrowed for the
// call), VARIANT or const VARIANT& (borrowed), IDispatch* (borrowed), and as
// the last parameter at most one out pointer of these (int32_t*, BSTR*,
// VARIANT*, IDispatch**, ...), which becomes the result VARIANT: handed over
// only when the member succeeds.
//
// GetIDsOfNames finds names ignoring ASCII case. Invoke:
//   - riid other than IID_NULL: DISP_E_UNKNOWNINTERFACE; an unknown DISPID,
//     or one without a member of the kind that wFlags asks for:
//     DISP_E_MEMBERNOTFOUND. DISPATCH_METHOD also reaches a property get.
//   - named arguments: DISP_E_NONAMEDARGS, except the one DISPID_PROPERTYPUT
//     that a put needs (DISP_E_PARAMNOTFOUND without it);
//   - the runtime's gate (SetDispatchGate) decides whether the call may run;
//   - rgvarg[0] is the last argument; a count other than the member's:
//     DISP_E_BADPARAMCOUNT; each argument is converted with
//     VariantChangeType to its parameter's type (VT_BOOL into a long gives
//     -1/0); a failed conversion answers its code with *puArgErr = the
//     argument's rgvarg index, and the member does not run;
//   - the member's HRESULT is Invoke's. A _com_error it throws becomes its
//     HRESULT, the thread's error information (its description and source)
//     and, when the caller passed one, EXCEPINFO (scode = the HRESULT);
//     std::bad_alloc becomes E_OUTOFMEMORY, anything else E_FAIL.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "platform/com/dispatch_contract.h"
#include "platform/com/internal/dispatch_args.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

namespace qm {

// One bound member: its contract row and the call that runs it.
struct DispatchRow {
  DispatchContract member;
  com::internal::CallFn call;
  UINT inCount;
};

// The bound table of class C (made by BindContract).
template <typename C, std::size_t N>
struct DispatchTable {
  std::array<DispatchRow, N> rows;
};

// A member function of C offered under a contract name (QM_DISPATCH_*).
template <typename C>
struct DispatchBinding {
  std::string_view name;
  DispatchKind kind;
  std::string_view params;  // deduced from the signature
  com::internal::CallFn call;
};

template <typename C, auto M>
consteval DispatchBinding<C> BindMember(std::string_view name, DispatchKind kind) {
  using Traits = com::internal::Member<decltype(M)>;
  static_assert(Traits::Sig::kOutLast, "an out parameter must be the last parameter");
  return {name, kind, Traits::Sig::kText, &Traits::template Call<C, M>};
}

#define QM_DISPATCH_METHOD(Class, Name) \
  ::qm::BindMember<Class, &Class::Name>(#Name, ::qm::DispatchKind::Method)
#define QM_DISPATCH_GET(Class, Name) \
  ::qm::BindMember<Class, &Class::get_##Name>(#Name, ::qm::DispatchKind::PropertyGet)
#define QM_DISPATCH_PUT(Class, Name) \
  ::qm::BindMember<Class, &Class::put_##Name>(#Name, ::qm::DispatchKind::PropertyPut)

namespace com::internal {
// Not constexpr: reaching it while a table is bound stops the compiler
// there, with the reason in the message.
void ContractViolation(const char* reason);

constexpr bool SignatureFits(std::string_view contract, std::string_view deduced) {
  if (contract.size() != deduced.size()) return false;
  for (std::size_t i = 0; i < contract.size(); ++i)
    if (contract[i] == '*' ? deduced[i] != '*' : !CodeFits(contract[i], deduced[i])) return false;
  return true;
}
}  // namespace com::internal

// Binds C's member functions to a contract, in the contract's order.
template <typename C, std::size_t N, typename... B>
consteval DispatchTable<C, N> BindContract(const DispatchContract (&contract)[N], B... given) {
  using com::internal::ContractViolation;
  const DispatchBinding<C> bindings[] = {given...};
  DispatchTable<C, N> table{};
  for (std::size_t i = 0; i < N; ++i) {
    const DispatchContract& row = contract[i];
    const int inCount = ContractInCount(row.params);
    if (inCount < 0) ContractViolation("malformed parameter text in the contract");
    const bool hasOut = row.params.find('*') != std::string_view::npos;
    if (row.kind == DispatchKind::PropertyGet && !hasOut)
      ContractViolation("a property get needs an out parameter");
    if (row.kind == DispatchKind::PropertyPut && (hasOut || inCount == 0))
      ContractViolation("a property put takes its value as its last in parameter");
    for (std::size_t j = 0; j < i; ++j) {
      if (contract[j].dispid == row.dispid && contract[j].kind == row.kind)
        ContractViolation("two contract rows share a DISPID and kind");
      if (contract[j].name == row.name && contract[j].dispid != row.dispid)
        ContractViolation("one name under two DISPIDs");
    }
    const DispatchBinding<C>* found = nullptr;
    for (const auto& b : bindings) {
      if (b.name != row.name || b.kind != row.kind) continue;
      if (found) ContractViolation("a contract member is bound twice");
      found = &b;
    }
    if (!found) ContractViolation("a contract member is not bound");
    if (!com::internal::SignatureFits(row.params, found->params))
      ContractViolation("a member's parameters differ from its contract row");
    table.rows[i] = DispatchRow{row, found->call, static_cast<UINT>(inCount)};
  }
  for (const auto& b : bindings) {
    bool used = false;
    for (const auto& row : contract) used = used || (b.name == row.name && b.kind == row.kind);
    if (!used) ContractViolation("a binding names no member of the contract");
  }
  return table;
}

// What the runtime checks before a member runs (caller's role, impersonation).
class QM_COM_API DispatchGate {
 public:
  // S_OK lets the call run; a failure (E_ACCESSDENIED, ...) is Invoke's result.
  virtual HRESULT BeforeCall(const DispatchContract& member, REFIID iid) = 0;

 protected:
  ~DispatchGate() = default;
};
// Installs the process's gate (null: every call runs); answers the previous.
QM_COM_API DispatchGate* SetDispatchGate(DispatchGate* gate);

namespace com::internal {
QM_COM_API HRESULT GetIDsOfNames(std::span<const DispatchRow> rows, REFIID riid, LPOLESTR* names,
                                 UINT count, DISPID* ids);
QM_COM_API HRESULT Invoke(std::span<const DispatchRow> rows, void* self, REFIID iid, DISPID id,
                          REFIID riid, WORD flags, DISPPARAMS* dp, VARIANT* result,
                          EXCEPINFO* excepInfo, UINT* argErr);
}  // namespace com::internal

// IUnknown and IDispatch for Derived, which has a public
//   static constexpr auto kDispatchTable = qm::BindContract<Derived>(...);
// Interface derives from IDispatch; More are further interfaces.
template <typename Derived, typename Interface, typename... More>
class DispatchObject : public ComObject<Interface, More...> {
 public:
  HRESULT GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
    if (!ppTInfo) return E_POINTER;
    *ppTInfo = nullptr;
    return DISP_E_BADINDEX;
  }
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID,
                        DISPID* rgDispId) override {
    return com::internal::GetIDsOfNames(Rows(), riid, rgszNames, cNames, rgDispId);
  }
  HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                 VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
    return com::internal::Invoke(Rows(), static_cast<Derived*>(this), Interface::iid, dispIdMember,
                                 riid, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
  }

  // The member table (for the runtime and for tests).
  static std::span<const DispatchRow> Rows() {
    static_assert(IsTableOf(Derived::kDispatchTable),
                  "kDispatchTable must be bound with BindContract<Derived>");
    return Derived::kDispatchTable.rows;
  }

 private:
  template <std::size_t N>
  static constexpr bool IsTableOf(const DispatchTable<Derived, N>&) {
    return true;
  }
  template <typename T>
  static constexpr bool IsTableOf(const T&) {
    return false;
  }
};

}  // namespace qm
