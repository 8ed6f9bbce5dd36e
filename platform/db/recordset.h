// The ADO Recordset of the database layer, always with a client cursor: Open
// runs the statement and fetches every row; the rows are then walked, found,
// sorted, changed and deleted in memory, and changes go back to the database
// row by row through the table's key.
//
// What it reproduces of ADO:
//   - Open(source, connection or connection string, cursor type, lock type,
//     options); options adCmdTable (2), or a lone table name with
//     adCmdUnknown, opens a whole table; the default lock
//     (adLockUnspecified) is read-only, as in ADO;
//   - RecordCount, EOF/BOF, MoveFirst/MoveLast/MoveNext/MovePrevious/Move(n):
//     moving forward while at EOF (or back while at BOF) raises
//     adErrNoCurrentRecord; MoveFirst on an empty recordset does not;
//   - Find("ID=12", skip, direction): comparison criteria "name op value"
//     with =, <>, <, >, <=, >=, LIKE and values 12, -3, 1.5, 'text', #date#;
//     not found leaves the cursor at EOF (forward) or BOF (backward);
//   - Sort = "col [ASC|DESC], ...": by typed value (numbers as numbers,
//     dates as dates, texts without case);
//   - Fields by index or by name (names without case), GetCollect/PutCollect;
//   - writes on recordsets of one table with an integer key (ID, EntryID...)
//     opened with a lock other than read-only: field writes then Update,
//     AddNew then Update (the new row comes back with its key and defaults),
//     CancelUpdate, Delete of the current row (the row leaves the recordset,
//     so "delete, MoveFirst, until EOF" loops end). A write without a
//     current row raises adErrNoCurrentRecord; moving with a pending change
//     updates first, as ADO does.
// Every cursor type behaves like a static cursor: the rows are a snapshot.
// Failures raise _com_error with a description.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/variant.h"
#include "platform/db/ado_enums.h"
#include "platform/db/connection.h"
#include "platform/db/db_value.h"
#include "platform/db/export.h"
#include "platform/db/recordset_value.h"

namespace qm::db {

namespace internal {
class Backend;
}

class Recordset;

class QM_DB_API Field {
 public:
  const std::string& GetName() const;
  std::int32_t GetType() const;  // DataTypeEnum
  // The value in the current row as a VARIANT (adErrNoCurrentRecord without
  // one), see db_variant.h.
  _variant_t GetValue() const;
  // Changes the value in the current row; Update stores it. A text given to a
  // date field must be a date ("MM/dd/yyyy H:mm:ss" or ISO).
  void PutValue(const _variant_t& value);
  // The same without VARIANTs.
  DbValue GetDbValue() const;
  void PutDbValue(DbValue value);

 private:
  friend class Recordset;
  Field(Recordset* owner, int index) : m_owner(owner), m_index(index) {}
  Recordset* m_owner;
  int m_index;
};

class QM_DB_API Fields {
 public:
  std::int32_t GetCount() const { return static_cast<std::int32_t>(m_items.size()); }
  // By position (adErrItemNotFound when out of range) or by name, compared
  // without case (adErrItemNotFound when no column has it).
  Field& GetItem(std::int32_t index);
  Field& GetItem(std::string_view name);

 private:
  friend class Recordset;
  std::vector<Field> m_items;
  Recordset* m_owner = nullptr;
};

class QM_DB_API Recordset {
 public:
  Recordset();
  ~Recordset();
  Recordset(const Recordset&) = delete;
  Recordset& operator=(const Recordset&) = delete;

  void PutCursorLocation(std::int32_t location) { m_cursorLocation = location; }
  std::int32_t GetCursorLocation() const { return m_cursorLocation; }
  std::int32_t GetCursorType() const { return m_cursorType; }
  std::int32_t GetLockType() const { return m_lockType; }

  void Open(std::string_view source, Connection& activeConnection,
            std::int32_t cursorType = adOpenUnspecified, std::int32_t lockType = adLockUnspecified,
            std::int32_t options = adCmdUnknown);
  // Opens a connection of the recordset's own with the connection string.
  void Open(std::string_view source, std::string_view connectionString,
            std::int32_t cursorType = adOpenUnspecified, std::int32_t lockType = adLockUnspecified,
            std::int32_t options = adCmdUnknown);
  // Reopens a copy (read-only, no database behind it).
  void OpenValue(RecordsetValue value);
  void Close();
  std::int32_t GetState() const { return m_open ? adStateOpen : adStateClosed; }

