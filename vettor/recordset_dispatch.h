// A recordset handed to a client as IDispatch, as the administration methods
// return their recordsets: the object owns the recordset; clients in the
// service process take it back with RecordsetFromDispatch, and callers by
// name read its RecordCount.
//
// This stands in for the database layer's recordset objects until they are
// reachable from here; it is all the administration class needs of them.
#pragma once

#include "platform/com/unknown.h"
#include "platform/db/recordset.h"

// {7E1D4C52-9A0B-4E61-8C3F-2B5D6A7E8F10}
inline constexpr IID IID_IAdminRecordset = {
    0x7E1D4C52, 0x9A0B, 0x4E61, {0x8C, 0x3F, 0x2B, 0x5D, 0x6A, 0x7E, 0x8F, 0x10}};

struct IAdminRecordset : IDispatch {
  static constexpr const IID& iid = IID_IAdminRecordset;
  using BaseInterface = IDispatch;
  virtual qm::db::RecordsetPtr Recordset() = 0;
};

// A new object over rs (its reference is the caller's).
CComPtr<IDispatch> MakeRecordsetDispatch(qm::db::RecordsetPtr rs);
// The recordset of an object made above; null for any other object.
qm::db::RecordsetPtr RecordsetFromDispatch(IDispatch* object);
