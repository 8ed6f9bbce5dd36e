// CIDSAdmin: the training data (Vectors and Elements) as recordsets, a
// vector's new class, and the deletion of a vector with its elements.
#include <memory>
#include <string>

#include "Common/foundation/check.h"
#include "platform/db/ado_enums.h"
#include "platform/db/transaction.h"
#include "vettor/CIDSAdmin.h"
#include "vettor/CIDSAdmin_internal.h"

// ADO's constants (adCmdText ...).
using namespace qm::db;

namespace {

// Both look-up tables are joined by equality, so a vector whose SecurityMode or EventFrom has no
// entry there does not appear. The newest vectors come first.
constexpr const char* kVectorSql =
    "select * FROM Vectors, securitymode_table, eventfrom_table WHERE Vectors.SecurityMode = "
    "securitymode_table.SecurityMode_ID and Vectors.EventFrom = eventfrom_table.EventFrom_ID order "
    "by DaT desc";

// Turns the element rows of a vector into columns by joining Elements eleven times, one alias for
// each OrgName. A vector that lacks one of the eleven names is left out, and a name stored twice
// doubles its row. A further column needs three changes: the select list, a new alias, and its
// VectorID and OrgName conditions.
constexpr const char* kTrainingTableSql =
    "SELECT V.ID, V.Dat, V.Dist, V.Modified, V.BlockingType, V.EventFrom, V.SecurityMode, "
    "V.ServerName, ST.SecurityMode_Text, ET.EventFrom_Text, E01.orgStrVal as ClientHost,  "
    "E02.orgStrVal as Username,  E03.orgStrVal as ServerIP, E04.orgStrVal as ProcessingTime,  "
    "E05.orgStrVal as BytesRecvd,  E06.orgStrVal as BytesSent, E07.orgStrVal as ServiceStatus, "
    "E08.orgStrVal as Win32Status, E09.orgStrVal as Operation, E10.orgStrVal as Target, "
    "E11.orgStrVal as Parameter FROM Vectors V , securitymode_table ST, eventfrom_table ET, "
    "Elements  E01, Elements E02, Elements E03, Elements E04, Elements E05, Elements E06, Elements "
    "E07, Elements E08, Elements E09, Elements E10, Elements E11 WHERE "
    "V.SecurityMode=ST.SecurityMode_ID "
    "AND V.EventFrom=ET.EventFrom_ID AND V.ID = E01.VectorID AND E01.OrgName='ClientHost' AND V.ID "
    "= "
    "E02.VectorID AND E02.OrgName='Username' AND V.ID = E03.VectorID AND E03.OrgName='ServerIP' "
    "AND "
    "V.ID = E04.VectorID AND E04.OrgName='ProcessingTime' AND V.ID = E05.VectorID AND "
    "E05.OrgName='BytesRecvd' AND V.ID = E06.VectorID AND E06.OrgName='BytesSent' AND V.ID = "
    "E07.VectorID AND E07.OrgName='ServiceStatus' AND V.ID = E08.VectorID AND "
    "E08.OrgName='Win32Status' AND V.ID = E09.VectorID AND E09.OrgName='Operation' AND V.ID = "
    "E10.VectorID AND E10.OrgName='Target' AND V.ID = E11.VectorID AND E11.OrgName='Parameters' "
    "order by V.DaT desc";

// Completed with a number from Decimal: for vector 42 it ends in "VectorID = 42". Being an
// integer, the value needs no quoting.
constexpr const char* kElementsSql = "select * from Elements where VectorID = ";

using cidsadmin::Decimal;
using cidsadmin::LogComError;
using cidsadmin::LogOtherError;

}  // namespace

void CIDSAdmin::InitConnection() {
  // Connection and recordset are made when missing, so repeated calls keep what is there. The
  // connection becomes the member after Open has succeeded; a failed Open leaves the member null
  // and the next call tries again.
  if (!m_trainingConn) {
    const std::string connection = ReadConnectionString(true);
    auto conn = std::make_shared<qm::db::Connection>();
    conn->Open(connection, {}, {}, adOptionUnspecified);
    m_trainingConn = std::move(conn);
  }
  if (!m_trainingRS) {
    m_trainingRS = std::make_shared<qm::db::Recordset>();
    // ADO takes the cursor location when the recordset is opened, so it has to be set before that.
    m_trainingRS->PutCursorLocation(adUseClient);
  }
}

