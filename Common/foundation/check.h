// The checking macros: every failed check writes one error entry (type 2)
// to g_Logger with the HRESULT, the source file, the line and the failing
// function's signature, and then raises a _com_error carrying the HRESULT
// (check_error, checkHR_error, RM_CHECKSRV_NULL_error) or returns it from the
// enclosing function (check_NE_error, checkHR_NE_error).
//
//   check_error(cond, hr)       raise hr when cond is false
//   checkHR_error(hr)           raise hr when it is a failure
//   RM_CHECKSRV_NULL_error(hr)  raise hr when a call to the service failed
//   check_NE_error(cond, hr)    return hr when cond is false
//   checkHR_NE_error(hr)        return hr when it is a failure
//
// The HRESULT expression is evaluated once, and only when the check fails
// (check_error, check_NE_error) or to be tested (the others).
#pragma once

#include "Common/foundation/ProLogger.h"
#include "platform/base/hresult.h"
#include "platform/com/com_error.h"

#define QM_CHECK_LOG_(kind, verb, hr)                                                          \
  g_Logger.logEvent(::ProLogger::eError, kind ": " verb " hr=0x%x, file %s, line %d, func %s", \
                    static_cast<unsigned>(hr), __FILE__, __LINE__, __PRETTY_FUNCTION__)

#define check_error(cond, hr)                                        \
  do {                                                               \
    if (!(cond)) {                                                   \
      const HRESULT qm_check_hr_ = (hr);                             \
      QM_CHECK_LOG_("check_error", "throw com_error", qm_check_hr_); \
      _com_issue_error(qm_check_hr_);                                \
    }                                                                \
  } while (0)

#define checkHR_error(hr)                                              \
  do {                                                                 \
    const HRESULT qm_check_hr_ = (hr);                                 \
    if (FAILED(qm_check_hr_)) {                                        \
      QM_CHECK_LOG_("checkHR_error", "throw com_error", qm_check_hr_); \
      _com_issue_error(qm_check_hr_);                                  \
    }                                                                  \
  } while (0)

#define RM_CHECKSRV_NULL_error(hr)                                              \
  do {                                                                          \
    const HRESULT qm_check_hr_ = (hr);                                          \
    if (FAILED(qm_check_hr_)) {                                                 \
      QM_CHECK_LOG_("RM_CHECKSRV_NULL_error", "throw com_error", qm_check_hr_); \
      _com_issue_error(qm_check_hr_);                                           \
    }                                                                           \
  } while (0)

#define check_NE_error(cond, hr)                               \
  do {                                                         \
    if (!(cond)) {                                             \
      const HRESULT qm_check_hr_ = (hr);                       \
      QM_CHECK_LOG_("check_NE_error", "return", qm_check_hr_); \
      return qm_check_hr_;                                     \
    }                                                          \
  } while (0)

#define checkHR_NE_error(hr)                                     \
  do {                                                           \
    const HRESULT qm_check_hr_ = (hr);                           \
    if (FAILED(qm_check_hr_)) {                                  \
      QM_CHECK_LOG_("checkHR_NE_error", "return", qm_check_hr_); \
      return qm_check_hr_;                                       \
    }                                                            \
  } while (0)
