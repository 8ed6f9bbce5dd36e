/*
 * Keeps a process-wide set of the statements running under a limit and interrupts them on demand.
 * A RunningStatement puts its object in the set for its scope, StopLimitedStatements walks the set
 * from any thread, and one mutex guards both. RaiseStatementEnded turns the outcome into a
 * database error.
 */
#include "platform/db/statement_limit.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "platform/base/settings.h"
#include "platform/db/db_errors.h"

namespace qm::db {
namespace {

std::mutex& RegistryLock() {
  static std::mutex* lock = new std::mutex;  // never destroyed: used until the process ends
  return *lock;
}

std::set<internal::Interruptible*>& Running() {
  static auto* running = new std::set<internal::Interruptible*>;
  return *running;
}

}  // namespace

std::chrono::milliseconds CallerStatementLimit() {
  return qm::MillisecondsSetting("QUILLMARCH_STATEMENT_LIMIT_MS", kDefaultStatementLimit,
                                 kStatementLimitRange);
}

int StopLimitedStatements() {
  // The lock is held through the whole loop, so no registration can end while its object is being
  // told, and the count returned is the number told.
  std::lock_guard hold(RegistryLock());
  for (internal::Interruptible* running : Running()) running->Interrupt();
  return static_cast<int>(Running().size());
}

namespace internal {

void RaiseStatementEnded(bool stopped, std::chrono::milliseconds limit) {
  if (stopped) {
    RaiseDbError(E_ABORT, "The statement was stopped before its end: the process is stopping");
  }
  RaiseDbError(DB_E_ABORTLIMITREACHED, "The statement ran past its time limit of " +
                                           std::to_string(limit.count()) + " ms and was stopped");
}

RunningStatement::RunningStatement(Interruptible& running, bool limited)
    : m_running(limited ? &running : nullptr) {
  // A null pointer stands for an unlimited statement, and the destructor skips the lock on it too.
  if (!m_running) return;
  std::lock_guard hold(RegistryLock());
  Running().insert(m_running);
}

RunningStatement::~RunningStatement() {
  if (!m_running) return;
  std::lock_guard hold(RegistryLock());
  Running().erase(m_running);
}

}  // namespace internal
}  // namespace qm::db
