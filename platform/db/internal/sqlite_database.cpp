#include "platform/db/internal/sqlite_database.h"

#include "platform/base/system_group.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/base/paths.h"
#include "platform/base/settings.h"
#include "platform/base/text.h"
#include "platform/base/trusted_files.h"
#include "platform/db/db_errors.h"
#include "platform/db/schema.h"

namespace qm::db::internal {
namespace {

// The folder of a database file. db/ below the runtime root and every
// folder below it are folders of the system (mode 3770 and the system's
// group: the group writes, only an entry's owner renames or removes it),
// made when missing; each level is opened without following a link and
// must belong to a trusted owner, so a folder a member made there (or a
// link) is refused. A folder elsewhere (only tests name one) is made the
// same way when it is missing and otherwise left as its owner set it up.
bool EnsureDatabaseFolder(const std::string& folder, std::string* why) {
  const std::string db = qm::RuntimePath("db");
  if (folder == db) return qm::EnsureRuntimeFolder("db", why);
  if (folder.size() > db.size() && folder.compare(0, db.size(), db) == 0 &&
      folder[db.size()] == '/') {
    return qm::EnsureRuntimeFolder(folder.substr(qm::RuntimeRoot().size() + 1), why);
  }
  struct stat st {};
  if (folder.empty() || ::stat(folder.c_str(), &st) == 0) return true;
  return qm::EnsureSystemFolder(folder, why);
}

// A database file, or one of its companions, that is there already: a
// regular file (never a link) of a trusted owner. The group may write the
// databases, but one a member made under a name the service uses before the
// service did is not used. True when it is missing and need not be there.
// Looked at with lstat, never opened: closing a descriptor of a database
// file would drop the locks this process's other connections hold on it.
// db/ is sticky, so a file of root's seen here stays the one SQLite opens.
bool UsableDatabaseFile(const std::string& file, bool mustExist, std::string* why) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT && !mustExist) return true;
    *why = file + " cannot be read: " + std::strerror(errno);
  } else if (S_ISLNK(st.st_mode)) {
    *why = file + " is a link";
  } else if (!S_ISREG(st.st_mode)) {
    *why = file + " is not a regular file";
  } else if (!qm::IsTrustedOwner(st.st_uid)) {
    *why = file + " belongs to user " + std::to_string(st.st_uid);
  } else {
    return true;
  }
  return false;
}

HRESULT HResultFor(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_ERROR:
      return DB_E_ERRORSINCOMMAND;
    case SQLITE_CONSTRAINT:
      return DB_E_INTEGRITYVIOLATION;
    case SQLITE_MISMATCH:
      return DB_E_BADTYPE;
    case SQLITE_NOMEM:
      return E_OUTOFMEMORY;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return E_ACCESSDENIED;
    default:
      return E_FAIL;
  }
}

bool OnlyBlanksOrComments(const char* tail) {
  while (*tail) {
    if (*tail == ' ' || *tail == '\t' || *tail == '\r' || *tail == '\n' || *tail == ';') {
      ++tail;
    } else if (tail[0] == '-' && tail[1] == '-') {
      while (*tail && *tail != '\n') ++tail;
    } else if (tail[0] == '/' && tail[1] == '*') {
      const char* end = std::strstr(tail + 2, "*/");
      if (!end) return true;
      tail = end + 2;
    } else {
      return false;
    }
  }
  return true;
}

// What a statement may do to be "only reading": read columns, run SELECTs
// (also recursive ones), call functions other than load_extension.
bool ReadingAction(int action, const char* arg2) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE:
      return true;
    case SQLITE_FUNCTION:
      return !(arg2 && qm::EqualsNoCase(arg2, "load_extension"));
    default:
      return false;
  }
}

// The authorizer of read-only connections: reading, plus the table_info
// question a recordset asks about its source table.
int ReadOnlyConnectionAuthorizer(void*, int action, const char* arg1, const char* arg2,
                                 const char*, const char*) {
  if (ReadingAction(action, arg2)) return SQLITE_OK;
  if (action == SQLITE_PRAGMA && arg1 && qm::EqualsNoCase(arg1, "table_info")) return SQLITE_OK;
  return SQLITE_DENY;
}

// The authorizer while a caller's text is checked.
struct SelectCheck {
  bool sawSelect = false;
  bool sawOther = false;
};

int SelectCheckAuthorizer(void* data, int action, const char*, const char* arg2, const char*,
                          const char*) {
  auto* check = static_cast<SelectCheck*>(data);
  if (action == SQLITE_SELECT) check->sawSelect = true;
  if (ReadingAction(action, arg2)) return SQLITE_OK;
  check->sawOther = true;
  return SQLITE_DENY;
}

