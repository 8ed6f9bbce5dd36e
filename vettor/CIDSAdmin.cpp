// CIDSAdmin: construction, the configuration, service-control and status
// members, and the address lists and blocking.
#include "vettor/CIDSAdmin.h"

#include <utility>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/rules/CMappingModel.h"
#include "Include/intrusion_logger/intrusion_logger.h"
#include "platform/base/text.h"
#include "platform/com/error_info.h"
#include "platform/db/connection.h"
#include "platform/db/connection_string.h"
#include "vettor/CIDSAdmin_internal.h"
#include "Common/service/web_site_config.h"

// ADO's constants (adCmdText ...).
using namespace qm::db;

namespace {

// Closes a recordset or connection when open; never raises.
template <typename T>
void CloseQuietly(std::shared_ptr<T>& object) {
  // Reading the state or closing can raise. Swallowing that here lets the reset below run in every
  // case, so the pointer always ends up empty.
  try {
    if (object && object->GetState() == adStateOpen) object->Close();
  } catch (...) {
  }
  object.reset();
}

BSTR NewBstr(const std::string& utf8) { return qm::AllocBstr(utf8); }

}  // namespace

// The object holds a share in the engine, which therefore lives at least as long as any
// administration object that uses it.
CIDSAdmin::CIDSAdmin() : m_engine(IDSAdminEngine()) {}

// Each recordset is closed before the connection paired with it. Every step swallows its own
// exceptions, because one leaving a destructor would end the process, and a failure in one step
// must not skip the later ones.
CIDSAdmin::~CIDSAdmin() {
  try {
    m_model.reset();
  } catch (...) {
  }
  CloseQuietly(m_trainingRS);
  CloseQuietly(m_trainingConn);
  CloseQuietly(m_intrusionRS);
  CloseQuietly(m_intrusionConn);
  CloseQuietly(m_parserRS);
  CloseQuietly(m_parserConn);
  CloseQuietly(m_queryConn);
  try {
    m_logger.reset();
  } catch (...) {
  }
}

// ---- configuration and policy ------------------------------------------------

HRESULT CIDSAdmin::GetConfigParam(BSTR bstrNameSpace, BSTR bstrPropName, VARIANT varDefVal,
                                  VARIANT* pvarRetVal) {
  IDSADMIN_IMPERSONATE();
  _variant_t def(varDefVal);
  return CIDSConfigHelper::GetConfigParam(bstrNameSpace, bstrPropName, def, pvarRetVal);
}

HRESULT CIDSAdmin::SetConfigParam(BSTR bstrNameSpace, BSTR bstrPropName, VARIANT varNewVal) {
  IDSADMIN_IMPERSONATE();
  // Only this one setting is tried out before it is stored. The comparison ignores case, so
  // "configuration" with "DATABASE" is checked as well.
  if (qm::EqualsNoCase(_bstr_t(bstrNameSpace).str(), "Configuration") &&
      qm::EqualsNoCase(_bstr_t(bstrPropName).str(), "Database")) {
    const HRESULT checked = CheckDatabaseValue(varNewVal);
    if (FAILED(checked)) return checked;
  }
  const HRESULT hr = CIDSConfigHelper::SetConfigParam(bstrNameSpace, bstrPropName, varNewVal);
  // A value changed here applies now, not at the next start.
  if (SUCCEEDED(hr)) m_engine->SettingsChanged(_bstr_t(bstrNameSpace).str(), _bstr_t(bstrPropName).str());
  return hr;
}

