// Row values as VARIANTs, the way the system's code reads and writes fields:
//   NULL -> VT_NULL; integers -> VT_I4 when they fit 32 bits (count(*) too),
//   else VT_I8; doubles -> VT_R8; texts -> VT_BSTR; dates -> VT_DATE;
//   bytes -> VT_ARRAY | VT_UI1 (lower bound 0).
// The other way round every integer and boolean type, VT_R4/VT_R8, VT_DATE,
// VT_BSTR, VT_EMPTY/VT_NULL, VT_ARRAY | VT_UI1 and VT_BYREF of these are
// accepted; anything else raises DISP_E_TYPEMISMATCH.
#pragma once

#include "platform/com/variant.h"
#include "platform/db/db_value.h"
#include "platform/db/export.h"

namespace qm::db {

QM_DB_API _variant_t ToVariant(const DbValue& value);
QM_DB_API DbValue FromVariant(const VARIANT& value);

}  // namespace qm::db