// The database file and its companions as UsableDatabaseFile wants them;
// a database error (E_ACCESSDENIED) otherwise.
void RequireUsableDatabaseFiles(const std::string& path) {
  std::string why;
  for (const char* companion : {"", "-wal", "-shm", "-journal"}) {
    if (!UsableDatabaseFile(path + companion, *companion == '\0', &why)) {
      RaiseDbError(E_ACCESSDENIED, "Cannot open database '" + path + "': " + why);
    }
  }
}

}  // namespace

bool IsDateDeclType(const char* declType) {
  if (!declType) return false;
  const std::string t = qm::AsciiToLower(std::string_view(declType));
  return t.find("date") != std::string::npos || t.find("time") != std::string::npos;
}

// ---- Statement ----

Statement::Statement(SqliteDatabase* db, sqlite3_stmt* stmt, std::string key)
    : m_db(db), m_stmt(stmt), m_key(std::move(key)) {}

Statement::~Statement() {
  if (m_stmt) m_db->GiveBack(m_stmt, m_key);
}

void Statement::Bind(int index, const DbValue& value, sqlite3_destructor_type keep) {
  int rc = SQLITE_OK;
  switch (value.kind()) {
    case DbValue::Kind::Null:
      rc = sqlite3_bind_null(m_stmt, index);
      break;
    case DbValue::Kind::Integer:
      rc = sqlite3_bind_int64(m_stmt, index, value.AsInteger());
      break;
    case DbValue::Kind::Real:
      rc = sqlite3_bind_double(m_stmt, index, value.AsReal());
      break;
    case DbValue::Kind::Text:
      rc = sqlite3_bind_text64(m_stmt, index, value.AsText().data(), value.AsText().size(), keep,
                               SQLITE_UTF8);
      break;
    case DbValue::Kind::Date: {
      const std::string text = FormatIsoDateTime(FromOleDate(value.AsDate()));
      rc = sqlite3_bind_text64(m_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
      break;
    }
    case DbValue::Kind::Binary: {
      const DbBytes& b = value.AsBinary();
      rc = sqlite3_bind_blob64(m_stmt, index, b.empty() ? "" : static_cast<const void*>(b.data()),
                               b.size(), keep);
      break;
    }
  }
  if (rc != SQLITE_OK) m_db->Raise(rc);
}

bool Statement::Step() {
  const bool limited = m_db->m_limit.count() > 0;
  if (limited && !sqlite3_stmt_busy(m_stmt)) m_db->StartLimitedStatement();
  int rc = SQLITE_OK;
  {
    RunningStatement running(*m_db, limited);
    m_db->m_stepping = limited;
    rc = sqlite3_step(m_stmt);
    m_db->m_stepping = false;
  }
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  if ((rc & 0xFF) == SQLITE_INTERRUPT) m_db->RaiseIfEnded();
  m_db->Raise(rc);
}

int Statement::RowsChanged() const { return sqlite3_changes(m_db->handle()); }

ColumnMeta Statement::Meta(int i) const {
  ColumnMeta meta;
  const char* name = sqlite3_column_name(m_stmt, i);
  const char* table = sqlite3_column_table_name(m_stmt, i);
  const char* origin = sqlite3_column_origin_name(m_stmt, i);
  const char* decl = sqlite3_column_decltype(m_stmt, i);
  meta.name = name ? name : "";
  meta.baseTable = table ? table : "";
  meta.baseColumn = origin ? origin : "";
  meta.declType = decl ? qm::AsciiToLower(std::string_view(decl)) : "";
  meta.isDate = IsDateDeclType(decl);
  return meta;
}

DbValue Statement::Column(int i) const {
  switch (sqlite3_column_type(m_stmt, i)) {
    case SQLITE_INTEGER:
      return DbValue::Integer(sqlite3_column_int64(m_stmt, i));
    case SQLITE_FLOAT:
      return DbValue::Real(sqlite3_column_double(m_stmt, i));
    case SQLITE_TEXT: {
      std::string text(reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, i)),
                       static_cast<size_t>(sqlite3_column_bytes(m_stmt, i)));
      if (IsDateDeclType(sqlite3_column_decltype(m_stmt, i))) {
        if (auto d = ParseAnyDateTime(text)) return DbValue::Date(*d);
      }
      return DbValue::Text(std::move(text));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_stmt, i));
      const int n = sqlite3_column_bytes(m_stmt, i);
      return DbValue::Binary(DbBytes(p, p + n));
    }
    default:
      return DbValue();
  }
}

// ---- SqliteDatabase ----

SqliteDatabase::SqliteDatabase(sqlite3* db, std::string path, bool readOnly)
    : m_db(db), m_path(std::move(path)), m_readOnly(readOnly) {}

SqliteDatabase::~SqliteDatabase() {
  for (auto& [key, stmt] : m_cache) sqlite3_finalize(stmt);
  sqlite3_close_v2(m_db);
}

