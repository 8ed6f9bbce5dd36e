#include "platform/db/internal/pg_database.h"

#include <syslog.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/base/text.h"
#include "platform/db/db_errors.h"
#include "platform/db/internal/sqlite_database.h"
#include "platform/db/schema.h"
#include "platform/db/sql_tokenizer.h"

namespace qm::db::internal {
namespace {

// Type OIDs of the server's built-in types (pg_type.h).
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26,
              kFloat4 = 700, kFloat8 = 701, kNumeric = 1700, kDate = 1082, kTimestamp = 1114,
              kTimestampTz = 1184;

// The advisory lock every service takes while it creates the schema.
constexpr long long kSchemaLock = 0x716d736368656d61LL;  // "qmschema"

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

std::string ErrorText(const PGconn* conn, const PGresult* result) {
  const char* text = result ? PQresultErrorMessage(result) : nullptr;
  if (!text || !*text) text = PQerrorMessage(conn);
  std::string message = text ? text : "";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

HRESULT HResultFor(const PGresult* result) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  if (!state) return E_FAIL;
  const std::string s(state);
  if (s.rfind("23", 0) == 0) return DB_E_INTEGRITYVIOLATION;
  if (s == "25006" || s == "42501") return E_ACCESSDENIED;
  if (s.rfind("42", 0) == 0) return DB_E_ERRORSINCOMMAND;
  if (s.rfind("22", 0) == 0) return DB_E_BADTYPE;
  if (s.rfind("53", 0) == 0) return E_OUTOFMEMORY;
  return E_FAIL;
}

void LogNotice(void*, const char* message) {
  ::syslog(LOG_DAEMON | LOG_NOTICE, "quillmarch db: %s", message ? message : "");
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A bytea in the server's hex output form ("\x0a1b...").
DbBytes DecodeBytea(const char* text, int length) {
  DbBytes bytes;
  if (length < 2 || text[0] != '\\' || text[1] != 'x') {
    bytes.assign(text, text + length);
    return bytes;
  }
  bytes.reserve(static_cast<size_t>(length - 2) / 2);
  for (int i = 2; i + 1 < length; i += 2) {
    const int hi = HexDigit(text[i]);
    const int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return bytes;
}

std::string RealText(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

bool IsDateType(Oid type) { return type == kDate || type == kTimestamp || type == kTimestampTz; }

}  // namespace

// ---- PgStatement ----

PgStatement::PgStatement(PgDatabase* db, std::shared_ptr<PgPrepared> prepared)
    : m_db(db), m_prepared(std::move(prepared)) {
  const auto n = static_cast<size_t>(m_prepared->parameterCount);
  m_values.resize(n);
  m_null.assign(n, true);
  m_binary.assign(n, 0);
}

PgStatement::~PgStatement() { PQclear(m_result); }

void PgStatement::Bind(int index, const DbValue& value) {
  if (index < 1 || index > m_prepared->parameterCount) {
    RaiseDbError(DB_E_ERRORSINCOMMAND, "Parameter " + std::to_string(index) + " is not in the command");
  }
  const auto i = static_cast<size_t>(index - 1);
  m_null[i] = false;
  m_binary[i] = 0;
  switch (value.kind()) {
    case DbValue::Kind::Null:
      m_null[i] = true;
      m_values[i].clear();
      break;
    case DbValue::Kind::Integer:
      m_values[i] = std::to_string(value.AsInteger());
      break;
    case DbValue::Kind::Real:
      m_values[i] = RealText(value.AsReal());
      break;
    case DbValue::Kind::Text:
      m_values[i] = value.AsText();
      break;
    case DbValue::Kind::Date:
      m_values[i] = FormatIsoDateTime(FromOleDate(value.AsDate()));
      break;
    case DbValue::Kind::Binary: {
      const DbBytes& b = value.AsBinary();
      m_values[i].assign(b.begin(), b.end());
      m_binary[i] = 1;
      break;
    }
  }
}

void PgStatement::Run() {
  const auto n = static_cast<size_t>(m_prepared->parameterCount);
  std::vector<const char*> values(n);
  std::vector<int> lengths(n);
  for (size_t i = 0; i < n; ++i) {
    values[i] = m_null[i] ? nullptr : m_values[i].data();
    lengths[i] = static_cast<int>(m_values[i].size());
  }
  // On a read-only connection each statement outside a transaction runs in
  // its own READ ONLY transaction.
  const bool wrap = m_db->m_readOnly && !m_db->InTransaction();
  if (wrap) m_db->Exec("BEGIN READ ONLY");
  const bool limited = m_db->m_limit.count() > 0;
  m_db->m_interrupted = false;
  PGresult* r = nullptr;
  {
    RunningStatement running(*m_db, limited);
    r = PQexecPrepared(m_db->m_conn, m_prepared->name.c_str(), static_cast<int>(n),
                       values.data(), lengths.data(), m_binary.data(), 0);
  }
  const ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    if (wrap) m_db->Rollback();
    if (limited) m_db->RaiseIfEnded(r);
    m_db->Raise(r);
  }
  if (wrap) m_db->Exec("COMMIT");
  m_result = r;
}

bool PgStatement::Step() {
  if (!m_result) Run();
  ++m_row;
  return m_row < PQntuples(m_result);
}

int PgStatement::ColumnCount() const {
  return m_result ? PQnfields(m_result) : m_prepared->columnCount;
}

DbValue PgStatement::Column(int index) const {
  return m_db->Value(m_result, m_row, index);
}

ColumnMeta PgStatement::Meta(int index) const { return m_db->Meta(m_result, index); }

bool PgStatement::ReadOnly() const {
  if (!m_result) return true;
  const std::string tag = PQcmdStatus(m_result);
  return tag.rfind("SELECT", 0) == 0;
}

int PgStatement::RowsChanged() const {
  if (!m_result) return 0;
  return std::atoi(PQcmdTuples(m_result));
}

// ---- PgDatabase ----

PgDatabase::PgDatabase(PGconn* conn, std::string description, bool readOnly)
    : m_conn(conn), m_description(std::move(description)), m_readOnly(readOnly) {}

PgDatabase::~PgDatabase() {
  if (m_cancel) PQfreeCancel(m_cancel);
  PQfinish(m_conn);
}

void PgDatabase::SetStatementLimit(std::chrono::milliseconds limit) {
  // The server takes a 32-bit count of milliseconds; 0 there means none.
  const long long ms = std::clamp<long long>(limit.count(), 0, INT_MAX);
  Exec("SET statement_timeout = " + std::to_string(ms));
  m_limit = limit;
  if (limit.count() > 0 && !m_cancel) m_cancel = PQgetCancel(m_conn);
}

void PgDatabase::Interrupt() {
  m_interrupted = true;
  if (!m_cancel) return;
  char error[256];
  PQcancel(m_cancel, error, sizeof error);  // the statement fails with 57014 when it ran
}

void PgDatabase::RaiseIfEnded(const PGresult* result) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  if (!state || std::string(state) != "57014") return;  // query_canceled
  PQclear(const_cast<PGresult*>(result));
  RaiseStatementEnded(m_interrupted, m_limit);
}

std::shared_ptr<PgDatabase> PgDatabase::Open(const DbLocation& where, bool readOnly) {
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const auto& [k, v] : where.serverParameters) {
    keywords.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  const std::string options = "-c DateStyle=ISO,MDY -c lock_timeout=" +
                              std::to_string(SqliteDatabase::kBusyTimeout.count());
  keywords.push_back("options");
  values.push_back(options.c_str());
  keywords.push_back("client_encoding");
  values.push_back("UTF8");
  keywords.push_back("application_name");
  values.push_back("quillmarch");
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  // expand_dbname 0: the database name is a name, never a connection text.
  PGconn* conn = PQconnectdbParams(keywords.data(), values.data(), 0);
  if (!conn) RaiseDbError(E_OUTOFMEMORY, "Cannot connect to PostgreSQL: out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = ErrorText(conn, nullptr);
    PQfinish(conn);
    RaiseDbError(E_FAIL, "Cannot connect to PostgreSQL database " + where.serverDescription + ": " +
                             message);
  }
  PQsetNoticeProcessor(conn, LogNotice, nullptr);
  std::shared_ptr<PgDatabase> db(new PgDatabase(conn, where.serverDescription, readOnly));
  db->EnsureSchema();
  db->Configure();
  return db;
}

void PgDatabase::Configure() {
  Result r(PQexec(m_conn, "SELECT 'citext'::regtype::oid"));
  if (r && PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) == 1) {
    m_citext = static_cast<Oid>(std::strtoul(PQgetvalue(r.get(), 0, 0), nullptr, 10));
  }
  if (m_readOnly) Exec("SET default_transaction_read_only = on");
}

void PgDatabase::EnsureSchema() {
  const auto version = [&]() -> int {
    Result made(PQexec(m_conn, "SELECT to_regclass('qm_schema_version') IS NOT NULL"));
    if (!made || PQresultStatus(made.get()) != PGRES_TUPLES_OK) Raise(made.release());
    if (PQgetvalue(made.get(), 0, 0)[0] != 't') return 0;
    Result r(PQexec(m_conn, "SELECT coalesce(max(version), 0) FROM qm_schema_version"));
    if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK) Raise(r.release());
    return std::atoi(PQgetvalue(r.get(), 0, 0));
  };
  const int found = version();
  if (found >= kSchemaVersion) return;
  if (m_readOnly) {
    // A reader of an older schema reads the columns it has.
    if (found >= 1) return;
    RaiseDbError(E_ACCESSDENIED, "Database " + m_description +
                                     " has no schema yet and the connection may only read");
  }
  // The lock is taken before the transaction begins, so the transaction sees
  // what another service committed while this one waited.
  const std::string lock = std::to_string(kSchemaLock);
  Exec("SELECT pg_advisory_lock(" + lock + ")");
  try {
    Exec("BEGIN");
    const int now = version();  // another service may have made it meanwhile
    if (now < 1) {
      Exec(std::string(PostgresSchemaScript()));
      Exec("CREATE TABLE IF NOT EXISTS qm_schema_version (version integer NOT NULL)");
      const std::string seed = RulesSeedText();
      const char* values[] = {seed.c_str()};
      Result r(PQexecParams(m_conn,
                            "INSERT INTO \"Rules\" (\"ID\", \"Rules\") VALUES (0, $1) "
                            "ON CONFLICT DO NOTHING",
                            1, nullptr, values, nullptr, nullptr, 0));
      if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) Raise(r.release());
    } else if (now < kSchemaVersion) {
      // Version 1 kept no query string with an intrusion.
      if (now < 2) Exec("ALTER TABLE \"intrusion_log\" ADD COLUMN IF NOT EXISTS \"QueryString\" citext");
      // Version 2 lacked the duplicate lookup's indexes: the script adds
      // what is missing.
      Exec(std::string(PostgresSchemaScript()));
    }
    if (now < kSchemaVersion) {
      Exec("INSERT INTO qm_schema_version (version) VALUES (" + std::to_string(kSchemaVersion) + ")");
    }
    Exec("COMMIT");
  } catch (...) {
    Rollback();
    PQclear(PQexec(m_conn, ("SELECT pg_advisory_unlock(" + lock + ")").c_str()));
    throw;
  }
  Exec("SELECT pg_advisory_unlock(" + lock + ")");
}

