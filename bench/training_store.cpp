// The training-database writer as the service drives it during training:
// records of a generated site (mapped by the built-in rules, one in ten a
// request seen before), handed one by one to FSDbUpdater::PostEvent with
// duplicates skipped and no record limit, into a database that grows to
// QM_BENCH_RECORDS records (20,000 by default). Compared with the floor of
// storing the same rows: plain SQLite inserts of the stored records' vector
// and element rows, prepared once, in one transaction, into a database of
// the same schema.
//
// The same records are then stored in a PostgreSQL database (a private
// server started for the run), in two halves, to show that the cost per
// record does not grow with the stored rows there either.
//
// QM_BENCH_PROFILE=writer runs the writer's pass alone (for a profiler).
//
// Prints:
//   ratio training_store_vs_insert <CPU time per stored record / per inserted record>
//   ratio training_store_vs_insert_wall <the same by wall-clock time>
//   ratio training_events_per_s <records handed to the writer per second; higher is better>
// and the absolute times as "ns <name> <value>" lines.
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Common/mapping/CEventMapper.h"
#include "Common/mapping/CPostEventGenerater.h"
#include "Common/mapping/POST_EVENT.h"
#include "Common/rules/builtin_rules.h"
#include "bench/bench_util.h"
#include "fshelpers/CFSDbUpdater.h"
#include "platform/com/bstr.h"
#include "platform/com/com_error.h"
#include "platform/db/connection.h"
#include "platform/db/schema.h"
#include "platform/db/tests/pg_cluster.h"

namespace {

constexpr char kTrainDb[] = "Provider=SQLNCLI;Server=.;Database=TrainBench;";

// Requests of a site of sections, items and forms, as a browser sends them;
// every tenth repeats an earlier one.
std::vector<EventMapper::LogEvent_> SiteRequests(int count) {
  static const char* const sections[] = {"shop", "blog", "news", "help", "docs", "account",
                                         "forum", "events", "media", "api/v1", "catalog"};
  static const char* const words[] = {"anchor", "rope", "paint", "cleat", "shackle", "enamel",
                                      "varnish", "keel", "rudder", "mooring", "sail", "mast",
                                      "winch", "hull", "deck", "cabin", "chart", "compass"};
  static const char* const exts[] = {".html", ".php", ".aspx", ""};
  static const char* const params[] = {"id", "page", "sort", "q", "category", "color",
                                       "size", "lang", "ref", "year", "tag", "view"};
  std::mt19937 rng(52);
  auto pick = [&](auto& list) {
    return list[std::uniform_int_distribution<std::size_t>(0, std::size(list) - 1)(rng)];
  };
  auto number = [&](int hi) { return std::to_string(std::uniform_int_distribution<int>(1, hi)(rng)); };
  std::vector<EventMapper::LogEvent_> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) {
    if (i % 10 == 9) {
      out.push_back(out[std::uniform_int_distribution<int>(0, i - 1)(rng)]);
      continue;
    }
    EventMapper::LogEvent_ e;
    e.ClientHost = "10.1.0." + number(4);  // a few clients (or a proxy)
    e.ServerIP = "10.0.0.1";
    e.ServerName = "www.example.test";
    e.Target = "/" + std::string(pick(sections));
    const int depth = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int d = 0; d < depth; ++d) e.Target += "/" + std::string(pick(words)) + number(999);
    e.Target += pick(exts);
    const bool post = i % 10 == 4;
    e.Operation = post ? "POST" : "GET";
    const int n = std::uniform_int_distribution<int>(0, 4)(rng);
    for (int p = 0; p < n; ++p)
      e.Parameters += (p ? "&" : "") + std::string(pick(params)) + "=" +
                      (p % 2 ? std::string(pick(words)) : number(5000));
    e.Header = "Host: www.example.test\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n";
    e.ServiceStatus = 200;
    e.BytesRecvd = static_cast<std::uint32_t>(300 + e.Target.size() + e.Parameters.size());
    e.SecurityMode = 3;
    e.EventFrom = 2;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::unique_ptr<POST_EVENT>> Records(const std::vector<EventMapper::LogEvent_>& events) {
  std::u16string text = builtin_rules::Document("<ExcludeSet id=\"internal\" name=\"Internal\"/>");
  EventMapper::CEventMapper mapper(false, "", &text);
  CPostEventGenerater generator(&mapper, "");
  std::vector<std::unique_ptr<POST_EVENT>> out;
  for (const auto& e : events) {
    bool excluded = false;
    std::unique_ptr<EventMapper::MappedEvent> mapped(mapper.MapLogEvent(&e, excluded));
    auto r = std::make_unique<POST_EVENT>();
    std::memset(r.get(), 0, sizeof(POST_EVENT));
    generator.GeneratePostEvent(mapped.get(), &e, r.get());
    out.push_back(std::move(r));
  }
  return out;
}

// Wall-clock and CPU time (user and system) of a piece of work.
struct Took {
  double wall = -1, cpu = -1;
};

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class Clock {
 public:
  Took Stop() const {
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - m_wall).count(),
            CpuSeconds() - m_cpu};
  }

 private:
  std::chrono::steady_clock::time_point m_wall = std::chrono::steady_clock::now();
  double m_cpu = CpuSeconds();
};

