// BoundStatement: one statement of the training database with its values
// bound to "?" markers, in the order they are added. Every value the helper
// server writes or looks for goes this way; the statement texts keep the
// system's shapes, tables and columns.
//
//   BoundStatement(connection, "delete from Vectors where ID = ?").Int(id).Run();
//
// Failures raise _com_error (platform/db).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/db/command.h"
#include "platform/db/connection.h"
#include "platform/db/db_value.h"

namespace fshelpers {

class BoundStatement {
 public:
  BoundStatement(qm::db::Connection& connection, std::string_view sql);

  BoundStatement& Int(std::int64_t value);
  BoundStatement& Text(std::string value);
  // A date text ("MM/dd/yyyy H:mm:ss") for a date column.
  BoundStatement& Date(std::string value);
  BoundStatement& Bytes(qm::db::DbBytes value);

  // Runs a statement without rows.
  void Run();
  // Runs a query; the rows as a read-only recordset.
  qm::db::RecordsetPtr Query();

 private:
  qm::db::Command m_command;
};

}  // namespace fshelpers
