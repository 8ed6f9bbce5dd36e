// CIDSAdmin::ParseLog: condenses this computer's intrusion log into
// parser_log, one row for every frequent target that neither parser_log nor
// the training data knows.
//
// The intrusion log is read through an administration object of its own
// (the service calling itself), so the caller's condition and top count go
// through the same read-only rule as every caller's query. The look-ups of
// a target and the parser_log insert bind their values.
#include <memory>
#include <string>

#include "Common/foundation/util.h"
#include "platform/db/ado_enums.h"
#include "platform/db/command.h"
#include "platform/db/recordset_dispatch.h"
#include "vettor/CIDSAdmin.h"
#include "vettor/CIDSAdmin_internal.h"

// ADO's constants (adCmdText ...).
using namespace qm::db;

namespace {

// The thirteen placeholders are filled by position: ParseLogRun adds its values in just this
// column order, so a column moved or added here needs the same change in its AddValue calls.
constexpr const char* kParserInsert =
    "insert into [parser_log] ( [CompName], [ClientHost], [Username], [ServerIP], [Operation], "
    "[Target], [Parameters], [ServiceStatus], [Win32Status], [BytesSent], [BytesRecvd], "
    "[ProcessingTime] , [Time] ) values ( ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? )";

// A text with every single quote doubled, for a quoted SQL literal.
std::string Quoted(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    // O'Brien becomes O''Brien, which the server reads back as one quote inside the literal.
    if (c == '\'') out += '\'';
  }
  return out;
}

bool DecimalDigits(const std::string& text) {
  // ParseLog tests for an empty text first, because there it means "no limit". Signs, blanks and
  // points are refused: "10" passes, "-1" does not.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The service calling itself: a new administration object of this process.
class SelfSource final : public ParseLogSource {
 public:
  SelfSource() : m_admin(qm::MakeComObject<CIDSAdmin>()) {}
  HRESULT GetSQLIntrusionRS(const _bstr_t& sql, RecordsetPtr* rs) override {
    return Take(m_admin->GetSQLIntrusionRS(sql, &m_out), rs);
  }
  HRESULT GetSQLIntrusionRSet(const _bstr_t& sql, RecordsetPtr* rs) override {
    return Take(m_admin->GetSQLIntrusionRSet(sql, &m_out), rs);
  }

 private:
  HRESULT Take(HRESULT hr, RecordsetPtr* rs) {
    // Attach takes over the reference left in m_out without adding one. It comes before the test
    // of hr, so an object left by a failed call is released too, and m_out is null again for the
    // next call.
    CComPtr<IDispatch> object;
    object.Attach(m_out);
    m_out = nullptr;
    if (SUCCEEDED(hr)) *rs = qm::db::RecordsetFromDispatch(object);
    return hr;
  }
  CComPtr<CIDSAdmin> m_admin;
  IDispatch* m_out = nullptr;
};

// Runs one statement through the source; a failure is raised.
RecordsetPtr Select(ParseLogSource& source, bool reopen, const std::string& sql) {
  RecordsetPtr rs;
  const _bstr_t text(sql.c_str());
  const HRESULT hr =
      reopen ? source.GetSQLIntrusionRS(text, &rs) : source.GetSQLIntrusionRSet(text, &rs);
  // The failure travels as a _com_error to ParseLogRun, whose handler turns it back into an
  // HRESULT. A success without a recordset is raised as well, so callers can use the result
  // untested.
  if (FAILED(hr)) _com_issue_errorex(hr, "the intrusion log refused: " + sql);
  if (!rs) _com_issue_error(E_POINTER);
  return rs;
}

std::int32_t CountWhere(Connection& connection, const char* sql, const DbValue& value) {
  Command cmd;
  cmd.PutActiveConnection(connection);
  cmd.PutCommandText(sql);
  cmd.AddValue(value);
  RecordsetPtr rs = cmd.Execute(nullptr, adCmdText);
  const std::int32_t n = rs->GetRecordCount();
  rs->Close();
  return n;
}

DbValue TextOrEmpty(Recordset& rs, const char* column) {
  DbValue v = rs.GetDbValue(column);
  // A comparison with null matches no row in SQL, so a null column is handed on as an empty text.
  return v.IsNull() ? DbValue::Text("") : v;
}

}  // namespace

