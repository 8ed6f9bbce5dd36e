#include "platform/db/transaction.h"

#include <utility>

#include "platform/db/connection.h"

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

}  // namespace qm::db