// How long the service's training writer keeps a batch open.
constexpr auto kBatch = std::chrono::milliseconds(50);

// Hands every record to the writer as the service's updater does, in
// batches while records keep coming; the stored ones are kept in *stored.
Took StoreThroughWriter(const std::vector<std::unique_ptr<POST_EVENT>>& records, std::size_t from,
                        std::size_t to, std::vector<const POST_EVENT*>* stored,
                        const std::string& connection = kTrainDb) {
  CComPtr<CFSDbUpdater> updater = qm::MakeComObject<CFSDbUpdater>();
  if (updater->CreateDb(_bstr_t(connection.c_str())) != S_OK) return {};
  if (updater->put_DbConnection(_bstr_t(connection.c_str())) != S_OK) return {};
  updater->put_Duplicates(0);
  updater->put_MaxVectors(0);
  auto record = std::make_unique<POST_EVENT>();
  const Clock clock;
  auto batchStart = std::chrono::steady_clock::now();
  updater->BeginBatch();
  for (std::size_t i = from; i < to; ++i) {
    const auto& r = records[i];
    std::memcpy(record.get(), r.get(), sizeof(POST_EVENT));  // the channel's copy
    std::int32_t limit = 0;
    const HRESULT hr = updater->PostEvent(record.get(), &limit);
    if (FAILED(hr)) return {};
    if (hr == S_OK) stored->push_back(r.get());
    if (std::chrono::steady_clock::now() - batchStart >= kBatch) {
      if (updater->EndBatch() != S_OK) return {};
      updater->BeginBatch();
      batchStart = std::chrono::steady_clock::now();
    }
  }
  if (updater->EndBatch() != S_OK) return {};
  return clock.Stop();
}

struct Sqlite {
  sqlite3* db = nullptr;
  ~Sqlite() { sqlite3_close_v2(db); }
};

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

double Component(const ELEMENT& e, int i) {
  double v;
  std::memcpy(&v, reinterpret_cast<const char*>(&e) + offsetof(ELEMENT, aMV) + i * sizeof(double),
              sizeof v);
  return v;
}

