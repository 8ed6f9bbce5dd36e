// The service's record of a full intrusion log: its lines and its one alert.
#include "vettor/intrusion_log_fill.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Common/foundation/ProLogger.h"

namespace {

std::string LogText() {
  std::ifstream in(g_Logger.getLogPath(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Fill : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_Logger.isOpen()) g_Logger.open("intrusion_log_fill_test.log", "fill test", nullptr);
    fill.SetFullHandler([this](std::int64_t rows) { alerts.push_back(rows); });
  }
  IntrusionLogFill fill;
  std::vector<std::int64_t> alerts;
};

// Full: one alert and one line, then a line a minute at most; the status
// counts what was not saved. Room again: said once, and the next full spell
// alerts again.
TEST_F(Fill, AFullLogAlertsOnceAndSkipsWithoutALineEach) {
  const std::size_t before = LogText().size();
  fill.Counted(-1);  // a count that failed says nothing
  EXPECT_EQ(fill.Get().rows, -1);
  fill.Counted(IntrusionLogFill::kMaxRows - 1);
  EXPECT_FALSE(fill.Get().full);
  EXPECT_TRUE(alerts.empty());
  fill.Counted(IntrusionLogFill::kMaxRows);  // the last row that fits was written
  EXPECT_TRUE(fill.Get().full);
  EXPECT_EQ(alerts, std::vector<std::int64_t>{IntrusionLogFill::kMaxRows});
  for (int i = 0; i < 5000; ++i) fill.Skipped();
  fill.Counted(IntrusionLogFill::kMaxRows);  // counted again: still full, no second alert
  EXPECT_EQ(alerts.size(), 1u);
  IntrusionLogFill::State s = fill.Get();
  EXPECT_TRUE(s.full);
  EXPECT_EQ(s.rows, IntrusionLogFill::kMaxRows);
  EXPECT_EQ(s.skipped, 5000u);
  std::string log = LogText().substr(before);
  EXPECT_EQ(CountOf(log, "maximum SAL DB size exeeded, saving skipped (1 events since the last such line)"), 1u);
  EXPECT_EQ(CountOf(log, "maximum SAL DB size exeeded"), 1u);
  EXPECT_EQ(CountOf(log, "the intrusion log is full (100000 rows, at most 100000)"), 1u);

  fill.Counted(1000);  // purged
  s = fill.Get();
  EXPECT_FALSE(s.full);
  EXPECT_EQ(s.skipped, 0u);
  log = LogText().substr(before);
  EXPECT_EQ(CountOf(log, "saving skipped (4999 events since the last such line)"), 1u);
  EXPECT_EQ(CountOf(log, "has room again (1000 rows); 5000 events were not saved while it was full"), 1u);

  // A log found full by a skip (another service filled it) alerts too, and
  // its first skip has a line at once.
  fill.Skipped();
  EXPECT_EQ(alerts.size(), 2u);
  EXPECT_EQ(CountOf(LogText().substr(before), "maximum SAL DB size exeeded"), 3u);
  fill.Skipped();
  fill.ReportPending();  // the service stops
  EXPECT_EQ(CountOf(LogText().substr(before), "saving skipped (1 events since the last such line)"), 3u);
}

}  // namespace
