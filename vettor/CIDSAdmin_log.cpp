// CIDSAdmin: the intrusion log (writing events, recordsets, deletion,
// purge) and the parser log (recordsets, deletion).
#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "Common/foundation/check.h"
#include "Common/foundation/util.h"
#include "Include/intrusion_logger/intrusion_logger.h"
#include "platform/db/ado_enums.h"
#include "platform/com/rpc/apartment.h"
#include "platform/db/db_errors.h"
#include "platform/db/statement_limit.h"
#include "platform/db/transaction.h"
#include "vettor/CIDSAdmin.h"
#include "vettor/CIDSAdmin_internal.h"

// ADO's constants (adCmdText ...).
using namespace qm::db;

namespace {

// The joins drop a log row whose SecurityMode or EventFrom has no match in its table. The text
// already has a WHERE, so a further condition is added with " and "; the parser statement has none
// and needs " where ".
constexpr const char* kIntrusionSql =
    "select * FROM intrusion_log, securitymode_table, eventfrom_table WHERE "
    "intrusion_log.SecurityMode = securitymode_table.SecurityMode_ID and intrusion_log.EventFrom = "
    "eventfrom_table.EventFrom_ID";
constexpr const char* kParserSql = "select * from parser_log";

using cidsadmin::Decimal;
using cidsadmin::LogComError;
using cidsadmin::LogOtherError;

// Closes and releases a recordset or connection when it exists.
template <typename T>
void CloseAndRelease(std::shared_ptr<T>& object) {
  // If Close raises, the reset below is not reached and the reference stays; a caller that must
  // end up empty has to reset it itself.
  if (object && object->GetState() == adStateOpen) object->Close();
  object.reset();
}

qm::db::ConnectionPtr OpenConnection(const std::string& connectionString) {
  auto conn = std::make_shared<qm::db::Connection>();
  // The connection is returned once it is open. If Open raises, the caller's member is not
  // assigned and stays empty, so a later call tries again.
  conn->Open(connectionString, {}, {}, adOptionUnspecified);
  return conn;
}

qm::db::RecordsetPtr ClientRecordset() {
  auto rs = std::make_shared<qm::db::Recordset>();
  // The cursor location has to be chosen before the recordset is opened.
  rs->PutCursorLocation(adUseClient);
  return rs;
}

}  // namespace

// ---- connections -----------------------------------------------------------------

HRESULT CIDSAdmin::IntrusionLogInit(const _bstr_t& computerName, qm::db::ConnectionPtr open) {
  // An existing writer is kept, whatever computerName says; to replace it, m_logger must be
  // emptied first. A connection passed in open goes to the new writer.
  if (m_logger) return S_OK;
  const std::string connection = ReadConnectionString(true);
  m_logger = std::make_unique<intrusion_logger>(computerName, _bstr_t(connection), std::move(open));
  return S_OK;
}

// Makes just the pieces that are missing, so a caller that wants a fresh connection calls
// CloseIntrusionConnection first. Errors are logged and raised again, so callers need their own
// catch.
void CIDSAdmin::InitIntrusionConnection() {
  try {
    if (!m_logger) IntrusionLogInit(getHostName(), nullptr);
    if (!m_intrusionConn) m_intrusionConn = OpenConnection(ReadConnectionString(false));
    if (!m_intrusionRS) m_intrusionRS = ClientRecordset();
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CIDSAdmin::InitIntrusionConnection error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    throw;
  } catch (...) {
    g_Logger.logEvent(ProLogger::eError, "CIDSAdmin::InitIntrusionConnection error");
    throw;
  }
}

void CIDSAdmin::CloseIntrusionConnection() {
  // The recordset goes before the connection it was opened on. The writer in m_logger is left
  // alone, so event writing is not disturbed by a query that reconnects.
  CloseAndRelease(m_intrusionRS);
  CloseAndRelease(m_intrusionConn);
}

void CIDSAdmin::InitParserConnection() {
  if (!m_parserConn) m_parserConn = OpenConnection(ReadConnectionString(false));
  if (!m_parserRS) m_parserRS = ClientRecordset();
}

void CIDSAdmin::CloseParserConnection() {
  // The two closes have separate try blocks, so a failure of the recordset does not keep the
  // connection open. CloseAndRelease skips its reset when Close raises, which is why both members
  // are reset again at the end.
  try {
    CloseAndRelease(m_parserRS);
  } catch (...) {
  }
  try {
    CloseAndRelease(m_parserConn);
  } catch (...) {
  }
  m_parserRS.reset();
  m_parserConn.reset();
}

