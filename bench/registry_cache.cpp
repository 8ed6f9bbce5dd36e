// Registry reads on the request path: a cached read of an unchanged value
// against a read that goes to the store file every time.
//
// Prints:
//   ratio registry_cached_vs_uncached_read <cached / uncached>          (CachedValue)
//   ratio registry_query_cached_vs_uncached_read <cached / uncached>    (RegQueryValueEx)
//   ratio registry_open_query_close_cached_vs_uncached <...>            (open, read, close)
//   ratio registry_uncached_over_cached_read_higher_is_better <uncached / cached>
// and the absolute times as "ns <name> <value>" lines.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "bench/bench_util.h"
#include "platform/registry/registry.h"

namespace {

const char* const kConfig = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";

HKEY openConfig() {
  HKEY k = nullptr;
  RegOpenKeyEx(HKEY_LOCAL_MACHINE, kConfig, 0, KEY_READ, &k);
  return k;
}

void queryDword(benchmark::State& state, bool cached) {
  qm::registry::SetReadCacheEnabled(cached);
  HKEY k = openConfig();
  for (auto _ : state) {
    DWORD v = 0, size = sizeof v;
    RegQueryValueEx(k, "Mode", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
    benchmark::DoNotOptimize(v);
  }
  RegCloseKey(k);
  qm::registry::SetReadCacheEnabled(true);
}

void BM_QueryUncached(benchmark::State& state) { queryDword(state, false); }
void BM_QueryCached(benchmark::State& state) { queryDword(state, true); }

void openQueryClose(benchmark::State& state, bool cached) {
  qm::registry::SetReadCacheEnabled(cached);
  for (auto _ : state) {
    HKEY k = openConfig();
    DWORD v = 0, size = sizeof v;
    RegQueryValueEx(k, "Mode", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
    RegCloseKey(k);
    benchmark::DoNotOptimize(v);
  }
  qm::registry::SetReadCacheEnabled(true);
}

void BM_OpenQueryCloseUncached(benchmark::State& state) { openQueryClose(state, false); }
void BM_OpenQueryCloseCached(benchmark::State& state) { openQueryClose(state, true); }

void BM_CachedValue(benchmark::State& state) {
  qm::registry::CachedValue mode(HKEY_LOCAL_MACHINE, kConfig, "Mode");
  for (auto _ : state) {
    DWORD v = 0;
    mode.QueryDword(&v);
    benchmark::DoNotOptimize(v);
  }
}

}  // namespace

BENCHMARK(BM_QueryUncached);
BENCHMARK(BM_QueryCached);
BENCHMARK(BM_OpenQueryCloseUncached);
BENCHMARK(BM_OpenQueryCloseCached);
BENCHMARK(BM_CachedValue);

int main(int argc, char** argv) {
  const qm::bench::TempRoot root;
  if (!root.ok()) return 1;
  {
    HKEY k = nullptr;
    const DWORD mode = 2;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kConfig, 0, nullptr, REG_OPTION_NON_VOLATILE,
                       KEY_ALL_ACCESS, nullptr, &k, nullptr) != ERROR_SUCCESS ||
        RegSetValueEx(k, "Mode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mode), 4) !=
            ERROR_SUCCESS) {
      std::fprintf(stderr, "cannot set up the registry in %s\n", root.path().c_str());
      return 1;
    }
    RegCloseKey(k);
  }
  auto ns = qm::bench::RunBenchmarks(&argc, argv);
  const double uncached = ns["BM_QueryUncached"];
  if (uncached > 0 && ns["BM_CachedValue"] > 0) {
    qm::bench::PrintRatio("registry_cached_vs_uncached_read", ns["BM_CachedValue"] / uncached);
    qm::bench::PrintRatio("registry_query_cached_vs_uncached_read",
                          ns["BM_QueryCached"] / uncached);
    qm::bench::PrintRatio("registry_open_query_close_cached_vs_uncached",
                          ns["BM_OpenQueryCloseCached"] / ns["BM_OpenQueryCloseUncached"]);
    qm::bench::PrintRatio("registry_uncached_over_cached_read_higher_is_better",
                          uncached / ns["BM_CachedValue"]);
    for (const char* n : {"BM_CachedValue", "BM_QueryCached", "BM_QueryUncached",
                          "BM_OpenQueryCloseCached", "BM_OpenQueryCloseUncached"}) {
      std::printf("ns %s %.1f\n", n, ns[n]);
    }
  }
  return 0;
}
