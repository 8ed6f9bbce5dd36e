/*
 * Turns requests to the service's administration object into calls by name and its answers into
 * plain C++ values. GetAdminConfig has to succeed before a request can reach the service. Call
 * then sends a single request and RunSequence a series that builds on state held in the service
 * object; both go through CallByName and reconnect when the server has become unavailable. The
 * static converters turn the returned VARIANT into a number, a text or a recordset and raise an
 * error on an answer they cannot convert. Remember and LogError share m_lastError and
 * m_lastErrorText, which a later success does not clear.
 */
#include "Common/admin/CIDSAdminConfig.h"

#include <charconv>
#include <memory>

#include "Common/admin/admin_activation.h"
#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Include/Vettor/Vettor.h"
#include "platform/base/text.h"
#include "platform/com/error_info.h"
#include "platform/com/rpc/class_registry.h"

// Recordsets arrive by value: this process must be able to rebuild them.
CIDSAdminConfig::CIDSAdminConfig() { qm::db::RegisterRecordsetValueClass(); }
CIDSAdminConfig::~CIDSAdminConfig() = default;

// ---- connection ------------------------------------------------------------

HRESULT CIDSAdminConfig::GetAdminConfig(const CONNECTINFO* info) {
  try {
    // The record is replaced before anything can fail, so after a failed connect Reconnect aims at
    // the new computer while m_pIDSAdmin may still belong to the old one. Reconnect passes
    // m_connectInfo itself, which makes this a self-assignment.
    if (info) {
      m_connectInfo = *info;
    } else {
      m_connectInfo.machine = getComputerName().str();
      m_connectInfo.user.clear();
      m_connectInfo.WipePassword();
      m_connectInfo.extra.clear();
    }
    // An explicit identity only for a named user; a password alone is not used.
    std::unique_ptr<admin_link::AdminIdentity> identity;
    if (!m_connectInfo.user.empty()) {
      identity = std::make_unique<admin_link::AdminIdentity>();
      identity->user = qm::Utf8ToUtf16(m_connectInfo.user);
      // The machine name serves as the domain, so user "bob" on machine "SRV1" is presented as an
      // account of SRV1 itself.
      identity->domain = qm::Utf8ToUtf16(m_connectInfo.machine);
      identity->password = qm::Utf8ToUtf16(m_connectInfo.password);
    }
    CLSID clsid{};
    // Remember has to see the HRESULT before the check raises, because it collects the description
    // the thread holds for that failure.
    checkHR_error(Remember(qm::com::ClsidFromProgId(vettor::kIDSAdminProgId, &clsid)));
    CComPtr<IDispatch> object;
    checkHR_error(Remember(
        admin_link::CreateAdminObject(clsid, m_connectInfo.machine, identity.get(), &object)));
    check_error(object != nullptr, E_NOINTERFACE);
    // The transport applies the identity at activation; there is no proxy
    // blanket to set afterwards.
    CComPtr<IDispatch> dispatch;
    checkHR_error(object.QueryInterface(&dispatch));
    // The member is assigned last: a failure in an earlier step leaves the previous interface
    // connected and usable.
    m_pIDSAdmin = dispatch;
    return S_OK;
  } catch (const _com_error& e) {
    LogError("GetAdminConfig", e);
    return e.Error();
  }
}

// GetPolicyVal catches a failed read itself and answers the default it was given, so an unreadable
// MaxTrainingRecords ends as 200 and not as the 0 set here.
bool CIDSAdminConfig::Init() {
  m_MaxTrainingRecords = m_CollectTrainingRecords = m_OnIntrusionAttempt = 0;
  m_SecurityLogPolicy = m_NotifyFilter = 0;
  try {
    m_MaxTrainingRecords = GetPolicyVal("MaxTrainingRecords", 200);
    m_CollectTrainingRecords = GetPolicyVal("CollectTrainingRecords", 3);
    m_OnIntrusionAttempt = GetPolicyVal("OnIntrusionAttempt", 17);
    m_SecurityLogPolicy = GetPolicyVal("SecurityLogPolicy", 5);
    m_NotifyFilter = GetPolicyVal("NotifyFilter", 15);
  } catch (const _com_error& e) {
    LogError("Init", e);
    return false;
  }
  return true;
}

// ---- the call by name --------------------------------------------------------

HRESULT CIDSAdminConfig::CallByName(const char* method, const std::vector<_variant_t>& args,
                                    VARIANT* result) {
  // Call and RunSequence test m_pIDSAdmin before they come here. The look-up and the invocation
  // share one HRESULT, so Remember records a failure of either.
  return Remember(admin_link::InvokeByName(m_pIDSAdmin, method, args, result));
}

