// The intrusion-log writer counts the log before every insert (it stops
// writing at 100,000 rows). With 100,000 rows in the log, this compares that
// count with the insert it guards.
//
// Prints:
//   ratio db_count_vs_insert <count / insert>           (bound insert, as the writer runs it)
//   ratio db_count_vs_literal_insert <count / insert>   (the insert as one literal text)
// and the absolute times as "ns <name> <value>" lines.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "bench/bench_util.h"
#include "bench/intrusion_insert.h"
#include "platform/com/com_error.h"
#include "platform/db/command.h"
#include "platform/db/connection.h"
#include "platform/db/recordset.h"

namespace {

using namespace qm::db;

// Fills the log with 100,000 bound inserts, checks the count, then times the count and both forms
// of insert on the same connection. The benchmarks reach that connection through g_conn, so they
// must run while main's Connection is alive. The row number g_serial carries on from the fill
// through both insert benchmarks.
constexpr char kConnection[] = "Provider=SQLNCLI;Server=.;Trusted_Connection=yes;Database=RMDB;";
constexpr const char* kCount = qm::bench::kIntrusionCount;

Connection* g_conn = nullptr;
// Stands at 100,000 after the fill, so the first timed insert uses 100,001.
long g_serial = 0;

void InsertBound(Connection& conn, long n) { qm::bench::InsertIntrusionBound(conn, n); }

void InsertLiteral(Connection& conn, long n) {
  char sql[2048];
  std::snprintf(
      sql, sizeof sql,
      "insert into [intrusion_log] ([CompName], [ClientHost], [Username], [ServerIP], [Operation], "
      "[Target], [Parameters], [ServiceStatus], [Win32Status], [BytesSent], [BytesRecvd], "
      "[ProcessingTime] , [Time], [BlockingType], [ClientHost_Num], [ServerIP_Num], [Class], "
      "[SecurityMode], [EventFrom], [BlockingTypeDW], [ServerName]) values ('SRV1', "
      "'192.168.1.%ld', "
      "'', '10.0.0.9', 'GET', '/shop/item.asp?id=%ld', 'id=1&x='' or 1=1', 200, 0, 1200, 300, 15, "
      "'12/13/2026 19:14:51', 'No Rule Applied', -1062731510, 167772169, 1, 4, 2, 1, "
      "'www.example.com')",
      n % 250, n % 5000);
  conn.Execute(sql, nullptr, 129);
}

void BM_Count(benchmark::State& state) {
  for (auto _ : state) {
    RecordsetPtr rs = g_conn->Execute(kCount);
    // Reading the value puts fetching and converting the result into the measured time, not just
    // running the query.
    benchmark::DoNotOptimize(rs->GetDbValue("Result").AsInteger());
  }
}

void BM_InsertBound(benchmark::State& state) {
  for (auto _ : state) InsertBound(*g_conn, ++g_serial);
}

void BM_InsertLiteral(benchmark::State& state) {
  for (auto _ : state) InsertLiteral(*g_conn, ++g_serial);
}

}  // namespace

// Registered first, so by default it runs before the insert benchmarks make the log longer than
// 100,000 rows.
BENCHMARK(BM_Count);
BENCHMARK(BM_InsertBound);
BENCHMARK(BM_InsertLiteral);

int main(int argc, char** argv) {
  const qm::bench::TempRoot root;
  if (!root.ok()) return 1;
  int rc = 0;
  try {
    Connection conn;
    conn.Open(kConnection);
    // A single transaction spares the fill 100,000 separate commits.
    conn.BeginTrans();
    for (g_serial = 0; g_serial < 100000; ++g_serial) InsertBound(conn, g_serial);
    conn.CommitTrans();
    const auto rows = conn.Execute(kCount)->GetDbValue("Result").AsInteger();
    // The ratios are meant for a log of exactly this size, so any other count ends the run.
    if (rows != 100000) {
      std::fprintf(stderr, "expected 100000 rows, counted %lld\n", static_cast<long long>(rows));
      return 1;
    }
    g_conn = &conn;
    auto ns = qm::bench::RunBenchmarks(&argc, argv);
    // Names that did not run read as 0, so the divisors are checked first.
    if (ns["BM_InsertBound"] > 0 && ns["BM_InsertLiteral"] > 0) {
      qm::bench::PrintRatio("db_count_vs_insert", ns["BM_Count"] / ns["BM_InsertBound"]);
      qm::bench::PrintRatio("db_count_vs_literal_insert", ns["BM_Count"] / ns["BM_InsertLiteral"]);
      for (const char* n : {"BM_Count", "BM_InsertBound", "BM_InsertLiteral"}) {
        std::printf("ns %s %.1f\n", n, ns[n]);
      }
    }
  } catch (const _com_error& e) {
    std::fprintf(stderr, "database error 0x%x %s\n", static_cast<unsigned>(e.Error()),
                 e.Description().c_str());
    rc = 1;
  }
  return rc;
}
