#include "platform/db/sql_dialect.h"

#include <unordered_map>

#include "platform/base/text.h"
#include "platform/db/internal/backend.h"
#include "platform/db/internal/tsql_translator.h"
#include "platform/db/schema.h"
#include "platform/db/sql_tokenizer.h"

namespace qm::db {
namespace {

// The tables whose rows the schemas count as they change.
constexpr std::string_view kCountedTables[] = {"intrusion_log", "Vectors"};

std::string CountedTable(std::string_view table) {
  for (std::string_view counted : kCountedTables) {
    if (qm::EqualsNoCase(table, counted)) return std::string(counted);
  }
  return {};
}

class SqliteDialectImpl final : public internal::TSqlTranslator {
 public:
  std::string_view Name() const override { return "SQLite"; }

  std::string DateTimeText(const SqlDateTime& value) const override {
    return FormatIsoDateTime(value);
  }

  std::string QuoteIdentifier(std::string_view name) const override {
    return internal::QuoteName(name);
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
    const std::string counted = CountedTable(table);
    if (counted.empty()) return {};
    return "(select n from qm_row_counts where tbl = '" + counted + "')";
  }
  std::string FunctionName(std::string_view name) const override {
    if (name == "len") return "length";
    if (name == "isnull") return "ifnull";
    return {};
  }
};

// The names of the PostgreSQL schema (every "quoted" name of its script),
// by their lower-case form.
std::unordered_map<std::string, std::string> SchemaNames() {
  std::unordered_map<std::string, std::string> names;
  for (const SqlToken& t : TokenizeSql(PostgresSchemaScript())) {
    if (t.kind == SqlTokenKind::Identifier && t.text.front() == '"') {
      const std::string name = SqlIdentifierName(t.text);
      names.emplace(qm::AsciiToLower(name), name);
    }
  }
  return names;
}

// PostgreSQL folds plain names to lower case and compares quoted names
// exactly, while the system spells one column several ways (entryID and
// EntryID, [daT] and DaT). Every name the schema knows is written quoted, as
// the schema spells it; aliases are quoted as written, so fields come back
// named as the select list names them; other names stay as they are.
class PostgresDialectImpl final : public internal::TSqlTranslator {
 public:
  PostgresDialectImpl() : m_names(SchemaNames()) {}

  std::string_view Name() const override { return "PostgreSQL"; }

  std::string DateTimeText(const SqlDateTime& value) const override {
    return FormatIsoDateTime(value);
  }

  std::string QuoteIdentifier(std::string_view name) const override {
    return internal::QuoteName(SchemaSpelling(name));
  }

 protected:
  std::string IdentityExpression() const override { return "qm_last_identity()"; }
  // PostgreSQL has no statement-level row count in SQL; nothing the system
  // sends asks for it.
  std::string RowCountExpression() const override { return "NULL"; }
  std::string LimitClause(std::string_view count) const override {
    return " LIMIT " + std::string(count);
  }
  std::string DateLiteral(const SqlDateTime& value) const override {
    return "timestamp " + QuoteSqlString(FormatIsoDateTime(value));
  }
  std::string Identifier(std::string_view tokenText) const override {
    return QuoteIdentifier(SqlIdentifierName(tokenText));
  }
  std::string BareName(std::string_view word, bool aliased) const override {
    if (aliased) return internal::QuoteName(SqlIdentifierName(word));
    auto it = m_names.find(qm::AsciiToLower(word));
    return it == m_names.end() ? std::string(word) : internal::QuoteName(it->second);
  }
  std::string ParameterMarker(int n) const override { return "$" + std::to_string(n); }
  std::string NowExpression() const override { return "LOCALTIMESTAMP(0)"; }
  std::string TableCountExpression(std::string_view table) const override {
    const std::string counted = CountedTable(table);
    if (counted.empty()) return {};
    return "(select \"n\" from \"qm_row_counts\" where \"tbl\" = '" + counted + "')";
  }
  std::string FunctionName(std::string_view name) const override {
    if (name == "len") return "length";
    if (name == "isnull") return "coalesce";
    return {};
  }

 private:
  std::string SchemaSpelling(std::string_view name) const {
    auto it = m_names.find(qm::AsciiToLower(name));
    return it == m_names.end() ? std::string(name) : it->second;
  }

  std::unordered_map<std::string, std::string> m_names;
};

}  // namespace

const SqlDialect& SqliteDialect() {
  static const SqliteDialectImpl dialect;
  return dialect;
}

const SqlDialect& PostgresDialect() {
  static const PostgresDialectImpl dialect;
  return dialect;
}

}  // namespace qm::db