HRESULT CIDSAdminConfig::Remember(HRESULT hr) {
  if (SUCCEEDED(hr)) return hr;
  CComPtr<IErrorInfo> info;
  // GetErrorInfo hands over the thread's error object and clears it, so it can be read only once.
  // Without an object the text becomes empty, which also removes the description of an earlier
  // failure.
  GetErrorInfo(0, &info);
  m_lastError = hr;
  m_lastErrorText = info ? qm::ErrorInfoDescription(info) : std::string();
  // Put back for the caller's own use of it.
  if (info) SetErrorInfo(0, info);
  return hr;
}

std::string CIDSAdminConfig::LastErrorText() const {
  if (!m_lastErrorText.empty()) return m_lastErrorText;
  return _com_error(m_lastError).ErrorMessage();
}

void CIDSAdminConfig::Reconnect() {
  g_Logger.logEvent(ProLogger::eError, "Trying to obtain new service instance ...");
  GetAdminConfig(&m_connectInfo);  // a failure keeps the old interface
}

HRESULT CIDSAdminConfig::Call(const char* method, std::initializer_list<_variant_t> args,
                              VARIANT* result) {
  if (!m_pIDSAdmin) return Remember(E_POINTER);
  // Both attempts use this one list. The last error is saved as well, because the failed first
  // attempt, and a failed reconnect, overwrite it through Remember.
  const std::vector<_variant_t> list(args);
  const HRESULT lastError = m_lastError;
  const std::string lastErrorText = m_lastErrorText;
  const HRESULT hr = CallByName(method, list, result);
  // Only this one code leads to a second attempt; every other result, success or failure, goes
  // straight back to the caller.
  if (hr != RPC_S_SERVER_UNAVAILABLE_HR) return hr;
  Reconnect();
  // Frees whatever the first attempt left in the result, so that the retry starts from an empty
  // VARIANT.
  if (result) VariantClear(result);
  const HRESULT retried = CallByName(method, list, result);
  // A call that succeeds on the new instance did not fail: the lost
  // connection is not its error.
  if (SUCCEEDED(retried)) {
    m_lastError = lastError;
    m_lastErrorText = lastErrorText;
  }
  return retried;
}

HRESULT CIDSAdminConfig::RunSequence(const std::vector<SequenceCall>& calls) {
  // The scratch lists live in the service object: after a reconnect the new
  // object has none of the entries sent so far, so the sequence starts again
  // from its first call (once). On the first call a reconnect is its plain
  // retry.
  bool restarted = false;
  std::size_t i = 0;
  while (i < calls.size()) {
    if (!m_pIDSAdmin) return E_POINTER;
    HRESULT hr = CallByName(calls[i].method, calls[i].args, nullptr);
    if (hr == RPC_S_SERVER_UNAVAILABLE_HR) {
      Reconnect();
      // With the calls create, add A, add B, commit and a loss at add B (i = 2), the sequence goes
      // back to i = 0 and sends create and add A again before add B. At i = 0 nothing has been
      // sent yet, so the call is simply repeated below.
      if (i > 0 && !restarted) {
        restarted = true;
        i = 0;
        continue;
      }
      hr = CallByName(calls[i].method, calls[i].args, nullptr);
    }
    if (FAILED(hr)) return hr;
    ++i;
  }
  return S_OK;
}

// ---- results and errors ----------------------------------------------------

void CIDSAdminConfig::LogError(const char* operation, const _com_error& e) {
  // An exception with the code already remembered but no description of its own must not erase the
  // text Remember stored. A different code, or a description, replaces it.
  if (e.Error() != m_lastError || !e.Description().empty()) m_lastErrorText = e.Description();
  m_lastError = e.Error();
  g_Logger.logEvent(ProLogger::eError, "error in CIDSAdminConfig::%s, error 0x%x %s", operation,
                    static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
}

// VT_INT can be read through lVal because both members are 32 bits wide at the same place in the
// VARIANT's union.
std::int32_t CIDSAdminConfig::IntResult(const VARIANT& result) {
  if (result.vt == VT_I4 || result.vt == VT_INT) return result.lVal;
  if (result.vt == VT_BSTR) {
    const std::string text = qm::BstrToUtf8(result.bstrVal);
    std::int32_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // The whole text must be consumed: "42" and "-5" are accepted, while "42 ", "+5", an empty
    // text and "3000000000", which exceeds 32 bits, all raise the type mismatch.
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec == std::errc() && end == last && first != last) return value;
    _com_issue_errorex(DISP_E_TYPEMISMATCH, "the service answered a text that is no integer");
  }
  _com_issue_errorex(DISP_E_TYPEMISMATCH, "the service answered a value of type " +
                                              std::to_string(result.vt) + ", not an integer");
}

