// How full the intrusion log is: the cap on its rows, and what the
// administrator is told.
//
// The table holds at most kMaxRows rows; past it events are not stored until
// a purge or a deletion makes room. Its row count is cheap: the database
// keeps it with the table (qm_row_counts, kept by triggers in the same
// transaction as each change), and "select count(*)" of the table reads it,
// so the writer counts before every event without a scan.
//
// IntrusionLogFill is the service's record of it: the rows last counted,
// whether the log is full, and the events skipped since it became full.
// While it is full the skip line "**CIDSAdmin::LogIntrusion: maximum SAL DB
// size exeeded, saving skipped" is written once a minute with the number of
// events since the last one (not once per event), and the status says so.
// Each time it becomes full the handler the service installs runs once (the
// alert); when a count finds room again that is logged with the number of
// events that were not saved.
//
// Threads: every member may be called from any thread; the handler runs on
// the thread that noticed the change, outside the lock, and must not wait.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "Common/foundation/log_throttle.h"

class IntrusionLogFill {
 public:
  static constexpr std::int64_t kMaxRows = 100000;

  struct State {
    std::int64_t rows = -1;       // last known row count; -1 before the first count
    bool full = false;            // rows >= kMaxRows
    std::uint64_t skipped = 0;    // events not stored since it became full
  };
  using FullHandler = std::function<void(std::int64_t rows)>;

  // The service's one record.
  static IntrusionLogFill& Process();

  IntrusionLogFill() = default;
  IntrusionLogFill(const IntrusionLogFill&) = delete;
  IntrusionLogFill& operator=(const IntrusionLogFill&) = delete;

  // A count a writer (or the status) took; negative (failed) is ignored.
  void Counted(std::int64_t rows);
  // One event not stored because the log is full: counted, and the skip
  // line written when one is due.
  void Skipped();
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
  FullHandler m_handler;
  std::unique_ptr<LogThrottle> m_skipLine = std::make_unique<LogThrottle>();  // one per full spell
};
