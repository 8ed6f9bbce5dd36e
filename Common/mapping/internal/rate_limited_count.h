// A counter of repeated events whose report is due at most once per
// interval: a flood of the same event makes one log line a minute, with how
// many there were, instead of one line each or one line for ever.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace EventMapper::internal {

class RateLimitedCount {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateLimitedCount(Clock::duration interval = std::chrono::minutes(1))
      : m_interval(interval) {}

  // Counts one event at `now`. Answers the number of events to report (those
  // since the last report, this one included) when a report is due: for the
  // first event, and then for the first one at least an interval after the
  // last report. Otherwise 0. Safe from many threads at once; an event that
  // races with a report is carried into the next one.
  std::uint64_t Add(Clock::time_point now) {
    m_total.fetch_add(1, std::memory_order_relaxed);
    m_pending.fetch_add(1, std::memory_order_relaxed);
    const Clock::rep at = now.time_since_epoch().count();
    Clock::rep last = m_lastReport.load(std::memory_order_relaxed);
    if (last != kNever && at - last < m_interval.count()) return 0;
    if (!m_lastReport.compare_exchange_strong(last, at, std::memory_order_relaxed)) return 0;
    return m_pending.exchange(0, std::memory_order_relaxed);
  }

  // Every event counted so far.
  std::uint64_t Total() const { return m_total.load(std::memory_order_relaxed); }

 private:
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::min();

  const Clock::duration m_interval;
  std::atomic<std::uint64_t> m_total{0};
  std::atomic<std::uint64_t> m_pending{0};
  std::atomic<Clock::rep> m_lastReport{kNever};
};

}  // namespace EventMapper::internal