// A database the service cannot use would leave it without one at its next
// start, and with it the way to set another: the value is stored only when
// the service can open the database it names. A refusal keeps the stored
// value in force and says why.
HRESULT CIDSAdmin::CheckDatabaseValue(const VARIANT& value) {
  // Any step that raises a _com_error leads to the refusal below: a value that is not a text, a
  // string that cannot be resolved, or a database that does not open. The trial connection is
  // closed at once and is not kept for later use.
  try {
    if (value.vt != VT_BSTR) _com_issue_errorex(DISP_E_TYPEMISMATCH, "the value is not a text");
    const std::string text = _bstr_t(value.bstrVal).str();
    qm::db::ResolveConnectionString(text);
    qm::db::Connection trial;
    trial.Open(text, {}, {}, adOptionUnspecified);
    trial.Close();
    return S_OK;
  } catch (const _com_error& e) {
    const std::string why = qm::ComErrorText(e);
    g_Logger.logEvent(ProLogger::eError,
                      "CIDSAdmin::SetConfigParam: the Database value is refused, the previous one "
                      "stays in force: error 0x%x %s",
                      static_cast<unsigned>(e.Error()), why.c_str());
    qm::SetThreadErrorInfo("the Database value is refused, the previous one stays in force: " + why);
    return e.Error();
  }
}

HRESULT CIDSAdmin::GetPolicyValue(BSTR bstrName, VARIANT varDefVal, VARIANT* varResVal) {
  IDSADMIN_IMPERSONATE();
  _variant_t def(varDefVal);
  return CIDSConfigHelper::GetPolicyValue(bstrName, def, varResVal);
}

HRESULT CIDSAdmin::SetPolicyValue(BSTR bstrName, VARIANT varNewVal) {
  IDSADMIN_IMPERSONATE();
  const HRESULT hr = CIDSConfigHelper::SetPolicyValue(bstrName, varNewVal);
  // Policy values have no name space argument, so the engine is told "Policy" in its place, and
  // only after the value has been stored.
  if (SUCCEEDED(hr)) m_engine->SettingsChanged("Policy", _bstr_t(bstrName).str());
  return hr;
}

HRESULT CIDSAdmin::SetOWAMode(std::int32_t lOWAMode) {
  IDSADMIN_IMPERSONATE();
  _bstr_t ns("Configuration"), name("OWAMode");
  return CIDSConfigHelper::SetConfigParam(ns, name, _variant_t(lOWAMode));
}

HRESULT CIDSAdmin::GetOWAMode(std::int32_t* lOWAMode) {
  IDSADMIN_IMPERSONATE();
  if (!lOWAMode) return E_POINTER;
  _bstr_t ns("Configuration"), name("OWAMode");
  _variant_t value;
  // The default passed is 0. A failed read leaves the variant empty, and an empty variant or one
  // of a type other than VT_I4 also answers 0, so the caller gets S_OK with a usable number.
  CIDSConfigHelper::GetConfigParam(ns, name, _variant_t(std::int32_t{0}), &value);
  *lOWAMode = value.vt == VT_I4 ? value.lVal : 0;
  return S_OK;
}

std::string CIDSAdmin::ReadConnectionString(bool withDefault) {
  _bstr_t ns("Configuration"), name("Database");
  // Without the default an empty variant is passed, so a read that merely hands it back ends in
  // the type mismatch below instead of kDefaultDatabase.
  _variant_t def;
  if (withDefault) def = _variant_t(kDefaultDatabase);
  VARIANT out;
  VariantInit(&out);
  // Through the virtual table: the read runs as the caller.
  checkHR_error(GetConfigParam(ns, name, def, &out));
  // The false attaches the variant without copying it: value now owns the string and frees it on
  // every way out, including the raise below.
  _variant_t value(out, false);
  if (value.vt != VT_BSTR) _com_issue_error(DISP_E_TYPEMISMATCH);
  return _bstr_t(value.bstrVal).str();
}

// ---- machines and names ------------------------------------------------------

HRESULT CIDSAdmin::GetManagementMachine(BSTR* pbstrManagMachine) {
  try {
    *pbstrManagMachine = NewBstr(getManagementMachine());
    return S_OK;
  } catch (const _com_error& e) {
    return e.Error();
  }
}

HRESULT CIDSAdmin::SetManagementMachine(BSTR bstrManagMachine) {
  IDSADMIN_IMPERSONATE();
  const LONG rc = setManagementMachine(_bstr_t(bstrManagMachine).str().c_str());
  // The helper answers a Win32 code, which is wrapped for COM callers: 5 (access denied) becomes
  // 0x80070005.
  return rc == 0 ? S_OK : HRESULT_FROM_WIN32(rc);
}

