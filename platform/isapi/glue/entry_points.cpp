// The five exported entry points of a web module: each forwards to the
// module's implementation (module_entry.h) and lets no exception reach the
// host.
#include <exception>
#include <type_traits>

#include "platform/isapi/module_entry.h"

#define QM_ISAPI_EXPORT __attribute__((visibility("default")))

namespace {

namespace module = qm::isapi::module;

void Report(const char* entryPoint, const char* what) noexcept {
  try {
    module::ReportEntryPointException(entryPoint, what);
  } catch (...) {  // the reporter's own failure has nowhere left to go
  }
}

// Runs call; when it throws, reports and answers onException.
template <typename Result, typename Call>
Result Guarded(const char* entryPoint, Result onException, Call&& call) noexcept {
  try {
    return call();
  } catch (const std::exception& e) {
    Report(entryPoint, e.what());
  } catch (...) {
    Report(entryPoint, "");
  }
  return onException;
}

}  // namespace

extern "C" {

QM_ISAPI_EXPORT BOOL GetFilterVersion(HTTP_FILTER_VERSION* pVer) {
  return Guarded<BOOL>("GetFilterVersion", FALSE, [&] { return module::GetFilterVersion(pVer); });
}

QM_ISAPI_EXPORT DWORD HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType,
                                     LPVOID pvNotification) {
  return Guarded<DWORD>("HttpFilterProc", SF_STATUS_REQ_NEXT_NOTIFICATION, [&] {
    return module::HttpFilterProc(pfc, notificationType, pvNotification);
  });
}

QM_ISAPI_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer) {
  return Guarded<BOOL>("GetExtensionVersion", FALSE,
                       [&] { return module::GetExtensionVersion(pVer); });
}

QM_ISAPI_EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {
  return Guarded<DWORD>("HttpExtensionProc", HSE_STATUS_ERROR,
                        [&] { return module::HttpExtensionProc(pECB); });
}

QM_ISAPI_EXPORT BOOL TerminateExtension(DWORD dwFlags) {
  return Guarded<BOOL>("TerminateExtension", TRUE,
                       [&] { return module::TerminateExtension(dwFlags); });
}

}  // extern "C"

// The exported definitions must match the host's view of them.
static_assert(std::is_same_v<decltype(&GetFilterVersion), PFN_GETFILTERVERSION>);
static_assert(std::is_same_v<decltype(&HttpFilterProc), PFN_HTTPFILTERPROC>);
static_assert(std::is_same_v<decltype(&GetExtensionVersion), PFN_GETEXTENSIONVERSION>);
static_assert(std::is_same_v<decltype(&HttpExtensionProc), PFN_HTTPEXTENSIONPROC>);
static_assert(std::is_same_v<decltype(&TerminateExtension), PFN_TERMINATEEXTENSION>);
