// What only the server database does: its connection strings, first use by
// several services at once, concurrent writers of the intrusion log,
// password and certificate authentication, and a lost server connection.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/com/com_error.h"
#include "platform/db/command.h"
#include "platform/db/connection_string.h"
#include "platform/db/db_errors.h"
#include "platform/db/tests/db_fixture.h"
#include "platform/db/tests/pg_cluster.h"
#include "platform/testing/test_env.h"
#include "platform/testing/test_pki.h"

namespace qm::db::testing {
namespace {

// Checks the database layer against a running PostgreSQL server, both what it accepts and the
// words it uses to refuse. The connection string test works on text and stands outside the
// fixture; the others use PostgresTest, which takes the cluster of the process and makes a fresh
// database for each test. Roles, server settings and pg_hba.conf lines belong to the cluster, so
// they outlast the database of the test that made them. ErrorText joins the parts: it returns the
// description of a thrown _com_error, and an empty string when nothing was thrown.
std::string ErrorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const _com_error& e) {
    return std::string(e.Description());
  }
  return {};
}

// Returns the first value stored under the keyword. The "(none)" result lets a table row state
// that a keyword must be absent, as the socket row does for sslmode.
std::string Parameter(const DbLocation& where, const std::string& keyword) {
  for (const auto& [k, v] : where.serverParameters) {
    if (k == keyword) return v;
  }
  return "(none)";
}

