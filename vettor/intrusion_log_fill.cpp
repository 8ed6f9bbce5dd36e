/*
 * Tracks whether the intrusion log is full from two sources: the row counts passed to Counted and
 * the events reported to Skipped. Either can start a full spell, but only a count below the cap
 * ends one. The change is decided under the lock, and the caller that saw it then runs BecameFull
 * after letting the lock go, so one spell gives one warning and one handler call.
 */
#include "vettor/intrusion_log_fill.h"

#include <utility>

#include "Common/foundation/ProLogger.h"

IntrusionLogFill& IntrusionLogFill::Process() {
  static IntrusionLogFill fill;
  return fill;
}

bool IntrusionLogFill::SetRowsLocked(std::int64_t rows) {
  m_rows = rows;
  // 99999 rows still leave room; 100000 are full. A further count at or above the cap answers
  // false, so the alert is not repeated.
  if (rows >= kMaxRows) {
    if (m_full) return false;
    m_full = true;
    return true;
  }
  if (m_full) {
    // Room again: the skipped events still unreported go into the line, and
    // the next spell starts with a line of its own.
    m_full = false;
    // Must come before the throttle is replaced below, or the events it still holds would go
    // unreported.
    if (const std::uint64_t pending = m_skipLine->TakePending()) LogSkipped(pending);
    g_Logger.logEvent(ProLogger::eInformation,
                      "CIDSAdmin::LogIntrusion: the intrusion log has room again (%lld rows); "
                      "%llu events were not saved while it was full",
                      static_cast<long long>(rows), static_cast<unsigned long long>(m_skipped));
    m_skipped = 0;
    m_skipLine = std::make_unique<LogThrottle>();
  }
  return false;
}

void IntrusionLogFill::Counted(std::int64_t rows) {
  if (rows < 0) return;
  bool became = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    became = SetRowsLocked(rows);
  }
  if (became) BecameFull(rows);
}

void IntrusionLogFill::Skipped() {
  bool became = false;
  std::int64_t rows = -1;
  std::uint64_t report = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_skipped;
    if (!m_full) {
      m_full = true;
      became = true;
      // The log can be reported full before a count has shown it; a row count of -1 or 99999 is
      // raised to 100000 so that Get never shows a full log below the cap.
      if (m_rows < kMaxRows) m_rows = kMaxRows;
    }
    rows = m_rows;
    report = m_skipLine->Add();
  }
  if (became) BecameFull(rows);
  if (report != 0) LogSkipped(report);
}

IntrusionLogFill::State IntrusionLogFill::Get() const {
  std::lock_guard<std::mutex> lock(m_lock);
  State s;
  s.rows = m_rows;
  s.full = m_full;
  s.skipped = m_skipped;
  return s;
}

void IntrusionLogFill::ReportPending() {
  std::uint64_t pending = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    pending = m_skipLine->TakePending();
  }
  if (pending != 0) LogSkipped(pending);
}

void IntrusionLogFill::SetFullHandler(FullHandler handler) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_handler = std::move(handler);
}

void IntrusionLogFill::BecameFull(std::int64_t rows) {
  g_Logger.logEvent(ProLogger::eWarning,
                    "CIDSAdmin::LogIntrusion: the intrusion log is full (%lld rows, at most %lld): "
                    "intrusions are not saved until it is purged",
                    static_cast<long long>(rows), static_cast<long long>(kMaxRows));
  FullHandler handler;
  {
    // The handler is copied and called without the lock, so it may itself call Get or
    // SetFullHandler without a deadlock.
    std::lock_guard<std::mutex> lock(m_lock);
    handler = m_handler;
  }
  if (handler) handler(rows);
}

void IntrusionLogFill::LogSkipped(std::uint64_t count) {
  g_Logger.logEvent(ProLogger::eWarning,
                    "**CIDSAdmin::LogIntrusion: maximum SAL DB size exeeded, saving skipped "
                    "(%llu events since the last such line)",
                    static_cast<unsigned long long>(count));
}
