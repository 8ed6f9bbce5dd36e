// Monitoring mode starts with a crawl of the training database, and the
// web-server module waits for it. With 10,240 stored vectors (41 values in
// 14 elements each, SQLite), this compares the crawl into the feature-space
// blocks with one plain read of the same rows into memory.
//
// The vectors come through the FSDataAccessor interface; this program reads
// them with a reader of its own over the same tables (paged, 100 vectors per
// call, as the crawler asks), so the figure covers the crawler's own work:
// the pages of VARIANT rows, and the feature-space and original-value
// blocks.
//
// Prints:
//   ratio crawl_vs_plain_read <crawl / plain read>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Common/mapping/CFSData.h"
#include "Common/mapping/event_channel.h"
#include "bench/bench_util.h"
#include "platform/base/text.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/kernel/kernel.h"
#include "vettor/CCrawler.h"

namespace {

// Fills a SQLite file with training vectors, then times two ways of loading it. PlainRead collects
// one joined query into Row objects, while the crawl runs CCrawler over PagedReader, which hands
// out the same data as nested VARIANT arrays. The crawl reports its end through a named event,
// which must be reset before the next pass. The writer and both readers share g_path, so main sets
// it and builds the database before it creates the Crawl object.
constexpr int kVectors = 10240;
constexpr int kElements = 14;
constexpr int kDimension = 41;
// Values per element: 13 elements of 3 and one of 2 make 41.
int Width(int element) { return element == kElements - 1 ? 2 : 3; }

std::string g_path;

void Exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

void MakeDatabase() {
  sqlite3* db = nullptr;
  sqlite3_open(g_path.c_str(), &db);
  Exec(db, "create table Vectors (ID integer primary key, Dist integer, FSDim integer)");
  Exec(db,
       "create table Elements (ID integer primary key, VectorID integer, OrgName text, "
       "OrgStrVal text, FSByteArray blob, FSDim integer)");
  // Lets the join find a vector's 14 elements directly instead of scanning all 143,360 element
  // rows.
  Exec(db, "create index Elements_Vector on Elements (VectorID)");
  // One transaction for the whole fill; otherwise each of the 153,600 inserts would be committed
  // on its own.
  Exec(db, "begin");
  sqlite3_stmt* v = nullptr;
  sqlite3_stmt* e = nullptr;
  sqlite3_prepare_v2(db, "insert into Vectors (ID, Dist, FSDim) values (?, ?, ?)", -1, &v, nullptr);
  sqlite3_prepare_v2(db,
                     "insert into Elements (VectorID, OrgName, OrgStrVal, FSByteArray, FSDim) "
                     "values (?, ?, ?, ?, ?)",
                     -1, &e, nullptr);
  static const char* kNames[kElements] = {"ClientHost", "Username", "Service", "Machine",
                                          "ServerIP", "ProcessingTime", "BytesRecvd", "BytesSent",
                                          "ServiceStatus", "Win32Status", "Operation", "Target",
                                          "Parameters", "AdminConfig"};
  for (int i = 1; i <= kVectors; ++i) {
    sqlite3_bind_int(v, 1, i);
    // Dist cycles through 0 to 3.
    sqlite3_bind_int(v, 2, i % 4);
    sqlite3_bind_int(v, 3, kDimension);
    sqlite3_step(v);
    // A stepped statement must be reset before it can be bound and run again.
    sqlite3_reset(v);
    for (int k = 0; k < kElements; ++k) {
      double values[3];
      // Values differ by vector, element and position: vector 1000, element 2, position 1 gives 1
      // + 2 + 1 = 4.
      for (int j = 0; j < Width(k); ++j) values[j] = i * 0.001 + k + j;
      // Elements 11 and 12 are Target and Parameters, the two texts the readers keep. Vector 7
      // gets "/app/page7.asp" and "id=7&name=x"; its other elements get just "7".
      const std::string text = k == 11 ? "/app/page" + std::to_string(i) + ".asp"
                               : k == 12 ? "id=" + std::to_string(i) + "&name=x"
                                         : std::to_string(i);
      sqlite3_bind_int(e, 1, i);
      // The names are literals that outlive the statement, so SQLite may keep the pointer. The
      // text and values below change on each pass and must be copied.
      sqlite3_bind_text(e, 2, kNames[k], -1, SQLITE_STATIC);
      sqlite3_bind_text(e, 3, text.c_str(), -1, SQLITE_TRANSIENT);
      // The blob is the raw doubles, 8 bytes each; both readers divide its size by 8 to get the
      // count back.
      sqlite3_bind_blob(e, 4, values, Width(k) * 8, SQLITE_TRANSIENT);
      sqlite3_bind_int(e, 5, Width(k));
      sqlite3_step(e);
      sqlite3_reset(e);
    }
  }
  // Statements go first, because sqlite3_close refuses to close a connection that still has some.
  sqlite3_finalize(v);
  sqlite3_finalize(e);
  Exec(db, "commit");
  sqlite3_close(db);
}

// The order matters: v.ID keeps a vector's rows together, and e.ID keeps its elements in insertion
// order, so their values join up correctly.
const char kPlainRead[] =
    "select v.ID, v.Dist, e.OrgName, e.OrgStrVal, e.FSByteArray, e.FSDim from Vectors v "
    "join Elements e on e.VectorID = v.ID order by v.ID, e.ID";

// One read of every row into memory: the baseline.
struct Row {
  int id = 0, dist = 0;
  std::vector<double> values;
  std::string target, params;
};

std::vector<Row> PlainRead() {
  sqlite3* db = nullptr;
  sqlite3_open_v2(g_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, kPlainRead, -1, &s, nullptr);
  std::vector<Row> rows;
  rows.reserve(kVectors);
  while (sqlite3_step(s) == SQLITE_ROW) {
    const int id = sqlite3_column_int(s, 0);
    // A change of id starts a new vector, so 14 joined rows fold into one Row with 41 values. This
    // relies on the query's ordering.
    if (rows.empty() || rows.back().id != id) {
      rows.emplace_back();
      rows.back().id = id;
      rows.back().dist = sqlite3_column_int(s, 1);
      rows.back().values.reserve(kDimension);
    }
    Row& r = rows.back();
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 3));
    if (std::strcmp(name, "Target") == 0) r.target = text;
    if (std::strcmp(name, "Parameters") == 0) r.params = text;
    // A 24-byte blob holds 3 values, the last element's 16-byte blob 2.
    const int n = sqlite3_column_bytes(s, 4) / 8;
    const auto* blob = static_cast<const double*>(sqlite3_column_blob(s, 4));
    r.values.insert(r.values.end(), blob, blob + n);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rows;
}