void CIDSAdmin::CloseConnection() {
  try {
    // The recordset goes before the connection it depends on. Close raises an error on an object
    // that is not open, hence the state tests.
    if (m_trainingRS && m_trainingRS->GetState() == adStateOpen) m_trainingRS->Close();
    m_trainingRS.reset();
    if (m_trainingConn && m_trainingConn->GetState() == adStateOpen) m_trainingConn->Close();
    m_trainingConn.reset();
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CIDSAdmin::CloseConnection error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    throw;
  } catch (...) {
    g_Logger.logEvent(ProLogger::eError, "CIDSAdmin::CloseConnection error");
    throw;
  }
}

// Opens the member recordset on a statement and hands it over (the member
// is emptied). A caller's statement runs on the read-only connection.
HRESULT CIDSAdmin::OpenRS(const char* method, const std::string& sql,
                          qm::db::Connection& connection, qm::db::RecordsetPtr& member,
                          std::int32_t cursorType, std::int32_t lockType, bool callerQuery,
                          IDispatch** RS) {
  try {
    qm::db::Recordset& rs = *member;
    if (callerQuery) {
      OpenCallerQuery(rs, sql, connection, cursorType, lockType);
    } else {
      IDSADMIN_CHECKED_OPEN(rs.Open(sql, connection, cursorType, lockType, adCmdText));
    }
    // After the hand-over the member is null, so CloseConnection no longer touches the client's
    // recordset and the next InitConnection makes a new one. If opening fails, the member stays.
    cidsadmin::HandOverRecordset(std::move(member), RS);
    member.reset();
    return S_OK;
  } catch (const _com_error& e) {
    return LogComError(method, e);
  } catch (...) {
    return LogOtherError(method);
  }
}

HRESULT CIDSAdmin::GetVectorRS(IDispatch** RS) {
  IDSADMIN_IMPERSONATE();
  try {
    // The old connection is dropped first because InitConnection would keep it. OpenRS
    // dereferences both members, so InitConnection has to run before it.
    CloseConnection();
    InitConnection();
  } catch (const _com_error& e) {
    return LogComError("GetVectorRS", e);
  } catch (...) {
    return LogOtherError("GetVectorRS");
  }
  return OpenRS("GetVectorRS", kVectorSql, *m_trainingConn, m_trainingRS, adOpenForwardOnly,
                adLockReadOnly, false, RS);
}

HRESULT CIDSAdmin::GetTrainingTableRS(IDispatch** RS) {
  IDSADMIN_IMPERSONATE();
  try {
    CloseConnection();
    InitConnection();
  } catch (const _com_error& e) {
    return LogComError("GetTrainingTableRS", e);
  } catch (...) {
    return LogOtherError("GetTrainingTableRS");
  }
  return OpenRS("GetTrainingTableRS", kTrainingTableSql, *m_trainingConn, m_trainingRS,
                adOpenForwardOnly, adLockReadOnly, false, RS);
}

HRESULT CIDSAdmin::GetElementRS(std::int32_t idVector, IDispatch** RS) {
  IDSADMIN_IMPERSONATE();
  try {
    InitConnection();
    qm::db::Recordset& rs = *m_trainingRS;
    // This runs on the connection already open, if there is one. The cursor is static with
    // optimistic locking, where the two methods above ask for forward-only and read-only.
    IDSADMIN_CHECKED_OPEN(rs.Open(kElementsSql + Decimal(idVector) + " order by ID",
                                  *m_trainingConn, adOpenStatic, adLockOptimistic, adCmdText));
    cidsadmin::HandOverRecordset(std::move(m_trainingRS), RS);
    m_trainingRS.reset();
    return S_OK;
  } catch (const _com_error& e) {
    return LogComError("GetElementRS", e);
  } catch (...) {
    return LogOtherError("GetElementRS");
  }
}