void PgDatabase::Exec(const std::string& sql) {
  PGresult* r = PQexec(m_conn, sql.c_str());
  const ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Raise(r);
  PQclear(r);
}

void PgDatabase::Raise(PGresult* result) const {
  Result owned(result);
  if (PQstatus(m_conn) == CONNECTION_BAD) {
    RaiseDbError(E_FAIL, "The connection to the PostgreSQL server (" + m_description +
                             ") was lost; open the connection again: " +
                             ErrorText(m_conn, result));
  }
  RaiseDbError(HResultFor(result), ErrorText(m_conn, result));
}

StatementPtr PgDatabase::Prepare(std::string_view sql) {
  const std::string key(sql);
  auto it = m_cache.find(key);
  if (it != m_cache.end()) {
    m_lru.splice(m_lru.begin(), m_lru, it->second);
    return std::make_unique<PgStatement>(this, it->second->second);
  }
  auto prepared = std::make_shared<PgPrepared>();
  prepared->name = "qm_" + std::to_string(++m_nextName);
  {
    PGresult* r = PQprepare(m_conn, prepared->name.c_str(), key.c_str(), 0, nullptr);
    if (!r || PQresultStatus(r) != PGRES_COMMAND_OK) Raise(r);
    PQclear(r);
  }
  {
    PGresult* d = PQdescribePrepared(m_conn, prepared->name.c_str());
    if (!d || PQresultStatus(d) != PGRES_COMMAND_OK) Raise(d);
    prepared->parameterCount = PQnparams(d);
    prepared->columnCount = PQnfields(d);
    PQclear(d);
  }
  // Make room: the least recently used statements no one holds go.
  for (auto victim = m_lru.end(); m_cache.size() >= kCacheLimit && victim != m_lru.begin();) {
    --victim;
    if (victim->second.use_count() > 1) continue;
    PQclear(PQexec(m_conn, ("DEALLOCATE " + victim->second->name).c_str()));
    m_cache.erase(victim->first);
    victim = m_lru.erase(victim);
  }
  m_lru.emplace_front(key, prepared);
  m_cache[key] = m_lru.begin();
  return std::make_unique<PgStatement>(this, std::move(prepared));
}