std::string CIDSAdminConfig::TextResult(const VARIANT& result) {
  if (result.vt == VT_BSTR) return qm::BstrToUtf8(result.bstrVal);
  // The conversion goes into a separate variant, so the caller's result stays unchanged; a VT_I4
  // of 7 comes back as "7".
  _variant_t text;
  checkHR_error(VariantChangeType(&text, &result, 0, VT_BSTR));
  return qm::BstrToUtf8(text.bstrVal);
}

_RecordsetPtr CIDSAdminConfig::RecordsetResult(VARIANT& result) {
  // rs stays null for any other type and for a null pointer, so callers must test the recordset
  // even when no error was logged.
  _RecordsetPtr rs;
  // An object that is no recordset gives none, without an error.
  if (result.vt == VT_DISPATCH && result.pdispVal) rs = qm::db::RecordsetFromDispatch(result.pdispVal);
  VariantClear(&result);  // the rows outlive the object
  return rs;
}

// ---- configuration and policy values ----------------------------------------

int CIDSAdminConfig::GetIntValue(const std::string& name, int defaultValue) {
  int value = defaultValue;
  try {
    _variant_t out;
    RM_CHECKSRV_NULL_error(Call("GetConfigParam", {_variant_t("Configuration"), _variant_t(name),
                                                   _variant_t(std::int32_t{defaultValue})},
                                &out));
    value = IntResult(out);
  } catch (const _com_error& e) {
    // The entry includes the name of the value, which LogError has no place for. LastError is left
    // as Call recorded it, so an answer that IntResult rejects is logged here without changing it.
    g_Logger.logEvent(ProLogger::eError, "error in CIDSAdminConfig::GetIntValue ('%s'), error 0x%x %s",
                      name.c_str(), static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
  }
  return value;
}

std::string CIDSAdminConfig::GetStrValue(const std::string& name) {
  std::string value;
  try {
    _variant_t out;
    // The empty text is the default sent along with the request. The caller gets the same empty
    // string after a failure, so the result alone does not tell the two apart.
    RM_CHECKSRV_NULL_error(Call("GetConfigParam",
                                {_variant_t("Configuration"), _variant_t(name), _variant_t("")},
                                &out));
    value = TextResult(out);
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "error in CIDSAdminConfig::GetStrValue (%s), error 0x%x %s",
                      name.c_str(), static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
  }
  return value;
}

bool CIDSAdminConfig::SetValue(const std::string& name, int value) {
  try {
    RM_CHECKSRV_NULL_error(Call("SetConfigParam", {_variant_t("Configuration"), _variant_t(name),
                                                   _variant_t(std::int32_t{value})}));
    return true;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "error in CIDSAdminConfig::SetValue (%s), error 0x%x %s",
                      name.c_str(), static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return false;
  }
}

bool CIDSAdminConfig::SetValue(const std::string& name, const std::string& value) {
  try {
    RM_CHECKSRV_NULL_error(Call("SetConfigParam",
                                {_variant_t("Configuration"), _variant_t(name), _variant_t(value)}));
    return true;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "error in CIDSAdminConfig::SetValue (%s), error 0x%x %s",
                      name.c_str(), static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return false;
  }
}

// The default is used twice: the service receives it as an argument, and it is the answer here
// when the call or the conversion fails. LogError also makes a rejected answer visible in
// LastError.
std::int32_t CIDSAdminConfig::GetPolicyVal(const std::string& name, std::int32_t defaultValue) {
  std::int32_t value = defaultValue;
  try {
    _variant_t out;
    RM_CHECKSRV_NULL_error(
        Call("GetPolicyValue", {_variant_t(name), _variant_t(defaultValue)}, &out));
    value = IntResult(out);
  } catch (const _com_error& e) {
    LogError("GetPolicyVal", e);
  }
  return value;
}

// The caller gets the code of the exception, while LastError keeps what Call recorded, since this
// entry is written without LogError.
HRESULT CIDSAdminConfig::SetPolicyVal(const std::string& name, std::int32_t value) {
  try {
    RM_CHECKSRV_NULL_error(Call("SetPolicyValue", {_variant_t(name), _variant_t(value)}));
    return S_OK;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "error in CIDSAdminConfig::SetPolicyVal (%s), error 0x%x %s",
                      name.c_str(), static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
}
