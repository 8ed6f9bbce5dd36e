#include "Common/rules/ASRange.h"

#include <gtest/gtest.h>

namespace {

TEST(CRange, NewRangeIsEmptyAndStampedNow) {
  std::time_t before = std::time(nullptr);
  ASRange::CRange r;
  EXPECT_EQ(r.Start, 0u);
  EXPECT_EQ(r.End, 0u);
  EXPECT_EQ(r.release_hours, 0);
  EXPECT_EQ(r.notify, 0);
  EXPECT_GE(r.put_time, before);
  EXPECT_LE(r.put_time, std::time(nullptr));
}

TEST(CRange, AddressTexts) {
  ASRange::CRange r;
  r.Start = 0x0A000001u;
  r.End = 0xFFFFFFFEu;
  EXPECT_EQ(r.GetStartText(), "10.0.0.1");
  EXPECT_EQ(r.GetEndText(), "255.255.255.254");
  EXPECT_EQ(ASRange::CRange::AddressText(0), "0.0.0.0");
}

TEST(CRange, ReleaseAndNotifyTexts) {
  struct Case {
    int32_t hours;
    const char* text;
  } cases[] = {{0, ""},
               {48, "after 2 days"},
               {36, "after 36 hours"},
               {24, "after 1 days"},
               {1, "after 1 hours"},
               {-24, "after -1 days"},
               {-5, "after -5 hours"}};
  for (const Case& c : cases) {
    ASRange::CRange r;
    r.release_hours = c.hours;
    EXPECT_EQ(r.GetReleaseText(), c.text) << c.hours;
  }
  struct NotifyCase {
    int32_t notify;
    const char* text;
  } notifies[] = {{1, "yes"}, {0, "no"}, {2, "no"}, {-1, "no"}};
  for (const NotifyCase& c : notifies) {
    ASRange::CRange r;
    r.notify = c.notify;
    EXPECT_EQ(r.GetNotifyText(), c.text) << c.notify;
  }
}

TEST(CRange, PutTimeTextInLocalTime) {
  ASRange::CRange r;
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 9;
  t.tm_isdst = -1;
  r.put_time = std::mktime(&t);
  EXPECT_EQ(r.GetPutTimeText(), "March 05, 07:09, 2024");
}

}  // namespace