  std::int32_t GetRecordCount() const;
  bool GetEndOfFile() const;
  bool GetBOF() const;
  // Position from 1 of the current row; -1 (unknown) at BOF, -3 at EOF.
  std::int32_t GetAbsolutePosition() const;

  void MoveFirst();
  void MoveLast();
  void MoveNext();
  void MovePrevious();
  void Move(std::int32_t numRecords);

  void Find(std::string_view criteria, std::int32_t skipRecords = 0,
            std::int32_t searchDirection = adSearchForward);

  void PutSort(std::string_view sort);
  const std::string& GetSort() const { return m_sort; }

  Fields& GetFields();
  // Field values by position or name: as VARIANTs (ADO's Collect) ...
  _variant_t GetCollect(std::int32_t index) { return GetFields().GetItem(index).GetValue(); }
  _variant_t GetCollect(std::string_view name) { return GetFields().GetItem(name).GetValue(); }
  void PutCollect(std::int32_t index, const _variant_t& v) {
    GetFields().GetItem(index).PutValue(v);
  }
  void PutCollect(std::string_view name, const _variant_t& v) {
    GetFields().GetItem(name).PutValue(v);
  }
  // ... and as DbValues.
  DbValue GetDbValue(std::int32_t index) { return GetFields().GetItem(index).GetDbValue(); }
  DbValue GetDbValue(std::string_view name) { return GetFields().GetItem(name).GetDbValue(); }
  void PutDbValue(std::int32_t index, DbValue v) {
    GetFields().GetItem(index).PutDbValue(std::move(v));
  }
  void PutDbValue(std::string_view name, DbValue v) {
    GetFields().GetItem(name).PutDbValue(std::move(v));
  }

  void AddNew();
  void Update();
  void CancelUpdate();
  // Cancels a pending change (CancelUpdate when one is pending); never fails.
  void Cancel();
  void Delete(std::int32_t affectRecords = adAffectCurrent);
  std::int32_t GetEditMode() const { return m_editMode; }

  // The rows as they are now (after sorting and changes), as a value.
  RecordsetValue Snapshot() const;
  // The same rows in RecordsetValue's binary form, appended to *out without
  // an intermediate copy (what travels when the recordset is sent).
  void AppendValueBytes(std::string* out) const;

  // For Connection and Command: runs a translated statement with bound
  // values and, when it returns rows, opens on them.
  // The values are read where they are (they outlive the call).
  void OpenStatement(const std::shared_ptr<internal::Backend>& db, const std::string& sql,
                     const std::vector<const DbValue*>& parameters, std::int32_t lockType,
                     std::int32_t* recordsAffected, bool discardRows);

 private:
  friend class Field;
  friend class Fields;
  void RequireOpen() const;
  void RequireCurrent() const;
  void RequireUpdatable() const;
  bool HasCurrent() const;
  void FinishPendingEdit();
  void DetectBaseTable();
  void SetValue(int column, DbValue value);
  DbValue ValueAt(int column) const;
  void ResetState();

  std::int32_t m_cursorLocation = adUseServer;
  std::int32_t m_cursorType = adOpenForwardOnly;
  std::int32_t m_lockType = adLockReadOnly;
  bool m_open = false;

  std::unique_ptr<Connection> m_ownConnection;  // when opened with a string
  std::shared_ptr<internal::Backend> m_db;
  std::vector<RecordsetColumn> m_columns;
  std::vector<std::vector<DbValue>> m_rows;
  Fields m_fields;

  // Position: -1 is BOF, m_rows.size() is EOF. After Delete the row at
  // m_pos is the one after the deleted row, and m_deletedCurrent is set until
  // the next move.
  std::int64_t m_pos = -1;
  bool m_deletedCurrent = false;
  std::string m_sort;

  // Writes: the one table of the source and its key column.
  std::string m_baseTable;
  int m_keyColumn = -1;

  std::int32_t m_editMode = adEditNone;
  std::vector<DbValue> m_editOriginal;  // the row before the pending change
  std::set<int> m_changed;
};

}  // namespace qm::db
