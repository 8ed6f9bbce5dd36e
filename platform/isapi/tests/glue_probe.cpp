// A web module for the glue tests: each entry point throws when its input
// asks for it, and the extension reads one block through the host to show
// where a failing callback's code ends up.
#include <cstdio>
#include <stdexcept>

#include "platform/isapi/module_entry.h"

namespace {

// Inputs that make an entry point throw a std::exception, or something else.
constexpr DWORD kThrowStd = 0xE0000001u;
constexpr DWORD kThrowOther = 0xE0000002u;

// Reports go into the log field of the last control block seen.
EXTENSION_CONTROL_BLOCK* g_reportTo = nullptr;

void ThrowIfAsked(DWORD value) {
  if (value == kThrowStd) throw std::runtime_error("probe failure");
  if (value == kThrowOther) throw 42;
}

}  // namespace

namespace qm::isapi::module {

BOOL GetFilterVersion(HTTP_FILTER_VERSION* pVer) {
  ThrowIfAsked(pVer->dwServerFilterVersion);
  pVer->dwFilterVersion = HTTP_FILTER_REVISION;
  return TRUE;
}

DWORD HttpFilterProc(HTTP_FILTER_CONTEXT*, DWORD notificationType, LPVOID) {
  ThrowIfAsked(notificationType);
  return SF_STATUS_REQ_HANDLED_NOTIFICATION;
}

BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer) {
  ThrowIfAsked(pVer->dwExtensionVersion);
  pVer->dwExtensionVersion = HSE_VERSION;
  return TRUE;
}

DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {
  g_reportTo = pECB;
  ThrowIfAsked(pECB->dwHttpStatusCode);
  char block[16];
  DWORD size = sizeof block;
  if (!HostCall(pECB->ReadClient(pECB->ConnID, block, &size))) return GetLastError();
  return HSE_STATUS_SUCCESS;
}

BOOL TerminateExtension(DWORD dwFlags) {
  ThrowIfAsked(dwFlags);
  return dwFlags != HSE_TERM_ADVISORY_UNLOAD;
}

void ReportEntryPointException(const char* entryPoint, const char* what) noexcept {
  if (g_reportTo != nullptr)
    std::snprintf(g_reportTo->lpszLogData, HSE_LOG_BUFFER_LEN, "%s:%s", entryPoint, what);
}

}  // namespace qm::isapi::module
