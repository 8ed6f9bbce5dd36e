// Shared by the benchmark programs: the one output format the project reads,
// running the registered benchmarks, and a temporary runtime folder.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qm::bench {

// Prints "ratio <name> <value>" on a line of its own (lower is better unless
// the name says otherwise).
inline void PrintRatio(std::string_view name, double value) {
  std::printf("ratio %.*s %.4f\n", static_cast<int>(name.size()), name.data(), value);
  std::fflush(stdout);
}

// Runs registered benchmarks in one or more passes (the command line
// selects them as usual; a pass can narrow them further by a regular
// expression), prints them on the console (in colour on a terminal only), and
// answers each one's real time per iteration by name.
class Runner {
 public:
  Runner(int* argc, char** argv) { benchmark::Initialize(argc, argv); }
  ~Runner() { benchmark::Shutdown(); }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  std::map<std::string, double> Run(const std::string& filter = {}) {
    Collect collect;
    if (filter.empty()) {
      benchmark::RunSpecifiedBenchmarks(&collect);
    } else {
      benchmark::RunSpecifiedBenchmarks(&collect, filter);
    }
    return std::move(collect.ns);
  }

 private:
  class Collect : public benchmark::ConsoleReporter {
   public:
    // No colour codes when the output is not a terminal: they would stand
    // before the "ratio" lines that follow the table.
    Collect() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const auto& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
      ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns;
  };
};

// Runs every registered benchmark once: Runner's single pass.
inline std::map<std::string, double> RunBenchmarks(int* argc, char** argv) {
  Runner runner(argc, argv);
  return runner.Run();
}

// A fresh folder under the temporary directory made QUILLMARCH_ROOT for the
// program; removed with all it holds when the object goes.
class TempRoot {
 public:
  TempRoot() : path_((std::filesystem::temp_directory_path() / "qmbench.XXXXXX").string()) {
    if (::mkdtemp(path_.data())) {
      ::setenv("QUILLMARCH_ROOT", path_.c_str(), 1);
    } else {
      path_.clear();
    }
  }
  ~TempRoot() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qm::bench
