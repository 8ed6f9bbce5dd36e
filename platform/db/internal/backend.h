// An open database, whichever system serves it. Connection, Command and
// Recordset speak only this interface; SqliteDatabase (the embedded file) and
// PgDatabase (a server over libpq) implement it. Shared (shared_ptr) by a
// Connection and the recordsets opened on it. Errors are raised as
// _com_error with the database's message.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/db_value.h"

namespace qm::db::internal {

// What a result column is and where it comes from.
struct ColumnMeta {
  std::string name;        // as the select list or the schema spells it
  std::string baseTable;   // empty for an expression
  std::string baseColumn;  // empty for an expression
  std::string declType;    // the declared type, lower case ("integer", "datetime", "citext" ...)
  bool isDate = false;     // the column holds dates
};

// One prepared statement, borrowed from its database's cache while it lives.
class BackendStatement {
 public:
  virtual ~BackendStatement() = default;
  virtual int ParameterCount() const = 0;
  virtual void Bind(int index, const DbValue& value) = 0;  // index from 1
  // The same for a value that stays as it is until the statement is given
  // back: a text or bytes may then be read in place rather than copied.
  virtual void BindKept(int index, const DbValue& value) { Bind(index, value); }
  // Steps once: true when a row is ready, false when done. Raises on error.
  virtual bool Step() = 0;
  virtual int ColumnCount() const = 0;
  virtual DbValue Column(int index) const = 0;
  virtual ColumnMeta Meta(int index) const = 0;
  // True when the statement only reads.
  virtual bool ReadOnly() const = 0;
  // The rows the finished statement inserted, changed or deleted.
  virtual int RowsChanged() const = 0;
};

using StatementPtr = std::unique_ptr<BackendStatement>;

// "name" with inner quotes doubled: a name as both databases read it.
inline std::string QuoteName(std::string_view name) {
  std::string q = "\"";
  for (char c : name) {
    q += c;
    if (c == '"') q += '"';
  }
  return q + "\"";
}

class Backend {
 public:
  virtual ~Backend() = default;

  // Prepares exactly one statement (a second statement in the text is an
  // error: every command carries one).
  virtual StatementPtr Prepare(std::string_view sql) = 0;
  // Empty when sql is exactly one statement that only reads (a SELECT);
  // otherwise the reason it is not. Nothing runs.
  virtual std::string WhyNotReadOnlySelect(std::string_view sql) = 0;
  virtual bool readOnly() const = 0;
  // Each statement from now on runs at most `limit` (zero: no limit); see
  // statement_limit.h for how one past it, or one stopped, fails.
  virtual void SetStatementLimit(std::chrono::milliseconds limit) = 0;
  // See Connection::PutCheckpointPages; a server database has nothing to set.
  virtual void SetCheckpointPages(int pages) { (void)pages; }
  // See Connection::PutTemporaryInMemory; likewise.
  virtual void KeepTemporaryInMemory() {}

  virtual bool InTransaction() const = 0;
  virtual void Begin() = 0;
  virtual void Commit() = 0;
  // Never raises: used on close and in destructors too.
  virtual void Rollback() noexcept = 0;
  // A savepoint of the open transaction (the name a plain identifier), its
  // release, and the undoing of what followed it (it is released too).
  virtual void Savepoint(std::string_view name) = 0;
  virtual void ReleaseSavepoint(std::string_view name) = 0;
  virtual void RollbackToSavepoint(std::string_view name) = 0;

  // The n-th (from 1) parameter marker of a statement text.
  virtual std::string ParameterMarker(int n) const = 0;
  // The name of the table's integer key column, empty when it has none.
  virtual std::string IntegerKey(const std::string& table) = 0;
  // Inserts a row (columns[i] = values[i]; no columns: the defaults) and
  // returns the new row as stored, read back in the order of readColumns.
  virtual std::vector<DbValue> InsertRow(const std::string& table,
                                         const std::vector<std::string>& columns,
                                         const std::vector<DbValue>& values,
                                         const std::vector<std::string>& readColumns,
                                         const std::string& keyColumn) = 0;
};

}  // namespace qm::db::internal
