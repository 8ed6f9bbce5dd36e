// Shared by the benchmark programs: the one output format the project reads.
#pragma once

#include <cstdio>
#include <string_view>

namespace qm::bench {

// Prints "ratio <name> <value>" on a line of its own (lower is better unless
// the name says otherwise).
inline void PrintRatio(std::string_view name, double value) {
  std::printf("ratio %.*s %.4f\n", static_cast<int>(name.size()), name.data(), value);
  std::fflush(stdout);
}

}  // namespace qm::bench
