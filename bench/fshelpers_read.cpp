// The crawler reads the whole training database through FSDataAccessor at
// every start and retrain: pages of 100 vectors, one element query per
// vector. This compares reading 10,240 stored vectors that way with one
// joined query that reads the same element rows and unpacks the same
// components.
//
// Prints:
//   ratio fsaccessor_getvectors_vs_join <GetVectors / join>   (target <= 5)
// and the absolute times as "ns <name> <value>" lines.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "fshelpers/CFSDataAccessor.h"
#include "fshelpers/CFSDbUpdater.h"
#include "fshelpers/tests/training_records.h"
#include "platform/com/bstr.h"
#include "platform/com/com_error.h"
#include "platform/com/safearray.h"
#include "platform/db/connection.h"
#include "platform/db/recordset.h"

namespace {

constexpr int kVectors = 10240;
constexpr int kPage = 100;
constexpr int kDim = 26;

// Components of every vector, read through GetVectors in pages.
std::vector<double> ReadThroughAccessor() {
  CComPtr<CFSDataAccessor> accessor = qm::MakeComObject<CFSDataAccessor>();
  if (accessor->put_DbConnection(_bstr_t(fshelpers_test::kTrainDb)) != S_OK) return {};
  std::vector<double> out;
  out.reserve(static_cast<size_t>(kVectors) * kDim);
  for (int offset = 0; offset < kVectors; offset += kPage) {
    _variant_t page;
    if (accessor->GetVectors(offset, kPage, VARIANT_FALSE, VARIANT_TRUE, _bstr_t("Class"),
                             &page) != S_OK)
      return {};
    LONG upper = -1;
    SafeArrayGetUBound(page.parray, 1, &upper);
    for (LONG i = 0; i <= upper; ++i) {
      _variant_t row;
      SafeArrayGetElement(page.parray, &i, &row);
      for (LONG j = 0; j < kDim; ++j) {
        _variant_t v;
        SafeArrayGetElement(row.parray, &j, &v);
        out.push_back(v.dblVal);
      }
    }
  }
  return out;
}

// The same components from one joined query over the same rows.
std::vector<double> ReadThroughJoin(qm::db::Connection& connection) {
  auto rs = connection.Execute(
      "select v.ID, v.Dist, e.FSType, e.FSNumVal, e.FSByteArray from Vectors v, Elements e "
      "where e.VectorID = v.ID order by v.ID, e.ID");
  std::vector<double> out;
  out.reserve(static_cast<size_t>(kVectors) * kDim);
  for (; !rs->GetEndOfFile(); rs->MoveNext()) {
    const qm::db::DbValue bytes = rs->GetDbValue(4);
    if (bytes.IsNull()) {
      out.push_back(static_cast<double>(static_cast<std::uint32_t>(rs->GetDbValue(3).AsInteger())));
    } else {
      for (std::uint8_t b : bytes.AsBinary()) out.push_back(b);
    }
  }
  return out;
}

qm::db::Connection* g_connection = nullptr;

void BM_GetVectors(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ReadThroughAccessor());
}

void BM_Join(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ReadThroughJoin(*g_connection));
}

}  // namespace

BENCHMARK(BM_GetVectors)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Join)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  const qm::bench::TempRoot root;
  if (!root.ok()) return 1;
  try {
    {
      CComPtr<CFSDbUpdater> updater = qm::MakeComObject<CFSDbUpdater>();
      if (updater->put_DbConnection(_bstr_t(fshelpers_test::kTrainDb)) != S_OK) return 1;
      for (int i = 0; i < kVectors; ++i)
        if (updater->AddEvent(fshelpers_test::MakeRecord(i).get()) != S_OK) return 1;
    }
    qm::db::Connection connection;
    connection.Open(fshelpers_test::kTrainDb);
    g_connection = &connection;
    // Both ways must read the same components before either is timed.
    const auto viaAccessor = ReadThroughAccessor();
    const auto viaJoin = ReadThroughJoin(connection);
    if (viaAccessor.size() != static_cast<size_t>(kVectors) * kDim || viaAccessor != viaJoin) {
      std::fprintf(stderr, "the two reads differ (%zu and %zu components)\n", viaAccessor.size(),
                   viaJoin.size());
      return 1;
    }
    auto ns = qm::bench::RunBenchmarks(&argc, argv);
    if (ns["BM_GetVectors"] > 0 && ns["BM_Join"] > 0) {
      qm::bench::PrintRatio("fsaccessor_getvectors_vs_join", ns["BM_GetVectors"] / ns["BM_Join"]);
      for (const char* n : {"BM_GetVectors", "BM_Join"}) std::printf("ns %s %.1f\n", n, ns[n]);
    }
  } catch (const _com_error& e) {
    std::fprintf(stderr, "database error 0x%x %s\n", static_cast<unsigned>(e.Error()),
                 e.Description().c_str());
    return 1;
  }
  return 0;
}