HRESULT CIDSAdmin::GetNotificationMachine(BSTR* pbstrManagMachine) {
  try {
    *pbstrManagMachine = NewBstr(getNotificationMachine());
    return S_OK;
  } catch (const _com_error& e) {
    return e.Error();
  }
}

HRESULT CIDSAdmin::SetNotificationMachine(BSTR bstrManagMachine) {
  IDSADMIN_IMPERSONATE();
  const LONG rc = setNotificationMachine(_bstr_t(bstrManagMachine).str().c_str());
  return rc == 0 ? S_OK : HRESULT_FROM_WIN32(rc);
}

HRESULT CIDSAdmin::GetHostName(BSTR* pbstrHostName) {
  try {
    // Detach, on the line below, passes ownership of the string to the caller; without it the
    // string would be freed when name goes out of scope.
    _bstr_t name = getHostName();
    *pbstrHostName = name.Detach();
    return S_OK;
  } catch (const _com_error& e) {
    return e.Error();
  }
}

HRESULT CIDSAdmin::GetAllPagingCarriers(BSTR* pbstrAll) {
  const std::string file = pagingCarrierFile();
  // With no carrier file the answer is S_FALSE and the out parameter is not written.
  if (file.empty()) return S_FALSE;
  loadPagingCarriers(m_carriers, file);
  std::string all;
  // The result is a flat list of name and mail server pairs: carriers X with server m1 and Y with
  // server m2 give "X;m1;Y;m2". A carrier without a name is skipped together with its server, so
  // the pairs stay aligned for the reader.
  for (const PagingCarrier& c : m_carriers) {
    if (c.name.empty()) continue;
    if (!all.empty()) all += ";";
    all += c.name + ";" + c.mail_server;
  }
  *pbstrAll = NewBstr(all);
  return S_OK;
}

// ---- status and control --------------------------------------------------------

HRESULT CIDSAdmin::GetStatus(std::int32_t* plRes) {
  IDSADMIN_IMPERSONATE();
  // The answer is one of two values, in the numbering of Windows service states: 4 (running) when
  // this service and the web service both run and the filter is running, otherwise 1 (stopped). A
  // failed query also gives 1, not an error.
  std::int32_t result = 1;
  DWORD own = 0, web = 0;
  if (SUCCEEDED(queryServiceState("RMsvc", &own)) && SUCCEEDED(queryServiceState("W3SVC", &web)) &&
      own == 4 && web == 4 && IsFilterRunning("Quillmarch NX")) {
    result = 4;
  }
  *plRes = result;
  return S_OK;
}

HRESULT CIDSAdmin::ChangeEAMode(std::int32_t lNewVal, std::int32_t bReReadDB) {
  g_Logger.logEvent(ProLogger::eInformation, "CIDSAdmin::ChangeEAMode(%d, %d)", lNewVal, bReReadDB);
  IDSADMIN_IMPERSONATE();
  return m_engine->SetSysMode(lNewVal, bReReadDB != 0);
}

HRESULT CIDSAdmin::OperateService(std::int32_t intOperation) {
  IDSADMIN_IMPERSONATE();
  // Any nonzero value starts the web service; 0 stops it.
  return intOperation != 0 ? startService("W3SVC") : stopService("W3SVC");
}

HRESULT CIDSAdmin::GetServiceStatus(BSTR bstrServiceName, std::int32_t* plRes) {
  IDSADMIN_IMPERSONATE();
  DWORD state = 0;
  const HRESULT hr = queryServiceState(_bstr_t(bstrServiceName).str().c_str(), &state);
  // The state is handed out only when the query succeeded; otherwise the caller's variable keeps
  // its old value.
  if (SUCCEEDED(hr)) *plRes = static_cast<std::int32_t>(state);
  return hr;
}

HRESULT CIDSAdmin::GetPFStatus(std::int32_t* plRes) {
  IDSADMIN_IMPERSONATE();
  *plRes = m_engine->FirewallClosed() ? 1 : 0;
  return S_OK;
}

