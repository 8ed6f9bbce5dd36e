// A Recordset behind IDispatch: what the administration interface hands its
// callers, and what they read by name (RecordCount, EOF, Fields ...).
//
// The object travels by value (IMarshalByValue): when it crosses an RPC
// connection the receiver gets its own read-only copy of the rows, in the
// order they are sorted in, positioned on the first row, which lives on when
// the sender goes away. The copy's rows are written once into the message
// on the sending side and read once from it on the receiving side. A
// process that receives recordsets calls RegisterRecordsetValueClass once
// (making a recordset object does it too).
//
// Members, with ADO's names (contracts below): RecordCount, EOF, BOF,
// AbsolutePosition, State, MoveFirst, MoveLast, MoveNext, MovePrevious,
// Move(n), Find(criteria, skip, direction), Sort (get and put), Close,
// Collect(index or name), and Fields, the default member: Count and
// Item(index or name) -> Field with Value (default member; get and put),
// Name, Type and ActualSize. A Field reads the recordset's current row at
// the time it is asked. Errors of the recordset reach the caller as their
// HRESULT and description.
//
// C++ callers reach the Recordset itself with RecordsetFromDispatch.
#pragma once

#include "platform/com/dispatch.h"
#include "platform/db/connection.h"
#include "platform/db/export.h"

// The class of recordsets that travel by value.
inline constexpr CLSID CLSID_QmRecordsetValue = {
    0x8E2F4B17, 0x5C3A, 0x4A9D, {0x93, 0x0E, 0x61, 0xD7, 0x2B, 0x48, 0xC5, 0x0A}};
inline constexpr IID IID_IRecordsetObject = {
    0x8E2F4B18, 0x5C3A, 0x4A9D, {0x93, 0x0E, 0x61, 0xD7, 0x2B, 0x48, 0xC5, 0x0A}};
inline constexpr IID IID_IRecordsetFields = {
    0x8E2F4B19, 0x5C3A, 0x4A9D, {0x93, 0x0E, 0x61, 0xD7, 0x2B, 0x48, 0xC5, 0x0A}};
inline constexpr IID IID_IRecordsetField = {
    0x8E2F4B1A, 0x5C3A, 0x4A9D, {0x93, 0x0E, 0x61, 0xD7, 0x2B, 0x48, 0xC5, 0x0A}};

// The recordset object's interface: its automation members, and the
// Recordset for callers in C++.
struct QM_DB_API IRecordsetObject : IDispatch {
  static constexpr const IID& iid = IID_IRecordsetObject;
  using BaseInterface = IDispatch;
  virtual qm::db::RecordsetPtr GetRecordset() = 0;
};

struct QM_DB_API IRecordsetFields : IDispatch {
  static constexpr const IID& iid = IID_IRecordsetFields;
  using BaseInterface = IDispatch;
};

struct QM_DB_API IRecordsetField : IDispatch {
  static constexpr const IID& iid = IID_IRecordsetField;
  using BaseInterface = IDispatch;
};

namespace qm::db {

// Whoever holds a recordset may read it: every member needs only the
// member role and none impersonates.
inline constexpr DispatchContract kRecordsetContract[] = {
    {"Fields", 0, DispatchKind::PropertyGet, "*D", false, Role::Member},
    {"RecordCount", 1, DispatchKind::PropertyGet, "*L", false, Role::Member},
    {"EOF", 2, DispatchKind::PropertyGet, "*b", false, Role::Member},
    {"BOF", 3, DispatchKind::PropertyGet, "*b", false, Role::Member},
    {"AbsolutePosition", 4, DispatchKind::PropertyGet, "*L", false, Role::Member},
    {"State", 5, DispatchKind::PropertyGet, "*L", false, Role::Member},
    {"MoveFirst", 6, DispatchKind::Method, "", false, Role::Member},
    {"MoveLast", 7, DispatchKind::Method, "", false, Role::Member},
    {"MoveNext", 8, DispatchKind::Method, "", false, Role::Member},
    {"MovePrevious", 9, DispatchKind::Method, "", false, Role::Member},
    {"Move", 10, DispatchKind::Method, "L", false, Role::Member},
    {"Find", 11, DispatchKind::Method, "BLL", false, Role::Member},
    {"Sort", 12, DispatchKind::PropertyGet, "*B", false, Role::Member},
    {"Sort", 12, DispatchKind::PropertyPut, "B", false, Role::Member},
    {"Close", 13, DispatchKind::Method, "", false, Role::Member},
    {"Collect", 14, DispatchKind::PropertyGet, "V*V", false, Role::Member},
};

inline constexpr DispatchContract kFieldsContract[] = {
    {"Item", 0, DispatchKind::PropertyGet, "V*D", false, Role::Member},
    {"Count", 1, DispatchKind::PropertyGet, "*L", false, Role::Member},
};

inline constexpr DispatchContract kFieldContract[] = {
    {"Value", 0, DispatchKind::PropertyGet, "*V", false, Role::Member},
    {"Value", 0, DispatchKind::PropertyPut, "V", false, Role::Member},
    {"Name", 1, DispatchKind::PropertyGet, "*B", false, Role::Member},
    {"Type", 2, DispatchKind::PropertyGet, "*L", false, Role::Member},
    {"ActualSize", 3, DispatchKind::PropertyGet, "*L", false, Role::Member},
};

// The recordset (open or closed) as an object; *object receives its first
// reference.
QM_DB_API HRESULT MakeRecordsetDispatch(RecordsetPtr recordset, IDispatch** object);

// The Recordset behind an object made by MakeRecordsetDispatch or received
// by value; null for any other object (or null).
QM_DB_API RecordsetPtr RecordsetFromDispatch(IUnknown* object);

// Lets this process rebuild recordsets it receives by value. Idempotent.
QM_DB_API void RegisterRecordsetValueClass();

}  // namespace qm::db