qm::db::Connection& CIDSAdmin::QueryConnection(const qm::db::Connection& basis) {
  // Callers' statements run on a connection of their own, which takes just the connection string
  // from basis. It is kept between calls and remade when that string changes.
  if (m_queryConn && m_queryConn->GetConnectionString() != basis.GetConnectionString()) {
    CloseAndRelease(m_queryConn);
  }
  if (!m_queryConn) {
    auto conn = std::make_shared<qm::db::Connection>();
    // Read mode and the statement limit are set before Open, so they are in place from the first
    // statement.
    conn->PutMode(adModeRead);
    // A caller's statement holds the apartment while it runs: it ends by the
    // time calls waiting behind it would give up.
    conn->PutStatementLimit(std::min(qm::db::CallerStatementLimit(), qm::com::rpc::ApartmentWaitBound()));
    conn->Open(basis.GetConnectionString(), {}, {}, adOptionUnspecified);
    // Stored after a successful Open, so a failed one leaves the member empty and the next query
    // starts over.
    m_queryConn = std::move(conn);
  }
  return *m_queryConn;
}

void CIDSAdmin::OpenCallerQuery(qm::db::Recordset& rs, const std::string& sql,
                                const qm::db::Connection& basis, std::int32_t cursorType,
                                std::int32_t lockType) {
  qm::db::Connection& conn = QueryConnection(basis);
  // The check comes before the open and uses the same connection, so a statement it refuses by
  // raising is not run.
  qm::db::RequireReadOnlySelect(conn, sql);
  IDSADMIN_CHECKED_OPEN(rs.Open(sql, conn, cursorType, lockType, adCmdText));
}

// ---- writing events ----------------------------------------------------------------

namespace {

// Two codes are logged because they can differ: hr is what preparing the writer answered, so an
// insert that fails shows S_OK there beside its own error.
void LogWriteError(const _com_error& e, HRESULT hr, std::uint32_t counter, std::size_t length) {
  g_Logger.logEvent(ProLogger::eError,
                    "CIDSAdmin::LogIntrusion error 0x%x, %s. HRESULT = %#x, m_intEventCounter=%d, "
                    "event length=%d",
                    static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str(),
                    static_cast<unsigned>(hr), static_cast<int>(counter), static_cast<int>(length));
}

}  // namespace

// On success m_logger is a writer with a connection. The writer is made when missing and replaced
// after kEventsPerWriter stored events, the limit m_intEventCounter is measured against.
HRESULT CIDSAdmin::PrepareIntrusionWriter(const _bstr_t& computerName) {
  HRESULT hr = S_OK;
  if (!m_logger) hr = IntrusionLogInit(computerName, nullptr);
  if (m_intEventCounter >= kEventsPerWriter) {
    // The old writer goes once the new one is made.
    const std::unique_ptr<intrusion_logger> old = std::move(m_logger);
    // m_logger was emptied by the move, otherwise IntrusionLogInit would return without making
    // anything. The new writer takes over the old one's connection instead of opening another.
    hr = IntrusionLogInit(computerName, old->ReleaseConnection());
    m_intEventCounter = 0;
  }
  // A writer without a connection loses every row: say so, and let the
  // next event try a new one.
  if (SUCCEEDED(hr) && !m_logger->HasConnection()) {
    m_logger.reset();
    // The counter belongs to the current writer, so it goes back to zero with it.
    m_intEventCounter = 0;
    _com_issue_errorex(E_POINTER, "the intrusion log could not be opened");
  }
  return hr;
}

HRESULT CIDSAdmin::LogIntrusion(BSTR bstrHostName, BSTR bstrEvent) {
  return LogIntrusionText(_bstr_t(bstrHostName), _bstr_t(bstrEvent).str());
}

// Answers S_OK for a stored event, S_FALSE for one skipped because the log is full, and the error
// code otherwise. COM errors are caught here; other exceptions pass to the caller.
HRESULT CIDSAdmin::LogIntrusionText(const _bstr_t& hostName, std::string_view event) {
  g_Logger.debug("CIDSAdmin::LogIntrusion(...) m_intEventCounter=%d, event len=%d",
                 static_cast<int>(m_intEventCounter), static_cast<int>(event.size()));
  HRESULT hr = S_OK;
  try {
    hr = PrepareIntrusionWriter(hostName);
    if (SUCCEEDED(hr)) {
      // The count is the one the database keeps with the table (no scan);
      // a full log skips the event and says so once a minute.
      const std::int32_t rows = m_logger->GetIntrusionCount();
      IntrusionLogFill& fill = IntrusionLogFill::Process();
      // The fill hears the count before this event's insert; the batch path below reproduces that
      // figure.
      fill.Counted(rows);
      if (rows >= kMaxLogRows) {
        fill.Skipped();
        return S_FALSE;
      }
      qm::db::Command insert = m_logger->BuildInsert(event);
      m_logger->Insert(insert);
      // Counted after Insert has returned, so a failed event does not bring the writer's
      // replacement nearer.
      ++m_intEventCounter;
    }
  } catch (const _com_error& e) {
    LogWriteError(e, hr, m_intEventCounter, event.size());
    return e.Error();
  }
  return hr;
}