// The stored vectors as pages of VARIANT rows.
class PagedReader : public qm::ComObject<IFSDataAccessor> {
 public:
  // Both calls accept null, so a reader that was never connected can be destroyed too.
  ~PagedReader() override {
    sqlite3_finalize(m_page);
    sqlite3_close(m_db);
  }
  // Late-bound calls are refused; callers must use the interface's methods directly.
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  // Ignores the connection text and opens g_path. It must succeed before GetVectors, which runs
  // the statement prepared here. The limit sits in the subquery so that it counts vectors, not
  // joined rows: a page of 100 vectors yields 1,400 rows.
  HRESULT put_DbConnection(BSTR) override {
    if (sqlite3_open_v2(g_path.c_str(), &m_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return E_FAIL;
    return sqlite3_prepare_v2(m_db,
                              "select v.ID, v.Dist, e.OrgName, e.OrgStrVal, e.FSByteArray, e.FSDim "
                              "from (select ID, Dist from Vectors order by ID limit ? offset ?) v "
                              "join Elements e on e.VectorID = v.ID order by v.ID, e.ID",
                              -1, &m_page, nullptr) == SQLITE_OK
               ? S_OK
               : E_FAIL;
  }
  HRESULT get_DbConnection(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_Dimension(std::int32_t* v) override {
    *v = kDimension;
    return S_OK;
  }
  HRESULT get_TotalNumberOfVectors(std::int32_t* v) override {
    *v = kVectors;
    return S_OK;
  }
  // Returns an array with one cell per vector, each cell being an array of that vector's fields.
  // Pages of 100 give 102 full ones and a last one of 40; an offset past the end gives an empty
  // array and still S_OK. The flags and the text argument are ignored.
  HRESULT GetVectors(std::int32_t offset, std::int32_t count, VARIANT_BOOL, VARIANT_BOOL, BSTR,
                     VARIANT* out) override {
    // Ends the previous page's run; SQLite rejects new bindings on a statement that is still in
    // progress.
    sqlite3_reset(m_page);
    sqlite3_bind_int(m_page, 1, count);
    sqlite3_bind_int(m_page, 2, offset);
    std::vector<Row> rows;
    while (sqlite3_step(m_page) == SQLITE_ROW) {
      const int id = sqlite3_column_int(m_page, 0);
      if (rows.empty() || rows.back().id != id) {
        rows.emplace_back();
        rows.back().id = id;
        rows.back().dist = sqlite3_column_int(m_page, 1);
      }
      Row& r = rows.back();
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(m_page, 2));
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_page, 3));
      if (std::strcmp(name, "Target") == 0) r.target = text;
      if (std::strcmp(name, "Parameters") == 0) r.params = text;
      const int n = sqlite3_column_bytes(m_page, 4) / 8;
      const auto* blob = static_cast<const double*>(sqlite3_column_blob(m_page, 4));
      r.values.insert(r.values.end(), blob, blob + n);
    }
    SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(rows.size()));
    VARIANT* cells = nullptr;
    SafeArrayAccessData(outer, reinterpret_cast<void**>(&cells));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      // A row has 45 cells: 0 to 40 hold the values, 41 Dist, 42 the ID, 43 the target and 44 the
      // parameters.
      SAFEARRAY* inner = SafeArrayCreateVector(VT_VARIANT, 0, kDimension + 4);
      VARIANT* row = nullptr;
      SafeArrayAccessData(inner, reinterpret_cast<void**>(&row));
      for (int k = 0; k < kDimension; ++k) {
        row[k].vt = VT_R8;
        // A vector with too few values is padded with zeros, so the cells after them keep their
        // places.
        row[k].dblVal = k < static_cast<int>(r.values.size()) ? r.values[static_cast<std::size_t>(k)] : 0;
      }
      row[kDimension].vt = VT_I4;
      row[kDimension].lVal = r.dist;
      row[kDimension + 1].vt = VT_I4;
      row[kDimension + 1].lVal = r.id;
      row[kDimension + 2].vt = VT_BSTR;
      // The array owns the string from here on; destroying the array frees it.
      row[kDimension + 2].bstrVal = SysAllocString(qm::Utf8ToUtf16(r.target).c_str());
      row[kDimension + 3].vt = VT_BSTR;
      row[kDimension + 3].bstrVal = SysAllocString(qm::Utf8ToUtf16(r.params).c_str());
      // Each access call locks the array, and a locked array cannot be destroyed.
      SafeArrayUnaccessData(inner);
      // The outer cell takes over the inner array, so destroying the outer one releases
      // everything.
      cells[i].vt = VT_ARRAY | VT_VARIANT;
      cells[i].parray = inner;
    }
    SafeArrayUnaccessData(outer);
    // Overwrites the caller's VARIANT without clearing it, so it must come in empty. The caller
    // then owns the whole tree.
    VariantInit(out);
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = outer;
    return S_OK;
  }

 private:
  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_page = nullptr;
};

