#include "platform/com/dispatch.h"

#include <atomic>
#include <new>

#include "platform/com/com_error.h"
#include "platform/com/error_info.h"

namespace qm {

namespace {

std::atomic<DispatchGate*> g_gate{nullptr};

constexpr char16_t asciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? c + 32 : c; }

bool sameNameIgnoringCase(std::string_view name, const OLECHAR* text) {
  std::size_t i = 0;
  for (; i < name.size(); ++i) {
    if (text[i] == 0 || asciiLower(text[i]) != asciiLower(static_cast<unsigned char>(name[i])))
      return false;
  }
  return text[i] == 0;
}

bool wants(DispatchKind kind, WORD flags) {
  switch (kind) {
    case DispatchKind::Method:
      return flags & DISPATCH_METHOD;
    case DispatchKind::PropertyGet:
      return flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET);
    case DispatchKind::PropertyPut:
      return flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
  }
  return false;
}

HRESULT checkNamedArguments(const DispatchRow& row, const DISPPARAMS& dp) {
  if (row.member.kind != DispatchKind::PropertyPut)
    return dp.cNamedArgs == 0 ? S_OK : DISP_E_NONAMEDARGS;
  if (dp.cNamedArgs == 0) return DISP_E_PARAMNOTFOUND;
  if (dp.cNamedArgs > 1 || dp.rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) return DISP_E_NONAMEDARGS;
  return S_OK;
}

// The texts of the thread's error information into EXCEPINFO (the
// information stays with the thread).
void fillExcepInfo(EXCEPINFO* ei, HRESULT hr) {
  CComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, &info) != S_OK) return;
  *ei = EXCEPINFO{};
  ei->scode = hr;
  info->GetSource(&ei->bstrSource);
  info->GetDescription(&ei->bstrDescription);
  SetErrorInfo(0, info);
}

}  // namespace

namespace com::internal {

void ContractViolation(const char* /*reason*/) {}

HRESULT GetIDsOfNames(std::span<const DispatchRow> rows, REFIID riid, LPOLESTR* names, UINT count,
                      DISPID* ids) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (!names || !ids || count == 0) return E_INVALIDARG;
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  if (!names[0]) return DISP_E_UNKNOWNNAME;
  for (const DispatchRow& row : rows) {
    if (sameNameIgnoringCase(row.member.name, names[0])) {
      ids[0] = row.member.dispid;
      // Members take no named arguments, so no parameter name is known.
      return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
    }
  }
  return DISP_E_UNKNOWNNAME;
}

HRESULT Invoke(std::span<const DispatchRow> rows, void* self, REFIID iid, DISPID id, REFIID riid,
               WORD flags, DISPPARAMS* dp, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) {
  SetErrorInfo(0, nullptr);
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  constexpr WORD kKnownFlags =
      DISPATCH_METHOD | DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF;
  if (!dp || (flags & kKnownFlags) == 0 || (flags & ~kKnownFlags) != 0) return E_INVALIDARG;
  if ((dp->cArgs && !dp->rgvarg) || dp->cNamedArgs > dp->cArgs ||
      (dp->cNamedArgs && !dp->rgdispidNamedArgs))
    return E_INVALIDARG;
  // A put asks for puts only; a method call also reaches a property get.
  const WORD sought = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF))
                          ? (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF))
                          : flags;
  const DispatchRow* row = nullptr;
  for (const DispatchRow& r : rows) {
    if (r.member.dispid != id || !wants(r.member.kind, sought)) continue;
    // Prefer the method when a call names both kinds.
    if (!row || r.member.kind == DispatchKind::Method) row = &r;
  }
  if (!row) return DISP_E_MEMBERNOTFOUND;
  if (HRESULT hr = checkNamedArguments(*row, *dp); FAILED(hr)) return hr;
  if (dp->cArgs != row->inCount) return DISP_E_BADPARAMCOUNT;
  if (DispatchGate* gate = g_gate.load(std::memory_order_acquire)) {
    if (HRESULT hr = gate->BeforeCall(row->member, iid); FAILED(hr)) return hr;
  }

  HRESULT hr;
  try {
    hr = row->call(self, row->member.params, *dp, result, argErr);
  } catch (const _com_error& e) {
    hr = FAILED(e.Error()) ? e.Error() : E_FAIL;
    try {
      SetThreadErrorInfo(e.Description(), e.Source(), iid);
    } catch (const std::bad_alloc&) {
    }
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  } catch (...) {
    hr = E_FAIL;
  }
  if (FAILED(hr) && excepInfo) fillExcepInfo(excepInfo, hr);
  return hr;
}

}  // namespace com::internal

DispatchGate* SetDispatchGate(DispatchGate* gate) {
  return g_gate.exchange(gate, std::memory_order_acq_rel);
}

}  // namespace qm
