// LogThrottle: one log line per interval for an event that can repeat
// without bound (what an attacker can cause once per request). The first
// event is reported at once; after that, the first event at least an
// interval after the last report is reported with the number of events since
// it. A flood of one line per request becomes one line a minute with its
// count, so the log stays small and still says how much happened.
//
//   static LogThrottle skipped;
//   if (const auto n = skipped.Add()) g_Logger.logEvent(..., "... (%llu)", n);
//
// Events counted after the last report are not lost when the flood ends:
// Flush (from a timer) reports them once an interval has passed, and
// TakePending (at stop) hands them over at once.
//
// Threads: every member may be called from many threads at once, without a
// lock; an event that races with a report is carried into the next one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(Clock::duration interval = std::chrono::minutes(1)) : m_interval(interval) {}

  // Counts one event at `now`. Answers the number of events to report (those
  // since the last report, this one included) when a report is due: for the
  // first event, and then for the first one at least an interval after the
  // last report. Otherwise 0.
  std::uint64_t Add(Clock::time_point now = Clock::now()) {
    m_total.fetch_add(1, std::memory_order_relaxed);
    m_pending.fetch_add(1, std::memory_order_relaxed);
    return TakeIfDue(now);
  }

  // The events not reported yet, when an interval has passed since the last
  // report (0 otherwise, or when there are none): what a periodic check
  // reports after a flood has ended.
  std::uint64_t Flush(Clock::time_point now = Clock::now()) {
    if (m_pending.load(std::memory_order_relaxed) == 0) return 0;
    return TakeIfDue(now);
  }

  // The events not reported yet, at once (a last line when the writer goes).
  std::uint64_t TakePending() { return m_pending.exchange(0, std::memory_order_relaxed); }

  // Every event counted so far.
  std::uint64_t Total() const { return m_total.load(std::memory_order_relaxed); }

 private:
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::min();

  std::uint64_t TakeIfDue(Clock::time_point now) {
    const Clock::rep at = now.time_since_epoch().count();
    Clock::rep last = m_lastReport.load(std::memory_order_relaxed);
    if (last != kNever && at - last < m_interval.count()) return 0;
    if (!m_lastReport.compare_exchange_strong(last, at, std::memory_order_relaxed)) return 0;
    return m_pending.exchange(0, std::memory_order_relaxed);
  }

  const Clock::duration m_interval;
  std::atomic<std::uint64_t> m_total{0};
  std::atomic<std::uint64_t> m_pending{0};
  std::atomic<Clock::rep> m_lastReport{kNever};
};
