// intrusion_logger: the writer of the intrusion log (the table intrusion_log,
// the security alert log). The administration class makes one per object and
// calls it for every intrusion event it logs, for the row count that caps the
// table, and for the purge of old rows.
//
// What it trusts: nothing of the event text. Every value taken from it is a
// bound parameter of the insert; the statement's text is fixed. The five
// counters (ServiceStatus, Win32Status, BytesSent, BytesRecvd,
// ProcessingTime) must be decimal integers: an event whose counter is
// missing or not a number is refused (E_INVALIDARG, no row), as the database
// would refuse the statement.
//
// Errors: the constructor never fails (an open that fails is logged and the
// object lives on without a connection; every later operation then raises
// E_POINTER). GetIntrusionCount answers -1 on any error. The other
// operations raise the database's _com_error to the caller.
//
// Several events may be stored in one transaction: the caller opens it on
// RequireConnection(), gathers the events' values with AppendRow and runs
// InsertRows, which stores up to kRowsPerStatement rows with one statement. (On the embedded
// database an insert into intrusion_log runs its row-count and date
// triggers, so each statement keeps a journal of the pages it changes, to
// undo itself alone; one statement for many rows keeps one such journal
// instead of one a row.)
//
// Threads: none of its own and no lock; one administration object calls it
// from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/db/command.h"
#include "platform/db/connection.h"
#include "platform/db/recordset.h"

namespace jet {

// An open connection: Mode set to `mode` unless it is -1, opened with the
// connection string, an empty user id and password. An open that fails
// raises the provider's _com_error.
qm::db::ConnectionPtr newADODBConnection(const _bstr_t& connectionString, std::int32_t mode);

}  // namespace jet

class intrusion_logger {
 public:
  // The count statement and the purge statement, as the database sees them.
  static constexpr const char* kCountSql = "select count (*)  as Result  from [intrusion_log];";
  static constexpr const char* kPurgeSql =
      "DELETE FROM  [intrusion_log] WHERE EntryID not in (select top %d EntryID from "
      "[intrusion_log] order by EntryID desc)";

  // The embedded database's write-ahead log is copied back once the
  // writer's transactions leave this many pages in it (16 MB): every batch
  // of a busy site rewrites the same index pages (the Target index takes
  // its rows all over), which are then copied back once for many batches.
  static constexpr int kCheckpointPages = 4000;

  // The computer name goes into CompName of every row this writer stores.
  // `open`, a connection another writer opened with the same connection
  // string (and no transaction open), is carried on with instead of opening
  // one; any other is ignored.
  intrusion_logger(const _bstr_t& computerName, const _bstr_t& connectionString,
                   qm::db::ConnectionPtr open = nullptr);

  // Rows in intrusion_log, or -1 (logged) on any error.
  std::int32_t GetIntrusionCount();
  // Runs one statement as a command text and answers its rows.
  qm::db::RecordsetPtr Query(const std::string& sql);
  // Runs one statement that returns no rows.
  void Execute(const std::string& sql);
  // Stores one intrusion-event text (BuildInsert, then Insert).
  void LogIntrusion(const _bstr_t& event);
  // Runs an insert BuildInsert made on this writer's connection.
  void Insert(qm::db::Command& insert);
  // Stores the rows whose values AppendRow gathered, in their order (the
  // rows take their EntryIDs in that order), up to kRowsPerStatement rows a
  // statement. A statement the database refuses raises its error: no row of
  // that statement is stored, those of earlier statements stay in the
  // caller's transaction.
  void InsertRows(std::span<const qm::db::Parameter> values);
  static constexpr std::size_t kRowsPerStatement = 32;
  // The values of one row.
  static constexpr std::size_t kColumns = 22;
  // The writer's connection, for a transaction around several inserts;
  // raises E_POINTER without one.
  qm::db::Connection& RequireConnection();
  // The insert for one event text: the fixed statement and its 21 values.
  // Raises E_INVALIDARG for a missing or non-numeric counter.
  qm::db::Command BuildInsert(const _bstr_t& event) const;
  qm::db::Command BuildInsert(std::string_view event) const;
  // The same row's kColumns values, appended to `values` (which keeps what
  // it held when the event is refused).
  void AppendRow(std::string_view event, std::vector<qm::db::Parameter>& values) const;
  // Deletes every row but the `keep` newest; answers false.
  bool PurgeLog(std::int32_t keep);

  bool HasConnection() const { return m_connection != nullptr; }
  const qm::db::Connection* ConnectionInUse() const { return m_connection.get(); }
  // Gives up the connection (for a next writer); the writer has none after.
  qm::db::ConnectionPtr ReleaseConnection() { return std::move(m_connection); }
  const std::string& ComputerName() const { return m_computerName; }

 private:
  void AppendValues(std::string_view event, std::vector<qm::db::Parameter>& values) const;

  qm::db::ConnectionPtr m_connection;
  std::string m_computerName;
};
