// One open SQLite database file: the handle, its settings (WAL, busy
// timeout), its schema on first use, and a small cache of prepared
// statements. Shared (shared_ptr) by a Connection and the recordsets opened
// on it. Errors are raised as _com_error with SQLite's message.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/db/db_value.h"
#include "platform/db/internal/backend.h"
#include "platform/db/statement_limit.h"

namespace qm::db::internal {

class SqliteDatabase;

// A prepared statement borrowed from the cache; reset and given back when it
// goes out of scope.
class Statement final : public BackendStatement {
 public:
  Statement(SqliteDatabase* db, sqlite3_stmt* stmt, std::string key);
  ~Statement() override;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* get() const { return m_stmt; }
  int ParameterCount() const override { return sqlite3_bind_parameter_count(m_stmt); }
  void Bind(int index, const DbValue& value) override { Bind(index, value, SQLITE_TRANSIENT); }
  void BindKept(int index, const DbValue& value) override { Bind(index, value, SQLITE_STATIC); }
  bool Step() override;
  int ColumnCount() const override { return sqlite3_column_count(m_stmt); }
  // The column's value; a text in a DATETIME column becomes a date.
  DbValue Column(int index) const override;
  ColumnMeta Meta(int index) const override;
  // True when the statement (its first token) only reads.
  bool ReadOnly() const override { return sqlite3_stmt_readonly(m_stmt) != 0; }
  int RowsChanged() const override;

 private:
  // `keep` is SQLITE_TRANSIENT (SQLite copies a text or bytes) or
  // SQLITE_STATIC (it reads them where they are).
  void Bind(int index, const DbValue& value, sqlite3_destructor_type keep);

  SqliteDatabase* m_db;
  sqlite3_stmt* m_stmt;
  std::string m_key;
};

// Exported for the tests that reach the handle of a connection's database.
class QM_DB_API SqliteDatabase final : public Backend, public Interruptible {
 public:
  // Opens (creating when missing, with the schema) the file. The folder is
  // created when missing; new files are readable and writable by owner and
  // group only.
  static std::shared_ptr<SqliteDatabase> Open(const std::string& path);
  // Opens the file for reading only: SQLite's read-only mode, query_only,
  // and an authorizer that lets statements read tables and call functions
  // and nothing else, so no statement and no function can write through it.
  // A missing file is first created with the schema.
  static std::shared_ptr<SqliteDatabase> OpenReadOnly(const std::string& path);
  ~SqliteDatabase() override;
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  sqlite3* handle() const { return m_db; }
  const std::string& path() const { return m_path; }

  // Prepares exactly one statement (a second statement in the text is an
  // error: every command carries one).
  StatementPtr Prepare(std::string_view sql) override;
  // The same, as SQLite's own statement (for the layer's own queries).
  std::unique_ptr<Statement> PrepareStatement(std::string_view sql);
  // Empty when sql is exactly one statement that only reads: a SELECT (WITH
  // and compound forms included) that reads tables and calls functions;
  // otherwise the reason it is not. Nothing runs.
  std::string WhyNotReadOnlySelect(std::string_view sql) override;
  bool readOnly() const override { return m_readOnly; }
  void SetStatementLimit(std::chrono::milliseconds limit) override;
  void SetCheckpointPages(int pages) override { sqlite3_wal_autocheckpoint(m_db, pages); }
  void KeepTemporaryInMemory() override { Exec("PRAGMA temp_store = MEMORY"); }
  void Interrupt() override { m_interrupted = true; }

  // Runs a script of statements without results.
  void Exec(const std::string& sql);
  // Runs one statement without results, prepared once and kept.
  void Run(std::string_view sql);

  std::int64_t LastInsertRowId() const { return sqlite3_last_insert_rowid(m_db); }
  int Changes() const { return sqlite3_changes(m_db); }
  bool InTransaction() const override { return sqlite3_get_autocommit(m_db) == 0; }
  // Through the statement cache: a writer that stores in many small
  // transactions prepares them once.
  void Begin() override { Run("BEGIN IMMEDIATE"); }
  void Commit() override { Run("COMMIT"); }
  void Savepoint(std::string_view name) override { Exec("SAVEPOINT " + std::string(name)); }
  void ReleaseSavepoint(std::string_view name) override {
    Exec("RELEASE " + std::string(name));
  }
  void RollbackToSavepoint(std::string_view name) override {
    Exec("ROLLBACK TO " + std::string(name) + "; RELEASE " + std::string(name));
  }
  void Rollback() noexcept override;

  std::string ParameterMarker(int) const override { return "?"; }
  // The table's INTEGER PRIMARY KEY (its row id).
  std::string IntegerKey(const std::string& table) override;
  std::vector<DbValue> InsertRow(const std::string& table, const std::vector<std::string>& columns,
                                 const std::vector<DbValue>& values,
                                 const std::vector<std::string>& readColumns,
                                 const std::string& keyColumn) override;

  [[noreturn]] void Raise(int rc) const;

  // How long a statement waits for another connection's write lock.
  static constexpr std::chrono::milliseconds kBusyTimeout{10000};

 private:
  friend class Statement;
  explicit SqliteDatabase(sqlite3* db, std::string path, bool readOnly = false);
  void RestoreAuthorizer();
  void GiveBack(sqlite3_stmt* stmt, const std::string& key);
  void EnsureSchema();
  int SchemaVersion();
  // The limit's progress handler: non-zero ends the running statement.
  static int OnProgress(void* self);
  // A statement that starts running under the limit.
  void StartLimitedStatement();
  // Raises what ended an interrupted statement, when the limit or a stop did.
  void RaiseIfEnded() const;

  enum class Ended { kNo, kLimit, kStop };
  std::chrono::milliseconds m_limit{0};
  std::chrono::steady_clock::time_point m_deadline{};
  std::atomic<bool> m_interrupted{false};
  bool m_stepping = false;  // a limited statement's step runs (its thread only)
  Ended m_ended = Ended::kNo;

  sqlite3* m_db;
  std::string m_path;
  bool m_readOnly;
  std::mutex m_cacheLock;
  std::unordered_multimap<std::string, sqlite3_stmt*> m_cache;  // idle statements
  static constexpr size_t kCacheLimit = 48;
};

// True for a declared column type that holds dates ("DATETIME", "DATE"...).
bool IsDateDeclType(const char* declType);

}  // namespace qm::db::internal