HRESULT CIDSAdmin::ParseLog(BSTR bstrIPAddr, BSTR bstrTop, std::int32_t* plRes) {
  const std::string condition = _bstr_t(bstrIPAddr).str();
  const std::string top = _bstr_t(bstrTop).str();
  // The count is pasted into the statements as bare text after "top", so it must be digits.
  if (!top.empty() && !DecimalDigits(top)) {
    g_Logger.logEvent(ProLogger::eError, "CIDSAdmin::ParseLog error 0x%x %s",
                      static_cast<unsigned>(E_INVALIDARG), "the top count is not a number");
    return E_INVALIDARG;
  }
  // A source set on the object replaces the self-calling one; the local shared_ptr keeps either
  // alive for the whole run.
  std::shared_ptr<ParseLogSource> source = m_parseLogSource;
  if (!source) source = std::make_shared<SelfSource>();
  return ParseLogRun(condition, top, *source, plRes);
}

HRESULT CIDSAdmin::ParseLogRun(const std::string& condition, const std::string& top,
                               ParseLogSource& source, std::int32_t* done) {
  std::int32_t result = 0;
  try {
    const std::string host = _bstr_t(getHostName()).str();
    CloseIntrusionConnection();
    InitIntrusionConnection();
    CloseParserConnection();
    InitParserConnection();
    // InitConnection keeps a connection that exists, so closing first is what gives the run a new
    // one.
    CloseConnection();
    InitConnection();

    const std::string server = " where [CompName] = '" + Quoted(host) + "' ";
    // The condition is a bare predicate without "where" or "and". With "Win32Status = 5" and a top
    // count of 10, the first statement selects "top 10 entryID" where CompName is this host and
    // Win32Status = 5.
    const std::string extra = condition.empty() ? "" : " and " + condition;
    const std::string topText = top.empty() ? "" : "top " + top + " ";

    RecordsetPtr counted =
        Select(source, true,
               (top.empty() ? std::string("select entryID from intrusion_log")
                            : "select " + topText + "entryID from intrusion_log ") +
                   server + extra);
    const std::int32_t selected = counted->GetRecordCount();
    counted->Close();
    if (selected >= 1) {
      RecordsetPtr candidates =
          Select(source, true,
                 (top.empty() ? std::string("select distinct(Target) from intrusion_log")
                              : "select " + topText + "* from intrusion_log") +
                     server + extra);
      // MoveFirst needs a row to move to, hence the count test. Without a top count a target comes
      // once; with one, whole rows come and a target can repeat.
      if (candidates->GetRecordCount() >= 1) {
        for (candidates->MoveFirst(); !candidates->GetEndOfFile(); candidates->MoveNext()) {
          const DbValue target = TextOrEmpty(*candidates, "Target");
          // The parser_log look-up also catches a target inserted earlier in this loop, so a
          // repeated one is not stored twice.
          if (CountWhere(*m_parserConn, "select * from parser_log where Target = ?", target) >= 1 ||
              CountWhere(*m_trainingConn, "select * from Elements where OrgStrVal = ?", target) >=
                  1) {
            continue;
          }
          RecordsetPtr rows = Select(source, false,
                                     "select " + topText + "* from intrusion_log where Target = '" +
                                         Quoted(target.AsText()) + "'" + " and [CompName] = '" +
                                         Quoted(host) + "' " + extra);
          // Whole-number division: with 100 rows selected the limit is 5, so a target needs 6
          // rows; with fewer than 20 it is 0 and one row is enough. Passing the test also proves
          // there is a first row.
          if (rows->GetRecordCount() > selected / 20) {
            rows->MoveFirst();
            Command insert;
            insert.PutActiveConnection(*m_parserConn);
            insert.PutCommandText(kParserInsert);
            // CompName and ClientHost are stored empty. The other values come from the target's
            // first row, and as no order is requested, the database decides which row that is.
            insert.AddValue(DbValue::Text(""));
            insert.AddValue(DbValue::Text(""));
            for (const char* column :
                 {"Username", "ServerIP", "Operation", "Target", "Parameters"}) {
              insert.AddValue(TextOrEmpty(*rows, column));
            }
            for (const char* column :
                 {"ServiceStatus", "Win32Status", "BytesSent", "BytesRecvd", "ProcessingTime"}) {
              insert.AddValue(rows->GetDbValue(column));
            }
            insert.AddValue(rows->GetDbValue("Time"));
            insert.Execute(nullptr, adCmdText | adExecuteNoRecords);
          }
          rows->Close();
        }
      }
      candidates->Close();
    }
    // 1 means that the run reached its end, even if nothing was selected or inserted; it is not a
    // row count.
    result = 1;
    CloseParserConnection();
    *done = result;
    return S_OK;
  } catch (const _com_error& e) {
    CloseParserConnection();
    *done = 0;
    g_Logger.logEvent(ProLogger::eError, "CIDSAdmin::ParseLog error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  } catch (...) {
    CloseParserConnection();
    *done = 0;
    g_Logger.logEvent(ProLogger::eError, "CIDSAdmin::ParseLog error");
    return E_FAIL;
  }
}
