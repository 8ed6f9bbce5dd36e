// A transaction on a connection for the length of a scope: the constructor
// begins it, Commit commits it, and the destructor rolls it back when it was
// not committed, so no failure path leaves a transaction open. A roll-back
// that fails is handed to the optional reporter (to be logged), never
// thrown: the destructor may run while an error unwinds.
#pragma once

#include <functional>

#include "platform/com/com_error.h"
#include "platform/db/export.h"

namespace qm::db {

class Connection;

class QM_DB_API Transaction {
 public:
  using RollbackFailure = std::function<void(const _com_error&)>;

  // Raises as Connection::BeginTrans does (a transaction already open).
  explicit Transaction(Connection& connection, RollbackFailure onRollbackFailure = {});
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Raises as Connection::CommitTrans does; the transaction is then still
  // rolled back by the destructor.
  void Commit();

 private:
  Connection& m_connection;
  RollbackFailure m_onRollbackFailure;
  bool m_open = false;
};

// A savepoint inside the open transaction for the length of a scope: the
// work after it can be undone alone while the transaction goes on (one record
// of several stored in one transaction). Release keeps the work; the
// destructor undoes it when it was not released, handing a failure to the
// optional reporter, never throwing.
class QM_DB_API Savepoint {
 public:
  using RollbackFailure = Transaction::RollbackFailure;

  // Raises XACT_E_NOTRANSACTION without an open transaction.
  explicit Savepoint(Connection& connection, RollbackFailure onRollbackFailure = {});
  ~Savepoint();
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

  void Release();

 private:
  Connection& m_connection;
  RollbackFailure m_onRollbackFailure;
  bool m_open = false;
};

}  // namespace qm::db
