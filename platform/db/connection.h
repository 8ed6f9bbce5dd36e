// The ADO Connection of the database layer.
//
// Open takes the system's connection strings (see connection_string.h): the
// default "Provider=SQLNCLI;Server=.;Trusted_Connection=yes;Database=RMDB;"
// opens $QUILLMARCH_ROOT/db/RMDB.sqlite, creating it with the schema on first
// use; a string with Provider=PostgreSQL opens a server database instead.
// Every command text passes through the connection's SQL dialect (T-SQL ->
// SQLite or PostgreSQL) before it runs; one command runs one statement.
// Outside values never belong in a command text: bind them with Command
// (command.h).
//
// Failures raise _com_error with ADO's or the provider's HRESULT and a
// description. One Connection is used by one thread at a time; separate
// Connections (also in separate processes) share a database file safely
// (WAL, busy timeout). Each connection has its own @@IDENTITY.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/db/ado_enums.h"
#include "platform/db/db_value.h"
#include "platform/db/export.h"
#include "platform/db/sql_dialect.h"

namespace qm::db {

namespace internal {
class Backend;
}

class Recordset;
class Connection;
using RecordsetPtr = std::shared_ptr<Recordset>;
using ConnectionPtr = std::shared_ptr<Connection>;

class QM_DB_API Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the database the string names. User and password are not used by
  // the embedded database; options (-1 unspecified, or adAsyncConnect) are
  // accepted. Opening an open connection is adErrObjectOpen.
  void Open(std::string_view connectionString, std::string_view userId = {},
            std::string_view password = {}, std::int32_t options = adOptionUnspecified);
  // Opens with the string set by PutConnectionString.
  void Open() { Open(m_connectionString); }
  // Closes; an open transaction is rolled back. Closing a closed connection
  // is adErrObjectClosed.
  void Close();

  std::int32_t GetState() const { return m_db ? adStateOpen : adStateClosed; }
  // The mode the next Open uses. adModeRead alone opens the database for
  // reading only: no statement and no function run on it can change it
  // (writes fail with E_ACCESSDENIED). Changing the mode of an open
  // connection is adErrObjectOpen.
  void PutMode(std::int32_t mode);
  std::int32_t GetMode() const { return m_mode; }
  bool IsReadOnly() const { return (m_mode & adModeReadWrite) == adModeRead; }
  // A time limit for each statement run on the connection (zero, the
  // default: none); it holds for the open connection and for later Opens.
  // See statement_limit.h.
  void PutStatementLimit(std::chrono::milliseconds limit);
  std::chrono::milliseconds GetStatementLimit() const { return m_statementLimit; }
  // For a connection that stores often, in small transactions (a log): the
  // embedded database copies its write-ahead log (db/NAME.sqlite-wal) back
  // into the database file once a transaction of this connection leaves
  // `pages` pages (of 4 KB) in it, rather than 1,000; a page written again
  // and again in that time is copied once, and the log file keeps the size
  // it grew to. Durability is the same. Nothing for a server database.
  // Holds for the open connection (adErrObjectClosed when closed).
  void PutCheckpointPages(int pages);
  // For a connection whose statements change a few dozen rows at a time
  // inside longer transactions (a log writer's inserts): the embedded
  // database keeps this connection's temporary data in memory (the journal
  // that lets one statement be undone alone, the rows of a multi-row insert
  // before its triggers run, sorts), never in temporary files. Nothing for a
  // server database. Holds for the open connection (adErrObjectClosed when
  // closed).
  void PutTemporaryInMemory();
  const std::string& GetConnectionString() const { return m_connectionString; }
  void PutConnectionString(std::string_view text) { m_connectionString = std::string(text); }

  // Runs one command text. options: adCmdText (1), adCmdTable (2: the text is
  // a table name), adCmdUnknown/-1 (text), each optionally with
  // adExecuteNoRecords (128), as in 129. Returns the rows as an open,
  // read-only recordset; a statement without rows gives a closed recordset,
  // and adExecuteNoRecords gives none (nullptr). recordsAffected receives the
  // rows inserted, changed or deleted (-1 for a query).
  RecordsetPtr Execute(std::string_view commandText, std::int32_t* recordsAffected = nullptr,
                       std::int32_t options = adOptionUnspecified);

  // Transactions (not nested): BeginTrans returns the level, 1.
  std::int32_t BeginTrans();
  void CommitTrans();
  void RollbackTrans();
  bool InTransaction() const;

  const SqlDialect& Dialect() const { return *m_dialect; }

  // For Recordset and Command: the open database (adErrObjectClosed when
  // closed) and a command text in the database's dialect.
  std::shared_ptr<internal::Backend> Database() const;
  // The translations of the texts run last are kept: a writer runs the same
  // few statements again and again.
  std::string Translate(std::string_view tsql) const;

 private:
  std::string m_connectionString;
  std::int32_t m_mode = adModeUnknown;
  std::chrono::milliseconds m_statementLimit{0};
  std::shared_ptr<internal::Backend> m_db;
  const SqlDialect* m_dialect;
  static constexpr std::size_t kTranslationsKept = 64;
  mutable std::unordered_map<std::string, std::string> m_translations;
};

// The command text for a table name (adCmdTable): "select * from [name]".
// Raises adErrInvalidArgument for a name that is not a plain table name.
QM_DB_API std::string TableCommandText(std::string_view tableName);

// Raises E_INVALIDARG, with the reason, unless the command text (translated
// like every command of the connection) is exactly one statement that only
// reads: one SELECT, which may end in ";" and comments. It is how a command
// that carries a caller's text is checked before it runs on a read-only
// connection; nothing runs here.
QM_DB_API void RequireReadOnlySelect(const Connection& connection, std::string_view commandText);

// Sets the embedded database up for this process:
// - its memory statistics are off, so its allocations take no lock of their
//   own (the system reads none of the statistics);
// - what it keeps to take back one statement or savepoint inside a
//   transaction stays in memory up to kStatementJournalInMemory bytes before
//   it goes to a temporary file. The training writer stores each record under
//   a savepoint, so that a record that fails takes back only its own rows;
//   with the library's default (64 KB) every record's pages went to the file
//   as well, a system call each.
// Only a process that has used no embedded database yet can set it up: call
// it first thing in main, while one thread runs. True when it took effect;
// later calls change nothing and answer false.
inline constexpr int kStatementJournalInMemory = 1 << 20;
QM_DB_API bool ConfigureEmbeddedDatabase();

}  // namespace qm::db
