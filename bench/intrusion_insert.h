// Shared by the database benchmarks: the intrusion-log writer's statements,
// its count before every insert and its bound insert of one row.
#pragma once

#include <string>

#include "platform/db/command.h"
#include "platform/db/connection.h"

namespace qm::bench {

inline constexpr char kIntrusionCount[] = "select count (*)  as Result  from [intrusion_log];";
// The 21 placeholders are matched by position, so the order of columns here must stay the order in
// which InsertIntrusionBound appends its values.
inline constexpr char kIntrusionBoundInsert[] =
    "insert into [intrusion_log] ([CompName], [ClientHost], [Username], [ServerIP], [Operation], "
    "[Target], "
    "[Parameters], [ServiceStatus], [Win32Status], [BytesSent], [BytesRecvd], [ProcessingTime] , "
    "[Time], "
    "[BlockingType], [ClientHost_Num], [ServerIP_Num], [Class], [SecurityMode], [EventFrom], "
    "[BlockingTypeDW], "
    "[ServerName]) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Row n of the log, inserted as the writer does: every value bound.
inline void InsertIntrusionBound(qm::db::Connection& conn, long n) {
  using namespace qm::db;
  Command cmd;
  cmd.PutActiveConnection(conn);
  cmd.PutCommandText(kIntrusionBoundInsert);
  // Targets repeat every 5000 rows: n = 5007 gives id=7 again, as n = 7 did.
  const std::string target = "/shop/item.asp?id=" + std::to_string(n % 5000);
  cmd.AddValue(DbValue::Text("SRV1"));
  cmd.AddValue(DbValue::Text("192.168.1." + std::to_string(n % 250)));
  cmd.AddValue(DbValue::Text(""));
  cmd.AddValue(DbValue::Text("10.0.0.9"));
  cmd.AddValue(DbValue::Text("GET"));
  cmd.AddValue(DbValue::Text(target));
  // The quote needs no escaping, because a bound value is never parsed as SQL text.
  cmd.AddValue(DbValue::Text("id=1&x=' or 1=1"));
  // Fills the five columns ServiceStatus to ProcessingTime with 200 to 204.
  for (int i = 0; i < 5; ++i) cmd.AddValue(DbValue::Integer(200 + i));
  // Built explicitly to give the text a timestamp type; it must stay thirteenth, between
  // ProcessingTime and BlockingType.
  cmd.AppendParameter(cmd.CreateParameter("Time", adDBTimeStamp, adParamInput, 0,
                                          DbValue::Text("12/13/2026 19:14:51")));
  cmd.AddValue(DbValue::Text("No Rule Applied"));
  cmd.AddValue(DbValue::Integer(-1062731510));
  cmd.AddValue(DbValue::Integer(167772169));
  cmd.AddValue(DbValue::Integer(1));
  cmd.AddValue(DbValue::Integer(4));
  cmd.AddValue(DbValue::Integer(2));
  cmd.AddValue(DbValue::Integer(1));
  cmd.AddValue(DbValue::Text("www.example.com"));
  cmd.Execute(nullptr, adCmdText | adExecuteNoRecords);
}

}  // namespace qm::bench
