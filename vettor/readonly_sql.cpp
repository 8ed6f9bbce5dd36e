/*
 * Checks a statement by having SQLite compile it without running it, and switches a connection to
 * refuse writes. The check looks at the translated text, since that is what the database would
 * see, and any exception on the way counts as a refusal.
 */
#include "vettor/readonly_sql.h"

#include <sqlite3.h>

#include <cctype>
#include <string>

#include "platform/base/text.h"
#include "platform/com/com_error.h"
#include "platform/db/internal/sqlite_database.h"

namespace vettor {

namespace {

// The first word of the statement, after blanks and "(".
std::string LeadingWord(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
  std::size_t end = i;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  return qm::AsciiToLower(sql.substr(i, end - i));
}

bool OnlyBlanksAndSemicolons(const char* tail) {
  for (; tail && *tail; ++tail) {
    if (*tail != ';' && !std::isspace(static_cast<unsigned char>(*tail))) return false;
  }
  return true;
}

}  // namespace

bool IsOneReadOnlySelect(qm::db::Connection& connection, std::string_view tsql) {
  // SQLite stops reading at a NUL, so text behind one would escape the check.
  if (tsql.find('\0') != std::string_view::npos) return false;
  try {
    const std::string sql = connection.Translate(tsql);
    const std::string first = LeadingWord(sql);
    // SQLite also reports some other statements, such as BEGIN, as read-only; the first word keeps
    // them out.
    if (first != "select" && first != "with") return false;
    sqlite3* db = connection.Database()->handle();
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail);
    // Only the first statement is compiled: for "select 1; delete from t" the tail holds the
    // delete, and the text is refused.
    const bool ok = rc == SQLITE_OK && stmt != nullptr && sqlite3_stmt_readonly(stmt) != 0 &&
                    sqlite3_column_count(stmt) > 0 && OnlyBlanksAndSemicolons(tail);
    sqlite3_finalize(stmt);
    return ok;
  } catch (...) {
    return false;
  }
}

void MakeConnectionReadOnly(qm::db::Connection& connection) {
  char* error = nullptr;
  const int rc = sqlite3_exec(connection.Database()->handle(), "PRAGMA query_only=1;", nullptr,
                              nullptr, &error);
  // Copied before the free, because the message belongs to SQLite's allocator and is needed for
  // the exception.
  const std::string why = error ? error : "";
  sqlite3_free(error);
  if (rc != SQLITE_OK) _com_issue_errorex(E_FAIL, "cannot make the connection read-only: " + why);
}

}  // namespace vettor
