#include "platform/db/sql_dialect.h"

#include "platform/base/text.h"
#include "platform/db/internal/tsql_translator.h"
#include "platform/db/sql_tokenizer.h"

namespace qm::db {
namespace {

class SqliteDialectImpl final : public internal::TSqlTranslator {
 public:
  std::string_view Name() const override { return "SQLite"; }

  std::string DateTimeText(const SqlDateTime& value) const override {
    return FormatIsoDateTime(value);
  }

  std::string QuoteIdentifier(std::string_view name) const override {
    std::string q = "\"";
    for (char c : name) {
      q += c;
      if (c == '"') q += '"';
    }
    q += '"';
    return q;
  }

 protected:
  std::string IdentityExpression() const override { return "last_insert_rowid()"; }
  std::string RowCountExpression() const override { return "changes()"; }
  std::string LimitClause(std::string_view count) const override {
    return " LIMIT " + std::string(count);
  }
  std::string DateLiteral(const SqlDateTime& value) const override {
    return QuoteSqlString(FormatIsoDateTime(value));
  }
  // SQLite reads [name] and "name" itself.
  std::string Identifier(std::string_view tokenText) const override {
    return std::string(tokenText);
  }
  std::string NowExpression() const override {
    return "strftime('%Y-%m-%d %H:%M:%S','now','localtime')";
  }
  // The schema keeps exact row counts of these tables (qm_row_counts).
  std::string TableCountExpression(std::string_view table) const override {
    for (std::string_view counted : {"intrusion_log", "Vectors"}) {
      if (qm::EqualsNoCase(table, counted)) {
        return "(select n from qm_row_counts where tbl = '" + std::string(counted) + "')";
      }
    }
    return {};
  }
};

}  // namespace

const SqlDialect& SqliteDialect() {
  static const SqliteDialectImpl dialect;
  return dialect;
}

}  // namespace qm::db
