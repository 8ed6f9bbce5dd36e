// How full the intrusion log is: the cap on its rows, what the service's
// writers last found, and what the administrator is told.
//
// The table holds at most kMaxRows rows; past it events are not stored until
// a purge or a deletion makes room. A count of a table that size costs a scan,
// so a writer does not count for every event: IntrusionLogRowCount keeps the
// count it took and adds its own rows, and counts again only when its count
// is kRecount old or a purge or deletion through the administration interface
// happened (Changed). Rows others add meanwhile (another service of a fleet
// sharing the database) are seen at the next count.
//
// IntrusionLogFill is the process's record of it: the rows last known, whether
// the log is full, and the events skipped since it became full. While it is
// full the skip line "**CIDSAdmin::LogIntrusion: maximum SAL DB size exeeded,
// saving skipped" is written once a minute with the number of events since the
// last one (not once per event), and the status says so. Each time it becomes
// full the handler the service installs runs once (the alert).
//
// Threads: every member may be called from any thread; the handler runs on
// the thread that noticed the change, outside the lock, and must not wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "Common/foundation/log_throttle.h"

class IntrusionLogFill {
 public:
  static constexpr std::int64_t kMaxRows = 100000;
  // How long a count is trusted (adding the writer's own rows).
  static constexpr std::chrono::seconds kRecount{5};

  struct State {
    std::int64_t rows = -1;       // last known row count; -1 before the first count
    bool full = false;            // rows >= kMaxRows
    std::uint64_t skipped = 0;    // events not stored since it became full
    bool fresh = false;           // a count was taken within kRecount
  };
  using FullHandler = std::function<void(std::int64_t rows)>;

  // The service's one record.
  static IntrusionLogFill& Process();

  IntrusionLogFill() = default;
  IntrusionLogFill(const IntrusionLogFill&) = delete;
  IntrusionLogFill& operator=(const IntrusionLogFill&) = delete;

  // A count a writer (or the status) took; negative (failed) is ignored.
  void Counted(std::int64_t rows);
  // One row stored.
  void Written();
  // One event not stored because the log is full: counted, and the skip
  // line written when one is due.
  void Skipped();
  // A purge or deletion through the administration interface: every writer
  // counts again before its next event.
  void Changed();
  std::uint64_t Generation() const;
  State Get() const;
  // Writes the skip line for the events not reported yet (the service stops).
  void ReportPending();

  // Installs (or with an empty function removes) what runs when the log
  // becomes full.
  void SetFullHandler(FullHandler handler);

 private:
  // Under m_lock: the new row count; answers whether the log just became full.
  bool SetRowsLocked(std::int64_t rows);
  void BecameFull(std::int64_t rows);
  void LogSkipped(std::uint64_t count);

  mutable std::mutex m_lock;
  std::int64_t m_rows = -1;
  bool m_full = false;
  std::uint64_t m_skipped = 0;
  std::uint64_t m_generation = 0;
  std::chrono::steady_clock::time_point m_countedAt{};
  bool m_everCounted = false;
  FullHandler m_handler;
  std::unique_ptr<LogThrottle> m_skipLine = std::make_unique<LogThrottle>();  // one per full spell
};

// One writer's row count (see above).
class IntrusionLogRowCount {
 public:
  explicit IntrusionLogRowCount(IntrusionLogFill& fill = IntrusionLogFill::Process()) : m_fill(fill) {}

  // The rows the log holds as far as this writer knows: `count` (the table's
  // count, -1 on failure) runs when there is no count, it is kRecount old or
  // the log was changed through the interface; -1 when the count failed.
  std::int64_t Rows(const std::function<std::int64_t()>& count,
                    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // This writer stored one row.
  void Added();

 private:
  IntrusionLogFill& m_fill;
  std::int64_t m_rows = -1;
  std::chrono::steady_clock::time_point m_countedAt{};
  std::uint64_t m_generation = 0;
};
