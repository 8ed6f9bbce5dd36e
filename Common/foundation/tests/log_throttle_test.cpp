// LogThrottle: one report per interval, with the count of what it covers.
#include "Common/foundation/log_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using Clock = LogThrottle::Clock;
using std::chrono::seconds;

TEST(LogThrottle, ReportsTheCountOncePerInterval) {
  LogThrottle count;
  const Clock::time_point t0{};
  // What each call answers: Add counts one, Flush only reports what is due.
  enum Call { kAdd, kFlush };
  const struct {
    Call call;
    seconds at;
    std::uint64_t report;
  } steps[] = {
      {kAdd, seconds(0), 1},     // the first is reported at once
      {kAdd, seconds(10), 0},    //
      {kFlush, seconds(30), 0},  // not due yet
      {kAdd, seconds(59), 0},    //
      {kAdd, seconds(60), 3},    // a minute after the last report: the three since
      {kAdd, seconds(61), 0},    //
      {kAdd, seconds(500), 2},   // a quiet spell does not lose the one before it
      {kAdd, seconds(500), 0},   //
      {kFlush, seconds(520), 0}, // due only a minute after the last report
      {kFlush, seconds(560), 1}, // the flood ended: what is left, once
      {kFlush, seconds(700), 0}, // nothing left
      {kAdd, seconds(701), 1},
  };
  for (const auto& s : steps) {
    const std::uint64_t got = s.call == kAdd ? count.Add(t0 + s.at) : count.Flush(t0 + s.at);
    EXPECT_EQ(got, s.report) << s.at.count();
  }
  EXPECT_EQ(count.Total(), 8u);
  count.Add(t0 + seconds(702));
  count.Add(t0 + seconds(703));
  EXPECT_EQ(count.TakePending(), 2u);
  EXPECT_EQ(count.TakePending(), 0u);
}

// Many threads at once: every event is reported exactly once, in the
// reports while they run and what is left at the end.
TEST(LogThrottle, NothingIsLostOrCountedTwiceAcrossThreads) {
  LogThrottle count(std::chrono::microseconds(50));
  std::atomic<std::uint64_t> reported{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) reported += count.Add();
    });
  }
  for (auto& t : threads) t.join();
  reported += count.TakePending();
  EXPECT_EQ(reported.load(), 80000u);
  EXPECT_EQ(count.Total(), 80000u);
}

}  // namespace
