#include "platform/db/statement_limit.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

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
  constexpr std::chrono::milliseconds kDefault{30000};
  const char* text = std::getenv("QUILLMARCH_STATEMENT_LIMIT_MS");
  if (text == nullptr || *text == '\0') return kDefault;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value <= 0) return kDefault;
  return std::chrono::milliseconds(value);
}

int StopLimitedStatements() {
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
