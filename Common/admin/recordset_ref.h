// The client's hold on a recordset that the service handed over.
//
// The service answers its recordset methods with the IDispatch of a
// client-cursor recordset, which travels by value: on this side it is a
// local object over a qm::db::Recordset snapshot. The client asks that
// IDispatch for IAdminRecordset (its stand-in for ADO's _Recordset) and
// works on the snapshot directly; an object that does not answer it is no
// recordset.
#pragma once

#include "platform/base/guid.h"
#include "platform/com/unknown.h"
#include "platform/db/recordset.h"

// {6F2C0C3E-7A51-4C1B-9E0D-2B8D4C1A9F31}
inline constexpr IID IID_IAdminRecordset = {
    0x6F2C0C3E, 0x7A51, 0x4C1B, {0x9E, 0x0D, 0x2B, 0x8D, 0x4C, 0x1A, 0x9F, 0x31}};

struct IAdminRecordset : IDispatch {
  static constexpr const IID& iid = IID_IAdminRecordset;
  using BaseInterface = IDispatch;
  // The rows; owned by the object, valid while a reference is held.
  virtual qm::db::Recordset* GetRecordset() = 0;
};

using _RecordsetPtr = CComPtr<IAdminRecordset>;
