/*
 * Runs a command text with its bound values and hands back the rows. Parameters gather in the
 * command, or come from the caller through ExecuteWith, which Execute also uses. Text values are
 * first converted to their declared type, then the command text is translated to the connection's
 * dialect and a new Recordset runs it on the connection's backend. A connection must be set before
 * the command runs; the command only points to it and does not own it.
 */
#include "platform/db/command.h"

#include <cerrno>
#include <cstdlib>

#include "platform/db/db_errors.h"
#include "platform/db/db_variant.h"
#include "platform/db/internal/backend.h"
#include "platform/db/recordset.h"

namespace qm::db {

DbValue CoerceParameterValue(std::int32_t type, const DbValue& value) {
  // Only texts are converted; a value of another kind passes through whatever the declared type
  // is.
  if (value.kind() != DbValue::Kind::Text) return value;
  const std::string& text = value.AsText();
  switch (type) {
    case adDate:
    case adDBTimeStamp: {
      auto d = ParseAnyDateTime(text);
      if (!d) RaiseDbError(adErrDataConversion, "'" + text + "' is not a date");
      return DbValue::Date(*d);
    }
    case adSmallInt:
    case adInteger:
    case adTinyInt:
    case adUnsignedTinyInt:
    case adBigInt: {
      // strtoll reports overflow through errno and does not reset it on success, so it is cleared
      // first: "9223372036854775808" then fails with ERANGE.
      errno = 0;
      char* end = nullptr;
      const long long v = std::strtoll(text.c_str(), &end, 10);
      // "12abc" stops at 'a', so *end is not the terminator and the text is refused. An empty text
      // needs its own test, because there end already points at the terminator.
      if (text.empty() || *end != '\0' || errno != 0) {
        RaiseDbError(adErrDataConversion, "'" + text + "' is not an integer");
      }
      return DbValue::Integer(v);
    }
    case adSingle:
    case adDouble: {
      char* end = nullptr;
      const double v = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0')
        RaiseDbError(adErrDataConversion, "'" + text + "' is not a number");
      return DbValue::Real(v);
    }
    default:
      return value;
  }
}

Parameter Command::CreateParameter(std::string_view name, std::int32_t type, std::int32_t direction,
                                   std::int32_t size, DbValue value) const {
  return Parameter{std::string(name), type, direction, size, std::move(value)};
}

Parameter Command::CreateParameter(std::string_view name, std::int32_t type, std::int32_t direction,
                                   std::int32_t size, const _variant_t& value) const {
  return CreateParameter(name, type, direction, size, FromVariant(value));
}

void Command::AppendParameter(Parameter parameter) {
  if (parameter.direction != adParamInput && parameter.direction != adParamUnknown) {
    RaiseDbError(adErrFeatureNotAvailable, "Only input parameters are supported.");
  }
  m_parameters.push_back(std::move(parameter));
}

void Command::AddValue(DbValue value) {
  m_parameters.push_back(Parameter{{}, adVariant, adParamInput, 0, std::move(value)});
}

RecordsetPtr Command::Execute(std::int32_t* recordsAffected, std::int32_t options) {
  return ExecuteWith(m_parameters, recordsAffected, options);
}

RecordsetPtr Command::ExecuteWith(std::span<const Parameter> parameters,
                                  std::int32_t* recordsAffected, std::int32_t options) {
  if (!m_connection) {
    RaiseDbError(adErrInvalidConnection,
                 "The connection cannot be used to perform this operation. It is either closed or "
                 "invalid in this context.");
  }
  auto db = m_connection->Database();
  // Each value as it is, or converted to its parameter's type: only the
  // converted ones are copies.
  std::vector<DbValue> converted;
  // The values vector keeps pointers into this one. Room for one entry per parameter means
  // push_back never reallocates, which would leave those pointers dangling.
  converted.reserve(parameters.size());
  std::vector<const DbValue*> values;
  values.reserve(parameters.size());
  for (const Parameter& p : parameters) {
    if (p.value.kind() == DbValue::Kind::Text && p.type != adVariant) {
      converted.push_back(CoerceParameterValue(p.type, p.value));
      values.push_back(&converted.back());
    } else {
      values.push_back(&p.value);
    }
  }
  const bool noRecords = options != adOptionUnspecified && (options & adExecuteNoRecords) != 0;
  const bool table = (m_type & (adCmdTable | adCmdTableDirect)) != 0 && m_type != adCmdUnspecified;
  // For the table form, the text "Rules" becomes "select * from [Rules]" before translation.
  const std::string sql = m_connection->Translate(table ? TableCommandText(m_text) : m_text);
  auto rs = std::make_shared<Recordset>();
  rs->OpenStatement(db, sql, values, adLockReadOnly, recordsAffected, noRecords);
  if (noRecords) return nullptr;
  return rs;
}

}  // namespace qm::db
