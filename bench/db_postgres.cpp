// The database layer on a PostgreSQL server (a private one, started for the
// run): the intrusion-log writer's count before every insert against the
// insert, with 100,000 rows in the log, and the layer's bound insert against
// the same translated statement run with libpq alone.
//
// Prints:
//   ratio db_pg_count_vs_insert <count / bound insert>
//   ratio db_pg_layer_vs_libpq_insert <Command insert / PQexecPrepared insert>
// and the absolute times as "ns <name> <value>" lines.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/intrusion_insert.h"
#include "platform/com/com_error.h"
#include "platform/db/command.h"
#include "platform/db/connection.h"
#include "platform/db/recordset.h"
#include "platform/db/tests/pg_cluster.h"

namespace {

using namespace qm::db;

// Creates a database in the test cluster, fills its log with one server-side statement, then times
// the layer's count and insert against a libpq insert. The layer works through g_conn and libpq
// through its own connection, g_raw, but both add rows to the same table. main must set both
// pointers and prepare "bench_insert" before the benchmarks start. Both insert benchmarks draw row
// numbers from g_serial.
constexpr const char* kCount = qm::bench::kIntrusionCount;

Connection* g_conn = nullptr;
PGconn* g_raw = nullptr;
long g_serial = 0;

// The writer's values for row n, as texts (what the layer sends too).
std::vector<std::string> RowTexts(long n) {
  return {"SRV1", "192.168.1." + std::to_string(n % 250), "", "10.0.0.9", "GET",
          "/shop/item.asp?id=" + std::to_string(n % 5000), "id=1&x=' or 1=1", "200", "201",
          "202", "203", "204", "12/13/2026 19:14:51", "No Rule Applied", "-1062731510",
          "167772169", "1", "4", "2", "1", "www.example.com"};
}

void InsertBound(Connection& conn, long n) { qm::bench::InsertIntrusionBound(conn, n); }

void InsertLibpq(long n) {
  const std::vector<std::string> texts = RowTexts(n);
  // Holds pointers into texts, which must therefore stay alive and unchanged until the call
  // returns.
  std::vector<const char*> values;
  for (const std::string& t : texts) values.push_back(t.c_str());
  // With no lengths or formats given, libpq takes every value as NUL-terminated text; the final 0
  // asks for text results.
  PGresult* r = PQexecPrepared(g_raw, "bench_insert", static_cast<int>(values.size()),
                               values.data(), nullptr, nullptr, 0);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) {
    std::fprintf(stderr, "libpq insert: %s", PQresultErrorMessage(r));
    // A failed insert ends the whole process, so no time is reported for inserts that did not
    // happen.
    std::terminate();
  }
  // Every result must be freed by the caller, or each iteration would leak one.
  PQclear(r);
}

void BM_Count(benchmark::State& state) {
  for (auto _ : state) {
    RecordsetPtr rs = g_conn->Execute(kCount);
    benchmark::DoNotOptimize(rs->GetDbValue("Result").AsInteger());
  }
}

void BM_InsertBound(benchmark::State& state) {
  for (auto _ : state) InsertBound(*g_conn, ++g_serial);
}

void BM_InsertLibpq(benchmark::State& state) {
  for (auto _ : state) InsertLibpq(++g_serial);
}

}  // namespace

// Registered ahead of the inserts, so by default it counts the log before they add to it.
BENCHMARK(BM_Count);
BENCHMARK(BM_InsertBound);
BENCHMARK(BM_InsertLibpq);

int main(int argc, char** argv) {
  const qm::bench::TempRoot root;
  if (!root.ok()) return 1;
  int rc = 0;
  try {
    auto& cluster = qm::db::testing::PgCluster::Get();
    const std::string database = cluster.CreateDatabase();
    Connection conn;
    conn.Open(cluster.ConnectionString(database));
    // 100,000 rows in one statement on the server.
    conn.Execute(
        "insert into intrusion_log (CompName, ClientHost, Target, Time, Class) select 'SRV1', "
        "'192.168.1.' || (g % 250), '/shop/item.asp?id=' || (g % 5000), "
        "'12/13/2026 19:14:51', 1 from generate_series(1, 100000) as g",
        nullptr, adExecuteNoRecords);
    // Confirms the fill before anything is timed.
    const auto rows = conn.Execute(kCount)->GetDbValue("Result").AsInteger();
    if (rows != 100000) {
      std::fprintf(stderr, "expected 100000 rows, counted %lld\n", static_cast<long long>(rows));
      return 1;
    }
    const std::string port = std::to_string(cluster.port());
    // Two parallel arrays, each closed by a null pointer; a key and its value must share the same
    // index.
    const char* keys[] = {"host", "port", "dbname", "user", "options", nullptr};
    // libpq takes a host that starts with a slash as the folder of a Unix socket. The MDY date
    // style makes "12/13/2026" the 13th of December; read day first, it would have month 13 and be
    // rejected.
    const char* values[] = {cluster.folder().c_str(), port.c_str(), database.c_str(),
                            qm::db::testing::PgCluster::kSuperuser, "-c DateStyle=ISO,MDY",
                            nullptr};
    g_raw = PQconnectdbParams(keys, values, 0);
    // Translate gives libpq the layer's own statement in PostgreSQL's form, so both sides run the
    // same insert. The statement belongs to this connection, under the name InsertLibpq uses, and
    // the server infers the parameter types.
    PGresult* p = PQprepare(g_raw, "bench_insert", conn.Translate(qm::bench::kIntrusionBoundInsert).c_str(), 0, nullptr);
    // Also catches a failed connection, since PQprepare then returns no successful result.
    if (PQresultStatus(p) != PGRES_COMMAND_OK) {
      std::fprintf(stderr, "libpq prepare: %s", PQresultErrorMessage(p));
      return 1;
    }
    PQclear(p);
    g_conn = &conn;
    auto ns = qm::bench::RunBenchmarks(&argc, argv);
    // Both values serve as divisors and read as 0 if their benchmark did not run.
    if (ns["BM_InsertBound"] > 0 && ns["BM_InsertLibpq"] > 0) {
      qm::bench::PrintRatio("db_pg_count_vs_insert", ns["BM_Count"] / ns["BM_InsertBound"]);
      qm::bench::PrintRatio("db_pg_layer_vs_libpq_insert",
                            ns["BM_InsertBound"] / ns["BM_InsertLibpq"]);
      for (const char* n : {"BM_Count", "BM_InsertBound", "BM_InsertLibpq"}) {
        std::printf("ns %s %.1f\n", n, ns[n]);
      }
    }
    PQfinish(g_raw);
  } catch (const _com_error& e) {
    std::fprintf(stderr, "database error 0x%x %s\n", static_cast<unsigned>(e.Error()),
                 e.Description().c_str());
    rc = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
  }
  return rc;
}