std::shared_ptr<SqliteDatabase> SqliteDatabase::Open(const std::string& path) {
  std::string why;
  if (!EnsureDatabaseFolder(std::filesystem::path(path).parent_path().string(), &why)) {
    RaiseDbError(E_ACCESSDENIED, "Cannot open database '" + path + "': " + why);
  }
  // New database files are for the system's group only (the WAL and shared
  // memory files take the same mode from SQLite), made here alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd >= 0) {
    qm::ApplyGroupAccess(fd, 0660);
    ::close(fd);
  }
  RequireUsableDatabaseFiles(path);

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  if (rc != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    RaiseDbError(E_FAIL, "Cannot open database '" + path + "': " + message);
  }
  std::shared_ptr<SqliteDatabase> db(new SqliteDatabase(raw, path));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, static_cast<int>(kBusyTimeout.count()));
  db->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  db->EnsureSchema();
  return db;
}

std::shared_ptr<SqliteDatabase> SqliteDatabase::OpenReadOnly(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) Open(path);  // made with its schema, then closed
  std::string why;
  if (!EnsureDatabaseFolder(std::filesystem::path(path).parent_path().string(), &why)) {
    RaiseDbError(E_ACCESSDENIED, "Cannot open database '" + path + "': " + why);
  }
  RequireUsableDatabaseFiles(path);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  if (rc != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    RaiseDbError(E_FAIL, "Cannot open database '" + path + "' for reading: " + message);
  }
  std::shared_ptr<SqliteDatabase> db(new SqliteDatabase(raw, path, true));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, static_cast<int>(kBusyTimeout.count()));
  db->Exec("PRAGMA query_only = 1");
  db->RestoreAuthorizer();
  return db;
}

void SqliteDatabase::SetStatementLimit(std::chrono::milliseconds limit) {
  m_limit = limit;
  // Every 1,000 virtual-machine steps: a few microseconds.
  sqlite3_progress_handler(m_db, limit.count() > 0 ? 1000 : 0,
                           limit.count() > 0 ? &SqliteDatabase::OnProgress : nullptr, this);
}

void SqliteDatabase::StartLimitedStatement() {
  m_deadline = qm::DeadlineAfter(m_limit);
  m_interrupted = false;
  m_ended = Ended::kNo;
}

int SqliteDatabase::OnProgress(void* self) {
  auto* db = static_cast<SqliteDatabase*>(self);
  // Only a statement's own steps count (not the layer's own work, such as
  // reading the schema while a statement is prepared).
  if (!db->m_stepping) return 0;
  if (db->m_interrupted) {
    db->m_ended = Ended::kStop;
    return 1;
  }
  if (std::chrono::steady_clock::now() >= db->m_deadline) {
    db->m_ended = Ended::kLimit;
    return 1;
  }
  return 0;
}

void SqliteDatabase::RaiseIfEnded() const {
  if (m_ended != Ended::kNo) RaiseStatementEnded(m_ended == Ended::kStop, m_limit);
}

void SqliteDatabase::RestoreAuthorizer() {
  sqlite3_set_authorizer(m_db, m_readOnly ? ReadOnlyConnectionAuthorizer : nullptr, nullptr);
}

std::string SqliteDatabase::WhyNotReadOnlySelect(std::string_view sql) {
  SelectCheck check;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  sqlite3_set_authorizer(m_db, SelectCheckAuthorizer, &check);
  const int rc = sqlite3_prepare_v3(m_db, sql.data(), static_cast<int>(sql.size()), 0, &stmt, &tail);
  RestoreAuthorizer();
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(stmt, sqlite3_finalize);
  if (check.sawOther) return "it does more than read";
  if (rc != SQLITE_OK) return sqlite3_errmsg(m_db);
  if (!stmt) return "it holds no statement";
  if (tail && !OnlyBlanksOrComments(tail)) return "it holds more than one statement";
  if (!sqlite3_stmt_readonly(stmt)) return "it writes";
  if (sqlite3_stmt_isexplain(stmt) || !check.sawSelect) return "it is not a SELECT";
  return {};
}

int SqliteDatabase::SchemaVersion() {
  auto s = PrepareStatement("PRAGMA user_version");
  return s->Step() ? sqlite3_column_int(s->get(), 0) : 0;
}

void SqliteDatabase::EnsureSchema() {
  if (SchemaVersion() >= kSchemaVersion) return;  // no write lock for a database in use
  Exec("BEGIN IMMEDIATE");
  try {
    const int version = SchemaVersion();  // another process may have made it meanwhile
    if (version < 1) {
      Exec(std::string(SqliteSchemaScript()));
      const std::string seed = RulesSeedText();
      if (!seed.empty()) {
        auto s = PrepareStatement("UPDATE Rules SET Rules = ? WHERE id = 0");
        s->Bind(1, DbValue::Text(seed));
        s->Step();
      }
    } else if (version < kSchemaVersion) {
      // Version 1 kept no query string with an intrusion.
      if (version < 2) Exec("ALTER TABLE intrusion_log ADD COLUMN QueryString TEXT COLLATE NOCASE");
      // Version 2 lacked the duplicate lookup's indexes: the script adds
      // what is missing.
      Exec(std::string(SqliteSchemaScript()));
    }
    if (version < kSchemaVersion) Exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    Exec("COMMIT");
  } catch (...) {
    Rollback();
    throw;
  }
}

