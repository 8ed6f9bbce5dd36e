#include "Common/foundation/LogThrottle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using Clock = LogThrottle::Clock;
using std::chrono::seconds;

TEST(LogThrottle, OneLineAnIntervalCarriesTheCountOfTheOthers) {
  LogThrottle throttle;
  const Clock::time_point t0{};
  const struct {
    seconds at;
    std::uint64_t line;  // 0: nothing written
  } occurrences[] = {
      {seconds(0), 1},    // the first is written at once
      {seconds(10), 0},   //
      {seconds(59), 0},   //
      {seconds(60), 3},   // a minute after the last line: the three since
      {seconds(61), 0},   //
      {seconds(500), 2},  // a quiet spell does not lose the one before it
      {seconds(500), 0},
  };
  for (const auto& o : occurrences) EXPECT_EQ(throttle.Add(t0 + o.at), o.line) << o.at.count();
  EXPECT_EQ(throttle.Total(), 7u);
}

TEST(LogThrottle, TheLastCountIsTakenWhenDueOrByForce) {
  LogThrottle throttle;
  const Clock::time_point t0{};
  EXPECT_EQ(throttle.TakeDue(false, t0), 0u);  // nothing counted
  EXPECT_EQ(throttle.Add(t0), 1u);
  EXPECT_EQ(throttle.TakeDue(true, t0), 0u);  // written already
  throttle.Add(t0 + seconds(1));
  throttle.Add(t0 + seconds(2));
  EXPECT_EQ(throttle.TakeDue(false, t0 + seconds(30)), 0u);  // not due yet
  EXPECT_EQ(throttle.TakeDue(false, t0 + seconds(60)), 2u);
  EXPECT_EQ(throttle.TakeDue(false, t0 + seconds(200)), 0u);
  // A taken line counts as a line: the next occurrence waits its interval.
  throttle.Add(t0 + seconds(70));
  EXPECT_EQ(throttle.TakeDue(true, t0 + seconds(71)), 1u);
  EXPECT_EQ(throttle.Add(t0 + seconds(72)), 0u);
  EXPECT_EQ(throttle.Add(t0 + seconds(131)), 2u);
}

// Many threads at once: exactly one line while the interval lasts, and the
// lines and the last take together account for every occurrence.
TEST(LogThrottle, ConcurrentOccurrencesAreNeitherLostNorWrittenTwice) {
  LogThrottle throttle;
  std::atomic<std::uint64_t> written{0}, lines{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        if (const std::uint64_t n = throttle.Add()) {
          written += n;
          ++lines;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(lines.load(), 1u);
  EXPECT_EQ(written.load() + throttle.TakeDue(true), 80000u);
  EXPECT_EQ(throttle.Total(), 80000u);
}

}  // namespace