std::string PgDatabase::WhyNotReadOnlySelect(std::string_view sql) {
  std::vector<SqlToken> words;
  for (const SqlToken& t : TokenizeSql(sql)) {
    if (t.kind == SqlTokenKind::Word) words.push_back(t);
  }
  if (words.empty() || !(IsWord(words[0], "select") || IsWord(words[0], "with"))) {
    return "it is not a SELECT";
  }
  for (const SqlToken& w : words) {
    for (std::string_view writer : {"insert", "update", "delete", "merge", "into", "for"}) {
      if (IsWord(w, writer)) return "it does more than read";
    }
  }
  // The server's parser: one statement, and a valid one.
  PGresult* r = PQprepare(m_conn, "", std::string(sql).c_str(), 0, nullptr);
  Result owned(r);
  if (!r || PQresultStatus(r) != PGRES_COMMAND_OK) return ErrorText(m_conn, r);
  return {};
}

bool PgDatabase::InTransaction() const {
  const PGTransactionStatusType s = PQtransactionStatus(m_conn);
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
}

void PgDatabase::Begin() { Exec(m_readOnly ? "BEGIN READ ONLY" : "BEGIN"); }
void PgDatabase::Commit() {
  // The server ends a transaction in which a statement failed with a
  // rollback, even when asked to commit: that is no success.
  if (PQtransactionStatus(m_conn) == PQTRANS_INERROR) {
    Rollback();
    RaiseDbError(E_FAIL,
                 "The transaction was rolled back: a statement in it failed, so nothing of it was "
                 "committed");
  }
  Exec("COMMIT");
}
void PgDatabase::Rollback() noexcept { PQclear(PQexec(m_conn, "ROLLBACK")); }