StatementPtr SqliteDatabase::Prepare(std::string_view sql) { return PrepareStatement(sql); }

std::unique_ptr<Statement> SqliteDatabase::PrepareStatement(std::string_view sql) {
  std::string key(sql);
  {
    std::lock_guard<std::mutex> lock(m_cacheLock);
    auto it = m_cache.find(key);
    if (it != m_cache.end()) {
      sqlite3_stmt* stmt = it->second;
      m_cache.erase(it);
      return std::make_unique<Statement>(this, stmt, std::move(key));
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(m_db, key.data(), static_cast<int>(key.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) Raise(rc);
  if (!stmt) RaiseDbError(DB_E_ERRORSINCOMMAND, "The command text holds no statement");
  if (tail && !OnlyBlanksOrComments(tail)) {
    sqlite3_finalize(stmt);
    RaiseDbError(DB_E_ERRORSINCOMMAND, "A command runs one statement; the text holds more");
  }
  return std::make_unique<Statement>(this, stmt, std::move(key));
}

void SqliteDatabase::GiveBack(sqlite3_stmt* stmt, const std::string& key) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  std::lock_guard<std::mutex> lock(m_cacheLock);
  if (m_cache.size() >= kCacheLimit) {
    auto victim = m_cache.begin();
    sqlite3_finalize(victim->second);
    m_cache.erase(victim);
  }
  m_cache.emplace(key, stmt);
}

void SqliteDatabase::Rollback() noexcept {
  sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::string SqliteDatabase::IntegerKey(const std::string& table) {
  auto info = PrepareStatement("PRAGMA table_info(" + QuoteName(table) + ")");
  std::string key;
  while (info->Step()) {
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(info->get(), 1));
    const char* type = reinterpret_cast<const char*>(sqlite3_column_text(info->get(), 2));
    if (sqlite3_column_int(info->get(), 5) == 1 && name && type &&
        qm::EqualsNoCase(type, "integer")) {
      key = name;
    }
  }
  return key;
}

std::vector<DbValue> SqliteDatabase::InsertRow(const std::string& table,
                                               const std::vector<std::string>& columns,
                                               const std::vector<DbValue>& values,
                                               const std::vector<std::string>& readColumns,
                                               const std::string&) {
  std::string cols, marks;
  for (const std::string& c : columns) {
    cols += (cols.empty() ? "" : ", ") + QuoteName(c);
    marks += marks.empty() ? "?" : ", ?";
  }
  {
    auto insert = PrepareStatement(
        "INSERT INTO " + QuoteName(table) +
        (cols.empty() ? " DEFAULT VALUES" : " (" + cols + ") VALUES (" + marks + ")"));
    for (size_t i = 0; i < values.size(); ++i) insert->Bind(static_cast<int>(i) + 1, values[i]);
    insert->Step();
  }
  // The integer key is the row id.
  std::string sql = "SELECT ";
  for (size_t i = 0; i < readColumns.size(); ++i) {
    sql += (i ? ", " : "") + QuoteName(readColumns[i]);
  }
  sql += " FROM " + QuoteName(table) + " WHERE rowid = ?";
  auto read = PrepareStatement(sql);
  read->Bind(1, DbValue::Integer(LastInsertRowId()));
  if (!read->Step()) {
    RaiseDbError(DB_E_ROWNOTFOUND,
                 "Row cannot be located for updating. Some values may have been changed since it "
                 "was last read.");
  }
  std::vector<DbValue> row;
  for (int i = 0; i < read->ColumnCount(); ++i) row.push_back(read->Column(i));
  return row;
}

void SqliteDatabase::Exec(const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    RaiseDbError(HResultFor(rc), message);
  }
}

void SqliteDatabase::Run(std::string_view sql) {
  // As Exec runs it: outside any statement limit.
  auto s = PrepareStatement(sql);
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = sqlite3_step(s->get());
  if (rc != SQLITE_DONE) {
    const char* message = sqlite3_errmsg(m_db);
    RaiseDbError(HResultFor(rc), message && *message ? message : sqlite3_errstr(rc));
  }
}

void SqliteDatabase::Raise(int rc) const {
  const char* message = sqlite3_errmsg(m_db);
  RaiseDbError(HResultFor(rc), message && *message ? message : sqlite3_errstr(rc));
}

}  // namespace qm::db::internal
