/*
 * Checks the conversions of SqlDateTime to and from US text, ISO text and the OLE day count. The
 * text tests run tables through a parser and then a formatter, so one wrong field shows up as
 * wrong text beside the input that caused it. A second table sets the ISO formatter against
 * snprintf, including fields no calendar allows. The last test turns dates into doubles and back
 * and expects each field unchanged.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/db/sql_datetime.h"

namespace qm::db {
namespace {

// The 12-hour rows cover both edges of the clock: 7:14:51 PM gives hour 19 and 12:00:00 AM gives
// hour 0. Missing seconds, or a missing time, read as zero. 2/29 passes in 2024 and fails in 2026,
// so the day is checked against the leap year.
TEST(SqlDateTime, ParsesTheSystemsPictures) {
  struct Case {
    const char* text;
    bool ok;
    const char* iso;
  };
  const Case cases[] = {
      {"12/13/2026 19:14:51", true, "2026-12-13 19:14:51"},
      {"1/2/2026 0:00:00", true, "2026-01-02 00:00:00"},
      {"01/02/2026 9:05", true, "2026-01-02 09:05:00"},
      {"12/13/2026 7:14:51 PM", true, "2026-12-13 19:14:51"},
      {"12/13/2026 12:00:00 AM", true, "2026-12-13 00:00:00"},
      {"2/29/2024", true, "2024-02-29 00:00:00"},
      {"2/29/2026", false, ""},
      {"13/01/2026 1:00:00", false, ""},
      {"12/13/2026 24:00:00", false, ""},
      {"12/13/26", false, ""},
      {"12/13/2026 19:14:51 XM", false, ""},
      {"hello", false, ""},
  };
  for (const Case& c : cases) {
    auto v = ParseUsDateTime(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      EXPECT_EQ(FormatIsoDateTime(*v), c.iso) << c.text;
    }
  }
  // ISO text may carry a T between date and time and a fraction of a second; the fraction does not
  // appear in the US text.
  auto iso = ParseIsoDateTime("2026-12-13T19:14:51.123");
  ASSERT_TRUE(iso);
  EXPECT_EQ(FormatUsDateTime(*iso), "12/13/2026 19:14:51");
}

// Stored dates are written as printf's "%04d-%02d-%02d %02d:%02d:%02d" writes
// them (at most 31 characters), whatever the fields hold.
TEST(SqlDateTime, IsoTextIsPrintfsPicture) {
  // The smallest int is written as -2147483647 - 1 because the literal 2147483648 does not fit an
  // int. It gives the longest year here, 11 characters with the sign.
  const SqlDateTime cases[] = {
      {2026, 12, 13, 19, 14, 51}, {2026, 1, 2, 0, 0, 0},  {0, 1, 1, 0, 0, 0},
      {9999, 12, 31, 23, 59, 59}, {10000, 1, 1, 0, 0, 0}, {-1, 1, 1, 0, 0, 0},
      {123, 99, 99, 99, 99, 99},  {2026, 100, 1, 0, 0, 0}, {2026, 1, -5, 0, 0, 0},
      {2026, 1, 1, 0, 0, 100},    {-2147483647 - 1, 0, 0, 0, 0, 0}};
  for (const SqlDateTime& v : cases) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "%04d-%02d-%02d %02d:%02d:%02d", v.year, v.month,
                  v.day, v.hour, v.minute, v.second);
    EXPECT_EQ(FormatIsoDateTime(v), expected) << expected;
  }
}

// Day 0 is 30 December 1899, so 1 January 1900 is day 2 and noon adds one half, which makes 2.5.
TEST(SqlDateTime, OleDateRoundTrip) {
  EXPECT_DOUBLE_EQ(ToOleDate(SqlDateTime{1899, 12, 30, 0, 0, 0}), 0.0);
  EXPECT_DOUBLE_EQ(ToOleDate(SqlDateTime{1900, 1, 1, 12, 0, 0}), 2.5);
  EXPECT_DOUBLE_EQ(ToOleDate(SqlDateTime{2000, 1, 1, 0, 0, 0}), 36526.0);
  // A time such as 19:14:51 is 69291/86400 of a day, which has no exact binary form. Exact
  // equality after the round trip therefore needs FromOleDate to round to the second rather than
  // cut.
  const SqlDateTime samples[] = {
      {2026, 12, 13, 19, 14, 51}, {1999, 2, 28, 23, 59, 59}, {1900, 3, 1, 0, 0, 1}};
  for (const SqlDateTime& s : samples) EXPECT_EQ(FromOleDate(ToOleDate(s)), s);
}

}  // namespace
}  // namespace qm::db
