#include "platform/base/date_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

SYSTEMTIME St(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  SYSTEMTIME st{};
  st.wYear = WORD(y), st.wMonth = WORD(mo), st.wDay = WORD(d);
  st.wHour = WORD(h), st.wMinute = WORD(mi), st.wSecond = WORD(s);
  return st;
}

TEST(DateTime, KnownDates) {
  struct Case {
    SYSTEMTIME st;
    DATE date;
    int weekday;
  };
  const Case cases[] = {
      {St(1899, 12, 30), 0.0, 6},
      {St(1899, 12, 31), 1.0, 0},
      {St(1900, 1, 1), 2.0, 1},
      {St(1899, 12, 29, 6), -1.25, 5},
      {St(1899, 12, 30, 12), 0.5, 6},
      {St(2000, 1, 1), 36526.0, 6},
      {St(2011, 3, 28, 9, 59, 15), 40630.0 + (9 * 3600 + 59 * 60 + 15) / 86400.0, 1},
      {St(2024, 2, 29, 18), 45351.75, 4},
      {St(100, 1, 1), -657434.0, 5},
      {St(9999, 12, 31, 23, 59, 59), 2958465.0 + 86399 / 86400.0, 5},
  };
  for (const auto& c : cases) {
    DATE d = -99;
    ASSERT_TRUE(SystemTimeToVariantTime(&c.st, &d)) << c.date;
    EXPECT_DOUBLE_EQ(d, c.date);
    SYSTEMTIME back{};
    ASSERT_TRUE(VariantTimeToSystemTime(c.date, &back)) << c.date;
    EXPECT_EQ(back.wYear, c.st.wYear) << c.date;
    EXPECT_EQ(back.wMonth, c.st.wMonth) << c.date;
    EXPECT_EQ(back.wDay, c.st.wDay) << c.date;
    EXPECT_EQ(back.wHour, c.st.wHour) << c.date;
    EXPECT_EQ(back.wMinute, c.st.wMinute) << c.date;
    EXPECT_EQ(back.wSecond, c.st.wSecond) << c.date;
    EXPECT_EQ(back.wDayOfWeek, c.weekday) << c.date;
  }
}

TEST(DateTime, RoundingAndRange) {
  SYSTEMTIME st{};
  // 0.4999 s before midnight rounds to the next day.
  ASSERT_TRUE(VariantTimeToSystemTime(1.0 - 0.4 / 86400, &st));
  EXPECT_EQ(st.wDay, 31);
  EXPECT_EQ(st.wHour, 0);
  ASSERT_TRUE(VariantTimeToSystemTime(1.0 + 0.6 / 86400, &st));
  EXPECT_EQ(st.wSecond, 1);
  EXPECT_FALSE(VariantTimeToSystemTime(-657435.0, &st));
  EXPECT_FALSE(VariantTimeToSystemTime(2958466.0, &st));
  EXPECT_FALSE(VariantTimeToSystemTime(std::nan(""), &st));
  DATE d;
  const SYSTEMTIME bad[] = {St(2023, 2, 29), St(99, 12, 31), St(2000, 13, 1), St(2000, 1, 1, 24)};
  for (const auto& b : bad) EXPECT_FALSE(SystemTimeToVariantTime(&b, &d)) << b.wYear;
}

TEST(DateTime, FileTime) {
  const SYSTEMTIME st = St(2011, 3, 28, 9, 59, 15);
  FILETIME ft{};
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  EXPECT_EQ(qm::FileTimeToInteger(ft), 129457799550000000ull);
  EXPECT_EQ(qm::FileTimeToTime(ft), 1301306355);
  EXPECT_EQ(qm::FileTimeToInteger(qm::TimeToFileTime(1301306355)), 129457799550000000ull);
  SYSTEMTIME back{};
  ft = qm::IntegerToFileTime(129457799550000000ull + 1234567);
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
  EXPECT_EQ(back.wYear, 2011);
  EXPECT_EQ(back.wHour, 9);
  EXPECT_EQ(back.wMilliseconds, 123);
  EXPECT_EQ(back.wDayOfWeek, 1);
}

TEST(DateTime, LocalTimeT) {
  // The test process pins the zone so the expected values are fixed.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // 2011-03-28 09:59:15 CEST (UTC+2)
  EXPECT_DOUBLE_EQ(qm::TimeToLocalDate(1301299155), 40630.0 + (9 * 3600 + 59 * 60 + 15) / 86400.0);
  EXPECT_EQ(qm::LocalDateToTime(40630.0 + (9 * 3600 + 59 * 60 + 15) / 86400.0), 1301299155);
  // winter: 2011-01-15 12:00 CET (UTC+1)
  EXPECT_EQ(qm::LocalDateToTime(40558.5), 1295089200);
  std::tm tm{};
  ASSERT_TRUE(qm::DateToTm(40558.5, tm));
  EXPECT_EQ(tm.tm_yday, 14);
  EXPECT_EQ(tm.tm_wday, 6);
  EXPECT_EQ(qm::LocalDateToTime(1e9), -1);
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
