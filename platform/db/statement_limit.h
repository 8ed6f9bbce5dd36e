// Time limits on statements, and the stop that ends the running ones.
//
// A connection given a limit (Connection::PutStatementLimit) runs each of
// its statements for at most that long: SQLite through a progress handler,
// PostgreSQL through the session's statement_timeout. A statement past its
// limit fails with DB_E_ABORTLIMITREACHED and a description that names the
// limit. StopLimitedStatements ends, from any thread, every statement that
// runs under a limit now: each fails with E_ABORT. It is what a stopping
// service calls so that a caller's runaway query cannot hold it.
#pragma once

#include <chrono>

#include "platform/base/hresult.h"
#include "platform/base/settings.h"
#include "platform/db/export.h"

namespace qm::db {

// The setting QUILLMARCH_STATEMENT_LIMIT_MS (default 30,000 ms, 100 ms to
// one hour): how long a statement with a caller's text may run.
inline constexpr std::chrono::milliseconds kDefaultStatementLimit{30000};
inline constexpr qm::MillisecondsRange kStatementLimitRange{std::chrono::milliseconds(100),
                                                           std::chrono::milliseconds(3600000)};
QM_DB_API std::chrono::milliseconds CallerStatementLimit();

// Ends every statement running under a limit; returns how many were told.
QM_DB_API int StopLimitedStatements();

namespace internal {

// Something running a limited statement that can be told to end.
class Interruptible {
 public:
  virtual ~Interruptible() = default;
  // Called with the registry's lock held: must not block.
  virtual void Interrupt() = 0;
};

// Raises E_ABORT (stopped) or DB_E_ABORTLIMITREACHED (past the limit).
[[noreturn]] void RaiseStatementEnded(bool stopped, std::chrono::milliseconds limit);

// Registers a running statement for the scope (nothing when limited is false).
class RunningStatement {
 public:
  RunningStatement(Interruptible& running, bool limited);
  ~RunningStatement();
  RunningStatement(const RunningStatement&) = delete;
  RunningStatement& operator=(const RunningStatement&) = delete;

 private:
  Interruptible* m_running;
};

}  // namespace internal
}  // namespace qm::db