void CIDSAdmin::LogIntrusions(BSTR bstrHostName, const std::vector<_bstr_t>& events,
                              std::vector<HRESULT>& results) {
  std::vector<std::string> texts;
  texts.reserve(events.size());
  for (const _bstr_t& event : events) texts.push_back(event.str());
  // The views point into texts, which lives until this call returns; the callee must not keep
  // them.
  LogIntrusionTexts(_bstr_t(bstrHostName), {texts.begin(), texts.end()}, results);
}

// Stores a batch in one transaction and falls back to single events if that fails. results gets
// one entry per event in the same order, with the values LogIntrusionText would answer.
void CIDSAdmin::LogIntrusionTexts(const _bstr_t& hostName, const std::vector<std::string_view>& events,
                                  std::vector<HRESULT>& results) {
  results.assign(events.size(), S_OK);
  if (events.empty()) return;
  HRESULT hr = S_OK;
  try {
    hr = PrepareIntrusionWriter(hostName);
  } catch (const _com_error& e) {
    // Without a writer the whole batch fails, and each event gets its own log line and code, as if
    // sent alone.
    for (std::size_t i = 0; i < events.size(); ++i) {
      LogWriteError(e, hr, m_intEventCounter, events[i].size());
      results[i] = e.Error();
    }
    return;
  }
  if (FAILED(hr)) {
    results.assign(events.size(), hr);
    return;
  }
  // One count for the batch (the database keeps it with the table), taken
  // in the batch's transaction; the rows this batch stores are added to it,
  // and the fill is told once the batch is committed.
  std::int32_t rows = -1;
  // Rows prepared in this batch; they are not in the database until the commit.
  std::int32_t stored = 0;
  std::size_t skipped = 0;
  // Marks events that could not be turned into a row. The fallback leaves them out, so they keep
  // their error and are not logged twice.
  std::vector<bool> unbuilt(events.size(), false);
  // With 100 rows counted and 3 prepared this gives 103. A negative count stays as it is, so it
  // does not reach the cap and the events are still stored.
  const auto current = [&] { return rows < 0 ? rows : rows + stored; };
  try {
    // Leaving the try block without a commit rolls the batch back before the handler runs, so the
    // one-by-one fallback does not store rows twice. The callback just logs a rollback that fails.
    qm::db::Transaction transaction(m_logger->RequireConnection(), [](const _com_error& e) {
      g_Logger.logEvent(ProLogger::eError, "CIDSAdmin::LogIntrusions: rollback error 0x%x %s",
                        static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    });
    rows = m_logger->GetIntrusionCount();
    // The rows go in together once every event is read, several to a
    // statement, in the events' order.
    std::vector<qm::db::Parameter> values;
    values.reserve(events.size() * intrusion_logger::kColumns);
    for (std::size_t i = 0; i < events.size(); ++i) {
      // Tested per event: with kMaxLogRows - 2 rows and five good events, the first two are stored
      // and the other three get S_FALSE. An unreadable event does not raise stored and so takes no
      // room.
      if (current() >= kMaxLogRows) {
        results[i] = S_FALSE;
        ++skipped;
        continue;
      }
      try {
        // The values of all rows lie one after another, kColumns to a row, so an event that fails
        // here must not leave part of a row behind.
        m_logger->AppendRow(events[i], values);
      } catch (const _com_error& e) {
        // Nothing of this event reached the database: the others go on.
        LogWriteError(e, hr, m_intEventCounter + static_cast<std::uint32_t>(stored),
                      events[i].size());
        results[i] = e.Error();
        unbuilt[i] = true;
        continue;
      }
      ++stored;
    }
    // values can be empty here, when the events were all skipped or unreadable.
    m_logger->InsertRows(values);
    transaction.Commit();
  } catch (const _com_error& e) {
    g_Logger.logEvent(
        ProLogger::eWarning,
        "CIDSAdmin::LogIntrusions: %zu events not stored in one transaction (0x%x %s); "
        "storing them one by one",
        events.size(), static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    // Events skipped at the cap are tried again too, since the single path counts the rows anew.
    // It also updates the fill and m_intEventCounter itself, so the batch's own bookkeeping below
    // must not run after it.
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (!unbuilt[i]) results[i] = LogIntrusionText(hostName, events[i]);
    }
    return;
  }
  // Added after the commit, so a batch that was rolled back leaves the counter untouched.
  m_intEventCounter += static_cast<std::uint32_t>(stored);
  // As one event at a time would have counted: before its last insert, and
  // at the cap for the skipped ones.
  IntrusionLogFill& fill = IntrusionLogFill::Process();
  if (skipped > 0) {
    fill.Counted(current());
    for (std::size_t i = 0; i < skipped; ++i) fill.Skipped();
  } else {
    // With 100 rows before and 3 stored, the fill hears 102, the count before the third insert. If
    // nothing was stored or the count is negative, it gets rows unchanged.
    fill.Counted(stored > 0 && rows >= 0 ? current() - 1 : rows);
  }
}

// ---- recordsets ------------------------------------------------------------------------

HRESULT CIDSAdmin::GetIntrusionRS(BSTR bstrIPAddr, IDispatch** RS) {
  // The argument is an SQL condition, not just an address: it goes into the statement as it
  // stands, and an empty one selects the whole log.
  const std::string condition = _bstr_t(bstrIPAddr).str();
  try {
    // Init keeps what exists, so closing first is what gives this query a new connection and
    // recordset.
    CloseIntrusionConnection();
    InitIntrusionConnection();
  } catch (const _com_error& e) {
    return LogComError("GetIntrusionRS", e);
  } catch (...) {
    return LogOtherError("GetIntrusionRS");
  }
  std::string sql = kIntrusionSql;
  if (!condition.empty()) sql += " and " + condition;
  sql += " order by Time desc";
  // The last flag tells OpenRS whether the statement contains a condition from the caller.
  return OpenRS("GetIntrusionRS", sql, *m_intrusionConn, m_intrusionRS, adOpenKeyset,
                adLockReadOnly, !condition.empty(), RS);
}

HRESULT CIDSAdmin::GetParserRS(BSTR bstrIPAddr, IDispatch** RS) {
  const std::string condition = _bstr_t(bstrIPAddr).str();
  try {
    CloseParserConnection();
    InitParserConnection();
  } catch (const _com_error& e) {
    return LogComError("GetParserRS", e);
  } catch (...) {
    return LogOtherError("GetParserRS");
  }
  std::string sql = kParserSql;
  // A condition of "entryID = 5" gives "select * from parser_log where entryID = 5"; unlike the
  // intrusion log, no order is asked for.
  if (!condition.empty()) sql += " where " + condition;
  return OpenRS("GetParserRS", sql, *m_parserConn, m_parserRS, adOpenKeyset, adLockReadOnly,
                !condition.empty(), RS);
}

// Reconnects and then leaves the query to GetSQLIntrusionRSet, which by itself works with the
// connection the object already has.
HRESULT CIDSAdmin::GetSQLIntrusionRS(BSTR bstrSQL, IDispatch** RS) {
  try {
    CloseIntrusionConnection();
    InitIntrusionConnection();
  } catch (const _com_error& e) {
    return LogComError("GetSQLIntrusionRS", e);
  } catch (...) {
    return LogOtherError("GetSQLIntrusionRS");
  }
  return GetSQLIntrusionRSet(bstrSQL, RS);
}

HRESULT CIDSAdmin::GetSQLIntrusionRSet(BSTR bstrSQL, IDispatch** RS) {
  const std::string sql = _bstr_t(bstrSQL).str();
  try {
    // The object's current connection: one that was never opened fails.
    if (!m_intrusionConn || m_intrusionConn->GetState() != adStateOpen) {
      // Raised inside the macro so that it is logged like a failed open; the handler below turns
      // it into the returned code.
      IDSADMIN_CHECKED_OPEN(
          _com_issue_errorex(adErrInvalidConnection, "the intrusion log is not open"));
    }
    // A local recordset is used, so m_intrusionRS keeps its state. *RS is written once the
    // hand-over has succeeded and is left alone on an error.
    qm::db::RecordsetPtr rs = ClientRecordset();
    OpenCallerQuery(*rs, sql, *m_intrusionConn, adOpenStatic, adLockReadOnly);
    cidsadmin::HandOverRecordset(std::move(rs), RS);
    return S_OK;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CIDSAdmin::GetSQLIntrusionRSet error 0x%x, %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  } catch (...) {
    return LogOtherError("GetSQLIntrusionRSet");
  }
}

// ---- deletion and purge ----------------------------------------------------------------------

HRESULT CIDSAdmin::DeleteParserVector(std::int32_t lID) {
  // Comes before the reconnect, so the new connection is opened while impersonating the caller.
  IDSADMIN_IMPERSONATE();
  try {
    CloseParserConnection();
    InitParserConnection();
    // The affected-row count is not asked for, so an entryID that matches nothing also ends in
    // S_OK.
    m_parserConn->Execute("delete from parser_log where entryID = " + Decimal(lID), nullptr,
                          adCmdText | adExecuteNoRecords);
    CloseParserConnection();
    return S_OK;
  } catch (const _com_error& e) {
    return LogComError("DeleteParserVector", e);
  } catch (...) {
    return LogOtherError("DeleteParserVector");
  }
}

HRESULT CIDSAdmin::DeleteVectorIDLog(std::int32_t lID) {
  IDSADMIN_IMPERSONATE();
  // (The transaction is rolled back, when it was not committed, as the
  // error leaves the try block: before this runs.)
  auto undo = [&] {
    // Drops the recordset after an error whatever state it is in, and swallows a failing Close so
    // that the first error is the one reported. The connection stays for the next call.
    if (m_intrusionRS) m_intrusionRS->Cancel();
    try {
      if (m_intrusionRS && m_intrusionRS->GetState() == adStateOpen) m_intrusionRS->Close();
    } catch (...) {
    }
    m_intrusionRS.reset();
  };
  try {
    InitIntrusionConnection();
    qm::db::Recordset& rs = *m_intrusionRS;
    IDSADMIN_CHECKED_OPEN(rs.Open("select * from intrusion_log where entryID = " + Decimal(lID),
                                  *m_intrusionConn, adOpenStatic, adLockOptimistic, adCmdText));
    qm::db::Transaction transaction(*m_intrusionConn);
    rs.MoveFirst();
    // After a delete the cursor still stands on the deleted row, so it has to move before the end
    // of the recordset is tested again.
    while (!rs.GetEndOfFile()) {
      rs.Delete();
      rs.MoveFirst();
    }
    rs.Close();
    transaction.Commit();
    return S_OK;
  } catch (const _com_error& e) {
    undo();
    return LogComError("DeleteVectorIDLog", e);
  } catch (...) {
    undo();
    return LogOtherError("DeleteVectorIDLog");
  }
}

HRESULT CIDSAdmin::PurgeSALDB(std::int32_t nRemainCount) {
  IDSADMIN_IMPERSONATE();
  g_Logger.debug("CIDSAdmin::PurgeSALDB(%d)", nRemainCount);
  // Stays E_FAIL unless the purge has really run, so a missing writer is not reported as success.
  HRESULT hr = E_FAIL;
  try {
    CloseIntrusionConnection();
    InitIntrusionConnection();
    if (m_logger) {
      m_logger->PurgeLog(nRemainCount);
      hr = S_OK;
    }
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CIDSAdmin::PurgeSALDB error %#x, '%s'",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
  return hr;
}

// ---- status ----------------------------------------------------------------------------

HRESULT CIDSAdmin::GetSALDBStatus(std::int32_t lItem, std::int32_t* plRes) {
  IDSADMIN_IMPERSONATE();
  if (plRes == nullptr) return E_POINTER;
  // Items run from 0 to 3, which is why the default branch below can stand for item 3. On an error
  // *plRes is not written.
  if (lItem < 0 || lItem > 3) return E_INVALIDARG;
  IntrusionLogFill& fill = IntrusionLogFill::Process();
  try {
    if (!m_logger) IntrusionLogInit(getHostName(), nullptr);
    // Without a connection the count is not refreshed, and the answer comes from what the process
    // last recorded.
    if (m_logger->HasConnection()) fill.Counted(m_logger->GetIntrusionCount());
  } catch (const _com_error& e) {
    return LogComError("GetSALDBStatus", e);
  }
  const IntrusionLogFill::State state = fill.Get();
  const auto clamp = [](long long n) {
    // Larger figures are cut to the 32-bit maximum: 3000000000 becomes 2147483647 instead of
    // wrapping to a negative number.
    return static_cast<std::int32_t>(std::min<long long>(n, std::numeric_limits<std::int32_t>::max()));
  };
  switch (lItem) {
    case 0: *plRes = clamp(state.rows); break;
    case 1: *plRes = kMaxLogRows; break;
    case 2: *plRes = state.full ? 1 : 0; break;
    default: *plRes = clamp(static_cast<long long>(state.skipped)); break;
  }
  return S_OK;
}
