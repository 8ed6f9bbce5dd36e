// The file behind a view of this process, for tests that do to a mapping's
// file what another process could (cut it short, overwrite it).
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace qm::kernel::testing {

// The path /proc/self/maps gives for the mapping holding `view` ("" when
// none does).
inline std::string MappedFile(const void* view) {
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<std::uintptr_t>(view);
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long begin = 0;
    unsigned long end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &begin, &end) != 2 || at < begin || at >= end) continue;
    const std::size_t slash = line.find('/');
    return slash == std::string::npos ? std::string() : line.substr(slash);
  }
  return std::string();
}

}  // namespace qm::kernel::testing
