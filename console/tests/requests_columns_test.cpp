// The signature list's three width schemes.
#include <gtest/gtest.h>

#include <array>

#include "console/requests/SignatureColumns.h"

namespace {

// Checks the seven column widths computed from the two mode flags and the list width, including
// widths too small to share out.
TEST(SignatureColumns, WidthsPerModeAndMap) {
  struct Row {
    bool admin;
    bool allow;
    int width;
    std::array<int, 7> columns;
  };
  // The unit is a truncated quotient that each column scales: 55 gives 82 at one and a half and 41
  // at three quarters. At width 0 the last scheme still yields (0 + 20) / 6 = 3, while width 13
  // leaves the first with 0 / 7 = 0.
  const Row rows[] = {
      // (400 - 13) / 7 = 55: 82, 55, 41, 82, 55, 55, 55
      {true, false, 400, {82, 55, 41, 82, 55, 55, 55}},
      {true, true, 400, {82, 55, 41, 82, 55, 55, 55}},
      // (400 - 13) / 4 = 96
      {false, true, 400, {192, 96, 0, 0, 0, 96, 0}},
      // (400 + 20) / 6 = 70
      {false, false, 400, {70, 70, 0, 70, 70, 70, 70}},
      {false, false, 0, {3, 3, 0, 3, 3, 3, 3}},
      {true, false, 13, {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(RequestElemMap::SignatureColumnWidths(row.admin, row.allow, row.width), row.columns)
        << row.admin << row.allow << row.width;
}

}  // namespace
