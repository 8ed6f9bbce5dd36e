// How full the intrusion log is: a writer's row count taken now and then, not
// for every event, and the process's record of a full log (its lines and
// its one alert).
#include "vettor/intrusion_log_fill.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Common/foundation/ProLogger.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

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

// The table is counted when there is no count, when it is old, and after a
// purge through the interface; in between the writer adds its own rows.
TEST_F(Fill, AWriterCountsNowAndThenAndAddsItsOwnRows) {
  IntrusionLogRowCount count(fill);
  std::int64_t table = 10;
  int counts = 0;
  const auto counter = [&] {
    ++counts;
    return table;
  };
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(count.Rows(counter, t0), 10);
  EXPECT_EQ(counts, 1);
  for (int i = 0; i < 1000; ++i) {
    count.Added();
    ++table;
  }
  table += 5;  // another writer's rows: seen at the next count
  EXPECT_EQ(count.Rows(counter, t0 + seconds(4)), 1010);
  EXPECT_EQ(counts, 1);
  EXPECT_EQ(count.Rows(counter, t0 + IntrusionLogFill::kRecount), 1015);
  EXPECT_EQ(counts, 2);
  table = 3;
  fill.Changed();  // a purge
  EXPECT_EQ(count.Rows(counter, t0 + IntrusionLogFill::kRecount + seconds(1)), 3);
  EXPECT_EQ(counts, 3);
  // A count that fails lets the event through and is tried again next time.
  table = -1;
  fill.Changed();
  EXPECT_EQ(count.Rows(counter, t0 + seconds(7)), -1);
  EXPECT_EQ(count.Rows(counter, t0 + seconds(7)), -1);
  EXPECT_EQ(counts, 5);
  EXPECT_EQ(fill.Get().rows, 3);  // a failed count changes nothing
}

// Full: one alert and one line, then a line a minute at most; the status
// counts what was not saved. Room again: said once, and the next full spell
// alerts again.
TEST_F(Fill, AFullLogAlertsOnceAndSkipsWithoutALineEach) {
  const std::size_t before = LogText().size();
  fill.Counted(IntrusionLogFill::kMaxRows - 2);
  fill.Written();
  EXPECT_FALSE(fill.Get().full);
  fill.Written();  // the last row that fits
  EXPECT_TRUE(fill.Get().full);
  EXPECT_EQ(alerts, std::vector<std::int64_t>{IntrusionLogFill::kMaxRows});
  for (int i = 0; i < 5000; ++i) fill.Skipped();
  fill.Counted(IntrusionLogFill::kMaxRows);  // counted again: still full, no second alert
  EXPECT_EQ(alerts.size(), 1u);
  IntrusionLogFill::State s = fill.Get();
  EXPECT_TRUE(s.full);
  EXPECT_TRUE(s.fresh);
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