HRESULT CIDSAdmin::Reclassify(std::int32_t lID, std::int32_t lNewClass) {
  IDSADMIN_IMPERSONATE();
  // Errors while closing are swallowed so that the client gets the error that ended the update,
  // not one from the clean-up.
  auto closeRS = [this] {
    try {
      if (m_trainingRS && m_trainingRS->GetState() == adStateOpen) m_trainingRS->Close();
    } catch (...) {
    }
  };
  try {
    InitConnection();
    qm::db::Recordset& rs = *m_trainingRS;
    IDSADMIN_CHECKED_OPEN(
        rs.Open("Vectors", *m_trainingConn, adOpenKeyset, adLockOptimistic, adCmdTable));
    // Find searches forward from the current row, so the search has to start at the first. An
    // unknown ID leaves the position at the end, where setting a column raises an error and the
    // call fails.
    rs.MoveFirst();
    rs.Find("ID=" + Decimal(lID), 0, adSearchForward);
    if (m_engine->GetSysMode() == 1) {
      // In system mode 1 class 0 is stored as 2 and class 1 as 3; other values are stored as
      // given. A call with 1 therefore logs NewStatus = 3.
      const std::int32_t stored = lNewClass == 0 ? 2 : lNewClass == 1 ? 3 : lNewClass;
      rs.PutCollect("Dist", _variant_t(stored));
      const std::int32_t readBack = static_cast<std::int32_t>(rs.GetCollect("Dist"));
      g_Logger.logEvent(ProLogger::eInformation, "ID = %d NewStatus = %d", lID, readBack);
    } else {
      rs.PutCollect("Dist", _variant_t(lNewClass));
    }
    rs.PutCollect("Modified", _variant_t(std::int32_t{1}));
    // The new values for Dist and Modified wait in the recordset until Update writes them
    // together.
    rs.Update();
    rs.Close();
    return S_OK;
  } catch (const _com_error& e) {
    closeRS();
    return LogComError("Reclassify", e);
  } catch (...) {
    closeRS();
    return LogOtherError("Reclassify");
  }
}

HRESULT CIDSAdmin::DeleteVectorID(std::int32_t lID) {
  IDSADMIN_IMPERSONATE();
  std::shared_ptr<qm::db::Recordset> vectors;
  // (The transaction is rolled back, when it was not committed, as the
  // error leaves the try block: before this runs.)
  auto undo = [&] {
    if (vectors) vectors->Cancel();
    try {
      if (m_trainingRS && m_trainingRS->GetState() == adStateOpen) m_trainingRS->Close();
    } catch (...) {
    }
    // Dropping the recordset makes the next InitConnection build a new one instead of reusing one
    // from a failed deletion.
    m_trainingRS.reset();
  };
  try {
    InitConnection();
    qm::db::Recordset& rs = *m_trainingRS;
    IDSADMIN_CHECKED_OPEN(rs.Open(kElementsSql + Decimal(lID), *m_trainingConn, adOpenStatic,
                                  adLockOptimistic, adCmdText));
    // Elements and vector are deleted in one transaction, so an error before Commit brings the
    // elements back and no vector is left with part of its data.
    qm::db::Transaction transaction(*m_trainingConn);
    rs.MoveFirst();
    while (!rs.GetEndOfFile()) {
      rs.Delete();
      // A deleted row stays current until the position moves, so the loop returns to the first row
      // that remains.
      rs.MoveFirst();
    }
    rs.Close();
    vectors = std::make_shared<qm::db::Recordset>();
    vectors->PutCursorLocation(adUseClient);
    IDSADMIN_CHECKED_OPEN(
        vectors->Open("Vectors", *m_trainingConn, adOpenKeyset, adLockOptimistic, adCmdTable));
    vectors->MoveFirst();
    vectors->Find("ID=" + Decimal(lID), 0, adSearchForward);
    // If Find met no such ID there is no current row; Delete then raises an error and the element
    // deletions are undone as well.
    vectors->Delete();
    transaction.Commit();
    return S_OK;
  } catch (const _com_error& e) {
    undo();
    g_Logger.logEvent(ProLogger::eError, "CIDSAdmin::DeleteVectorID failed, error = 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  } catch (...) {
    // Nothing leaves a transaction open.
    undo();
    return LogOtherError("DeleteVectorID");
  }
}