HRESULT CIDSAdmin::GetPFStatusFull(BSTR* pbstr) {
  IDSADMIN_IMPERSONATE();
  if (m_engine->FirewallClosed()) return S_OK;
  std::string text;
  m_engine->FirewallStatusText(text);
  *pbstr = NewBstr(text);
  return S_OK;
}

// ---- log import ------------------------------------------------------------------

HRESULT CIDSAdmin::AddIISLog(std::int32_t bSimulate, BSTR serverDir) {
  IDSADMIN_IMPERSONATE();
  // The import checks the folder against its import folders (E_ACCESSDENIED).
  const HRESULT hr = m_engine->AddIISLog(bSimulate, _bstr_t(serverDir).str());
  // Only a refused folder is reported to the caller. Every other outcome of the import answers
  // S_OK; GetStatusAddIISLog gives the status text.
  return hr == E_ACCESSDENIED ? hr : S_OK;
}

HRESULT CIDSAdmin::StopAddIISLog() {
  IDSADMIN_IMPERSONATE();
  m_engine->StopAddIISLog();
  return S_OK;
}

HRESULT CIDSAdmin::GetStatusAddIISLog(BSTR* pbstrStatus) {
  IDSADMIN_IMPERSONATE();
  *pbstrStatus = NewBstr(m_engine->GetStatusAddIISLog());
  return S_OK;
}

// ---- address lists and blocking ---------------------------------------------------

HRESULT CIDSAdmin::CreateRange() {
  IDSADMIN_IMPERSONATE();
  // Starts a new list. AddToRange then appends to it and AddToBlockedRange submits it without
  // emptying it, so leaving out this call would submit the earlier ranges again.
  m_ranges.clear();
  return S_OK;
}

HRESULT CIDSAdmin::AddToRange(std::int32_t lStart, std::int32_t lEnd, std::int32_t lTime,
                              std::int32_t lHoursRelease, std::int32_t lNotify) {
  IDSADMIN_IMPERSONATE();
  ASRange::CRange range;
  // The interface carries addresses as signed numbers. The cast keeps the 32 bits: -1062731776
  // becomes 3232235520 (0xC0A80000).
  range.Start = static_cast<std::uint32_t>(lStart);
  range.End = static_cast<std::uint32_t>(lEnd);
  range.put_time = static_cast<std::time_t>(lTime);  // the sign carries into the wider field
  range.release_hours = lHoursRelease;
  range.notify = lNotify;
  m_ranges.push_back(range);
  return S_OK;
}

HRESULT CIDSAdmin::CreateIPs() {
  IDSADMIN_IMPERSONATE();
  // Follows the same pattern as the ranges: clear here, append with AddToIPs, submit with
  // AddToBlocked, which leaves the list filled.
  m_addresses.clear();
  return S_OK;
}

HRESULT CIDSAdmin::AddToIPs(std::int32_t lIPs) {
  IDSADMIN_IMPERSONATE();
  m_addresses.push_back(static_cast<std::uint32_t>(lIPs));
  return S_OK;
}

HRESULT CIDSAdmin::AddToBlocked(std::int32_t lHoursRelease, std::int32_t lNotify) {
  bool added = false;
  for (std::uint32_t address : m_addresses) {
    // The call stands left of the ||, so it runs for every address. With the operands swapped, the
    // first success would short-circuit the rest and leave them unblocked.
    added = m_engine->BlockAddress(address, lHoursRelease, lNotify) || added;
  }
  // One message covers the whole list; an empty list, or one from which nothing was added, sends
  // none.
  if (added) m_engine->MessagetoBrackwatch(false);
  return S_OK;
}

HRESULT CIDSAdmin::AddToBlockedRange() {
  bool added = false;
  // As in AddToBlocked, the call comes before the || so that no range is skipped. Release hours
  // and notification travel inside each range, as set by AddToRange, whereas AddToBlocked applies
  // one pair to all its addresses.
  for (const ASRange::CRange& range : m_ranges) added = m_engine->BlockRange(range) || added;
  if (added) m_engine->MessagetoBrackwatch(false);
  return S_OK;
}
