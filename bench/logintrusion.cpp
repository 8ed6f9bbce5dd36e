// Every intrusion the service sees is written through IIDSAdmin::LogIntrusion
// of an administration object in the service: a count of the log (it stops
// at 100,000 rows), the event text turned into the insert's 21 bound values,
// and the insert. This compares that call on an in-process object with one
// bare bound insert on the same database, with the log near its cap.
//
// The same events in batches of 64 (LogIntrusionTexts, one transaction
// each, as the service's writer stores a burst) are compared with the bare
// insert per row; the writer thread's CPU time per event is printed too,
// also for batches of 4 (each transaction's own cost shows there).
//
// Then, when a PostgreSQL server of the program's own can start, the same
// LogIntrusion calls with the log on that server (a fleet's shared
// database), seeded alike.
//
// Prints:
//   ratio logintrusion_vs_insert <LogIntrusion / bare insert>
//   ratio logintrusion_batch_vs_insert <LogIntrusions per event / bare insert>
//   ratio logintrusion_pg_vs_sqlite <LogIntrusion on PostgreSQL / on SQLite>
// and the absolute times as "ns <name> <value>" lines.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "Common/rules/xml_text.h"
#include "Include/intrusion_logger/intrusion_logger.h"
#include "bench/bench_util.h"
#include "platform/com/com_error.h"
#include "platform/db/ado_enums.h"
#include "platform/db/command.h"
#include "platform/db/connection.h"
#include "platform/db/recordset.h"
#include "platform/db/tests/pg_cluster.h"
#include "platform/registry/registry.h"
#include "vettor/CIDSAdmin.h"

namespace {

using namespace qm::db;

constexpr char kConnection[] = "Provider=SQLNCLI;Server=.;Trusted_Connection=yes;Database=RMDB;";
constexpr int kSeedRows = 90000;
constexpr int kIterations = 2500;  // per benchmark: the log stays below 100,000 rows
constexpr int kBatch = 64;
constexpr int kSmallBatch = 4;
constexpr int kBatches = 70;  // 4,760 rows in both sizes, still below the cap
constexpr std::int32_t kCap = 100000;

CIDSAdmin* g_admin = nullptr;
CIDSAdmin* g_adminPg = nullptr;  // its log on PostgreSQL
intrusion_logger* g_writer = nullptr;  // builds the baseline's inserts
Connection* g_conn = nullptr;

std::string EventText(long n) {
  std::string x;
  x += fnXmlElement("Time", "12/13/2026 19:14:51", "", "\r\n", true);
  x += fnXmlElement("ServerIP", "10.0.0.9", "", "\r\n", true);
  x += fnXmlElement("ClientHost", "192.168.1." + std::to_string(n % 250), "", "\r\n", true);
  x += fnXmlElement("Username", "", "", "\r\n", true);
  x += fnXmlElement("Operation", "GET", "", "\r\n", true);
  x += fnXmlElement("Target", "/shop/item.asp?id=" + std::to_string(n % 5000), "", "\r\n", true);
  x += fnXmlElement("Parameters", "id=1&x=' or 1=1", "", "\r\n", true);
  x += fnXmlElement("ServiceStatus", "200", "", "\r\n", true);
  x += fnXmlElement("Win32Status", "0", "", "\r\n", true);
  x += fnXmlElement("ProcessingTime", "15", "", "\r\n", true);
  x += fnXmlElement("BytesRecvd", "300", "", "\r\n", true);
  x += fnXmlElement("BytesSent", "1200", "", "\r\n", true);
  x += fnXmlElement("BlockingType", "No Rule Applied", "", "\r\n", true);
  x += fnXmlElementInt("BlockingTypeDW", 1, "", "\r\n");
  x += fnXmlElementInt("Class", 1, "", "\r\n");
  x += fnXmlElementInt("EventFrom", 2, "", "\r\n");
  x += fnXmlElementInt("SecurityMode", 4, "", "\r\n");
  x += fnXmlElement("ServerName", "www.example.com", "", "\r\n", true);
  return x;
}

// One event through the administration object; it must be stored.
void LogOne(const _bstr_t& event, CIDSAdmin* admin = g_admin) {
  static const _bstr_t host("WEB01");
  if (admin->LogIntrusion(host, event) != S_OK) std::abort();
}

// The log's first rows, in one transaction.
void Seed(Connection& conn, intrusion_logger& writer) {
  conn.BeginTrans();
  for (long i = 0; i < kSeedRows; ++i) {
    Command cmd = writer.BuildInsert(_bstr_t(EventText(i).c_str()));
    cmd.PutActiveConnection(conn);
    cmd.Execute(nullptr, adCmdText | adExecuteNoRecords);
  }
  conn.CommitTrans();
}

// The baseline: the same 21 values, already built, in one bound insert.
void BareInsert(Command& prepared) { prepared.Execute(nullptr, adCmdText | adExecuteNoRecords); }

void BM_LogIntrusion(benchmark::State& state) {
  long n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const _bstr_t event(EventText(++n).c_str());
    state.ResumeTiming();
    LogOne(event);
  }
}

