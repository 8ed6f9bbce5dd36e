/*
 * Gives the database tests a known starting state on SQLite or PostgreSQL. SetUp takes a fresh
 * connection string, opens the connection and seeds it by pasting values into T-SQL texts and
 * running them. Row ids follow the order of the inserts, which makes the order of the calls in
 * SeedFixture part of the fixture. ReadRows and Query turn results into plain texts that a test
 * can compare.
 */
#include "platform/db/tests/db_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/com/com_error.h"
#include "platform/db/command.h"
#include "platform/db/tests/pg_cluster.h"

namespace qm::db::testing {
namespace {

// Arguments pass through C varargs, so texts must be given as const char*, not std::string.
// snprintf cuts a result of 4096 bytes or more, so the statements must stay shorter.
std::string Format(const char* fmt, auto... args) {
  char buf[4096];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

struct ElementSeed {
  const char* name;
  const char* value;
  bool binary;
  int num;
};

// The statements of the training-database writer, with its quoting.
int AddVector(Connection& conn, const char* date, int dim, int dist, int mode, int from,
              const std::vector<ElementSeed>& elements) {
  conn.Execute(
      Format("insert into [Vectors] ([daT], [FSDim], [Dist], [BlockingType], [SecurityMode], "
             "[EventFrom], [ServerName]) values ('%s',  %d, %d, '%s', %d, %d, '%s')",
             date, dim, dist, "No Rule Applied", mode, from, "www.example.com"),
      nullptr, adCmdText | adExecuteNoRecords);
  // Read before any element goes in: the inserts into Elements set @@IDENTITY again, and each
  // element needs the vector's id.
  const int id = static_cast<int>(
      conn.Execute("select @@IDENTITY as Result")->GetDbValue("Result").AsInteger());
  for (const ElementSeed& e : elements) {
    if (!e.binary) {
      conn.Execute(
          Format("insert into [Elements] ([VectorID], [OrgName], [FSName], [FSDim], [OrgStrVal], "
                 "[FSType], [FSNumVal]) values (%d, '%s', '%s', %d, '%s', '%s', %d)",
                 id, e.name, e.name, 1, e.value, "Integer", e.num),
          nullptr, 129);
    } else {
      conn.Execute(
          Format("insert into [Elements] ([VectorID], [OrgName], [FSName], [FSDim], [OrgStrVal], "
                 "[FSType]) values (%d, '%s', '%s', %d, '%s', '%s')",
                 id, e.name, e.name, 3, e.value, "Binary"),
          nullptr, 129);
      const int eid = static_cast<int>(
          conn.Execute("select @@IDENTITY as Result")->GetDbValue("Result").AsInteger());
      // The insert text carries no bytes, so the new row is fetched again by its own id and
      // FSByteArray is filled through an updatable recordset.
      Recordset rs;
      rs.PutCursorLocation(adUseClient);
      rs.Open(Format("select * from Elements where [ID] = %d", eid), conn, adOpenKeyset,
              adLockOptimistic, adCmdText);
      rs.PutDbValue("FSByteArray", DbValue::Binary({1, 44, 255}));
      rs.Update();
      rs.Close();
    }
  }
  return id;
}

std::vector<ElementSeed> Elements(const char* client, const char* user, const char* target,
                                  const char* params, int targetNum, bool withTarget) {
  std::vector<ElementSeed> e = {
      {"ClientHost", client, false, 1},   {"Username", user, false, 2},
      {"Service", "W3SVC1", false, 3},    {"Machine", "SRV1", false, 4},
      {"ServerIP", "10.0.0.9", false, 5}, {"ProcessingTime", "15", false, 6},
      {"BytesRecvd", "300", false, 7},    {"BytesSent", "1200", false, 8},
      {"ServiceStatus", "200", false, 9}, {"Win32Status", "0", false, 10},
      {"Operation", "GET", true, 0},      {"Target", target, false, targetNum},
      {"Parameters", params, false, 3},   {"AdminConfig", "0", false, 0},
  };
  // Index 11 is Target in the list above, so 14 elements become 13; a new element placed before it
  // moves the index.
  if (!withTarget) e.erase(e.begin() + 11);
  return e;
}

void AddIntrusion(Connection& conn, const char* comp, const char* client, const char* target,
                  const char* time, int cls, int mode, int from) {
  const std::string values = Format(
      "'%s', '%s', '%s', '%s', '%s', '%s', '%s', %s, %s, %s, %s, %s, '%s', '%s', %d, %d, %d, %d, "
      "%d, %d, '%s'",
      comp, client, "", "10.0.0.9", "GET", target, "a=1", "404", "0", "1200", "300", "15", time,
      "No Rule Applied", -1062731510, 167772169, cls, mode, from, 1, "www.example.com");
  // The 21 names here must stay in the order of the 21 values above.
  const std::string columns = Format(
      "insert into [intrusion_log] ([%s], [%s], [%s], [%s], [%s], [%s], [%s], [%s], [%s], [%s], "
      "[%s], [%s] , "
      "[%s], [%s], [%s], [%s], [%s], [%s], [%s], [%s], [%s])",
      "CompName", "ClientHost", "Username", "ServerIP", "Operation", "Target", "Parameters",
      "ServiceStatus", "Win32Status", "BytesSent", "BytesRecvd", "ProcessingTime", "Time",
      "BlockingType", "ClientHost_Num", "ServerIP_Num", "Class", "SecurityMode", "EventFrom",
      "BlockingTypeDW", "ServerName");
  conn.Execute(columns + " values (" + values + ")", nullptr, 129);
}

void AddParserRow(Connection& conn, const char* target, const char* time) {
  const std::string columns = Format(
      "insert into [parser_log] ( [%s], [%s], [%s], [%s], [%s], [%s], [%s], [%s], [%s], [%s], "
      "[%s], [%s] , [%s] )",
      "CompName", "ClientHost", "Username", "ServerIP", "Operation", "Target", "Parameters",
      "ServiceStatus", "Win32Status", "BytesSent", "BytesRecvd", "ProcessingTime", "Time");
  const std::string values =
      Format("'%s', '%s', '%s', '%s', '%s', '%s', '%s', %d, %d, %d, %d, %d, '%s'", "", "", "carol",
             "10.0.0.9", "GET", target, "q=1", 404, 0, 1200, 300, 15, time);
  conn.Execute(columns + " values ( " + values + " )", nullptr, 129);
}

}  // namespace

std::vector<std::string> TestBackends() {
  const char* env = std::getenv("QUILLMARCH_TEST_DB_BACKENDS");
  const std::string list = env && *env ? env : "sqlite,postgresql";
  std::vector<std::string> backends;
  size_t i = 0;
  // Each round takes the text up to the next comma or the end, and the step past the end stops the
  // loop. Empty names are dropped: "sqlite,,postgresql" gives two. Blanks are not trimmed, and
  // unknown names pass here and fail in FreshConnectionString.
  while (i <= list.size()) {
    size_t comma = list.find(',', i);
    if (comma == std::string::npos) comma = list.size();
    const std::string name = list.substr(i, comma - i);
    if (!name.empty()) backends.push_back(name);
    i = comma + 1;
  }
  return backends;
}

std::string FreshConnectionString(const std::string& backend) {
  if (backend == "postgresql") {
    PgCluster& cluster = PgCluster::Get();
    return cluster.ConnectionString(cluster.CreateDatabase());
  }
  if (backend != "sqlite") throw std::runtime_error("unknown test backend '" + backend + "'");
  static int counter = 0;
  return "Provider=SQLNCLI;Server=.;Trusted_Connection=yes;Database=T" + std::to_string(++counter) +
         ";";
}

void SeedFixture(Connection& conn) {
  AddVector(conn, "01/15/2026 9:05:07", 41, 0, 3, 2,
            Elements("10.0.0.1", "Username", "/index.html", "a=1", 7, true));
  // Values go between quotes unescaped, so the caller doubles a quote: u=x''y is stored as u=x'y.
  AddVector(conn, "12/01/2025 23:10:05", 41, 1, 4, 3,
            Elements("10.0.0.2", "bob", "/login.asp", "u=x''y", 8, true));
  // Target is dropped here, so its text and number have no effect.
  AddVector(conn, "02/01/2026 8:00:00", 29, 2, 3, 2, Elements("10.0.0.3", "eve", "", "", 0, false));

  AddIntrusion(conn, "SRV1", "192.168.1.10", "/a.asp", "01/15/2026 9:00:00", 1, 4, 2);
  AddIntrusion(conn, "SRV1", "10.0.0.5", "/b.asp", "12/20/2025 10:00:00", 1, 5, 3);
  AddIntrusion(conn, "SRV2", "10.0.0.6", "/a.asp", "02/03/2026 8:00:00", 0, 4, 2);
  AddIntrusion(conn, "srv1", "10.0.0.7", "/a.asp", "01/16/2026 18:30:00", 1, 4, 2);
  AddIntrusion(conn, "SRV1", "10.0.0.8", "/a.asp", "01/17/2026 7:00:00", 1, 9, 2);

  AddParserRow(conn, "/x.asp", "1/15/2026 9:00:00 AM");
  AddParserRow(conn, "/it''s.asp", "1/16/2026 9:00:00 PM");
}

Rows ReadRows(Recordset& rs, const std::vector<std::string>& columns) {
  Rows rows;
  // An empty recordset has no first record to move to, so it returns before MoveFirst. Otherwise
  // reading starts from the first row wherever the cursor stood, and leaves it past the end.
  if (rs.GetRecordCount() == 0) return rows;
  rs.MoveFirst();
  while (!rs.GetEndOfFile()) {
    std::vector<std::string> row;
    if (columns.empty()) {
      for (int i = 0; i < rs.GetFields().GetCount(); ++i)
        row.push_back(rs.GetDbValue(i).ToDisplayText());
    } else {
      for (const std::string& c : columns) row.push_back(rs.GetDbValue(c).ToDisplayText());
    }
    rows.push_back(std::move(row));
    rs.MoveNext();
  }
  return rows;
}

Rows Query(Connection& conn, const std::string& sql, const std::vector<std::string>& columns) {
  RecordsetPtr rs = conn.Execute(sql);
  return ReadRows(*rs, columns);
}

void DbTest::SetUp() {
  // Backend() is virtual and may read the test's parameter, so it is called here and not in a
  // constructor, where an override would not be reached. FAIL returns from SetUp, so no connection
  // is tried without a string, and GoogleTest then skips the test body.
  try {
    m_connectionString = FreshConnectionString(Backend());
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  try {
    m_conn.Open(m_connectionString, "", "", -1);
    SeedFixture(m_conn);
  } catch (const _com_error& e) {
    FAIL() << "fixture: " << std::hex << e.Error() << " " << e.Description();
  }
}

}  // namespace qm::db::testing
