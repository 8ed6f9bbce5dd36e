// Shared by the files of CIDSAdmin: the impersonation step every acting
// member starts with, and the error lines of the families.
#pragma once

#include <string>
#include <utility>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "platform/com/com_error.h"
#include "platform/db/recordset_dispatch.h"
#include "vettor/caller_impersonation.h"

// Runs the member as its caller; a failure is logged and answered.
#define IDSADMIN_IMPERSONATE()                                                            \
  do {                                                                                    \
    const HRESULT qm_imp_hr_ = ::vettor::CoImpersonateClient();                           \
    if (FAILED(qm_imp_hr_)) {                                                             \
      g_Logger.logEvent(                                                                  \
          ::ProLogger::eError, "Impersonation error: hr=0x%x, file %s, line %d, func %s", \
          static_cast<unsigned>(qm_imp_hr_), __FILE__, __LINE__, __PRETTY_FUNCTION__);    \
      return qm_imp_hr_;                                                                  \
    }                                                                                     \
  } while (0)

// Runs an open; a failure is logged with the checking macro's line and
// raised again with its description.
#define IDSADMIN_CHECKED_OPEN(expr)                                          \
  do {                                                                       \
    try {                                                                    \
      expr;                                                                  \
    } catch (const _com_error& qm_open_e_) {                                 \
      QM_CHECK_LOG_("checkHR_error", "throw com_error", qm_open_e_.Error()); \
      throw;                                                                 \
    }                                                                        \
  } while (0)

namespace cidsadmin {

// "CIDSAdmin::<method> error 0x%x %s" for a COM error; answers its code.
inline HRESULT LogComError(const char* method, const _com_error& e) {
  g_Logger.logEvent(ProLogger::eError, "CIDSAdmin::%s error 0x%x %s", method,
                    static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
  return e.Error();
}
// "CIDSAdmin::<method> error" for any other failure; answers E_FAIL.
inline HRESULT LogOtherError(const char* method) {
  g_Logger.logEvent(ProLogger::eError, "CIDSAdmin::%s error", method);
  return E_FAIL;
}

// Hands rs to the caller as a recordset object (it travels by value); a
// failure is raised and *out is left alone.
inline void HandOverRecordset(qm::db::RecordsetPtr rs, IDispatch** out) {
  IDispatch* object = nullptr;
  const HRESULT hr = qm::db::MakeRecordsetDispatch(std::move(rs), &object);
  if (FAILED(hr)) _com_issue_error(hr);
  *out = object;
}

// A decimal number as the statements append it.
inline std::string Decimal(long long n) { return std::to_string(n); }

}  // namespace cidsadmin
