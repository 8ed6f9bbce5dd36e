// SQL dialects: the T-SQL the system speaks, rewritten for the database that
// serves it.
//
// The system's code was written for SQL Server and keeps its statement texts.
// A dialect rewrites each text, token by token, into its database's SQL and
// leaves everything else alone:
//   - [bracketed] identifiers (kept or requoted, as the database needs);
//   - "select top N ..." (also "select distinct top N", "top (N)", and in
//     subqueries) -> the select's own LIMIT N;
//   - @@IDENTITY -> the last row id inserted on the same connection;
//     @@ROWCOUNT -> the rows changed by the last statement;
//   - 'MM/dd/yyyy H:mm:ss' literals (also date only, and with AM/PM) -> the
//     database's date form, so stored times sort and compare as times;
//   - N'text' -> 'text'; GETDATE(), LEN(), ISNULL() -> the database's own;
//   - "select count(*) [as Name] from T", without a condition, on a table
//     whose rows the database counts as they change (the intrusion log and
//     the training vectors, counted before every insert) -> that count.
// Text comparisons without case come from the schema (text columns are
// declared case-insensitive), not from the rewrite.
//
// Each database has its dialect (SqliteDialect, PostgresDialect); the
// callers only ever see SqlDialect.
#pragma once

#include <string>
#include <string_view>

#include "platform/db/export.h"
#include "platform/db/sql_datetime.h"

namespace qm::db {

class QM_DB_API SqlDialect {
 public:
  virtual ~SqlDialect() = default;

  virtual std::string_view Name() const = 0;

  // Rewrites one T-SQL text (a statement, or several separated by ";").
  virtual std::string Translate(std::string_view tsql) const = 0;

  // A date as the database stores it (the text bound for a date value).
  virtual std::string DateTimeText(const SqlDateTime& value) const = 0;

  // A table or column name quoted for this database.
  virtual std::string QuoteIdentifier(std::string_view name) const = 0;
};

// The embedded default.
QM_DB_API const SqlDialect& SqliteDialect();
// The server option (libpq).
QM_DB_API const SqlDialect& PostgresDialect();

}  // namespace qm::db
