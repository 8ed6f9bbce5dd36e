/*
 * Ties a transaction or a savepoint to a C++ scope by way of the connection. Each constructor
 * starts its unit of work and sets m_open last; Commit or Release clears m_open only after the
 * call has succeeded. A destructor that still finds m_open set undoes the work and swallows
 * errors, since one leaving a destructor would end the program. A Savepoint must be created, and
 * released or destroyed, while the surrounding transaction is open.
 */
#include "platform/db/transaction.h"

#include <utility>

#include "platform/db/connection.h"
#include "platform/db/db_errors.h"
#include "platform/db/internal/backend.h"

namespace qm::db {

Transaction::Transaction(Connection& connection, RollbackFailure onRollbackFailure)
    : m_connection(connection), m_onRollbackFailure(std::move(onRollbackFailure)) {
  m_connection.BeginTrans();
  m_open = true;
}

Transaction::~Transaction() {
  if (!m_open) return;
  try {
    m_connection.RollbackTrans();
  } catch (const _com_error& e) {
    if (m_onRollbackFailure) m_onRollbackFailure(e);
  } catch (...) {
  }
}

void Transaction::Commit() {
  m_connection.CommitTrans();
  m_open = false;
}

namespace {
constexpr std::string_view kSavepointName = "qm_savepoint";
}

Savepoint::Savepoint(Connection& connection, RollbackFailure onRollbackFailure)
    : m_connection(connection), m_onRollbackFailure(std::move(onRollbackFailure)) {
  // Checked first, so that the caller gets the same error code whichever database is behind the
  // connection.
  if (!m_connection.InTransaction())
    RaiseDbError(XACT_E_NOTRANSACTION, "No transaction is active.");
  m_connection.Database()->Savepoint(kSavepointName);
  m_open = true;
}

Savepoint::~Savepoint() {
  if (!m_open) return;
  try {
    m_connection.Database()->RollbackToSavepoint(kSavepointName);
  } catch (const _com_error& e) {
    if (m_onRollbackFailure) m_onRollbackFailure(e);
  } catch (...) {
  }
}

void Savepoint::Release() {
  m_connection.Database()->ReleaseSavepoint(kSavepointName);
  m_open = false;
}

}  // namespace qm::db
