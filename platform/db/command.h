// The ADO Command of the database layer: a command text with "?" markers and
// the values bound to them. This is how every statement that carries outside
// data runs: the values never become part of the SQL text.
//
//   qm::db::Command cmd;
//   cmd.PutActiveConnection(conn);
//   cmd.PutCommandText("UPDATE [Rules] SET [Rules] = ? WHERE [id] = 0");
//   cmd.AppendParameter(cmd.CreateParameter("Rules", adLongVarWChar, adParamInput, 0,
//                                           DbValue::Text(text)));
//   cmd.Execute(nullptr, adExecuteNoRecords);
//
// A parameter declared adDate/adDBTimeStamp takes a date value or a date text
// ("MM/dd/yyyy H:mm:ss" or ISO); numeric types take numbers or decimal text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/variant.h"
#include "platform/db/ado_enums.h"
#include "platform/db/connection.h"
#include "platform/db/db_value.h"
#include "platform/db/export.h"

namespace qm::db {

struct Parameter {
  std::string name;
  std::int32_t type = adVariant;  // DataTypeEnum
  std::int32_t direction = adParamInput;
  std::int32_t size = 0;
  DbValue value;
};

class QM_DB_API Command {
 public:
  // The connection must stay open while the command runs on it.
  void PutActiveConnection(Connection& connection) { m_connection = &connection; }
  void PutCommandText(std::string_view text) { m_text = std::string(text); }
  const std::string& GetCommandText() const { return m_text; }
  void PutCommandType(std::int32_t type) { m_type = type; }

  Parameter CreateParameter(std::string_view name, std::int32_t type, std::int32_t direction,
                            std::int32_t size, DbValue value) const;
  void AppendParameter(Parameter parameter);
  Parameter CreateParameter(std::string_view name, std::int32_t type, std::int32_t direction,
                            std::int32_t size, const _variant_t& value) const;
  // Shorthand: appends an input parameter holding the value.
  void AddValue(DbValue value);
  std::vector<Parameter>& Parameters() { return m_parameters; }

  // Runs the command (adCmdText, adExecuteNoRecords as for
  // Connection::Execute). The number of "?" markers must equal the number of
  // parameters. Only input parameters are supported.
  RecordsetPtr Execute(std::int32_t* recordsAffected = nullptr,
                       std::int32_t options = adOptionUnspecified);
  // Runs the command text with these parameters instead of its own (which
  // stay as they are): values gathered elsewhere run without a copy.
  RecordsetPtr ExecuteWith(std::span<const Parameter> parameters,
                           std::int32_t* recordsAffected = nullptr,
                           std::int32_t options = adOptionUnspecified);

 private:
  Connection* m_connection = nullptr;
  std::string m_text;
  std::int32_t m_type = adCmdText;
  std::vector<Parameter> m_parameters;
};

// The value a parameter of the type binds (raises adErrDataConversion when
// a text is not a date or number the type needs).
QM_DB_API DbValue CoerceParameterValue(std::int32_t type, const DbValue& value);

}  // namespace qm::db
