/*
 * Wraps one database command: the constructor sets connection and text, the value methods append
 * parameters and return the statement for chaining, and Run or Query executes it. Parameters match
 * the markers by position, so the calls must follow the order of the "?" marks.
 */
#include "fshelpers/db_statements.h"

#include <utility>

#include "platform/db/ado_enums.h"

namespace fshelpers {

using qm::db::DbValue;

BoundStatement::BoundStatement(qm::db::Connection& connection, std::string_view sql) {
  m_command.PutActiveConnection(connection);
  m_command.PutCommandText(sql);
}

BoundStatement& BoundStatement::Int(std::int64_t value) {
  m_command.AddValue(DbValue::Integer(value));
  return *this;
}

BoundStatement& BoundStatement::Text(std::string value) {
  m_command.AddValue(DbValue::Text(std::move(value)));
  return *this;
}

BoundStatement& BoundStatement::Date(std::string value) {
  // Spelled out because the value is text while the parameter's type has to be a timestamp.
  m_command.AppendParameter(m_command.CreateParameter("", qm::db::adDBTimeStamp,
                                                      qm::db::adParamInput, 0,
                                                      DbValue::Text(std::move(value))));
  return *this;
}

BoundStatement& BoundStatement::Bytes(qm::db::DbBytes value) {
  m_command.AddValue(DbValue::Binary(std::move(value)));
  return *this;
}

void BoundStatement::Run() { m_command.Execute(nullptr, qm::db::adCmdText | qm::db::adExecuteNoRecords); }

qm::db::RecordsetPtr BoundStatement::Query() { return m_command.Execute(nullptr, qm::db::adCmdText); }

}  // namespace fshelpers
