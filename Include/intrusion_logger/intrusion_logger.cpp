#include "Include/intrusion_logger/intrusion_logger.h"

#include <array>
#include <cstdio>
#include <limits>
#include <utility>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/util.h"
#include "Common/rules/xml_text.h"
#include "platform/base/text.h"
#include "platform/com/com_error.h"
#include "platform/db/ado_enums.h"

// ADO's constants (adCmdText ...).
using namespace qm::db;

namespace {

using qm::db::DbValue;

// The columns of one row, in the order of the statement.
constexpr const char* kInsertSql =
    "insert into [intrusion_log] ([CompName], [ClientHost], [Username], [ServerIP], [Operation], "
    "[Target], [Parameters], [ServiceStatus], [Win32Status], [BytesSent], [BytesRecvd], "
    "[ProcessingTime] , [Time], [BlockingType], [ClientHost_Num], [ServerIP_Num], [Class], "
    "[SecurityMode], [EventFrom], [BlockingTypeDW], [ServerName], [QueryString]) values (?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::size_t kColumns = intrusion_logger::kColumns;

// The insert of `rows` rows: the statement above with as many value lists.
std::string MultiRowInsertText(std::size_t rows) {
  constexpr std::string_view kValues =
      ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  std::string text(kInsertSql);
  text.reserve(text.size() + (rows - 1) * kValues.size());
  for (std::size_t i = 1; i < rows; ++i) text += kValues;
  return text;
}

// The event's elements the row takes.
enum EventField {
  kClientHost,
  kUsername,
  kServerIP,
  kOperation,
  kTarget,
  kParameters,
  kServiceStatus,
  kWin32Status,
  kBytesSent,
  kBytesRecvd,
  kProcessingTime,
  kTime,
  kBlockingType,
  kBlockingTypeDW,
  kClass,
  kEventFrom,
  kSecurityMode,
  kServerName,
  kQueryString,
  kFieldCount
};
// In the order the web module writes them (the reading goes fastest so).
constexpr std::array<std::string_view, kFieldCount> kTags = {
    "ClientHost", "Username", "ServerIP", "Operation", "Target", "Parameters", "ServiceStatus",
    "Win32Status", "BytesSent", "BytesRecvd", "ProcessingTime", "Time", "BlockingType",
    "BlockingTypeDW", "Class", "EventFrom", "SecurityMode", "ServerName", "QueryString"};

// A decimal integer as the database accepts it unquoted: blanks around it, an
// optional sign, at least one digit, nothing else; within 64 bits.
bool ParseCounter(std::string_view text, std::int64_t* value) {
  text = qm::TrimAsciiSpace(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (n > limit) return false;
  *value = negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
  return true;
}

}  // namespace

namespace jet {

qm::db::ConnectionPtr newADODBConnection(const _bstr_t& connectionString, std::int32_t mode) {
  auto connection = std::make_shared<qm::db::Connection>();
  // The embedded database keeps no connection modes: every connection may
  // read and write, so -1 and the ADO modes all open the same way.
  (void)mode;
  connection->Open(connectionString.str(), {}, {}, 0);
  return connection;
}

}  // namespace jet

intrusion_logger::intrusion_logger(const _bstr_t& computerName, const _bstr_t& connectionString,
                                   qm::db::ConnectionPtr open)
    : m_computerName(computerName.str()) {
  if (open && open->GetState() == adStateOpen && !open->InTransaction() &&
      open->GetConnectionString() == connectionString.str()) {
    m_connection = std::move(open);
    return;
  }
  try {
    m_connection = jet::newADODBConnection(connectionString, -1);
    m_connection->PutCheckpointPages(kCheckpointPages);
    // A statement of 32 rows changes some 40 pages, which its journal
    // holds: in temporary files, that is a file opened and written for
    // most statements.
    m_connection->PutTemporaryInMemory();
  } catch (const _com_error& e) {
    m_connection.reset();
    if (e.Error() != E_FAIL) {
      g_Logger.logEvent(ProLogger::eError,
                        "intrusion_logger::intrusion_logger (new db) error: 0x%x %s",
                        static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    }
  }
}

qm::db::Connection& intrusion_logger::RequireConnection() {
  if (!m_connection) _com_issue_error(E_POINTER);
  return *m_connection;
}

std::int32_t intrusion_logger::GetIntrusionCount() {
  try {
    qm::db::RecordsetPtr rs = Query(kCountSql);
    const std::int64_t n = rs->GetDbValue("Result").AsInteger();
    rs->Close();
    return static_cast<std::int32_t>(n);
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "intrusion_logger::GetIntrusionCount error: %#x, %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
  } catch (const std::exception& e) {
    g_Logger.logEvent(ProLogger::eError, "intrusion_logger::GetIntrusionCount error: %#x, %s",
                      static_cast<unsigned>(E_FAIL), e.what());
  }
  return -1;
}

qm::db::RecordsetPtr intrusion_logger::Query(const std::string& sql) {
  return RequireConnection().Execute(sql, nullptr, adCmdText);
}

void intrusion_logger::Execute(const std::string& sql) {
  RequireConnection().Execute(sql, nullptr, adCmdText | adExecuteNoRecords);
}

void intrusion_logger::LogIntrusion(const _bstr_t& event) {
  RequireConnection();
  qm::db::Command insert = BuildInsert(event);
  Insert(insert);
}

void intrusion_logger::Insert(qm::db::Command& insert) {
  insert.PutActiveConnection(RequireConnection());
  insert.Execute(nullptr, adCmdText | adExecuteNoRecords);
}

void intrusion_logger::InsertRows(std::span<const qm::db::Parameter> values) {
  // Statements of 32, 16, ... 1 rows: a handful of texts, each prepared
  // once on the connection.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    for (std::size_t rows = 1; rows <= kRowsPerStatement; rows *= 2) {
      t.push_back(MultiRowInsertText(rows));
    }
    return t;
  }();
  if (values.size() % kColumns != 0) _com_issue_error(E_INVALIDARG);
  qm::db::Connection& connection = RequireConnection();
  const std::size_t total = values.size() / kColumns;
  std::size_t next = 0;
  while (next < total) {
    std::size_t rows = kRowsPerStatement, text = texts.size() - 1;
    while (rows > total - next) {
      rows /= 2;
      --text;
    }
    qm::db::Command insert;
    insert.PutCommandText(texts[text]);
    insert.PutActiveConnection(connection);
    insert.ExecuteWith(values.subspan(next * kColumns, rows * kColumns), nullptr,
                       adCmdText | adExecuteNoRecords);
    next += rows;
  }
}

