/*
 * Opens an embedded or server database and runs statements and transactions on it. Open resolves
 * the connection string, picks backend and dialect together and applies the stored time limit;
 * Execute then takes the backend from Database(), translates the text and lets a Recordset run it.
 * m_db is the open state: null means closed, and Execute and the transaction calls get it through
 * Database(), which raises when it is null. The mode must be set before Open, since it decides how
 * the backend is opened.
 */
#include "platform/db/connection.h"

#include <sqlite3.h>

#include "platform/db/connection_string.h"
#include "platform/db/db_errors.h"
#include "platform/db/internal/pg_database.h"
#include "platform/db/internal/sqlite_database.h"
#include "platform/db/recordset.h"

namespace qm::db {

// A dialect is set from the start, so Dialect() and Translate work before the first Open.
Connection::Connection() : m_dialect(&SqliteDialect()) {}

Connection::~Connection() {
  // Close is not called here, because it raises on a connection that is already closed.
  if (m_db && m_db->InTransaction()) m_db->Rollback();
}

void Connection::Open(std::string_view connectionString, std::string_view, std::string_view,
                      std::int32_t) {
  if (m_db) RaiseDbError(adErrObjectOpen, "Operation is not allowed when the object is open.");
  const DbLocation where = ResolveConnectionString(connectionString);
  m_translations.clear();  // the dialect may change
  if (where.server) {
    m_db = internal::PgDatabase::Open(where, IsReadOnly());
    m_dialect = &PostgresDialect();
  } else {
    m_db = IsReadOnly() ? internal::SqliteDatabase::OpenReadOnly(where.file)
                       : internal::SqliteDatabase::Open(where.file);
    m_dialect = &SqliteDialect();
  }
  if (m_statementLimit.count() > 0) m_db->SetStatementLimit(m_statementLimit);
  // Open() passes a view of m_connectionString itself, so the text is copied before the member is
  // replaced.
  m_connectionString = std::string(connectionString);
}

void Connection::PutStatementLimit(std::chrono::milliseconds limit) {
  m_statementLimit = limit.count() > 0 ? limit : std::chrono::milliseconds(0);
  if (m_db) m_db->SetStatementLimit(m_statementLimit);
}

void Connection::PutCheckpointPages(int pages) { Database()->SetCheckpointPages(pages); }

void Connection::PutTemporaryInMemory() { Database()->KeepTemporaryInMemory(); }

void Connection::PutMode(std::int32_t mode) {
  if (m_db) RaiseDbError(adErrObjectOpen, "Operation is not allowed when the object is open.");
  m_mode = mode;
}

void Connection::Close() {
  if (!m_db) RaiseDbError(adErrObjectClosed, "Operation is not allowed when the object is closed.");
  if (m_db->InTransaction()) m_db->Rollback();
  m_db.reset();
}

std::shared_ptr<internal::Backend> Connection::Database() const {
  if (!m_db) RaiseDbError(adErrObjectClosed, "Operation is not allowed when the object is closed.");
  // The caller shares ownership, so the backend object lives on after Close for as long as a
  // caller holds it.
  return m_db;
}

RecordsetPtr Connection::Execute(std::string_view commandText, std::int32_t* recordsAffected,
                                 std::int32_t options) {
  auto db = Database();
  const bool noRecords = options != adOptionUnspecified && (options & adExecuteNoRecords) != 0;
  const bool table =
      options != adOptionUnspecified && (options & (adCmdTable | adCmdTableDirect)) != 0;
  const std::string sql = Translate(table ? TableCommandText(commandText) : std::string(commandText));
  auto rs = std::make_shared<Recordset>();
  rs->OpenStatement(db, sql, {}, adLockReadOnly, recordsAffected, noRecords);
  if (noRecords) return nullptr;
  return rs;
}

std::int32_t Connection::BeginTrans() {
  auto db = Database();
  if (db->InTransaction()) {
    RaiseDbError(XACT_E_XTIONEXISTS, "A transaction is already open on this connection.");
  }
  db->Begin();
  return 1;
}

bool Connection::InTransaction() const { return m_db && m_db->InTransaction(); }

void Connection::CommitTrans() {
  auto db = Database();
  if (!db->InTransaction()) RaiseDbError(XACT_E_NOTRANSACTION, "No transaction is active.");
  db->Commit();
}

void Connection::RollbackTrans() {
  auto db = Database();
  if (!db->InTransaction()) RaiseDbError(XACT_E_NOTRANSACTION, "No transaction is active.");
  db->Rollback();
}

std::string Connection::Translate(std::string_view tsql) const {
  const std::string key(tsql);
  if (auto it = m_translations.find(key); it != m_translations.end()) return it->second;
  std::string sql = m_dialect->Translate(tsql);
  // Texts that carry values change every time; they are not kept for long.
  if (m_translations.size() >= kTranslationsKept) m_translations.clear();
  // With 64 texts kept, the next new one empties the map and is then stored alone.
  m_translations.emplace(key, sql);
  return sql;
}

std::string TableCommandText(std::string_view tableName) {
  std::string name(tableName);
  // One bracket pair is taken off, as the name gets its own below: "[Rules]" and "Rules" both give
  // "select * from [Rules]", while "[]" leaves an empty name and is refused.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  bool plain = !name.empty();
  for (char c : name) {
    // With letters, digits and underscores only, the name holds no "]" that could end the
    // bracketed name early; "dbo.Rules" is refused for its dot.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      plain = false;
    }
  }
  if (!plain) {
    RaiseDbError(adErrInvalidArgument, "'" + std::string(tableName) + "' is not a table name");
  }
  return "select * from [" + name + "]";
}

bool ConfigureEmbeddedDatabase() {
  // Each result is stored before the two are combined, so a failure here does not make && skip the
  // second setting.
  const bool statistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  const bool journal =
      sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalInMemory) == SQLITE_OK;
  return statistics && journal;
}

void RequireReadOnlySelect(const Connection& connection, std::string_view commandText) {
  // An empty reason means the text is accepted. On a closed connection Database() raises
  // adErrObjectClosed instead.
  const std::string why = connection.Database()->WhyNotReadOnlySelect(connection.Translate(commandText));
  if (!why.empty()) {
    RaiseDbError(E_INVALIDARG, "The command is not one read-only SELECT: " + why);
  }
}

}  // namespace qm::db