// The same vector and element rows, straight into SQLite.
Took InsertPlain(const std::string& path, const std::vector<const POST_EVENT*>& stored) {
  Sqlite db;
  if (sqlite3_open(path.c_str(), &db.db) != SQLITE_OK) return {};
  sqlite3_exec(db.db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
               nullptr);
  if (sqlite3_exec(db.db, std::string(qm::db::SqliteSchemaScript()).c_str(), nullptr, nullptr,
                   nullptr) != SQLITE_OK)
    return {};
  Stmt vector, element;
  sqlite3_prepare_v2(db.db,
                     "insert into Vectors (DaT, FSDim, Dist, BlockingType, SecurityMode, "
                     "EventFrom, ServerName) values (?, ?, ?, ?, ?, ?, ?)",
                     -1, &vector.s, nullptr);
  sqlite3_prepare_v2(db.db,
                     "insert into Elements (VectorID, OrgName, FSName, FSDim, OrgStrVal, FSType, "
                     "FSNumVal, FSByteArray) values (?, ?, ?, ?, ?, ?, ?, ?)",
                     -1, &element.s, nullptr);
  if (!vector.s || !element.s) return {};
  const Clock clock;
  sqlite3_exec(db.db, "BEGIN", nullptr, nullptr, nullptr);
  for (const POST_EVENT* r : stored) {
    sqlite3_bind_text(vector.s, 1, "2026-03-15 12:00:00", -1, SQLITE_STATIC);
    sqlite3_bind_int(vector.s, 2, r->nDim);
    sqlite3_bind_int(vector.s, 3, r->lClass);
    sqlite3_bind_text(vector.s, 4, r->pszType, -1, SQLITE_STATIC);
    sqlite3_bind_int(vector.s, 5, r->nSecurityMode);
    sqlite3_bind_int(vector.s, 6, r->nEventFrom);
    sqlite3_bind_text(vector.s, 7, r->pszServerName, -1, SQLITE_STATIC);
    if (sqlite3_step(vector.s) != SQLITE_DONE) return {};
    sqlite3_reset(vector.s);
    const sqlite3_int64 id = sqlite3_last_insert_rowid(db.db);
    for (int i = 0; i < r->nElements; ++i) {
      const ELEMENT& e = r->aElements[i];
      sqlite3_bind_int64(element.s, 1, id);
      sqlite3_bind_text(element.s, 2, e.pszOrgName, -1, SQLITE_STATIC);
      sqlite3_bind_text(element.s, 3, e.pszOrgName, -1, SQLITE_STATIC);
      sqlite3_bind_int(element.s, 4, e.nDim);
      sqlite3_bind_text(element.s, 5, e.pszOrgStrVal, -1, SQLITE_STATIC);
      unsigned char bytes[128];
      if (e.lType == 3) {
        sqlite3_bind_text(element.s, 6, "Integer", -1, SQLITE_STATIC);
        sqlite3_bind_int(element.s, 7, fshelpers::TruncateToInt32(Component(e, 0)));
        sqlite3_bind_null(element.s, 8);
      } else {
        const int n = std::clamp<int>(e.nDim, 0, 128);
        for (int k = 0; k < n; ++k) bytes[k] = fshelpers::ComponentByte(Component(e, k));
        sqlite3_bind_text(element.s, 6, "Binary", -1, SQLITE_STATIC);
        sqlite3_bind_null(element.s, 7);
        sqlite3_bind_blob(element.s, 8, bytes, n, SQLITE_TRANSIENT);
      }
      if (sqlite3_step(element.s) != SQLITE_DONE) return {};
      sqlite3_reset(element.s);
    }
  }
  if (sqlite3_exec(db.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return {};
  return clock.Stop();
}

}  // namespace

int main() {
  // As the service runs its databases.
  qm::db::ConfigureEmbeddedDatabase();
  const qm::bench::TempRoot root;
  if (!root.ok()) return 1;
  const char* env = std::getenv("QM_BENCH_RECORDS");
  const int count = env ? std::max(100, std::atoi(env)) : 20000;
  try {
    const auto records = Records(SiteRequests(count));
    std::vector<const POST_EVENT*> stored;
    const Took writer = StoreThroughWriter(records, 0, records.size(), &stored);
    if (writer.wall < 0 || stored.empty()) {
      std::fprintf(stderr, "the writer failed\n");
      return 1;
    }
    // QM_BENCH_PROFILE=writer: the writer's pass alone, for a profiler.
    if (const char* only = std::getenv("QM_BENCH_PROFILE"); only && std::string(only) == "writer")
      return 0;
    const Took plain = InsertPlain(root.path() + "/plain.sqlite", stored);
    if (plain.wall <= 0) {
      std::fprintf(stderr, "the plain inserts failed\n");
      return 1;
    }
    std::printf("records %d handed, %zu stored, %zu skipped as duplicates\n", count, stored.size(),
                count - stored.size());
    const double n = static_cast<double>(stored.size());
    std::printf("ns training_store_per_record %.1f (cpu %.1f)\n", writer.wall / n * 1e9,
                writer.cpu / n * 1e9);
    std::printf("ns training_plain_insert_per_record %.1f (cpu %.1f)\n", plain.wall / n * 1e9,
                plain.cpu / n * 1e9);
    // By CPU time, which other work on the machine does not change; the
    // wall-clock figure beside it.
    qm::bench::PrintRatio("training_store_vs_insert", writer.cpu / std::max(plain.cpu, 1e-6));
    qm::bench::PrintRatio("training_store_vs_insert_wall", writer.wall / plain.wall);
    qm::bench::PrintRatio("training_events_per_s", count / writer.wall);

    // The same records into a PostgreSQL database (a private server), in two
    // halves: a cost per record that grew with the stored rows would show
    // in the second.
    auto& cluster = qm::db::testing::PgCluster::Get();
    const std::string pg = cluster.ConnectionString(cluster.CreateDatabase());
    std::vector<const POST_EVENT*> storedPg;
    const std::size_t half = records.size() / 2;
    const Took first = StoreThroughWriter(records, 0, half, &storedPg, pg);
    const Took second = StoreThroughWriter(records, half, records.size(), &storedPg, pg);
    if (first.wall < 0 || second.wall < 0 || storedPg.size() != stored.size()) {
      std::fprintf(stderr, "the writer on PostgreSQL failed or stored other records\n");
      return 1;
    }
    std::printf("ns training_store_pg_per_record_first_half %.1f\n", first.wall / half * 1e9);
    std::printf("ns training_store_pg_per_record_second_half %.1f\n",
                second.wall / static_cast<double>(records.size() - half) * 1e9);
  } catch (const _com_error& e) {
    std::fprintf(stderr, "error 0x%x %s\n", static_cast<unsigned>(e.Error()),
                 e.Description().c_str());
    return 1;
  }
  return 0;
}
