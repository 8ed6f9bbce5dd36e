// Recordset behaviour the system's code relies on: finding, writing,
// deleting in loops, moving, sorting, transactions, identities, bytes.
#include "platform/db/recordset.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/base/paths.h"
#include "platform/com/com_error.h"
#include "platform/db/command.h"
#include "platform/db/connection.h"
#include "platform/db/db_errors.h"
#include "platform/db/schema.h"
#include "platform/db/tests/db_fixture.h"
#include "platform/db/transaction.h"

namespace qm::db::testing {
namespace {

// Runs the callable and turns a thrown _com_error into its HRESULT, so a test can compare failures
// with EXPECT_EQ; a callable that returns normally gives S_OK. Each error caught here must also
// carry a description, which makes that a check in all the tests that go through this helper.
// Exceptions of other types pass through.
template <typename F>
HRESULT ErrorOf(F&& f) {
  try {
    f();
  } catch (const _com_error& e) {
    EXPECT_FALSE(e.Description().empty());
    return e.Error();
  }
  return S_OK;
}

std::int64_t Count(Connection& conn, const std::string& sql) {
  return conn.Execute(sql)->GetDbValue(0).AsInteger();
}

class RecordsetTest : public BackendTest {};
QM_DB_BACKEND_SUITE(RecordsetTest);

TEST_P(RecordsetTest, ReclassifyFindsTheVectorAndAFailedFindLeavesNoRowToWrite) {
  Recordset rs;
  rs.PutCursorLocation(adUseClient);
  rs.Open("Vectors", m_conn, adOpenKeyset, adLockOptimistic, adCmdTable);
  rs.MoveFirst();
  // Find moves the cursor itself, so the writes below go to whatever row it stopped on. The ASSERT
  // after it stops the test before a miss can turn into a confusing write error.
  rs.Find("ID=2", 0, adSearchForward);
  ASSERT_FALSE(rs.GetEndOfFile());
  rs.PutDbValue("Dist", DbValue::Integer(3));
  // The pending value is already readable before Update, and the field name matches in another
  // letter case.
  EXPECT_EQ(rs.GetDbValue("dist").AsInteger(), 3);
  rs.PutDbValue("Modified", DbValue::Integer(1));
  rs.Update();
  // Reads through a separate statement, so it sees what Update stored and not the recordset's own
  // buffer.
  EXPECT_EQ(Query(m_conn, "select Dist, Modified from Vectors where ID = 2"), (Rows{{"3", "1"}}));

  rs.MoveFirst();
  // No row has this ID. The search must end at EOF rather than rest on the last row it looked at,
  // or the write and the delete below would hit an unrelated vector.
  rs.Find("ID=-3");
  EXPECT_TRUE(rs.GetEndOfFile());
  EXPECT_EQ(ErrorOf([&] { rs.PutDbValue("Dist", DbValue::Integer(0)); }), adErrNoCurrentRecord);
  EXPECT_EQ(ErrorOf([&] { rs.Delete(); }), adErrNoCurrentRecord);
  rs.Close();
  // After Close even a plain question such as the row count is an error, and a different one from
  // having no current row.
  EXPECT_EQ(ErrorOf([&] { rs.GetRecordCount(); }), adErrObjectClosed);
}

TEST_P(RecordsetTest, FindCriteria) {
  RecordsetPtr rs = m_conn.Execute("select * from intrusion_log order by EntryID");
  struct Case {
    const char* criteria;
    int direction;
    bool fromLast;
    const char* entry;  // nullptr: not found
  };
  // Each case gives the criteria, the direction, the starting end and the EntryID expected.
  // Between them they cover a number, a quoted text, a bracketed name with a wildcard, dates in
  // both # and quotes, a negative number and a miss. Dates have to compare as dates: as
  // month-first text, 12/31/2025 would sort after 01/01/2026.
  const Case cases[] = {
      {"EntryID = 3", adSearchForward, false, "3"},
      {"CompName = 'srv2'", adSearchForward, false, "3"},
      {"[Target] LIKE '/b*'", adSearchForward, false, "2"},
      {"Time > #1/16/2026#", adSearchForward, false, "3"},
      {"Time < '01/01/2026 0:00:00'", adSearchForward, false, "2"},
      {"ClientHost_Num = -1062731510", adSearchForward, false, "1"},
      {"CompName = 'SRV1'", adSearchBackward, true, "5"},
      {"CompName = 'nobody'", adSearchForward, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.criteria);
    // A backward search has to begin at the last row; begun at the first it would have just that
    // one row to test. With a skip of 0 the starting row itself is tested, which is why the
    // backward case can answer 5 straight from the end.
    if (c.fromLast) {
      rs->MoveLast();
    } else {
      rs->MoveFirst();
    }
    HRESULT hr = ErrorOf([&] { rs->Find(c.criteria, 0, c.direction); });
    ASSERT_EQ(hr, S_OK);
    if (c.entry) {
      // A search can run off either end, so both ends are ruled out before the field is read.
      ASSERT_FALSE(rs->GetEndOfFile() || rs->GetBOF());
      EXPECT_EQ(rs->GetDbValue("EntryID").ToDisplayText(), c.entry);
    } else {
      EXPECT_TRUE(rs->GetEndOfFile());
    }
  }
  // The last case ended at EOF, so the cursor is put back on a row and the two errors below can
  // come from the criteria alone.
  rs->MoveFirst();
  // A column without an operator and value is a malformed argument, while a well-formed test on an
  // unknown column is reported as a missing item.
  EXPECT_EQ(ErrorOf([&] { rs->Find("EntryID"); }), adErrInvalidArgument);
  EXPECT_EQ(ErrorOf([&] { rs->Find("Nothing = 1"); }), adErrItemNotFound);
}

TEST_P(RecordsetTest, DeleteLoopsEnd) {
  // Elements of vector 1 and the vector, in one transaction.
  Recordset elements;
  elements.PutCursorLocation(adUseClient);
  elements.Open("select * from Elements where VectorID = 1", m_conn, adOpenStatic, adLockOptimistic,
                adCmdText);
  // Both deletions, the elements and then their vector, run under this one transaction and become
  // permanent together at CommitTrans.
  m_conn.BeginTrans();
  elements.MoveFirst();
  int deleted = 0;
  while (!elements.GetEndOfFile()) {
    elements.Delete(adAffectCurrent);
    // After a delete the first remaining row becomes current. When the last one is gone, MoveFirst
    // on the now empty set raises no error and leaves EOF true, which ends the loop.
    elements.MoveFirst();
    // If Delete left its row in the set, MoveFirst would return to it for ever; the cap turns that
    // hang into a failure.
    ASSERT_LT(++deleted, 100);
  }
  EXPECT_EQ(deleted, 14);
  elements.Close();
  Recordset vectors;
  vectors.PutCursorLocation(adUseClient);
  vectors.Open("Vectors", m_conn, adOpenKeyset, adLockOptimistic, adCmdTable);
  vectors.MoveFirst();
  vectors.Find("ID=1");
  vectors.Delete();
  m_conn.CommitTrans();
  EXPECT_EQ(Count(m_conn, "select count(*) from Elements where VectorID = 1"), 0);
  // Three vectors less the one deleted.
  EXPECT_EQ(Count(m_conn, "select count(*) from Vectors"), 2);

  // Delete then MoveNext visits every row once.
  Recordset rows;
  rows.Open("select * from Elements where VectorID = 2", m_conn, adOpenStatic, adLockOptimistic);
  deleted = 0;
  while (!rows.GetEndOfFile()) {
    rows.Delete();
    // Delete leaves the cursor at the deleted place and MoveNext goes on to the following row. Had
    // Delete already advanced, this step would skip every second row and count 7 rather than 14.
    // After the last delete MoveNext reaches EOF without an error.
    rows.MoveNext();
    ++deleted;
  }
  EXPECT_EQ(deleted, 14);
  EXPECT_EQ(rows.GetRecordCount(), 0);
  EXPECT_EQ(Count(m_conn, "select count(*) from Elements where VectorID = 2"), 0);
}

TEST_P(RecordsetTest, FailedDeleteRollsBackTheElements) {
  // Vector 2's row is gone, its elements are not: the deletion must fail and
  // leave the elements.
  m_conn.Execute("delete from Vectors where ID = 2", nullptr, 129);
  Recordset elements;
  elements.PutCursorLocation(adUseClient);
  elements.Open("select * from Elements where VectorID = 2", m_conn, adOpenStatic, adLockOptimistic,
                adCmdText);
  m_conn.BeginTrans();
  while (!elements.GetEndOfFile()) {
    elements.Delete();
    elements.MoveFirst();
  }
  elements.Close();
  Recordset vectors;
  vectors.Open("Vectors", m_conn, adOpenKeyset, adLockOptimistic, adCmdTable);
  vectors.MoveFirst();
  vectors.Find("ID=2");
  // The search missed and left the cursor at EOF, so Delete has no row to act on and throws. That
  // error is the sign to give up the whole transaction.
  EXPECT_EQ(ErrorOf([&] { vectors.Delete(); }), adErrNoCurrentRecord);
  vectors.Cancel();
  m_conn.RollbackTrans();
  // All 14 element deletions were made inside the transaction, so the rollback restores them even
  // though their recordset is already closed.
  EXPECT_EQ(Count(m_conn, "select count(*) from Elements where VectorID = 2"), 14);
}

TEST_P(RecordsetTest, MovingPastTheEndIsAnError) {
  RecordsetPtr rs = m_conn.Execute("select ID from Vectors order by ID");
  EXPECT_EQ(rs->GetRecordCount(), 3);
  EXPECT_FALSE(rs->GetBOF());
  // Move counts from the current row: from ID 1, two steps lead to ID 3.
  rs->Move(2);
  EXPECT_EQ(rs->GetDbValue("ID").AsInteger(), 3);
  // One step past the last row is allowed and sets EOF; the next step from there is the error. BOF
  // works the same way at the other end further down.
  rs->MoveNext();
  EXPECT_TRUE(rs->GetEndOfFile());
  EXPECT_EQ(ErrorOf([&] { rs->MoveNext(); }), adErrNoCurrentRecord);
  EXPECT_EQ(ErrorOf([&] { rs->GetDbValue("ID"); }), adErrNoCurrentRecord);
  rs->MoveFirst();
  // A jump that overshoots stops at EOF instead of throwing, unlike a step taken when already
  // there.
  rs->Move(10);  // beyond the last row: EOF
  EXPECT_TRUE(rs->GetEndOfFile());
  rs->MoveFirst();
  rs->MovePrevious();
  EXPECT_TRUE(rs->GetBOF());
  EXPECT_EQ(ErrorOf([&] { rs->MovePrevious(); }), adErrNoCurrentRecord);

  RecordsetPtr empty = m_conn.Execute("select * from Vectors where ID = 99");
  // With no rows, BOF and EOF hold at once, which is how an empty set differs from one that was
  // merely read to its end.
  EXPECT_TRUE(empty->GetEndOfFile());
  EXPECT_TRUE(empty->GetBOF());
  empty->MoveFirst();  // no error on an empty recordset
  EXPECT_EQ(ErrorOf([&] { empty->MoveNext(); }), adErrNoCurrentRecord);
}

TEST_P(RecordsetTest, SortsByTypedValue) {
  RecordsetPtr rs = m_conn.Execute("select ID, DaT, FSDim, ServerName from Vectors");
  // Vector 3 is dated 02/01/2026 and vector 1 01/15/2026, so descending order puts 3 ahead of 1.
  // The same recordset is then sorted again in place, so a new sort has to replace the old one.
  rs->PutSort("DaT DESC");
  EXPECT_EQ(ReadRows(*rs, {"ID"}), (Rows{{"3"}, {"1"}, {"2"}}));
  rs->PutSort("[DaT]");
  EXPECT_EQ(ReadRows(*rs, {"ID"}), (Rows{{"2"}, {"1"}, {"3"}}));
  // The second key decides among equal values of the first, and desc applies to the key it
  // follows, not to the whole list.
  rs->PutSort("FSDim, ID desc");
  EXPECT_EQ(ReadRows(*rs, {"ID"}), (Rows{{"3"}, {"2"}, {"1"}}));
  // An unknown column in a sort is an invalid argument, where Find reports the same mistake as
  // adErrItemNotFound.
  EXPECT_EQ(ErrorOf([&] { rs->PutSort("Nothing"); }), adErrInvalidArgument);

  RecordsetPtr names = m_conn.Execute("select CompName, EntryID from intrusion_log");
  names->PutSort("CompName desc, EntryID");
  // Entry 3, which Find matches as 'srv2', comes ahead of entry 5, matched as 'SRV1'. EntryID
  // keeps rows of one name in ascending order.
  EXPECT_EQ(ReadRows(*names, {"EntryID"}), (Rows{{"3"}, {"1"}, {"2"}, {"4"}, {"5"}}));
}

TEST_P(RecordsetTest, IdentityBelongsToTheConnection) {
  Connection other;
  other.Open(m_connectionString);
  m_conn.Execute("insert into [parser_log] ([Target]) values ('/mine')", nullptr, 129);
  // Read before the other connection inserts, so it can be compared with what this connection
  // reports afterwards.
  const auto mine = m_conn.Execute("select @@IDENTITY as Result")->GetDbValue("Result").AsInteger();
  other.Execute("insert into [parser_log] ([Target]) values ('/theirs')", nullptr, 129);
  other.Execute("insert into [parser_log] ([Target]) values ('/theirs too')", nullptr, 129);
  EXPECT_EQ(m_conn.Execute("select @@IDENTITY as Result")->GetDbValue("Result").AsInteger(), mine);
  // Both connections draw from the table's one counter, so two later inserts give mine + 2, but
  // each sees just the last number it was given itself.
  EXPECT_EQ(other.Execute("select @@IDENTITY as Result")->GetDbValue("Result").AsInteger(),
            mine + 2);
}

TEST_P(RecordsetTest, Transactions) {
  const auto before = Count(m_conn, "select count(*) from intrusion_log");
  // The return value is the nesting level, and 1 is as deep as it goes: the second BeginTrans is
  // refused and leaves the first transaction running.
  EXPECT_EQ(m_conn.BeginTrans(), 1);
  EXPECT_EQ(ErrorOf([&] { m_conn.BeginTrans(); }), XACT_E_XTIONEXISTS);
  m_conn.Execute("delete from intrusion_log", nullptr, 129);
  // The connection sees its own uncommitted deletion, so the restored count after the rollback is
  // a real change back.
  EXPECT_EQ(Count(m_conn, "select count(*) from intrusion_log"), 0);
  m_conn.RollbackTrans();
  EXPECT_EQ(Count(m_conn, "select count(*) from intrusion_log"), before);
  // The rollback ended the transaction, so there is nothing left to commit.
  EXPECT_EQ(ErrorOf([&] { m_conn.CommitTrans(); }), XACT_E_NOTRANSACTION);

  // A connection closed with its transaction open rolls it back.
  {
    Connection c;
    c.Open(m_connectionString);
    c.BeginTrans();
    c.Execute("delete from Vectors", nullptr, 129);
    // Close is called with the deletion uncommitted; the count below, made through the other
    // connection, must still find all three vectors.
    c.Close();
  }
  EXPECT_EQ(Count(m_conn, "select count(*) from Vectors"), 3);
}

// The scope guard: committed work stays; work of a scope left without a
// commit (an error unwinding) is rolled back, and a roll-back that fails is
// reported, not thrown.
TEST_P(RecordsetTest, TransactionGuard) {
  const auto before = Count(m_conn, "select count(*) from intrusion_log");
  try {
    Transaction transaction(m_conn);
    m_conn.Execute("delete from intrusion_log", nullptr, 129);
    // Unwinding destroys the guard before the handler is entered, so the rollback is finished by
    // the time the count below runs.
    throw _com_error(E_FAIL);
  } catch (const _com_error&) {
  }
  EXPECT_EQ(Count(m_conn, "select count(*) from intrusion_log"), before);
  {
    Transaction transaction(m_conn);
    m_conn.Execute("delete from parser_log", nullptr, 129);
    // After Commit the guard's destructor has nothing to undo. Without this call the deletion
    // would be rolled back at the closing brace.
    transaction.Commit();
  }
  EXPECT_EQ(Count(m_conn, "select count(*) from parser_log"), 0);
  EXPECT_EQ(ErrorOf([&] { m_conn.CommitTrans(); }), XACT_E_NOTRANSACTION);  // none left open

  HRESULT reported = S_OK;
  {
    // The callback receives an error from the destructor's rollback, since throwing out of a
    // destructor during unwinding would end the program.
    Transaction transaction(m_conn, [&](const _com_error& e) { reported = e.Error(); });
    // Ends the transaction directly on the connection. The guard still believes it is open, so its
    // own rollback fails and the callback gets XACT_E_NOTRANSACTION.
    m_conn.RollbackTrans();  // ended behind the guard's back
  }
  EXPECT_EQ(reported, XACT_E_NOTRANSACTION);
  // The second guard's constructor throws. The first is already complete, so unwinding rolls its
  // transaction back and the connection is left without one.
  EXPECT_EQ(ErrorOf([&] { Transaction nested(m_conn); Transaction inner(m_conn); }),
            XACT_E_XTIONEXISTS);
}

// A savepoint inside a transaction: the work after one that is not released
// is undone alone, also after a statement failed (PostgreSQL then refuses
// everything until the savepoint is rolled back to); released work stays
// with the transaction.
TEST_P(RecordsetTest, SavepointsUndoTheirOwnWorkOnly) {
  // A savepoint needs a transaction around it, and the constructor itself is what fails.
  EXPECT_EQ(ErrorOf([&] { Savepoint outside(m_conn); }), XACT_E_NOTRANSACTION);
  Transaction transaction(m_conn);
  m_conn.Execute("delete from parser_log", nullptr, 129);
  {
    Savepoint kept(m_conn);
    m_conn.Execute("delete from Vectors where ID = 1", nullptr, 129);
    // Release keeps the vector's deletion as part of the outer transaction; it becomes permanent
    // only with that transaction's commit.
    kept.Release();
  }
  try {
    Savepoint failed(m_conn);
    m_conn.Execute("delete from intrusion_log", nullptr, 129);
    // This throws, so Release below is skipped and the guard rolls back to its savepoint on the
    // way out. That also undoes the log deletion above, which had succeeded.
    m_conn.Execute("insert into no_such_table (x) values (1)", nullptr, 129);
    failed.Release();
  } catch (const _com_error&) {
  }
  // The five rows are back, and the statement running at all shows that the connection takes work
  // again after the failure.
  EXPECT_EQ(Count(m_conn, "select count(*) from intrusion_log"), 5);
  transaction.Commit();
  EXPECT_EQ(Count(m_conn, "select count(*) from intrusion_log"), 5);
  EXPECT_EQ(Count(m_conn, "select count(*) from parser_log"), 0);
  // Three vectors less the one deleted under the released savepoint.
  EXPECT_EQ(Count(m_conn, "select count(*) from Vectors"), 2);
}

// A database an older edition made (schema version 2, without the
// duplicate lookup's indexes) gains them when it is opened, and keeps its
// rows and its rules text.
TEST_P(RecordsetTest, AnOlderDatabaseGainsTheNewIndexesAtItsNextOpen) {
  const bool sqlite = GetParam() == "sqlite";
  // Each backend keeps its list of indexes in its own catalogue. The text ends at the comparison,
  // and the checks below append the quoted index name.
  const std::string indexCount =
      sqlite ? "select count(*) from sqlite_master where type = 'index' and name = "
             : "select count(*) from pg_indexes where indexname = ";
  // A text unlike the default makes it visible if the upgrade were to write the rules again.
  m_conn.Execute("update Rules set Rules = 'the site''s own rules' where id = 0", nullptr, 129);
  m_conn.Execute("drop index IX_Elements_Target", nullptr, 129);
  m_conn.Execute("drop index IX_Elements_VectorID_OrgName", nullptr, 129);
  // Version 2 had an index on VectorID alone, put back here so that the upgrade has something to
  // remove. PostgreSQL folds unquoted names to lower case, so the quotes keep the spelling the
  // later lookup compares with.
  m_conn.Execute(sqlite ? "create index IX_Elements_VectorID on Elements (VectorID)"
                        : "create index \"IX_Elements_VectorID\" on \"Elements\" (\"VectorID\")",
                 nullptr, 129);
  if (sqlite) {
    // This table holds the planner statistics SQLite's ANALYZE gathers; clearing it leaves none
    // from the newer schema.
    m_conn.Execute("delete from sqlite_stat1", nullptr, 129);
    m_conn.Execute("PRAGMA user_version = 2", nullptr, 129);
  } else {
    // The version is read as max(version), so the current row has to go first; otherwise it would
    // outrank the 2 inserted next and no upgrade would run.
    m_conn.Execute("delete from qm_schema_version", nullptr, 129);
    m_conn.Execute("insert into qm_schema_version (version) values (2)", nullptr, 129);
  }
  m_conn.Close();

  // The upgrade happens inside Open, which is why the connection had to be closed first.
  m_conn.Open(m_connectionString);
  EXPECT_EQ(Count(m_conn, indexCount + "'IX_Elements_Target'"), 1);
  EXPECT_EQ(Count(m_conn, indexCount + "'IX_Elements_VectorID_OrgName'"), 1);
  EXPECT_EQ(Count(m_conn, indexCount + "'IX_Elements_VectorID'"), 0);
  EXPECT_EQ(Count(m_conn, sqlite ? "PRAGMA user_version" : "select max(version) from qm_schema_version"),
            kSchemaVersion);
  EXPECT_EQ(Query(m_conn, "select Rules from Rules where id = 0"), (Rows{{"the site's own rules"}}));
  EXPECT_EQ(Count(m_conn, "select count(*) from Vectors"), 3);
  EXPECT_EQ(Count(m_conn, "select count(*) from Elements"), 41);
}

TEST_P(RecordsetTest, AddNewBinaryAndNullsRoundTrip) {
  DbBytes bytes;
  // One byte of each value from 0 to 255, so a zero byte that cut the data short, or a conversion
  // to text, would show in the comparison.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  Recordset rs;
  rs.PutCursorLocation(adUseClient);
  // A condition meant to match nothing opens an empty set that still has the table's columns,
  // which is all AddNew needs; no existing row is loaded.
  rs.Open("select * from Elements where ID = 0", m_conn, adOpenKeyset, adLockOptimistic, adCmdText);
  rs.AddNew();
  EXPECT_EQ(rs.GetEditMode(), adEditAdd);
  rs.PutDbValue("VectorID", DbValue::Integer(2));
  rs.PutDbValue("OrgName", DbValue::Text("Target"));
  rs.PutDbValue("FSType", DbValue::Text("Binary"));
  rs.PutDbValue("FSByteArray", DbValue::Binary(bytes));
  rs.Update();
  // After Update the recordset stays on the new row and already holds the identity the database
  // assigned, so the caller needs no second query.
  const auto id = rs.GetDbValue("ID").AsInteger();
  EXPECT_GT(id, 0);
  EXPECT_TRUE(rs.GetDbValue("FSNumVal").IsNull());
  rs.Close();

  Recordset back;
  // A second recordset reads the row from the database, so the values cannot come from the first
  // one's buffer.
  back.Open("select * from Elements where ID = " + std::to_string(id), m_conn, adOpenStatic,
            adLockReadOnly);
  ASSERT_EQ(back.GetRecordCount(), 1);
  EXPECT_EQ(back.GetDbValue("FSByteArray").AsBinary(), bytes);
  EXPECT_TRUE(back.GetDbValue("FSNumVal").IsNull());
  EXPECT_EQ(back.GetFields().GetItem("fsbytearray").GetType(), adLongVarBinary);
  // Opened read-only, the recordset refuses the change at the assignment, before there is an
  // Update.
  EXPECT_EQ(ErrorOf([&] { back.PutDbValue("OrgName", DbValue::Text("x")); }),
            adErrFeatureNotAvailable);

  // A new vector takes its defaults (Modified 0) and the next identity.
  Recordset vectors;
  vectors.Open("Vectors", m_conn, adOpenKeyset, adLockOptimistic, adCmdTable);
  vectors.AddNew();
  vectors.PutDbValue("DaT", DbValue::Text("03/04/2026 5:06:07"));
  vectors.Update();
  // The fixture has vectors 1 to 3, so the next identity is 4. It and the default of Modified are
  // readable without reopening.
  EXPECT_EQ(vectors.GetDbValue("ID").AsInteger(), 4);
  EXPECT_EQ(vectors.GetDbValue("Modified").AsInteger(), 0);
  EXPECT_EQ(vectors.GetDbValue("DaT").ToDisplayText(), "03/04/2026 5:06:07");
  // Text bound for a date column is converted when it is assigned, so a bad date fails here and
  // not later in Update.
  EXPECT_EQ(ErrorOf([&] { vectors.PutDbValue("DaT", DbValue::Text("not a date")); }),
            adErrDataConversion);
}

TEST_P(RecordsetTest, CancelUpdateRestoresTheRow) {
  Recordset rs;
  rs.Open("Vectors", m_conn, adOpenKeyset, adLockOptimistic, adCmdTable);
  // Open already stands on the first row, so no MoveFirst is needed before writing.
  rs.PutDbValue("Dist", DbValue::Integer(9));
  rs.CancelUpdate();
  EXPECT_EQ(rs.GetDbValue("Dist").AsInteger(), 0);
  rs.AddNew();
  rs.CancelUpdate();
  // The cancelled new row leaves no trace in the count, which is back to the three stored vectors.
  EXPECT_EQ(rs.GetRecordCount(), 3);
  // A pending change is stored when the cursor moves on.
  rs.MoveFirst();
  rs.PutDbValue("Dist", DbValue::Integer(7));
  // Moving off a changed row acts as an Update: the 7 reaches the database although Update was not
  // called. A caller that wants to drop a change must call CancelUpdate before moving.
  rs.MoveNext();
  EXPECT_EQ(Count(m_conn, "select Dist from Vectors where ID = 1"), 7);
}

TEST_P(RecordsetTest, CopiedRecordsetReadsBack) {
  RecordsetPtr rs = m_conn.Execute("select * from Elements where VectorID = 1 order by ID");
  const RecordsetValue value = rs->Snapshot();
  const std::string bytes = value.Serialize();
  auto back = RecordsetValue::Deserialize(bytes);
  // Deserialize signals failure by an empty result, so this must hold before the value is
  // dereferenced.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, value);
  Recordset copy;
  // The copy is opened from the value alone, with no connection. It keeps column names and order
  // and can be read like the source, but there is nothing to write to, so changes are refused
  // below.
  copy.OpenValue(*back);
  EXPECT_EQ(ReadRows(copy), ReadRows(*rs));
  EXPECT_EQ(copy.GetFields().GetItem("orgname").GetName(), "OrgName");
  copy.MoveFirst();
  EXPECT_EQ(ErrorOf([&] { copy.PutDbValue("OrgName", DbValue::Text("x")); }),
            adErrFeatureNotAvailable);

  // The bytes have to fit exactly: one fewer, and one more on the next line, are both refused
  // rather than read as far as they go.
  EXPECT_FALSE(RecordsetValue::Deserialize(bytes.substr(0, bytes.size() - 1)));
  EXPECT_FALSE(RecordsetValue::Deserialize(bytes + "x"));
  EXPECT_FALSE(RecordsetValue::Deserialize("QMRS1\xff\xff\xff\xff"));
  EXPECT_FALSE(RecordsetValue::Deserialize(""));
}

TEST_P(RecordsetTest, CommandsBindOutsideValues) {
  Command cmd;
  cmd.PutActiveConnection(m_conn);
  cmd.PutCommandText(
      "insert into [intrusion_log] ([CompName], [Target], [Time], [SecurityMode], [EventFrom]) "
      "values (?, ?, ?, ?, ?)");
  // Values fill the question marks in the order they are added, and AddValue and AppendParameter
  // share that one order.
  cmd.AddValue(DbValue::Text("SRV3"));
  // The quote and the statement inside this value must arrive as plain characters. The query
  // further down reads them back unchanged, and the vectors are counted to show that nothing was
  // dropped.
  cmd.AddValue(DbValue::Text("/x'); drop table Vectors; --"));
  // The declared type governs, not the type of the value: date text becomes a timestamp here, and
  // the text "4" an integer below.
  cmd.AppendParameter(cmd.CreateParameter("Time", adDBTimeStamp, adParamInput, 0,
                                          DbValue::Text("03/01/2026 1:02:03")));
  cmd.AppendParameter(
      cmd.CreateParameter("SecurityMode", adInteger, adParamInput, 0, DbValue::Text("4")));
  cmd.AddValue(DbValue::Integer(2));
  std::int32_t affected = 0;
  // With adExecuteNoRecords there is no recordset to return, so the result is null and the row
  // count comes back through the pointer.
  EXPECT_EQ(cmd.Execute(&affected, adCmdText | adExecuteNoRecords), nullptr);
  EXPECT_EQ(affected, 1);

  Command q;
  q.PutActiveConnection(m_conn);
  q.PutCommandText("select Target, Time from intrusion_log where CompName = ? order by Time desc");
  // The stored name is SRV3, so this match also shows that comparing text with a bound value
  // ignores letter case.
  q.AddValue(DbValue::Text("srv3"));
  RecordsetPtr rs = q.Execute();
  EXPECT_EQ(ReadRows(*rs), (Rows{{"/x'); drop table Vectors; --", "03/01/2026 1:02:03"}}));
  EXPECT_EQ(Count(m_conn, "select count(*) from Vectors"), 3);

  Command wrong;
  wrong.PutActiveConnection(m_conn);
  wrong.PutCommandText("select * from Vectors where ID = ? and Dist = ?");
  // Two question marks but one value: the command is refused instead of running with the second
  // left unset.
  wrong.AddValue(DbValue::Integer(1));
  EXPECT_EQ(ErrorOf([&] { wrong.Execute(); }), DB_E_ERRORSINCOMMAND);
}

// One statement text run again and again, each time with other values whose
// command is gone before the next runs: every row holds its own values.
TEST_P(RecordsetTest, EveryRunStoresItsOwnBoundValues) {
  const std::string big(100000, 'b');
  // Lengths swing from one character to 100000 and back, so a run that reused the length or the
  // buffer of the one before would store a visibly wrong text.
  const std::vector<std::string> texts = {"", "x", "one text", big, "\xc3\xa9t\xc3\xa9", "last"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Command cmd;
    cmd.PutActiveConnection(m_conn);
    cmd.PutCommandText("insert into [parser_log] ([Target], [Parameters]) values (?, ?)");
    cmd.AddValue(DbValue::Text(texts[i]));
    cmd.AddValue(DbValue::Text("run " + std::to_string(i)));
    cmd.Execute(nullptr, adCmdText | adExecuteNoRecords);
  }
  // The 'run %' filter keeps the fixture's own rows out, and ordering by EntryID restores the
  // order of insertion, so row i belongs to texts[i].
  RecordsetPtr rs = m_conn.Execute(
      "select Target, Parameters from parser_log where Parameters like 'run %' order by EntryID");
  const RecordsetValue stored = rs->Snapshot();
  // Stops here on a mismatch, because the loop below indexes the rows by the number of texts.
  ASSERT_EQ(stored.rows.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(stored.rows[i][0], DbValue::Text(texts[i])) << i;
    EXPECT_EQ(stored.rows[i][1], DbValue::Text("run " + std::to_string(i))) << i;
  }
}

TEST_P(RecordsetTest, DateTextsBoundAsTextAreStoredAsDates) {
  const char* times[] = {"12/31/2025 23:59:59", "01/02/2026 7:00:00", "01/10/2026 10:00:00"};
  for (const char* time : times) {
    Command cmd;
    cmd.PutActiveConnection(m_conn);
    cmd.PutCommandText("insert into [parser_log] ([Target], [Time]) values ('/t', ?)");
    // The value is declared as plain text, so the conversion to a date has to follow from the
    // column it is stored in.
    cmd.AddValue(DbValue::Text(time));
    cmd.Execute(nullptr, adExecuteNoRecords);
  }
  // Stored as text, 12/31/2025 would sort first in descending order, ahead of 01/10/2026; as a
  // date it comes last.
  EXPECT_EQ(Query(m_conn, "select Time from parser_log where Target = '/t' order by Time desc"),
            (Rows{{"01/10/2026 10:00:00"}, {"01/02/2026 7:00:00"}, {"12/31/2025 23:59:59"}}));
  // Of the three rows added, the two from January 2026 qualify and the one from 12/31/2025 does
  // not; the other two counted are the fixture's.
  EXPECT_EQ(Query(m_conn, "select count(*) from parser_log where Time > '01/01/2026 0:00:00'"),
            (Rows{{"4"}}));
  Command update;
  update.PutActiveConnection(m_conn);
  update.PutCommandText("update Vectors set DaT = ? where ID = 2");
  // The same conversion has to work for an assignment in an update: vector 2 now carries the
  // latest date and leads the list.
  update.AddValue(DbValue::Text("03/05/2026 4:05:06"));
  update.Execute(nullptr, adExecuteNoRecords);
  EXPECT_EQ(
      Query(m_conn, "select ID, DaT from Vectors order by DaT desc"),
      (Rows{
          {"2", "03/05/2026 4:05:06"}, {"3", "02/01/2026 8:00:00"}, {"1", "01/15/2026 9:05:07"}}));
}

TEST_P(RecordsetTest, CommandTextErrors) {
  // The pair is refused as a whole before its first part runs. The count below proves that nothing
  // was deleted, and also that a single closing semicolon is accepted.
  EXPECT_EQ(ErrorOf([&] { m_conn.Execute("select * from Vectors; delete from Vectors"); }),
            DB_E_ERRORSINCOMMAND);
  EXPECT_EQ(Count(m_conn, "select count(*) from Vectors;"), 3);
  EXPECT_EQ(ErrorOf([&] { m_conn.Execute("select * from NoSuchTable"); }), DB_E_ERRORSINCOMMAND);
  EXPECT_EQ(ErrorOf([&] { m_conn.Execute("select * from", nullptr, adCmdText); }),
            DB_E_ERRORSINCOMMAND);
  Recordset rs;
  EXPECT_EQ(ErrorOf([&] {
              // Under adCmdTable the source must be a table name and nothing more, so trailing
              // text is an invalid argument rather than a failed statement.
              rs.Open("Vectors; drop table Vectors", m_conn, adOpenKeyset, adLockOptimistic,
                      adCmdTable);
            }),
            adErrInvalidArgument);
  // The failed Open left the recordset closed, and the same object can then be opened properly.
  EXPECT_EQ(ErrorOf([&] { rs.GetFields(); }), adErrObjectClosed);
  rs.Open("[Vectors]", m_conn);  // a lone name is a table
  EXPECT_EQ(rs.GetRecordCount(), 3);
  rs.Close();
  RecordsetPtr r = m_conn.Execute("select count(*) as Result from Vectors");
  // An unknown column name and an index past the single column give the same error.
  EXPECT_EQ(ErrorOf([&] { r->GetDbValue("Nothing"); }), adErrItemNotFound);
  EXPECT_EQ(ErrorOf([&] { r->GetDbValue(5); }), adErrItemNotFound);
}

TEST(Connections, DefaultStringOpensTheRuntimeDatabaseWithItsSchema) {
  // The seed must be in place before Open, which uses it when it creates the database; the test
  // therefore relies on RMDB not existing yet. It is cleared after the open so that later tests do
  // not inherit it.
  SetRulesSeed([] { return std::string("<FSMappingRules/>"); });
  Connection conn;
  EXPECT_EQ(conn.GetState(), adStateClosed);
  conn.Open("Provider=SQLNCLI;Server=.;Trusted_Connection=yes;Database=RMDB;", "", "", -1);
  SetRulesSeed(nullptr);
  EXPECT_EQ(conn.GetState(), adStateOpen);
  // A local server name leads to a file in the runtime folder, named after the Database entry.
  EXPECT_TRUE(std::filesystem::exists(qm::RuntimePath("db") + "/RMDB.sqlite"));
  EXPECT_EQ(Query(conn, "SELECT [Rules] FROM [Rules] WHERE [id] = 0"),
            (Rows{{"<FSMappingRules/>"}}));
  EXPECT_EQ(Query(conn, "select SecurityMode_ID, SecurityMode_Text from securitymode_table"),
            (Rows{{"1", "Unknown"},
                  {"2", "Old version entry"},
                  {"3", "Training"},
                  {"4", "Monitoring, active"},
                  {"5", "Monitoring, inactive"}}));
  EXPECT_EQ(Query(conn, "select * from eventfrom_table"),
            (Rows{{"2", "IIS filter"}, {"3", "IIS log"}}));
  EXPECT_EQ(Query(conn, "PRAGMA journal_mode"), (Rows{{"wal"}}));
  // A connection has to be closed before it can be opened again, and closing one twice is an error
  // too.
  EXPECT_EQ(ErrorOf([&] { conn.Open("Database=RMDB"); }), adErrObjectOpen);
  conn.Close();
  EXPECT_EQ(ErrorOf([&] { conn.Close(); }), adErrObjectClosed);

  // A second open of an existing database keeps its rows.
  Connection again;
  // Another spelling of the local server and of the database key reaches the same file. The seed
  // is cleared by now, so the one Rules row must come from the first open.
  again.Open("Server=(local);Initial Catalog=RMDB");
  EXPECT_EQ(Query(again, "select count(*) from Rules"), (Rows{{"1"}}));

  // A recordset opened with a connection string has a connection of its own.
  Recordset rs;
  rs.Open("select * from Vectors",
          "Provider=SQLNCLI;Server=.;Trusted_Connection=yes;Database=RMDB;", adOpenStatic,
          adLockReadOnly, adCmdText);
  // A freshly created database has the Vectors table but no rows in it.
  EXPECT_EQ(rs.GetRecordCount(), 0);
}

TEST(Connections, UnusableStringsAreRefused) {
  // Strings that fail for differing reasons, such as a named remote server, a missing database
  // name, or a database name with path separators that would lead out of the folder.
  const char* bad[] = {
      "Provider=SQLNCLI;Server=db.example.com;Database=RMDB;",
      "Provider=SQLNCLI;Server=.;Trusted_Connection=yes;",
      "Server=.;Database=../etc/passwd",
      "Server=.;Database=a/b",
      "Provider=PostgreSQL;Server=.;Database=RMDB",
  };
  // A file by path lies in the databases' folder, reached without "..".
  for (const std::string& cs :
       {std::string("Server=/etc/ld.so.preload;Database=RMDB"),
        "Data Source=" + qm::RuntimeRoot() + "/registry.sqlite",
        "Data Source=" + qm::RuntimePath("db") + "/../x.sqlite",
        "Data Source=" + qm::RuntimePath("db") + "x.sqlite"}) {
    SCOPED_TRACE(cs);
    Connection conn;
    // The last path begins with the folder's own text but has no separator after it, so it names a
    // neighbour of the folder; comparing prefixes alone would let it in. The one with ".." starts
    // inside and climbs out again.
    EXPECT_EQ(ErrorOf([&] { conn.Open(cs); }), E_ACCESSDENIED);
    EXPECT_EQ(conn.GetState(), adStateClosed);
  }
  // Refusal has to come before the file is opened, since SQLite would otherwise create it.
  EXPECT_FALSE(std::filesystem::exists(qm::RuntimeRoot() + "/x.sqlite"));
  for (const char* cs : bad) {
    SCOPED_TRACE(cs);
    Connection conn;
    // These strings fail in different ways, so the test asks for some error and a closed
    // connection, not for one code.
    EXPECT_NE(ErrorOf([&] { conn.Open(cs); }), S_OK);
    EXPECT_EQ(conn.GetState(), adStateClosed);
  }
  Connection byPath;
  const std::string file = qm::RuntimePath("db") + "/by path.sqlite";
  // The file name contains a space, and the quotes around the value must be taken off before it is
  // used as a path.
  byPath.Open("Data Source=\"" + file + "\"");
  EXPECT_TRUE(std::filesystem::exists(file));
  Connection instance;
  // The instance name after the backslash plays no part in the file's name; the Database entry
  // alone decides it.
  instance.Open("Server=.\\SQLEXPRESS;Database=Other");
  EXPECT_TRUE(std::filesystem::exists(qm::RuntimePath("db") + "/Other.sqlite"));
}

// The embedded database's temporary files this process holds open (they are
// removed from their folder as soon as they are made).
int OpenTemporaryFiles() {
  int count = 0;
  // Linux lists a process's open descriptors here as links. A file that was deleted but is still
  // open keeps its old name in the link text, so it can be found by SQLite's prefix for temporary
  // files.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error_code form does not throw when a link cannot be read; it returns an empty path,
    // which matches nothing and is not counted.
    if (std::filesystem::read_symlink(entry.path(), ec).string().find("etilqs_") != std::string::npos)
      ++count;
  }
  return count;
}

// The set-up takes effect only in a process that has not used the embedded
// database yet (as a test run alone is), and its answer says whether it did;
// once a database was used nothing changes. Set up, the memory statistics
// are off, and a savepoint inside a transaction (as the training writer keeps
// one per record) holds what it needs to take its rows back in memory, where
// the library's default put a few hundred KB of it in a temporary file.
TEST(Connections, EmbeddedDatabaseIsSetUpOnlyBeforeFirstUse) {
  // Has to come before the first connection in this test, since opening one starts the library and
  // closes the chance to configure it.
  const bool configured = ConfigureEmbeddedDatabase();
  Connection conn;
  conn.Open(FreshConnectionString());
  (void)conn.Execute("select count(*) from intrusion_log");
  // With statistics off SQLite reports 0 bytes in use even with a database open; with them on the
  // figure is above 0. Comparing with the answer checks both outcomes, so the test holds alone or
  // after others.
  EXPECT_EQ(sqlite3_memory_used() == 0, configured);
  EXPECT_FALSE(ConfigureEmbeddedDatabase());
  EXPECT_EQ(sqlite3_memory_used() == 0, configured);

  // About 100 pages of rows, then every one of them changed under a savepoint.
  conn.Execute(
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 1500) "
      "insert into Elements (VectorID, OrgStrVal) select i, hex(randomblob(100)) from n");
  conn.BeginTrans();
  {
    Savepoint record(conn);
    // Each value is 200 hex digits, so 1500 rows rewrite roughly 300 KB whose earlier pages the
    // savepoint must keep for an undo.
    conn.Execute("update Elements set OrgStrVal = hex(randomblob(100))");
    // Measured while the savepoint is still open, because its undo data is needed just until it is
    // released.
    EXPECT_EQ(OpenTemporaryFiles() == 0, configured);
    record.Release();
  }
  conn.CommitTrans();
  EXPECT_EQ(Count(conn, "select count(*) from Elements"), 1500);
}

