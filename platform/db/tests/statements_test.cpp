// Every statement text the system sends, run through the translation against
// the seeded fixture.
#include <gtest/gtest.h>

#include "platform/com/com_error.h"
#include "platform/db/connection.h"
#include "platform/db/recordset.h"
#include "platform/db/tests/db_fixture.h"

namespace qm::db::testing {
namespace {

// A query and what it must return from the seeded data. The row count is compared for each case;
// row contents are compared only when rows is not empty, and then only in the listed columns.
struct QueryCase {
  const char* name;
  const char* sql;
  std::vector<std::string> columns;  // checked columns (all when empty)
  int count;                         // expected row count (rows not compared when -1 rows)
  Rows rows;  // expected rows, in order (unchecked when empty and count >= 0)
};

// The counts follow from the seed rows. The log holds five entries, but the joined log queries
// return four, because the inner joins drop entry 5, whose mode or event has no match. The
// training-table statement joins Elements eleven times, once for each name, so a vector lacking
// one of those names drops out and two of the three remain. Text compares without regard to case:
// 'SRV1' also finds the row stored as srv1, and '/X.ASP' finds /x.asp. Where a query has no ORDER
// BY and rows are listed, the order in which they come back is compared too.
const QueryCase kQueries[] = {
    {"rules row", "SELECT [Rules] FROM [Rules] WHERE [id] = 0", {}, 1, {{""}}},
    {"vector statement, newest first",
     "select * FROM Vectors, securitymode_table, eventfrom_table WHERE Vectors.SecurityMode = "
     "securitymode_table.SecurityMode_ID and Vectors.EventFrom = eventfrom_table.EventFrom_ID "
     "order by DaT desc",
     {"ID", "DaT", "SecurityMode_Text", "EventFrom_Text", "Modified"},
     3,
     {{"3", "02/01/2026 8:00:00", "Training", "IIS filter", "0"},
      {"1", "01/15/2026 9:05:07", "Training", "IIS filter", "0"},
      {"2", "12/01/2025 23:10:05", "Monitoring, active", "IIS log", "0"}}},
    {"training-table statement omits incomplete vectors",
     "SELECT V.ID, V.Dat, V.Dist, V.Modified, V.BlockingType, V.EventFrom, V.SecurityMode, "
     "V.ServerName, "
     "ST.SecurityMode_Text, ET.EventFrom_Text, E01.orgStrVal as ClientHost,  E02.orgStrVal as "
     "Username,  "
     "E03.orgStrVal as ServerIP, E04.orgStrVal as ProcessingTime,  E05.orgStrVal as BytesRecvd,  "
     "E06.orgStrVal "
     "as BytesSent, E07.orgStrVal as ServiceStatus, E08.orgStrVal as Win32Status, E09.orgStrVal as "
     "Operation, "
     "E10.orgStrVal as Target, E11.orgStrVal as Parameter FROM Vectors V , securitymode_table ST, "
     "eventfrom_table ET, Elements  E01, Elements E02, Elements E03, Elements E04, Elements E05, "
     "Elements E06, "
     "Elements E07, Elements E08, Elements E09, Elements E10, Elements E11 WHERE "
     "V.SecurityMode=ST.SecurityMode_ID "
     "AND V.EventFrom=ET.EventFrom_ID AND V.ID = E01.VectorID AND E01.OrgName='ClientHost' AND "
     "V.ID = "
     "E02.VectorID AND E02.OrgName='Username' AND V.ID = E03.VectorID AND E03.OrgName='ServerIP' "
     "AND V.ID = "
     "E04.VectorID AND E04.OrgName='ProcessingTime' AND V.ID = E05.VectorID AND "
     "E05.OrgName='BytesRecvd' AND "
     "V.ID = E06.VectorID AND E06.OrgName='BytesSent' AND V.ID = E07.VectorID AND "
     "E07.OrgName='ServiceStatus' "
     "AND V.ID = E08.VectorID AND E08.OrgName='Win32Status' AND V.ID = E09.VectorID AND "
     "E09.OrgName='Operation' "
     "AND V.ID = E10.VectorID AND E10.OrgName='Target' AND V.ID = E11.VectorID AND "
     "E11.OrgName='Parameters' "
     "order by V.DaT desc",
     {"ID", "Dat", "Username", "Target", "Parameter", "SecurityMode_Text"},
     2,
     {{"1", "01/15/2026 9:05:07", "Username", "/index.html", "a=1", "Training"},
      {"2", "12/01/2025 23:10:05", "bob", "/login.asp", "u=x'y", "Monitoring, active"}}},
    {"element statement", "select * from Elements where VectorID = 1 order by ID", {}, 14, {}},
    {"element rows to delete", "select * from Elements where VectorID = 3", {}, 13, {}},
    {"operation element of a vector",
     "select * from Elements where VectorID = 1 and OrgName='Operation' order by ID",
     {"ID", "OrgName", "FSType", "FSNumVal", "FSByteArray"},
     1,
     {{"11", "Operation", "Binary", "", "<3 bytes>"}}},
    {"intrusion log, newest time first",
     "select * FROM intrusion_log, securitymode_table, eventfrom_table WHERE "
     "intrusion_log.SecurityMode = "
     "securitymode_table.SecurityMode_ID and intrusion_log.EventFrom = "
     "eventfrom_table.EventFrom_ID order by Time desc",
     {"EntryID", "CompName", "Time"},
     4,
     {{"3", "SRV2", "02/03/2026 8:00:00"},
      {"4", "srv1", "01/16/2026 18:30:00"},
      {"1", "SRV1", "01/15/2026 9:00:00"},
      {"2", "SRV1", "12/20/2025 10:00:00"}}},
    {"intrusion log with a computer condition (any case)",
     "select * FROM intrusion_log, securitymode_table, eventfrom_table WHERE "
     "intrusion_log.SecurityMode = "
     "securitymode_table.SecurityMode_ID and intrusion_log.EventFrom = "
     "eventfrom_table.EventFrom_ID and "
     "CompName = 'SRV1' order by Time desc",
     {"entryID", "ClientHost_Num"},
     3,
     {{"4", "-1062731510"}, {"1", "-1062731510"}, {"2", "-1062731510"}}},
    {"intrusion log, time condition",
     "select EntryID from intrusion_log where Time >= '01/16/2026 0:00:00' order by Time",
     {},
     3,
     {{"4"}, {"5"}, {"3"}}},
    {"parser log",
     "select * from parser_log",
     {"entryID", "Target", "Time"},
     2,
     {{"1", "/x.asp", "01/15/2026 9:00:00"}, {"2", "/it's.asp", "01/16/2026 21:00:00"}}},
    {"parser log with condition",
     "select * from parser_log where Target = '/X.ASP'",
     {"entryID"},
     1,
     {{"1"}}},
    {"intrusion row to delete",
     "select * from intrusion_log where entryID = 2",
     {"EntryID"},
     1,
     {{"2"}}},
    {"intrusion count",
     "select count (*)  as Result  from [intrusion_log];",
     {"Result"},
     1,
     {{"5"}}},
    {"parser count query with top",
     "select top 2 entryID from intrusion_log  where [CompName] = 'SRV1' ",
     {},
     2,
     {}},
    {"parser count query",
     "select entryID from intrusion_log where [CompName] = 'SRV1' ",
     {},
     4,
     {}},
    {"parser count query with condition",
     "select entryID from intrusion_log where [CompName] = 'SRV1'  and ClientHost = '10.0.0.5'",
     {},
     1,
     {{"2"}}},
    {"parser candidates",
     "select distinct(Target) from intrusion_log where [CompName] = 'SRV1' ",
     {},
     2,
     {}},
    {"parser candidates with top",
     "select top 3 * from intrusion_log where [CompName] = 'SRV1' ",
     {},
     3,
     {}},
    {"parser target rows",
     "select * from intrusion_log where Target = '/a.asp' and [CompName] = 'SRV1' ",
     {},
     3,
     {}},
    {"parser target rows with top",
     "select top 1 * from intrusion_log where Target = '/a.asp' and [CompName] = 'SRV1' ",
     {},
     1,
     {}},
    {"parser log by target with a quote",
     "select * from parser_log where Target = '/it''s.asp'",
     {"entryID"},
     1,
     {{"2"}}},
    {"elements by original value",
     "select * from Elements where OrgStrVal = '/login.asp'",
     {"ID", "VectorID"},
     1,
     {{"26", "2"}}},
    {"vector count", "select count (*)  as Result  from [Vectors];", {}, 1, {{"3"}}},
    {"duplicate search ignores case",
     "SELECT e1.ID  from Elements e1, Elements e2, Elements e3, Elements e4 where "
     "e1.OrgName='ClientHost' and "
     "e1.OrgStrVal='10.0.0.1' and e2.OrgName='UserName' and e2.OrgStrVal='username' and "
     "e3.OrgName='Target' and "
     "e3.FSNumVal=7 and e4.OrgName='Parameters' and e4.FSNumVal=3 and e1.VectorID=e2.VectorID and "
     "e1.VectorID=e3.VectorID and e1.VectorID=e4.VectorID",
     {},
     1,
     {{"1"}}},
    {"29-dimension vectors", "select * from Vectors where [FSDim] = 29", {"ID"}, 1, {{"3"}}},
    {"vectors without 14 elements",
     "SELECT ID FROM Vectors where (select count(*) from Elements where "
     "Vectors.ID=Elements.VectorID)<>14",
     {},
     1,
     {{"3"}}},
    {"all vectors", "select * from Vectors", {"ID"}, 3, {{"1"}, {"2"}, {"3"}}},
    {"elements by name",
     "select * from Elements where OrgName = 'ClientHost'",
     {"OrgStrVal"},
     3,
     {{"10.0.0.1"}, {"10.0.0.2"}, {"10.0.0.3"}}},
    {"most frequent target report",
     "SELECT  Target as Name, count(*) AS Res FROM intrusion_log where [CompName] = 'SRV1' GROUP "
     "BY Target ORDER "
     "BY count(*) DESC",
     {"Name", "Res"},
     2,
     {{"/a.asp", "3"}, {"/b.asp", "1"}}},
    {"most active source report",
     "SELECT  ClientHost as Name, count(*) AS Res FROM intrusion_log where [CompName] = 'SRV2' "
     "GROUP BY ClientHost "
     "ORDER BY count(*) DESC",
     {"Name", "Res"},
     1,
     {{"10.0.0.6", "1"}}},
};

// BackendTest supplies the connection m_conn and the connection strings. The suite line below is
// needed because a TEST_P body runs only for the parameters its suite is instantiated with.
class Statements : public BackendTest {};
QM_DB_BACKEND_SUITE(Statements);

// These statements only read, so they can share the fixture's connection and data, and their order
// does not matter.
TEST_P(Statements, QueriesReturnTheExpectedRows) {
  for (const QueryCase& c : kQueries) {
    // The trace adds the case name to each failure raised inside this pass of the loop, including
    // those reported from helpers.
    SCOPED_TRACE(c.name);
    // The catch belongs to one case, so a statement the backend refuses is reported and the next
    // one still runs.
    try {
      RecordsetPtr rs = m_conn.Execute(c.sql);
      // A null recordset would crash the lines below. ASSERT leaves the whole test, so the cases
      // after this one do not run, unlike after a failed EXPECT.
      ASSERT_TRUE(rs);
      // The count is read before the rows, so it has to be known without walking the recordset
      // first.
      EXPECT_EQ(rs->GetRecordCount(), c.count);
      // An empty list means the contents are not checked, as with the 14 element rows, where the
      // count says enough. An expected empty result is still covered by a count of 0.
      if (!c.rows.empty()) {
        EXPECT_EQ(ReadRows(*rs, c.columns), c.rows);
      }
    } catch (const _com_error& e) {
      // The error code is printed in hexadecimal, the usual way to write an HRESULT.
      ADD_FAILURE() << std::hex << e.Error() << " " << e.Description();
    }
  }
}

// A changing statement, the number of rows it must report as affected, and a query whose rows show
// the state it left behind.
struct ChangeCase {
  const char* name;
  const char* sql;
  int affected;
  const char* check;
  Rows rows;
};

// The purge rows try the TOP count at its edges on a log of five entries. Keeping 2 deletes 3 and
// leaves entries 4 and 5. Keeping 0 makes the subquery empty, so NOT IN holds for each row and all
// 5 go. Keeping 1000 covers the whole log and deletes none. Deleting a row that does not exist is
// no error and reports 0. Vector 3 has 13 elements and removing them leaves 28, so the delete must
// not reach the elements of other vectors.
const ChangeCase kChanges[] = {
    {"rules text with an apostrophe",
     "UPDATE [Rules] SET [Rules] = 'O''Brien' WHERE [id] = 0",
     1,
     "SELECT [Rules] FROM [Rules] WHERE [id] = 0",
     {{"O'Brien"}}},
    {"provisional class made final",
     "update Vectors set Modified=1, Dist=0 where Dist=2",
     1,
     "select ID, Dist, Modified from Vectors order by ID",
     {{"1", "0", "0"}, {"2", "1", "0"}, {"3", "0", "1"}}},
    {"parser row deleted",
     "delete from parser_log where entryID = 2",
     1,
     "select entryID from parser_log",
     {{"1"}}},
    {"parser row that does not exist",
     "delete from parser_log where entryID = 99",
     0,
     "select entryID from parser_log order by entryID",
     {{"1"}, {"2"}}},
    {"purge keeps the newest",
     "DELETE FROM  [intrusion_log] WHERE EntryID not in (select top 2 EntryID from [intrusion_log] "
     "order by EntryID desc)",
     3,
     "select EntryID from intrusion_log order by EntryID",
     {{"4"}, {"5"}}},
    {"purge to nothing",
     "DELETE FROM  [intrusion_log] WHERE EntryID not in (select top 0 EntryID from [intrusion_log] "
     "order by EntryID desc)",
     5,
     "select EntryID from intrusion_log",
     {}},
    {"purge of a short log",
     "DELETE FROM  [intrusion_log] WHERE EntryID not in (select top 1000 EntryID from "
     "[intrusion_log] order by EntryID desc)",
     0,
     "select count(*) from intrusion_log",
     {{"5"}}},
    {"incomplete vector's elements",
     "delete from Elements where VectorID = 3",
     13,
     "select count(*) from Elements",
     {{"28"}}},
    {"incomplete vector",
     "delete from Vectors where ID = 3",
     1,
     "select ID from Vectors",
     {{"1"}, {"2"}}},
};

// Each case needs a database of its own, because the changes would spoil one another: after the
// purge to nothing, for example, no log entry would be left for the purge of a short log to keep.
TEST_P(Statements, ChangesAffectTheExpectedRows) {
  for (const ChangeCase& c : kChanges) {
    SCOPED_TRACE(c.name);
    Connection conn;
    // The order matters: the connection must be open before the seed rows can be written, and the
    // seed must be complete before the statement runs.
    conn.Open(FreshConnectionString());
    SeedFixture(conn);
    try {
      // No case expects -7, so an Execute that fails to write the count is caught, which a start
      // value of 0 would hide in the cases that expect 0.
      std::int32_t affected = -7;
      // With adExecuteNoRecords there is no recordset to return, so the result must be null even
      // though the statement succeeded.
      EXPECT_EQ(conn.Execute(c.sql, &affected, adCmdText | adExecuteNoRecords), nullptr);
      EXPECT_EQ(affected, c.affected);
      // The check runs on the same connection, so it sees the change whether or not other
      // connections could. It catches a statement that reports the right number of rows but
      // changes the wrong ones.
      EXPECT_EQ(Query(conn, c.check), c.rows);
    } catch (const _com_error& e) {
      // Reported without leaving the loop, so the remaining changes are still tried on their own
      // databases.
      ADD_FAILURE() << std::hex << e.Error() << " " << e.Description();
    }
  }
}

}  // namespace
}  // namespace qm::db::testing