std::string PgDatabase::TableName(Oid table) {
  auto it = m_tables.find(table);
  if (it != m_tables.end()) return it->second;
  const std::string oid = std::to_string(table);
  const char* values[] = {oid.c_str()};
  Result r(PQexecParams(m_conn, "SELECT relname FROM pg_class WHERE oid = $1::oid", 1, nullptr,
                        values, nullptr, nullptr, 0));
  std::string name;
  if (r && PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) == 1) {
    name = PQgetvalue(r.get(), 0, 0);
  }
  m_tables[table] = name;
  return name;
}

std::string PgDatabase::ColumnName(Oid table, int column) {
  auto it = m_columns.find({table, column});
  if (it != m_columns.end()) return it->second;
  const std::string oid = std::to_string(table);
  const std::string num = std::to_string(column);
  const char* values[] = {oid.c_str(), num.c_str()};
  Result r(PQexecParams(m_conn,
                        "SELECT attname FROM pg_attribute WHERE attrelid = $1::oid AND attnum = "
                        "$2::int2",
                        2, nullptr, values, nullptr, nullptr, 0));
  std::string name;
  if (r && PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) == 1) {
    name = PQgetvalue(r.get(), 0, 0);
  }
  m_columns[{table, column}] = name;
  return name;
}

ColumnMeta PgDatabase::Meta(const PGresult* result, int column) {
  ColumnMeta meta;
  meta.name = PQfname(result, column);
  const Oid table = PQftable(result, column);
  const int col = PQftablecol(result, column);
  if (table != InvalidOid && col > 0) {
    meta.baseTable = TableName(table);
    meta.baseColumn = ColumnName(table, col);
  }
  const Oid type = PQftype(result, column);
  if (type == kInt2 || type == kInt4 || type == kInt8 || type == kBool || type == kOid) {
    meta.declType = "integer";
  } else if (type == kFloat4 || type == kFloat8 || type == kNumeric) {
    meta.declType = "double";
  } else if (type == kBytea) {
    meta.declType = "binary";
  } else if (IsDateType(type)) {
    meta.declType = "datetime";
    meta.isDate = true;
  } else if (type == m_citext || type == 25 || type == 1043 || type == 1042 || type == 19) {
    meta.declType = "text";
  }
  return meta;
}

