/*
 * Forwards intrusion texts to an administration object activated over COM on a chosen machine.
 * Both init methods go through Connect, which raises on failure; they turn a raised _com_error
 * into a log entry and a returned HRESULT. LogIntrusion then uses the pointer and host name that
 * Connect stored, so an init has to succeed first.
 */
#include "vettor/CIntrusionLogger.h"

#include "Common/admin/admin_activation.h"
#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/foundation/util.h"
#include "Include/Vettor/Vettor.h"
#include "platform/com/rpc/class_registry.h"

void CIntrusionLogger::Connect(const std::string& machine) {
  CLSID clsid{};
  checkHR_error(qm::com::ClsidFromProgId(vettor::kIDSAdminProgId, &clsid));
  CComPtr<IDispatch> object;
  checkHR_error(admin_link::CreateAdminObject(clsid, machine, nullptr, &object));
  check_error(object != nullptr, E_NOINTERFACE);
  // Fetched into a local before either member changes: if this raises during a reconnect, the
  // earlier object and its host name stay paired and usable.
  _bstr_t hostName = getHostName();
  m_pAdmin = object;
  m_hostName = hostName;
}

HRESULT CIntrusionLogger::Init(const char* machine) {
  try {
    Connect(machine ? machine : "");
    return S_OK;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "InitInrusionLogger error = 0x%x %s)",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
}

HRESULT CIntrusionLogger::InitLocally() {
  try {
    Connect(getComputerName().str());
    return S_OK;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "InitInrusionLogger locally error = 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
}

void CIntrusionLogger::Release() { m_pAdmin.Release(); }

HRESULT CIntrusionLogger::LogIntrusion(const char* eventText) {
  admin_link::RevertToSelf();
  try {
    check_error(m_pAdmin != nullptr, E_POINTER);
    // Argument order is host name, then event text. A null text is sent as an empty string, and no
    // result value is asked for.
    checkHR_error(admin_link::InvokeByName(
        m_pAdmin, "LogIntrusion", {_variant_t(m_hostName), _variant_t(eventText ? eventText : "")},
        nullptr));
    return S_OK;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CIntrusionLogger::LogIntrusion error = 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
}