void BM_LogIntrusionPg(benchmark::State& state) {
  long n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const _bstr_t event(EventText(++n).c_str());
    state.ResumeTiming();
    LogOne(event, g_adminPg);
  }
}

// The writer's CPU time over the batches (its own thread's), per event, by
// batch size.
std::map<int, double> g_batchCpuNs;

std::int64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The texts as the service's writer holds them (UTF-8), as it stores them.
void BM_LogIntrusionBatch(benchmark::State& state) {
  static const _bstr_t host("WEB01");
  const int size = static_cast<int>(state.range(0));
  static long n = 0;
  std::vector<HRESULT> results;
  std::int64_t cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> texts;
    for (int i = 0; i < size; ++i) texts.push_back(EventText(++n));
    const std::vector<std::string_view> events(texts.begin(), texts.end());
    state.ResumeTiming();
    const std::int64_t start = ThreadCpuNs();
    g_admin->LogIntrusionTexts(host, events, results);
    cpu += ThreadCpuNs() - start;
    for (const HRESULT hr : results) {
      if (hr != S_OK) std::abort();
    }
  }
  g_batchCpuNs[size] = static_cast<double>(cpu) / static_cast<double>(state.iterations() * size);
}

void BM_BareInsert(benchmark::State& state) {
  long n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Command cmd = g_writer->BuildInsert(_bstr_t(EventText(++n).c_str()));
    cmd.PutActiveConnection(*g_conn);
    state.ResumeTiming();
    BareInsert(cmd);
  }
}

}  // namespace

BENCHMARK(BM_LogIntrusion)->Iterations(kIterations);
BENCHMARK(BM_BareInsert)->Iterations(kIterations);
BENCHMARK(BM_LogIntrusionBatch)->Arg(kBatch)->Iterations(kBatches);
// A short burst, as a writer that gathers a few texts stores it.
BENCHMARK(BM_LogIntrusionBatch)->Arg(kSmallBatch)->Iterations(kBatches);
BENCHMARK(BM_LogIntrusionPg)->Iterations(kIterations);

namespace {

// The PostgreSQL pass in a runtime folder of its own whose Database setting
// names a fresh database on the program's own server; the time of one
// LogIntrusion there, or 0 (with the reason) when no server could start.
double MeasurePostgres(qm::bench::Runner& runner, const std::string& suffix) {
  std::string connection;
  try {
    auto& cluster = qm::db::testing::PgCluster::Get();
    connection = cluster.ConnectionString(cluster.CreateDatabase());
  } catch (const std::exception& e) {
    std::printf("postgresql: not measured (%s)\n", e.what());
    return 0;
  }
  const qm::bench::TempRoot root;
  if (!root.ok()) return 0;
  qm::registry::RegKey key;
  if (key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration", KEY_SET_VALUE) !=
          ERROR_SUCCESS ||
      key.SetString("Database", connection) != ERROR_SUCCESS) {
    std::printf("postgresql: not measured (the Database setting could not be written)\n");
    return 0;
  }
  Connection conn;
  conn.Open(connection);
  intrusion_logger writer(_bstr_t("WEB01"), _bstr_t(connection.c_str()));
  Seed(conn, writer);
  CComPtr<CIDSAdmin> admin = qm::MakeComObject<CIDSAdmin>();
  g_adminPg = admin.get();
  const std::int32_t before = writer.GetIntrusionCount();
  LogOne(_bstr_t(EventText(7).c_str()), g_adminPg);
  if (writer.GetIntrusionCount() != before + 1) {
    std::fprintf(stderr, "postgresql: LogIntrusion stored no row\n");
    std::abort();
  }
  auto ns = runner.Run("^BM_LogIntrusionPg/");
  g_adminPg = nullptr;
  return ns["BM_LogIntrusionPg" + suffix];
}

}  // namespace

