// LogThrottle: one kind of log line that outside input can cause with every
// request (an aborted body, a refused request, a full table, a search that
// ran out of its budget) is written at most once an interval, a minute by
// default, and each line says how many of its kind there were.
//
//   static LogThrottle aborted;
//   if (const std::uint64_t n = aborted.Add())
//     g_Logger.logEvent(ProLogger::eError, "... (%llu since the last line)", n);
//   ...
//   // at a tick and at unload, so the last ones are not lost:
//   if (const std::uint64_t n = aborted.TakeDue(force))
//     g_Logger.logEvent(ProLogger::eError, "... %llu more since the last line", n);
//
// The first occurrence is written at once; those after it within the
// interval are only counted and go into the next line. A flood therefore
// costs one line a minute per kind, however fast it comes, and nothing is
// lost from the count.
//
// Safe from many threads at once; an occurrence that races with a line is
// carried into the next one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  constexpr explicit LogThrottle(Clock::duration interval = std::chrono::minutes(1))
      : m_interval(interval) {}
  LogThrottle(const LogThrottle&) = delete;
  LogThrottle& operator=(const LogThrottle&) = delete;

  // Counts one occurrence at `now`. When its line is due (the first
  // occurrence, and then the first one at least an interval after the last
  // line), answers the number of occurrences the line stands for: those
  // since the last line, this one included. Otherwise 0: write nothing.
  std::uint64_t Add(Clock::time_point now = Clock::now()) {
    m_total.fetch_add(1, std::memory_order_relaxed);
    m_pending.fetch_add(1, std::memory_order_relaxed);
    return Claim(now.time_since_epoch().count()) ? m_pending.exchange(0, std::memory_order_relaxed)
                                                 : 0;
  }

  // The occurrences counted since the last line, when there are any and a
  // line is due (or at once with force: at unload); they then count as
  // written. 0 otherwise.
  std::uint64_t TakeDue(bool force = false, Clock::time_point now = Clock::now()) {
    if (m_pending.load(std::memory_order_relaxed) == 0) return 0;
    const Clock::rep at = now.time_since_epoch().count();
    if (force) {
      m_lastLine.store(at, std::memory_order_relaxed);
    } else if (!Claim(at)) {
      return 0;
    }
    return m_pending.exchange(0, std::memory_order_relaxed);
  }

  // Every occurrence counted so far.
  std::uint64_t Total() const { return m_total.load(std::memory_order_relaxed); }

 private:
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::min();

  // True (for one caller) when a line is due at `at`; the line's time is
  // then `at`.
  bool Claim(Clock::rep at) {
    Clock::rep last = m_lastLine.load(std::memory_order_relaxed);
    if (last != kNever && at - last < m_interval.count()) return false;
    return m_lastLine.compare_exchange_strong(last, at, std::memory_order_relaxed);
  }

  const Clock::duration m_interval;
  std::atomic<std::uint64_t> m_total{0};
  std::atomic<std::uint64_t> m_pending{0};
  std::atomic<Clock::rep> m_lastLine{kNever};
};
