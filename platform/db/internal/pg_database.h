// One connection to a PostgreSQL server (libpq): its settings (DateStyle
// 'ISO, MDY', lock_timeout equal to the SQLite busy timeout, notices to the
// log), the schema on first use, and a cache of prepared statements
// (deallocated on eviction).
//
// Statements are prepared with untyped parameters, so the server infers each
// one's type from where it stands; values travel as text (binaries as
// bytes). A lost server connection raises an error saying so and is never
// retried on its own: a statement could land twice.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/db/connection_string.h"
#include "platform/db/internal/backend.h"
#include "platform/db/statement_limit.h"

namespace qm::db::internal {

class PgDatabase;

// A statement prepared on the server under its own name.
struct PgPrepared {
  std::string name;
  int parameterCount = 0;
  int columnCount = 0;  // of its result
};

class PgStatement final : public BackendStatement {
 public:
  PgStatement(PgDatabase* db, std::shared_ptr<PgPrepared> prepared);
  ~PgStatement() override;
  PgStatement(const PgStatement&) = delete;
  PgStatement& operator=(const PgStatement&) = delete;

  int ParameterCount() const override { return m_prepared->parameterCount; }
  void Bind(int index, const DbValue& value) override;
  bool Step() override;
  int ColumnCount() const override;
  DbValue Column(int index) const override;
  ColumnMeta Meta(int index) const override;
  bool ReadOnly() const override;
  int RowsChanged() const override;

 private:
  void Run();

  PgDatabase* m_db;
  std::shared_ptr<PgPrepared> m_prepared;
  std::vector<std::string> m_values;
  std::vector<bool> m_null;
  std::vector<int> m_binary;
  PGresult* m_result = nullptr;
  int m_row = -1;
};

class PgDatabase final : public Backend, public Interruptible {
 public:
  // Connects and, on a database without it, creates the schema. readOnly:
  // every statement runs in a READ ONLY transaction.
  static std::shared_ptr<PgDatabase> Open(const DbLocation& where, bool readOnly);
  ~PgDatabase() override;
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;

  StatementPtr Prepare(std::string_view sql) override;
  std::string WhyNotReadOnlySelect(std::string_view sql) override;
  bool readOnly() const override { return m_readOnly; }
  // The session's statement_timeout.
  void SetStatementLimit(std::chrono::milliseconds limit) override;
  // Asks the server to cancel the running statement.
  void Interrupt() override;
  bool InTransaction() const override;
  void Begin() override;
  void Commit() override;
  void Rollback() noexcept override;
  void Savepoint(std::string_view name) override { Exec("SAVEPOINT " + std::string(name)); }
  void ReleaseSavepoint(std::string_view name) override {
    Exec("RELEASE SAVEPOINT " + std::string(name));
  }
  void RollbackToSavepoint(std::string_view name) override {
    Exec("ROLLBACK TO SAVEPOINT " + std::string(name));
    Exec("RELEASE SAVEPOINT " + std::string(name));
  }
  std::string ParameterMarker(int n) const override { return "$" + std::to_string(n); }
  std::string IntegerKey(const std::string& table) override;
  std::vector<DbValue> InsertRow(const std::string& table, const std::vector<std::string>& columns,
                                 const std::vector<DbValue>& values,
                                 const std::vector<std::string>& readColumns,
                                 const std::string& keyColumn) override;

  PGconn* handle() const { return m_conn; }

  // Runs a statement (or a script) without parameters; raises on error.
  void Exec(const std::string& sql);
  // Raises the error of a failed result (and frees it).
  [[noreturn]] void Raise(PGresult* result) const;

  // What a result column holds, from its type.
  DbValue Value(const PGresult* result, int row, int column) const;
  ColumnMeta Meta(const PGresult* result, int column);

 private:
  friend class PgStatement;
  PgDatabase(PGconn* conn, std::string description, bool readOnly);
  void EnsureSchema();
  void Configure();
  void GiveBack(const std::string& sql, std::shared_ptr<PgPrepared> prepared);
  std::string TableName(Oid table);
  std::string ColumnName(Oid table, int column);

  // Raises what ended a cancelled statement, when the limit or a stop did.
  void RaiseIfEnded(const PGresult* result);

  PGconn* m_conn;
  PGcancel* m_cancel = nullptr;  // made with the limit
  std::chrono::milliseconds m_limit{0};
  std::atomic<bool> m_interrupted{false};
  std::string m_description;
  bool m_readOnly;
  Oid m_citext = 0;
  unsigned m_nextName = 0;
  // Prepared statements by text, most recently used first.
  std::list<std::pair<std::string, std::shared_ptr<PgPrepared>>> m_lru;
  std::unordered_map<std::string, decltype(m_lru)::iterator> m_cache;
  std::map<Oid, std::string> m_tables;
  std::map<std::pair<Oid, int>, std::string> m_columns;
  std::map<std::string, std::string> m_keys;
  static constexpr size_t kCacheLimit = 64;
};

}  // namespace qm::db::internal
