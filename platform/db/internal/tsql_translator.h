// The token walk shared by every dialect: it finds the T-SQL constructs and
// asks the dialect (through the hooks) what to write instead.
#pragma once

#include "platform/db/sql_dialect.h"

namespace qm::db::internal {

class TSqlTranslator : public SqlDialect {
 public:
  std::string Translate(std::string_view tsql) const override;

 protected:
  // What "@@IDENTITY" becomes.
  virtual std::string IdentityExpression() const = 0;
  // What "@@ROWCOUNT" becomes.
  virtual std::string RowCountExpression() const = 0;
  // The clause appended to a select that had "top N" (N as written).
  virtual std::string LimitClause(std::string_view count) const = 0;
  // A literal for a date found in a string literal.
  virtual std::string DateLiteral(const SqlDateTime& value) const = 0;
  // A [bracketed] or "quoted" identifier token as the database wants it.
  virtual std::string Identifier(std::string_view tokenText) const = 0;
  // The current local time, for GETDATE().
  virtual std::string NowExpression() const = 0;
  // An expression that counts a whole table faster than count(*), or empty
  // when the database keeps no count for it.
  virtual std::string TableCountExpression(std::string_view table) const = 0;
  // The database's name of a T-SQL function (LEN, ISNULL), or empty when
  // the name stays as written.
  virtual std::string FunctionName(std::string_view tsqlName) const = 0;
  // A plain (unquoted) name as the database wants it, or, when aliased, the
  // name token after "as" (a column or table alias, kept as written).
  virtual std::string BareName(std::string_view word, bool aliased) const {
    (void)aliased;
    return std::string(word);
  }
  // The n-th (from 1) "?" parameter marker.
  virtual std::string ParameterMarker(int n) const {
    (void)n;
    return "?";
  }
};

}  // namespace qm::db::internal