DbValue PgDatabase::Value(const PGresult* result, int row, int column) const {
  if (PQgetisnull(result, row, column)) return DbValue();
  const char* text = PQgetvalue(result, row, column);
  const int length = PQgetlength(result, row, column);
  switch (PQftype(result, column)) {
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      return DbValue::Integer(std::strtoll(text, nullptr, 10));
    case kBool:
      return DbValue::Integer(text[0] == 't' ? 1 : 0);
    case kFloat4:
    case kFloat8:
    case kNumeric:
      return DbValue::Real(std::strtod(text, nullptr));
    case kBytea:
      return DbValue::Binary(DecodeBytea(text, length));
    case kDate:
    case kTimestamp:
    case kTimestampTz:
      if (auto d = ParseAnyDateTime(std::string_view(text, static_cast<size_t>(length)).substr(0, 19))) {
        return DbValue::Date(*d);
      }
      break;
    default:
      break;
  }
  return DbValue::Text(std::string(text, static_cast<size_t>(length)));
}

std::string PgDatabase::IntegerKey(const std::string& table) {
  auto it = m_keys.find(table);
  if (it != m_keys.end()) return it->second;
  const std::string quoted = QuoteName(table);
  const char* values[] = {quoted.c_str()};
  Result r(PQexecParams(m_conn,
                        "SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = "
                        "i.indrelid AND a.attnum = i.indkey[0] WHERE i.indrelid = "
                        "to_regclass($1) AND i.indisprimary AND i.indnatts = 1 AND a.atttypid IN "
                        "(20, 21, 23)",
                        1, nullptr, values, nullptr, nullptr, 0));
  std::string key;
  if (r && PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) == 1) {
    key = PQgetvalue(r.get(), 0, 0);
  }
  m_keys[table] = key;
  return key;
}

std::vector<DbValue> PgDatabase::InsertRow(const std::string& table,
                                           const std::vector<std::string>& columns,
                                           const std::vector<DbValue>& values,
                                           const std::vector<std::string>& readColumns,
                                           const std::string&) {
  std::string cols, marks, back;
  for (size_t i = 0; i < columns.size(); ++i) {
    cols += (i ? ", " : "") + QuoteName(columns[i]);
    marks += (i ? ", $" : "$") + std::to_string(i + 1);
  }
  for (size_t i = 0; i < readColumns.size(); ++i) back += (i ? ", " : "") + QuoteName(readColumns[i]);
  auto stmt = Prepare("INSERT INTO " + QuoteName(table) +
                      (cols.empty() ? " DEFAULT VALUES" : " (" + cols + ") VALUES (" + marks + ")") +
                      " RETURNING " + back);
  for (size_t i = 0; i < values.size(); ++i) stmt->Bind(static_cast<int>(i) + 1, values[i]);
  std::vector<DbValue> row;
  if (stmt->Step()) {
    for (int i = 0; i < stmt->ColumnCount(); ++i) row.push_back(stmt->Column(i));
  }
  return row;
}

}  // namespace qm::db::internal
