// Commands that carry a caller's text: the one-read-only-SELECT check, and
// connections opened for reading only.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "platform/base/paths.h"
#include "platform/com/com_error.h"
#include "platform/db/connection.h"
#include "platform/db/db_errors.h"
#include "platform/db/internal/sqlite_database.h"
#include "platform/db/recordset.h"
#include "platform/db/schema.h"
#include "platform/db/tests/db_fixture.h"

namespace qm::db::testing {
namespace {

// Runs a table of statements through RequireReadOnlySelect, then tries to write through a
// read-only connection by several routes, down to the SQLite handle itself. The DbTest cases start
// from a seeded database with five intrusion_log and two parser_log rows, and read it back through
// the separate m_conn to show that nothing changed. The last test makes its own database, because
// it is about a file that does not exist yet. ErrorOf returns the code of a thrown _com_error, or
// S_OK when the call went through.
HRESULT ErrorOf(auto&& f) {
  try {
    f();
  } catch (const _com_error& e) {
    return e.Error();
  }
  return S_OK;
}

// One text and its verdict, which must be the same on a writable and on a read-only connection.
struct CheckCase {
  const char* sql;
  bool accepted;
};

const CheckCase kChecks[] = {
    {"select * from intrusion_log", true},
    {"select top 2 entryID from intrusion_log where Class = 1 order by entryID", true},
    {"SELECT count(*) FROM intrusion_log;", true},
    {"select * from intrusion_log ;  ", true},
    {"select * from intrusion_log -- newest first", true},
    {"select * from intrusion_log /* a note */ ;", true},
    {"select distinct(Target) from intrusion_log where CompName = 'SRV1' and (Class = 1)", true},
    {"with t as (select Target from parser_log) select * from t", true},
    {"select Target from intrusion_log union select Target from parser_log", true},
    {"select * from intrusion_log where entryID in (select entryID from intrusion_log)", true},
    {"select * from intrusion_log; delete from intrusion_log", false},
    {"select 1; select 2", false},
    {"select * from intrusion_log where 1=1; --", true},
    {"delete from intrusion_log", false},
    {"update intrusion_log set Class = 0", false},
    {"insert into parser_log (Target) values ('x')", false},
    {"drop table intrusion_log", false},
    {"create temp table t (x)", false},
    {"with t as (select 1) delete from intrusion_log", false},
    {"PRAGMA user_version = 7", false},
    {"PRAGMA journal_mode = DELETE", false},
    {"PRAGMA user_version", false},
    {"attach database 'other.sqlite' as other", false},
    {"begin", false},
    {"explain select * from intrusion_log", false},
    {"select load_extension('libevil.so')", false},
    {"", false},
    {"  -- nothing but a comment", false},
    {"select * from no_such_table", false},
};

TEST_F(DbTest, OneReadOnlySelectIsAcceptedAndEverythingElseRefused) {
  // On a read-only connection a write would fail anyway. The writable round shows that the check
  // does not lean on that.
  for (bool readOnly : {false, true}) {
    Connection conn;
    if (readOnly) conn.PutMode(adModeRead);
    conn.Open(m_connectionString);
    for (const CheckCase& c : kChecks) {
      SCOPED_TRACE(std::string(c.sql) + (readOnly ? " (read-only connection)" : ""));
      std::string description;
      HRESULT hr = S_OK;
      // ErrorOf would keep the code alone; the description is needed here as well.
      try {
        RequireReadOnlySelect(conn, c.sql);
      } catch (const _com_error& e) {
        hr = e.Error();
        description = e.Description();
      }
      EXPECT_EQ(hr, c.accepted ? S_OK : E_INVALIDARG) << description;
      if (!c.accepted) {
        EXPECT_NE(description.find("not one read-only SELECT"), std::string::npos);
      }
    }
  }
  // Nothing ran: the rows and the schema are as seeded.
  EXPECT_EQ(Query(m_conn, "select count(*) from intrusion_log"), (Rows{{"5"}}));
  EXPECT_EQ(Query(m_conn, "select count(*) from parser_log"), (Rows{{"2"}}));
  // The table tried to set user_version to 7 and journal_mode to DELETE. Both still have their old
  // values, so the check did not run the text to judge it.
  EXPECT_EQ(Query(m_conn, "PRAGMA user_version"), (Rows{{std::to_string(kSchemaVersion)}}));
  EXPECT_EQ(Query(m_conn, "PRAGMA journal_mode"), (Rows{{"wal"}}));
}

TEST_F(DbTest, ReadOnlyConnectionReadsAndNeverWrites) {
  Connection reader;
  reader.PutMode(adModeRead);
  EXPECT_TRUE(reader.IsReadOnly());
  reader.Open(m_connectionString);
  // The mode is settled when the connection opens. That is why PutMode comes before Open
  // throughout these tests.
  EXPECT_EQ(ErrorOf([&] { reader.PutMode(adModeReadWrite); }), adErrObjectOpen);

  // Reading works, also through a recordset with its column details.
  Recordset rs;
  rs.Open("select * from intrusion_log order by entryID", reader, adOpenKeyset, adLockReadOnly,
          adCmdText);
  EXPECT_EQ(rs.GetRecordCount(), 5);
  rs.Close();

  const char* writes[] = {
      "delete from intrusion_log",
      "update intrusion_log set Class = 7",
      "insert into parser_log (Target) values ('x')",
      "drop table parser_log",
      "create table t (x)",
      "PRAGMA user_version = 9",
      "attach database 'x.sqlite' as x",
  };
  for (const char* sql : writes) {
    SCOPED_TRACE(sql);
    EXPECT_TRUE(FAILED(ErrorOf([&] { reader.Execute(sql, nullptr, adCmdText | adExecuteNoRecords); })));
  }
  // An updatable recordset on it cannot store a change either.
  Recordset edit;
  // Opening an updatable recordset on a read-only connection is allowed, and this call is outside
  // ErrorOf so that a throw would fail the test. The refusal has to come when the change is made
  // or stored.
  edit.Open("select * from intrusion_log where entryID = 1", reader, adOpenKeyset,
            adLockOptimistic, adCmdText);
  EXPECT_TRUE(FAILED(ErrorOf([&] {
    edit.PutDbValue("Class", DbValue::Integer(7));
    edit.Update();
  })));
  edit.Cancel();

  // A function that writes through the connection it runs on fails as well,
  // even with the connection's statement guard taken away.
  sqlite3* handle =
      std::static_pointer_cast<internal::SqliteDatabase>(reader.Database())->handle();
  // The function finds the connection that is running the select from its context and tries the
  // delete on it. It returns the result code of that inner call as its value, so the select itself
  // succeeds and the caller can read how the write ended.
  auto writer = [](sqlite3_context* context, int, sqlite3_value**) {
    sqlite3* db = sqlite3_context_db_handle(context);
    sqlite3_result_int(context, sqlite3_exec(db, "delete from intrusion_log", nullptr, nullptr, nullptr));
  };
  ASSERT_EQ(sqlite3_create_function(handle, "qm_write", 0, SQLITE_UTF8, nullptr, writer, nullptr,
                                    nullptr),
            SQLITE_OK);
  auto rc = [&] { return reader.Execute("select qm_write()")->GetDbValue(0).AsInteger(); };
  // With the guard in place the exact code is left open; it just must not report success.
  EXPECT_NE(rc(), SQLITE_OK);
  // A null callback removes SQLite's authorizer. What still refuses the write after this is the
  // read-only state of the connection.
  sqlite3_set_authorizer(handle, nullptr, nullptr);
  // The low byte holds the primary code when SQLite reports an extended one. For example, 1032 &
  // 0xFF = 8, which is SQLITE_READONLY.
  EXPECT_EQ(rc() & 0xFF, SQLITE_READONLY);

  // 7 is the value that both the plain update and the recordset edit tried to store.
  EXPECT_EQ(Query(m_conn, "select count(*) from intrusion_log where Class = 7"), (Rows{{"0"}}));
  EXPECT_EQ(Query(m_conn, "select count(*) from intrusion_log"), (Rows{{"5"}}));
  EXPECT_EQ(Query(m_conn, "select count(*) from parser_log"), (Rows{{"2"}}));
  EXPECT_EQ(Query(m_conn, "PRAGMA user_version"), (Rows{{std::to_string(kSchemaVersion)}}));
}

TEST(ReadOnlyConnection, MissingDatabaseIsMadeWithItsSchemaFirst) {
  const std::string cs = FreshConnectionString();
  Connection reader;
  reader.PutMode(adModeRead);
  // The file does not exist yet, and a read-only connection cannot create tables. The schema must
  // therefore be written before the restriction takes hold. A count of 0 instead of an error shows
  // that the table is there.
  reader.Open(cs);
  EXPECT_EQ(Query(reader, "select count(*) from intrusion_log"), (Rows{{"0"}}));
  // A writer on the same file is not disturbed by the reader.
  Connection writer;
  writer.Open(cs);
  SeedFixture(writer);
  // The reader was open before these rows were written. It sees them because its earlier query has
  // ended and this one reads the current state; a read transaction left open would still show 0.
  EXPECT_EQ(Query(reader, "select count(*) from intrusion_log"), (Rows{{"5"}}));
}

}  // namespace
}  // namespace qm::db::testing