int main(int argc, char** argv) {
  // As the service runs its databases.
  qm::db::ConfigureEmbeddedDatabase();
  const qm::bench::TempRoot root;
  if (!root.ok()) return 1;
  try {
    Connection conn;
    conn.Open(kConnection);
    intrusion_logger writer(_bstr_t("WEB01"), _bstr_t(kConnection));
    Seed(conn, writer);
    CComPtr<CIDSAdmin> admin = qm::MakeComObject<CIDSAdmin>();
    g_admin = admin.get();
    g_writer = &writer;
    g_conn = &conn;
    // Check before timing: both paths store the same row.
    const std::int32_t before = writer.GetIntrusionCount();
    LogOne(_bstr_t(EventText(7).c_str()));
    Command check = writer.BuildInsert(_bstr_t(EventText(7).c_str()));
    check.PutActiveConnection(conn);
    BareInsert(check);
    auto rs = conn.Execute(
        "select * from intrusion_log where EntryID > (select max(EntryID) - 2 from intrusion_log) "
        "order by EntryID");
    const RecordsetValue rows = rs->Snapshot();
    if (writer.GetIntrusionCount() != before + 2 || rows.rows.size() != 2 ||
        std::vector(rows.rows[0].begin() + 1, rows.rows[0].end()) !=
            std::vector(rows.rows[1].begin() + 1, rows.rows[1].end())) {
      std::fprintf(stderr, "the two paths stored different rows\n");
      return 1;
    }
    qm::bench::Runner runner(&argc, argv);
    auto ns = runner.Run("^BM_(LogIntrusion|LogIntrusionBatch|BareInsert)/");
    const std::string suffix = "/iterations:" + std::to_string(kIterations);
    const double logged = ns["BM_LogIntrusion" + suffix];
    const double bare = ns["BM_BareInsert" + suffix];
    const double batch =
        ns["BM_LogIntrusionBatch/" + std::to_string(kBatch) + "/iterations:" +
           std::to_string(kBatches)] /
        kBatch;
    const double loggedPg = MeasurePostgres(runner, suffix);
    if (logged > 0 && bare > 0) {
      qm::bench::PrintRatio("logintrusion_vs_insert", logged / bare);
      std::printf("ns BM_LogIntrusion %.1f\nns BM_BareInsert %.1f\n", logged, bare);
    }
    if (batch > 0 && bare > 0) {
      qm::bench::PrintRatio("logintrusion_batch_vs_insert", batch / bare);
      std::printf("ns BM_LogIntrusionBatch (per event) %.1f\n", batch);
      for (const auto& [size, cpu] : g_batchCpuNs) {
        std::printf("ns BM_LogIntrusionBatch/%d CPU (per event) %.1f\n", size, cpu);
      }
    }
    if (logged > 0 && loggedPg > 0) {
      qm::bench::PrintRatio("logintrusion_pg_vs_sqlite", loggedPg / logged);
      std::printf("ns BM_LogIntrusionPg %.1f\n", loggedPg);
    }
  } catch (const _com_error& e) {
    std::fprintf(stderr, "database error 0x%x %s\n", static_cast<unsigned>(e.Error()),
                 qm::ComErrorText(e).c_str());
    return 1;
  }
  return 0;
}
