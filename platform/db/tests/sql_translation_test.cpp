// The T-SQL rewrite, text for text: what changes and what must stay alone.
#include <gtest/gtest.h>

#include "platform/db/sql_dialect.h"
#include "platform/db/sql_tokenizer.h"

namespace qm::db {
namespace {

// One statement and the exact text it must become. The name only labels a failure.
struct TranslationCase {
  const char* name;
  const char* tsql;
  const char* sqlite;
};

// The comparison covers blanks too, so these rows fix where a rewrite may touch the text. A TOP
// count moves to the end of the select that held it: before the closing parenthesis in a subquery,
// before the semicolon in a list of statements, and before a trailing blank, as in "LIMIT 3 ".
// Literals, comments and bracketed names pass unchanged, except a literal that is a valid date on
// its own. '13/45/2026 9:00:00' looks like a date but has no month 13, so it stays text.
const TranslationCase kCases[] = {
    {"brackets kept", "SELECT [Rules] FROM [Rules] WHERE [id] = 0",
     "SELECT [Rules] FROM [Rules] WHERE [id] = 0"},
    {"top in subquery",
     "DELETE FROM  [intrusion_log] WHERE EntryID not in (select top 5 EntryID from [intrusion_log] "
     "order by EntryID desc)",
     "DELETE FROM  [intrusion_log] WHERE EntryID not in (select EntryID from [intrusion_log] order "
     "by "
     "EntryID desc LIMIT 5)"},
    {"top with star", "select top 10 * from intrusion_log where [CompName] = 'H'  and Class = 1",
     "select * from intrusion_log where [CompName] = 'H'  and Class = 1 LIMIT 10"},
    {"top before column", "select top 3 entryID from intrusion_log  where [CompName] = 'H' ",
     "select entryID from intrusion_log  where [CompName] = 'H' LIMIT 3 "},
    {"top in parentheses, distinct", "SELECT DISTINCT TOP (2) Target FROM intrusion_log;",
     "SELECT DISTINCT Target FROM intrusion_log LIMIT 2;"},
    {"top percent left alone", "select top 10 percent * from t", "select top 10 percent * from t"},
    {"identity", "select @@IDENTITY as Result", "select last_insert_rowid() as Result"},
    {"identity any case", "select @@identity", "select last_insert_rowid()"},
    {"date literal", "insert into t ([daT]) values ('01/15/2026 9:05:07')",
     "insert into t ([daT]) values ('2026-01-15 09:05:07')"},
    {"date literal with am/pm", "select * from t where Time > '12/13/2026 7:14:51 PM'",
     "select * from t where Time > '2026-12-13 19:14:51'"},
    {"date only", "select * from t where Time < '2/1/2026'",
     "select * from t where Time < '2026-02-01 00:00:00'"},
    {"not a date stays text", "select * from t where Target = '13/45/2026 9:00:00'",
     "select * from t where Target = '13/45/2026 9:00:00'"},
    {"quotes inside literal kept",
     "UPDATE [Rules] SET [Rules] = 'O''Brien top 5 @@IDENTITY' WHERE [id] = 0",
     "UPDATE [Rules] SET [Rules] = 'O''Brien top 5 @@IDENTITY' WHERE [id] = 0"},
    {"national literal", "select * from t where a = N'x'", "select * from t where a = 'x'"},
    {"functions", "select len(Target), isnull(Username, '') from t",
     "select length(Target), ifnull(Username, '') from t"},
    {"getdate", "select getdate()", "select strftime('%Y-%m-%d %H:%M:%S','now','localtime')"},
    {"comment with top kept", "select a -- select top 1\nfrom t",
     "select a -- select top 1\nfrom t"},
    {"column named top", "select [top] from t", "select [top] from t"},
    {"whole-table count of a counted table", "select count (*)  as Result  from [intrusion_log];",
     "select (select n from qm_row_counts where tbl = 'intrusion_log') as Result"},
    {"whole-table count of vectors", "SELECT COUNT(*) FROM vectors",
     "select (select n from qm_row_counts where tbl = 'Vectors')"},
    {"count with a condition", "select count (*)  as Result  from [intrusion_log] where Class = 1;",
     "select count (*)  as Result  from [intrusion_log] where Class = 1;"},
    {"count of another table", "select count(*) from Elements", "select count(*) from Elements"},
    {"two statements, two limits", "select top 1 a from t; select top 2 b from u",
     "select a from t LIMIT 1; select b from u LIMIT 2"},
};

// A dialect object is made for each row, so no row can depend on what an earlier translation left
// behind. EXPECT keeps the loop going after a mismatch, and one run reports each wrong row.
TEST(SqliteDialect, TranslatesTheSystemsStatements) {
  for (const TranslationCase& c : kCases) {
    EXPECT_EQ(SqliteDialect().Translate(c.tsql), c.sqlite) << c.name;
  }
}

// The same layout as TranslationCase, with the PostgreSQL text as the expected side.
struct PostgresCase {
  const char* name;
  const char* tsql;
  const char* postgres;
};

// PostgreSQL folds unquoted names to lower case and compares quoted ones exactly, so a known name
// must be quoted in the schema's own spelling: [id] becomes "ID", and entryID and EntryId both
// become "EntryID". Names outside the schema stay as written, as foo and bar do. An alias after
// "as" is quoted, which keeps the capital in "Result" for code that reads the column by that name.
// Question marks become $1, $2 in order of appearance, and one inside a literal is neither changed
// nor counted.
const PostgresCase kPostgresCases[] = {
    {"names take the schema's spelling", "SELECT [rules] FROM Rules WHERE [id] = 0",
     "SELECT \"Rules\" FROM \"Rules\" WHERE \"ID\" = 0"},
    {"one column spelled several ways", "select entryID, EntryId, [daT] from parser_log",
     "select \"EntryID\", \"EntryID\", \"DaT\" from \"parser_log\""},
    {"aliases kept as written",
     "select ClientHost as ClientHost, count(*) as [Hits] from intrusion_log il",
     "select \"ClientHost\" as \"ClientHost\", count(*) as \"Hits\" from \"intrusion_log\" il"},
    {"unknown names left alone", "select foo from bar", "select foo from bar"},
    {"top in the purge's subquery",
     "DELETE FROM [intrusion_log] WHERE EntryID in (select top 5 EntryID from [intrusion_log] "
     "order by Time)",
     "DELETE FROM \"intrusion_log\" WHERE \"EntryID\" in (select \"EntryID\" from "
     "\"intrusion_log\" order by \"Time\" LIMIT 5)"},
    {"identity", "select @@IDENTITY as Result", "select qm_last_identity() as \"Result\""},
    {"date literal", "select * from Vectors where [daT] > '01/15/2026 9:05:07'",
     "select * from \"Vectors\" where \"DaT\" > timestamp '2026-01-15 09:05:07'"},
    {"markers numbered outside literals", "update Rules set Rules = ? where id = ? and x = '?'",
     "update \"Rules\" set \"Rules\" = $1 where \"ID\" = $2 and x = '?'"},
    {"national literal, functions, now",
     "select len(Target), isnull(Username, N'x'), getdate() from intrusion_log",
     "select length(\"Target\"), coalesce(\"Username\", 'x'), LOCALTIMESTAMP(0) from "
     "\"intrusion_log\""},
    {"whole-table count", "select count (*)  as Result  from [intrusion_log];",
     "select (select \"n\" from \"qm_row_counts\" where \"tbl\" = 'intrusion_log') as "
     "\"Result\""},
    {"quotes inside literal kept", "UPDATE [Rules] SET [Rules] = 'O''Brien [id] ?' WHERE [id] = 0",
     "UPDATE \"Rules\" SET \"Rules\" = 'O''Brien [id] ?' WHERE \"ID\" = 0"},
};

// As in the SQLite test, the whole text is compared, so a lost blank or a missing quote fails the
// row.
TEST(PostgresDialect, TranslatesTheSystemsStatements) {
  for (const PostgresCase& c : kPostgresCases) {
    EXPECT_EQ(PostgresDialect().Translate(c.tsql), c.postgres) << c.name;
  }
}

// Tokenizing must lose nothing: blanks, comments and even unterminated strings or brackets come
// back as token text. A translator that changes some tokens and joins the rest relies on this to
// leave the remaining SQL as it was. Empty input must give empty text.
TEST(SqlTokenizer, TokensJoinBackToTheInput) {
  const char* texts[] = {
      "select 'a''b', [x]]y], \"q\"\"r\", N'n', @@IDENTITY, @p, ?, 1.5e3, 0x1F <> != -- c\n/* d */",
      "unterminated 'string",
      "unterminated [bracket",
      "",
      "a<=b>=c||d",
  };
  for (const char* text : texts) {
    std::string joined;
    for (const SqlToken& t : TokenizeSql(text)) joined += t.text;
    EXPECT_EQ(joined, text);
  }
  // The blank is a token of its own, so the string literal is the third token, at index 2. A
  // doubled closing bracket or quote stays inside its token and is halved when the value is read:
  // [x]]y] names x]y and 'a''b' holds a'b. QuoteSqlString goes the other way and doubles the
  // quote.
  const auto toks = TokenizeSql("[x]]y] 'a''b'");
  ASSERT_EQ(toks.size(), 3u);
  EXPECT_EQ(SqlIdentifierName(toks[0].text), "x]y");
  EXPECT_EQ(SqlStringValue(toks[2].text), "a'b");
  EXPECT_EQ(QuoteSqlString("O'Brien"), "'O''Brien'");
}

}  // namespace
}  // namespace qm::db