TEST(PostgresConnectionStrings, KeysMapOneByOneAndUnsafeFormsAreRefused) {
  // Accepted strings and the libpq keywords they give.
  struct Good {
    const char* text;
    // Only the keywords listed here are compared. To demand that one is left out, list it with
    // "(none)".
    std::vector<std::pair<std::string, std::string>> expected;
  };
  // The rows also fix the defaults. A socket folder or localhost gets no sslmode, while
  // db.example.com without an SSL Mode key gets verify-full. "localhost,5433" is split at the
  // comma into host and port, the same result as a separate Port key.
  const Good good[] = {
      {"Provider=PostgreSQL;Server=/run/postgresql;Database=RMDB;User ID=rm",
       {{"host", "/run/postgresql"}, {"dbname", "RMDB"}, {"user", "rm"}, {"sslmode", "(none)"}}},
      {"provider=pgsql;Server=localhost,5433;Database=RMDB",
       {{"host", "localhost"}, {"port", "5433"}, {"sslmode", "(none)"}}},
      {"Provider=PostgreSQL;Server=db.example.com;Port=5432;Database=RMDB;User ID=rm;"
       "SSL Root Cert=/etc/ssl/ca.pem;Passfile=/etc/quillmarch/pgpass;Connect Timeout=5",
       {{"host", "db.example.com"},
        {"port", "5432"},
        {"sslmode", "verify-full"},
        {"sslrootcert", "/etc/ssl/ca.pem"},
        {"passfile", "/etc/quillmarch/pgpass"},
        {"connect_timeout", "5"}}},
      {"Provider=PostgreSQL;Server=10.1.2.3;Database=RMDB;SSL Mode=verify-full;SSL Cert=/c.pem;"
       "SSL Key=/c.key",
       {{"sslmode", "verify-full"}, {"sslcert", "/c.pem"}, {"sslkey", "/c.key"}}},
      {"Provider=PostgreSQL;Server=127.0.0.1;Database=RMDB;SSL Mode=disable",
       {{"sslmode", "disable"}}},
  };
  for (const Good& g : good) {
    SCOPED_TRACE(g.text);
    const DbLocation where = ResolveConnectionString(g.text);
    EXPECT_TRUE(where.server);
    // A location is either a server or a file, so the file path must stay empty here.
    EXPECT_TRUE(where.file.empty());
    for (const auto& [k, v] : g.expected) EXPECT_EQ(Parameter(where, k), v) << k;
  }

  // Refused strings: the reason names the key, never a secret.
  struct Bad {
    const char* text;
    const char* reason;
  };
  const Bad bad[] = {
      {"Provider=PostgreSQL;Server=/run/postgresql;Database=RMDB;Password=s3cret",
       "name a password file with the Passfile key"},
      {"Provider=PostgreSQL;Server=/run/postgresql;Database=RMDB;Pwd=s3cret",
       "name a password file with the Passfile key"},
      {"Provider=PostgreSQL;Server=/run/postgresql;Database=RMDB;options=-c log_statement=all",
       "unknown key 'options'"},
      {"Provider=PostgreSQL;Server=/run/postgresql;Database=RMDB;Trusted_Connection=yes",
       "unknown key 'trusted_connection'"},
      {"Provider=PostgreSQL;Server=db.example.com;Database=RMDB;SSL Mode=require",
       "needs SSL Mode verify-full"},
      {"Provider=PostgreSQL;Server=db.example.com;Database=RMDB;SSL Mode=disable",
       "needs SSL Mode verify-full"},
      {"Provider=PostgreSQL;Server=localhost;Database=RMDB;SSL Mode=sometimes",
       "is not a libpq SSL mode"},
      {"Provider=PostgreSQL;Server=/run/postgresql;Database=host=evil dbname=x",
       "is not a plain name"},
      {"Provider=PostgreSQL;Server=/run/postgresql;Database=../x", "is not a plain name"},
      {"Provider=PostgreSQL;Server=/run/postgresql", "names no database"},
      {"Provider=PostgreSQL;Server=localhost;Port=5432x;Database=RMDB", "port is not a number"},
      {"Provider=PostgresOLEDB;Server=.;Database=RMDB", "Provider=PostgreSQL"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    const std::string text = ErrorText([&] { ResolveConnectionString(b.text); });
    EXPECT_NE(text.find(b.reason), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    // Open has to refuse the same strings and leave the object closed, so that a caller who
    // catches the error does not hold a half-open connection.
    Connection conn;
    EXPECT_NE(ErrorText([&] { conn.Open(b.text); }), "");
    EXPECT_EQ(conn.GetState(), adStateClosed);
  }
  // Other providers keep the embedded database.
  EXPECT_FALSE(ResolveConnectionString("Provider=SQLNCLI;Server=.;Database=RMDB").server);
}

class PostgresTest : public ::testing::Test {
 protected:
  // GTEST_SKIP and FAIL both return from SetUp, and gtest then leaves out the test body. That is
  // why the tests use m_cluster without a null check. A server that cannot start is reported as a
  // failure with its reason, not as a skip.
  void SetUp() override {
    const std::vector<std::string> backends = TestBackends();
    if (std::find(backends.begin(), backends.end(), "postgresql") == backends.end()) {
      GTEST_SKIP() << "QUILLMARCH_TEST_DB_BACKENDS leaves PostgreSQL out";
    }
    try {
      m_cluster = &PgCluster::Get();
      m_database = m_cluster->CreateDatabase();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }
  std::string ConnectionString() const { return m_cluster->ConnectionString(m_database); }

  // Runs body in n forked processes at once; true when all succeeded.
  static bool InProcesses(int n, const std::function<void(int)>& body) {
    std::vector<pid_t> children;
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      // The child has a copy of the parent's memory, including its sockets. The body must
      // therefore open its own connections, since two processes talking over one inherited socket
      // would mix their messages.
      if (pid == 0) {
        int code = 0;
        // No exception may leave this block, or the child would unwind into gtest and carry on as
        // a second test runner. The parent learns of a failure through the exit code alone, so a
        // body reports one by throwing; an EXPECT inside it would be recorded in the child and
        // lost.
        try {
          body(i);
        } catch (...) {
          code = 1;
        }
        // _exit skips static destructors and exit handlers, which belong to the parent, and does
        // not write out the parent's buffered output a second time.
        _exit(code);
      }
      children.push_back(pid);
    }
    bool ok = true;
    for (pid_t pid : children) {
      int status = 0;
      // The old value of ok stands last on purpose. Placed first, one failed child would
      // short-circuit the expression and the remaining children would not be waited for.
      ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    return ok;
  }

  // Borrowed from the process-wide cluster; null until SetUp has obtained it.
  PgCluster* m_cluster = nullptr;
  std::string m_database;
};

TEST_F(PostgresTest, FirstUseByFourProcessesAtOnceMakesTheSchemaOnce) {
  const std::string cs = ConnectionString();
  // The database is still empty, so the four children race to make its schema inside Open. The
  // loser of that race must wait or find the work done; an error thrown there makes its exit code
  // 1.
  EXPECT_TRUE(InProcesses(4, [&](int) {
    Connection conn;
    conn.Open(cs);
    conn.Execute("select count(*) from Vectors");
  }));
  Connection conn;
  conn.Open(cs);
  // A schema made twice would show up as a second version row or as doubled seed rows. One
  // version, one rule with id 0 and five security modes mean that it was made once.
  EXPECT_EQ(Query(conn, "select count(*) as N from qm_schema_version"), (Rows{{"1"}}));
  EXPECT_EQ(Query(conn, "select count(*) from Rules where [id] = 0"), (Rows{{"1"}}));
  EXPECT_EQ(Query(conn, "select count(*) from securitymode_table where 1 = 1"), (Rows{{"5"}}));
}

TEST_F(PostgresTest, ConcurrentIntrusionLogWritersKeepTheCountExact) {
  // The short block below opens a connection once and drops it before the fork. The schema then
  // exists, so the writers compete over inserts and not over first use, and no open connection is
  // inherited by the children.
  const std::string cs = ConnectionString();
  { Connection conn; conn.Open(cs); }
  constexpr int kRows = 100;
  EXPECT_TRUE(InProcesses(2, [&](int who) {
    Connection conn;
    conn.Open(cs);
    for (int i = 0; i < kRows; ++i) {
      // Each insert is followed by a count in the same loop, so counts run while the other process
      // is inserting. The rows carry w0 or w1 as CompName, passed through the ? placeholder.
      Command cmd;
      cmd.PutActiveConnection(conn);
      cmd.PutCommandText(
          "insert into [intrusion_log] ([CompName], [Time]) values (?, '01/01/2026 0:00:00')");
      cmd.AddValue(DbValue::Text("w" + std::to_string(who)));
      cmd.Execute(nullptr, adExecuteNoRecords);
      (void)conn.Execute("select count (*)  as Result  from [intrusion_log];");
    }
  }));
  Connection conn;
  conn.Open(cs);
  // Two writers with 100 rows each give 200. The second query below must reach the same total,
  // which shows that each row was given a positive EntryID.
  const std::string total = std::to_string(2 * kRows);
  EXPECT_EQ(Query(conn, "select count(*) as Result from intrusion_log"), (Rows{{total}}));
  EXPECT_EQ(Query(conn, "select count(*) as Result from intrusion_log where EntryID > 0"),
            (Rows{{total}}));
  // All rows have the same Time, so EntryID decides which 50 are the oldest, and 200 - 50 = 150
  // remain. TOP and bracketed names are not PostgreSQL syntax, so the statement also depends on
  // being translated on its way to the server.
  conn.Execute("delete from intrusion_log where EntryID in (select top 50 EntryID from "
               "intrusion_log order by [Time], EntryID)");
  EXPECT_EQ(Query(conn, "select count(*) as Result from intrusion_log"),
            (Rows{{std::to_string(2 * kRows - 50)}}));
}

TEST_F(PostgresTest, PasswordFromAPassfileOverTcp) {
  // SET lasts for one session, and the password is hashed with the setting in force when the role
  // is created. Both statements therefore go in one call.
  m_cluster->Admin("SET password_encryption = 'scram-sha-256'; "
                   "CREATE ROLE qmscram LOGIN PASSWORD 'pw-for-test'");
  m_cluster->Admin("GRANT ALL ON DATABASE " + m_database + " TO qmscram");
  // The database has no schema yet, so qmscram makes it on its first open. As the owner it may
  // create tables there, which a grant on the database alone does not promise.
  m_cluster->Admin("ALTER DATABASE " + m_database + " OWNER TO qmscram");
  m_cluster->AddHbaLines("host all qmscram 127.0.0.1/32 scram-sha-256");
  const std::string port = std::to_string(m_cluster->port());
  const std::string passfile = qm::testing::TestRoot() + "/pgpass";
  // The fields are host, port, database, user and password, with * for any database. The temporary
  // stream is destroyed at the end of this statement, so the file is complete and closed before it
  // is used.
  std::ofstream(passfile) << "127.0.0.1:" << port << ":*:qmscram:pw-for-test\n";
  // libpq ignores a password file that group or others can read. With wider permissions the open
  // below would fail for lack of a password.
  chmod(passfile.c_str(), 0600);
  const std::string base = "Provider=PostgreSQL;Server=127.0.0.1," + port + ";Database=" +
                           m_database + ";User ID=qmscram;";
  Connection withFile;
  EXPECT_EQ(ErrorText([&] { withFile.Open(base + "Passfile=" + passfile); }), "");
  EXPECT_EQ(Query(withFile, "select current_user as U"), (Rows{{"qmscram"}}));

  Connection without;
  // The named password file does not exist, so the server's demand for a password cannot be met.
  // The message has to name the host and port that were tried.
  const std::string text =
      ErrorText([&] { without.Open(base + "Passfile=" + qm::testing::TestRoot() + "/none"); });
  EXPECT_NE(text.find("Cannot connect to PostgreSQL database 127.0.0.1:" + port), std::string::npos)
      << text;
  EXPECT_EQ(without.GetState(), adStateClosed);
}

TEST_F(PostgresTest, VerifyFullChecksTheServersCertificateAndName) {
  qm::testing::TestPki pki;
  ASSERT_NO_FATAL_FAILURE(pki.MakeAuthority("ca"));
  ASSERT_NO_FATAL_FAILURE(pki.MakeCertificate("right", "/CN=localhost", "DNS:localhost", "ca"));
  // Both certificates come from the same authority. The second one can thus be refused for its
  // name, not for an unknown issuer.
  ASSERT_NO_FATAL_FAILURE(pki.MakeCertificate("wrong", "/CN=other.example", "DNS:other.example", "ca"));
  auto read = [&](const std::string& name) {
    std::ifstream in(pki.Path(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The order matters: the certificate and key must be in the data folder before the reload makes
  // the server read them. server.crt and server.key are the names PostgreSQL looks for by default,
  // and ALTER SYSTEM only records a setting that the reload then applies.
  auto serve = [&](const std::string& name) {
    m_cluster->WriteDataFile("server.crt", read(name + ".pem"));
    m_cluster->WriteDataFile("server.key", read(name + ".key"));
    m_cluster->Admin("ALTER SYSTEM SET ssl = on");
    m_cluster->AddHbaLines("");  // reloads
  };
  const std::string cs = "Provider=PostgreSQL;Server=localhost," +
                         std::to_string(m_cluster->port()) + ";Database=" + m_database +
                         ";User ID=qmtest;SSL Mode=verify-full;SSL Root Cert=" + pki.Path("ca.pem");
  serve("right");
  Connection good;
  EXPECT_EQ(ErrorText([&] { good.Open(cs); }), "");
  // Without this check a failed Open would be followed by an exception from the query, hiding the
  // first message.
  if (good.GetState() == adStateOpen) {
    // pg_stat_ssl tells whether this very session is encrypted, and a true boolean reads as "1". A
    // successful Open alone would not show that.
    EXPECT_EQ(Query(good, "select ssl as S from pg_stat_ssl where pid = pg_backend_pid()"),
              (Rows{{"1"}}));
  }
  // The reload affects new connections; the one already open keeps its session.
  serve("wrong");
  Connection bad;
  const std::string text = ErrorText([&] { bad.Open(cs); });
  EXPECT_NE(text.find("localhost"), std::string::npos) << text;
  EXPECT_EQ(bad.GetState(), adStateClosed);
  // The cluster serves the other tests of the process too, so ssl goes back to its default, and
  // the empty AddHbaLines call makes the server reload.
  m_cluster->Admin("ALTER SYSTEM RESET ssl");
  m_cluster->AddHbaLines("");
}

TEST_F(PostgresTest, ALostServerConnectionSaysSoAndTheNextOpenWorks) {
  Connection conn;
  conn.Open(ConnectionString());
  // The backend's process id lets a second session end exactly this connection from the server
  // side. The client object is not told and finds out with its next statement.
  const std::string pid =
      Query(conn, "select pg_backend_pid() as P")[0][0];
  m_cluster->Admin("SELECT pg_terminate_backend(" + pid + ")");
  const std::string text = ErrorText([&] { conn.Execute("select count(*) from Vectors"); });
  EXPECT_NE(text.find("was lost"), std::string::npos) << text;
  // The same object is closed and opened again, so no state of the dead session may be left in it.
  conn.Close();
  conn.Open(ConnectionString());
  EXPECT_EQ(Query(conn, "select count(*) as N from Rules"), (Rows{{"1"}}));
}

TEST_F(PostgresTest, ATransactionWithAFailedStatementIsNotReportedAsCommitted) {
  Connection conn;
  conn.Open(ConnectionString());
  conn.BeginTrans();
  conn.Execute("insert into parser_log (Target) values ('/kept?')", nullptr, adExecuteNoRecords);
  // The schema already comes with a rule of id 0, so this insert is refused. PostgreSQL then marks
  // the whole transaction as failed, including the valid insert before it.
  EXPECT_NE(ErrorText([&] { conn.Execute("insert into Rules (id, Rules) values (0, 'again')"); }),
            "");
  // PostgreSQL answers COMMIT in a failed transaction with a rollback and no error. CommitTrans
  // must notice this, or the caller would believe that the first row was stored.
  EXPECT_NE(ErrorText([&] { conn.CommitTrans(); }).find("rolled back"), std::string::npos);
  EXPECT_EQ(Query(conn, "select count(*) as N from parser_log"), (Rows{{"0"}}));
}

TEST_F(PostgresTest, ReadOnlyConnectionRunsEveryStatementInAReadOnlyTransaction) {
  { Connection conn; conn.Open(ConnectionString()); }
  // The block above has already made the schema through a writable connection, so this one has
  // nothing to create.
  Connection reader;
  reader.PutMode(adModeRead);
  reader.Open(ConnectionString());
  EXPECT_EQ(Query(reader, "select count(*) as N from Rules"), (Rows{{"1"}}));
  EXPECT_NO_THROW(RequireReadOnlySelect(reader, "select * from intrusion_log where Class = 1"));
  // Looking at the first word would not be enough: the second text hides a delete behind a SELECT,
  // the third deletes inside a WITH clause, and SELECT INTO creates a table.
  for (const char* text : {"delete from intrusion_log", "select 1; delete from intrusion_log",
                           "with d as (delete from Rules returning *) select * from d",
                           "select * into copy from Rules"}) {
    SCOPED_TRACE(text);
    EXPECT_NE(ErrorText([&] { RequireReadOnlySelect(reader, text); }), "");
  }
  // Even past the check, the server refuses a write.
  EXPECT_NE(ErrorText([&] { reader.Execute("delete from intrusion_log"); }), "");
  // default_transaction_read_only is a setting that a session can normally change for itself. The
  // test holds if either the change or the delete after it is refused, since ErrorText reports
  // whichever throws first.
  EXPECT_NE(ErrorText([&] { reader.Execute("select set_config('default_transaction_read_only', "
                                           "'off', false)"); reader.Execute("delete from Rules"); }),
            "");
  EXPECT_EQ(Query(reader, "select count(*) as N from Rules"), (Rows{{"1"}}));
}

}  // namespace
}  // namespace qm::db::testing
