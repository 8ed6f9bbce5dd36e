#include "platform/db/db_variant.h"

#include <cstring>
#include <limits>

#include "platform/base/text.h"
#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/db/db_errors.h"

namespace qm::db {
namespace {

[[noreturn]] void RaiseTypeMismatch(VARTYPE vt) {
  RaiseDbError(DISP_E_TYPEMISMATCH, "A value of VARIANT type " + std::to_string(vt) +
                                        " cannot be stored in the database");
}

}  // namespace

_variant_t ToVariant(const DbValue& value) {
  _variant_t v;
  switch (value.kind()) {
    case DbValue::Kind::Null:
      v.vt = VT_NULL;
      break;
    case DbValue::Kind::Integer: {
      const std::int64_t i = value.AsInteger();
      if (i >= std::numeric_limits<std::int32_t>::min() &&
          i <= std::numeric_limits<std::int32_t>::max()) {
        v.vt = VT_I4;
        v.lVal = static_cast<LONG>(i);
      } else {
        v.vt = VT_I8;
        v.llVal = i;
      }
      break;
    }
    case DbValue::Kind::Real:
      v.vt = VT_R8;
      v.dblVal = value.AsReal();
      break;
    case DbValue::Kind::Text:
      v.vt = VT_BSTR;
      v.bstrVal = AllocBstr(std::string_view(value.AsText()));
      if (!v.bstrVal) RaiseDbError(E_OUTOFMEMORY, "Out of memory for a text value");
      break;
    case DbValue::Kind::Date:
      v.vt = VT_DATE;
      v.date = value.AsDate();
      break;
    case DbValue::Kind::Binary: {
      const DbBytes& bytes = value.AsBinary();
      SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
      if (!sa) RaiseDbError(E_OUTOFMEMORY, "Out of memory for a binary value");
      void* data = nullptr;
      if (!bytes.empty() && SUCCEEDED(SafeArrayAccessData(sa, &data))) {
        std::memcpy(data, bytes.data(), bytes.size());
        SafeArrayUnaccessData(sa);
      }
      v.vt = VT_ARRAY | VT_UI1;
      v.parray = sa;
      break;
    }
  }
  return v;
}

DbValue FromVariant(const VARIANT& in) {
  const VARIANT* v = &in;
  if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) v = v->pvarVal;
  const bool byref = (v->vt & VT_BYREF) != 0;
  const VARTYPE vt = static_cast<VARTYPE>(v->vt & ~VT_BYREF);
  if (byref && !v->byref) RaiseTypeMismatch(v->vt);
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
      return DbValue();
    case VT_I1:
      return DbValue::Integer(byref ? *static_cast<const CHAR*>(v->byref) : v->cVal);
    case VT_UI1:
      return DbValue::Integer(byref ? *v->pbVal : v->bVal);
    case VT_I2:
      return DbValue::Integer(byref ? *v->piVal : v->iVal);
    case VT_UI2:
      return DbValue::Integer(byref ? *static_cast<const USHORT*>(v->byref) : v->uiVal);
    case VT_I4:
    case VT_INT:
      return DbValue::Integer(byref ? *v->plVal : v->lVal);
    case VT_UI4:
    case VT_UINT:
      return DbValue::Integer(byref ? *static_cast<const ULONG*>(v->byref) : v->ulVal);
    case VT_I8:
      return DbValue::Integer(byref ? *v->pllVal : v->llVal);
    case VT_UI8: {
      const ULONGLONG u = byref ? *static_cast<const ULONGLONG*>(v->byref) : v->ullVal;
      if (u > static_cast<ULONGLONG>(std::numeric_limits<std::int64_t>::max()))
        RaiseTypeMismatch(v->vt);
      return DbValue::Integer(static_cast<std::int64_t>(u));
    }
    case VT_BOOL:
      return DbValue::Integer((byref ? *v->pboolVal : v->boolVal) ? 1 : 0);
    case VT_R4:
      return DbValue::Real(byref ? *static_cast<const FLOAT*>(v->byref) : v->fltVal);
    case VT_R8:
      return DbValue::Real(byref ? *v->pdblVal : v->dblVal);
    case VT_DATE:
      return DbValue::Date(byref ? *v->pdate : v->date);
    case VT_BSTR:
      return DbValue::Text(BstrToUtf8(byref ? *v->pbstrVal : v->bstrVal));
    case VT_ARRAY | VT_UI1: {
      SAFEARRAY* sa = byref ? *v->pparray : v->parray;
      if (!sa) return DbValue::Binary({});
      LONG lo = 0, hi = -1;
      SafeArrayGetLBound(sa, 1, &lo);
      SafeArrayGetUBound(sa, 1, &hi);
      DbBytes bytes(hi >= lo ? static_cast<size_t>(hi - lo + 1) : 0);
      void* data = nullptr;
      if (!bytes.empty() && SUCCEEDED(SafeArrayAccessData(sa, &data))) {
        std::memcpy(bytes.data(), data, bytes.size());
        SafeArrayUnaccessData(sa);
      }
      return DbValue::Binary(std::move(bytes));
    }
    default:
      break;
  }
  RaiseTypeMismatch(v->vt);
}

}  // namespace qm::db