qm::db::Command intrusion_logger::BuildInsert(const _bstr_t& event) const {
  return BuildInsert(std::string_view(event.str()));
}

qm::db::Command intrusion_logger::BuildInsert(std::string_view text) const {
  qm::db::Command cmd;
  cmd.PutCommandText(kInsertSql);
  cmd.Parameters().reserve(kColumns);
  AppendRow(text, cmd.Parameters());
  return cmd;
}

void intrusion_logger::AppendRow(std::string_view text,
                                 std::vector<qm::db::Parameter>& values) const {
  const std::size_t before = values.size();
  try {
    AppendValues(text, values);
  } catch (...) {
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(before), values.end());
    throw;
  }
}

void intrusion_logger::AppendValues(std::string_view text,
                                    std::vector<qm::db::Parameter>& values) const {
  // Every field the row takes, read in one pass.
  std::array<XmlField, kFieldCount> fields;
  fnGetXmlFields(text, kTags, fields);
  auto value = [&](EventField f) { return fnXmlUnescaped(fields[f].value); };
  // A number is read in place unless an entity must be decoded first.
  auto number = [&](EventField f, auto&& read) {
    const std::string_view v = fields[f].value;
    return v.find('&') == std::string_view::npos ? read(v) : read(std::string_view(value(f)));
  };
  auto counter = [&](EventField f) {
    std::int64_t n = 0;
    if (!number(f, [&](std::string_view v) { return ParseCounter(v, &n); })) {
      _com_issue_errorex(E_INVALIDARG,
                         "the event's " + std::string(kTags[f]) + " is not a number");
    }
    return DbValue::Integer(n);
  };
  auto address = [&](const std::string& dotted) {
    return DbValue::Integer(static_cast<std::int32_t>(toAddress(dotted.c_str())));
  };
  auto integer = [&](EventField f) {
    return DbValue::Integer(fnXmlEscapedIntValue(fields[f].value));
  };

  std::string clientHost = value(kClientHost);
  std::string serverIp = value(kServerIP);
  std::string time = value(kTime);
  const DbValue clientNum = address(clientHost);
  const DbValue serverNum = address(serverIp);

  const auto add = [&](DbValue v) {
    values.emplace_back(std::string(), adVariant, adParamInput, 0, std::move(v));
  };
  add(DbValue::Text(m_computerName));
  add(DbValue::Text(std::move(clientHost)));
  add(DbValue::Text(value(kUsername)));
  add(DbValue::Text(std::move(serverIp)));
  add(DbValue::Text(value(kOperation)));
  add(DbValue::Text(value(kTarget)));
  add(DbValue::Text(value(kParameters)));
  for (const EventField f : {kServiceStatus, kWin32Status, kBytesSent, kBytesRecvd, kProcessingTime}) {
    add(counter(f));
  }
  // The time travels as the event's 'MM/dd/yyyy H:mm:ss' text and is stored
  // as a date; an event without one stores no time.
  values.emplace_back("Time", adDBTimeStamp, adParamInput, 0,
                      time.empty() ? DbValue() : DbValue::Text(std::move(time)));
  add(DbValue::Text(value(kBlockingType)));
  add(clientNum);
  add(serverNum);
  add(integer(kClass));
  add(integer(kSecurityMode));
  add(integer(kEventFrom));
  add(integer(kBlockingTypeDW));
  add(DbValue::Text(value(kServerName)));
  // The query as the client sent it; a text that does not carry it (a peer
  // that records none) stores NULL, as the rows from before it was kept.
  add(fields[kQueryString].present ? DbValue::Text(value(kQueryString)) : DbValue());
}

bool intrusion_logger::PurgeLog(std::int32_t keep) {
  char sql[256];
  std::snprintf(sql, sizeof sql, kPurgeSql, static_cast<int>(keep));
  Execute(sql);
  return false;
}