class BenchState : public TrainingState {
 public:
  // PagedReader does not read this text, so it need not name the file that is opened.
  std::string Connection() override { return "Database=RMDB"; }
  std::int32_t MaxTrainingRecords() override { return 0; }
  std::int32_t CollectTrainingRecords() override { return 3; }
  std::int32_t SysMode() override { return 1; }
  void SwitchToMonitoring() override {}
};

// Member order matters: both events exist before the crawler is built, and the store it points to
// is destroyed after it.
struct Crawl {
  // Manual-reset and already signalled, so any wait on it returns at once and leaves it set.
  qm::kernel::UniqueHandle updaterReady{CreateEvent(nullptr, TRUE, TRUE, event_channel::kInitDbUpdater)};
  // Manual-reset and initially unset; it stays set after a crawl until BM_Crawl resets it.
  qm::kernel::UniqueHandle crawled{CreateEvent(nullptr, TRUE, FALSE, CCrawler::kCrawlerEvent)};
  CFSData store;
  // Each call makes a fresh reader and gives the caller one reference to it.
  CCrawler crawler{&store, std::make_shared<BenchState>(), [](IFSDataAccessor** out) {
                     *out = new PagedReader();
                     (*out)->AddRef();
                     return S_OK;
                   }};
};

Crawl* g_crawl = nullptr;

void BM_PlainRead(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = PlainRead();
    benchmark::DoNotOptimize(rows.data());
    if (rows.size() != kVectors) state.SkipWithError("rows missing");
  }
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Crawl(benchmark::State& state) {
  for (auto _ : state) {
    // The order is fixed: start, wait for the event, stop, then reset. Without the reset, the next
    // pass would return from its wait at once on the old signal.
    g_crawl->crawler.Crawl();
    WaitForSingleObject(g_crawl->crawled.get(), INFINITE);
    g_crawl->crawler.StopCrawl();
    ResetEvent(g_crawl->crawled.get());
    // An exact match also catches vectors piling up from one pass to the next.
    if (g_crawl->store.GetVectorCount() != kVectors) state.SkipWithError("vectors missing");
  }
}
// Wall time counts the time spent waiting on the event, which the CPU time of this thread would
// miss.
BENCHMARK(BM_Crawl)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qm::bench::TempRoot root;
  if (!root.ok()) return 1;
  ::setenv("QUILLMARCH_NAMESPACE", ("bench" + std::to_string(::getpid())).c_str(), 1);
  g_path = root.path() + "/RMDB.sqlite";
  MakeDatabase();
  Crawl crawl;
  g_crawl = &crawl;
  const auto ns = qm::bench::RunBenchmarks(&argc, argv);
  // UseRealTime adds "/real_time" to the reported name, so the lookup has to include it.
  const auto plain = ns.find("BM_PlainRead/real_time");
  const auto crawled = ns.find("BM_Crawl/real_time");
  // If either benchmark was left out, there is no ratio to print, and that is not an error.
  if (plain == ns.end() || crawled == ns.end() || plain->second <= 0) return 0;
  qm::bench::PrintRatio("crawl_vs_plain_read", crawled->second / plain->second);
  return 0;
}