// Two processes writing one database at once: WAL and the busy timeout let
// both finish without errors.
TEST(Connections, TwoProcessesWriteOneDatabase) {
  const std::string cs = FreshConnectionString();
  {
    // Creates the database and its schema before the processes start, so they do not race to do
    // so. The scope closes the connection before fork, as SQLite connections must not be carried
    // into a child.
    Connection conn;
    conn.Open(cs);
  }
  constexpr int kRows = 150;
  // Run once in each process. It opens its own connection after the fork, so nothing of SQLite's
  // state is shared except the file.
  auto writeRows = [&](const char* who) {
    Connection conn;
    conn.Open(cs);
    for (int i = 0; i < kRows; ++i) {
      Command cmd;
      cmd.PutActiveConnection(conn);
      cmd.PutCommandText(
          "insert into [intrusion_log] ([CompName], [Time]) values (?, '01/01/2026 0:00:00')");
      cmd.AddValue(DbValue::Text(who));
      // Rows go in batches of ten: begun at i = 0, committed at i = 9, and so on. kRows must stay
      // a multiple of ten, or the last batch would be left open and rolled back when the
      // connection goes. The count in each round mixes reads into the writing.
      if (i % 10 == 0) conn.BeginTrans();
      cmd.Execute(nullptr, adExecuteNoRecords);
      if (i % 10 == 9) conn.CommitTrans();
      (void)conn.Execute("select count (*)  as Result  from [intrusion_log];");
    }
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    // No exception may leave this block, or the child would carry on as a second copy of the test
    // program; failure travels in the exit code instead.
    try {
      writeRows("child");
    } catch (...) {
      code = 1;
    }
    // Ends the child at once, without the exit handlers and buffered output it inherited from the
    // parent.
    _exit(code);
  }
  // A database error is caught and recorded here, so the parent still goes on to wait for its
  // child.
  EXPECT_EQ(ErrorOf([&] { writeRows("parent"); }), S_OK);
  int status = 0;
  // The child must have finished before the rows are counted, and its exit code is the one sign of
  // an error on its side.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Connection conn;
  conn.Open(cs);
  // Each writer's 150 rows are all there, so neither lost a batch to the other.
  EXPECT_EQ(
      Query(conn,
            "select CompName, count(*) from intrusion_log group by CompName order by CompName"),
      (Rows{{"child", std::to_string(kRows)}, {"parent", std::to_string(kRows)}}));
}

}  // namespace
}  // namespace qm::db::testing
