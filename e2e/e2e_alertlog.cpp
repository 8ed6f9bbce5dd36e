// e2e_alertlog: the rows the console's alert-log page cache lists for this
// computer, read page by page as the list view reads them.
//
//   e2e_alertlog
//
// Prints the number of rows, then the Parameters column of each row, one a
// line. Exit status: 0 listed, 1 the log could not be opened or read.
#include <cstdint>
#include <cstdio>
#include <exception>

#include "Common/admin/CIntrusionLogDbCache.h"

int main() {
  try {
    CIntrusionLogDbCache cache("", "", "");
    const std::int64_t total = cache.GetTotalRecords();
    if (total == 0 && cache.GetFilter().empty()) {
      std::fprintf(stderr, "e2e_alertlog: the intrusion log could not be opened\n");
      return 1;
    }
    std::printf("%lld\n", static_cast<long long>(total));
    constexpr int kParameters = 3;  // the column's place in the list
    for (std::int64_t row = 0; row < total; ++row) {
      if (FAILED(cache.MakeSureInCache(row))) {
        std::fprintf(stderr, "e2e_alertlog: row %lld could not be read\n", static_cast<long long>(row));
        return 1;
      }
      std::printf("%s\n", cache.GetCachedItem(row)->column[kParameters].c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "e2e_alertlog: %s\n", e.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "e2e_alertlog: the intrusion log could not be read\n");
    return 1;
  }
  return 0;
}
