// File: module_entry.h
//
// The module's side of the interface: what a web module implements behind
// the five exported entry points, and how it calls back into the host.
//
// The glue (glue/entry_points.cpp, linked into the module by
// qm_isapi_module() in glue.cmake) owns the exported C symbols
// GetFilterVersion, HttpFilterProc, GetExtensionVersion, HttpExtensionProc
// and TerminateExtension. Each forwards to the function of the same name
// below and catches every exception there, so none unwinds into the host's
// C code. When one escapes, the glue reports it through
// ReportEntryPointException and answers:
//   GetFilterVersion, GetExtensionVersion  FALSE (the host does not use a
//                                          module that failed to describe
//                                          itself)
//   HttpFilterProc                         SF_STATUS_REQ_NEXT_NOTIFICATION
//                                          (the request passes unchanged)
//   HttpExtensionProc                      HSE_STATUS_ERROR
//   TerminateExtension                     TRUE (the host may unload)
// Nothing else of the module is exported.
//
// Host callbacks answer their Win32 code (isapi.h); HostCall turns that back
// into the documented TRUE/FALSE plus the calling thread's last error, so
// the module's code reads GetLastError() after a failed call as it would on
// the original interface.
#pragma once

#include "platform/isapi/isapi.h"

namespace qm::isapi {

// TRUE for ERROR_SUCCESS; otherwise sets the thread's last error to code and
// answers FALSE. Usage: HostCall(ecb->ReadClient(ecb->ConnID, buf, &n)).
inline BOOL HostCall(DWORD code) {
  if (code == ERROR_SUCCESS) return TRUE;
  SetLastError(code);
  return FALSE;
}

namespace module {

// Implemented by the module, one definition each; called by the glue on the
// host's threads, many at once.
BOOL GetFilterVersion(HTTP_FILTER_VERSION* pVer);
DWORD HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType, LPVOID pvNotification);
BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer);
DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB);
BOOL TerminateExtension(DWORD dwFlags);

// Implemented by the module: an exception left entryPoint (its exported
// name); what is the exception's what() text, "" for one that is not a
// std::exception. Should log; anything it throws is dropped.
void ReportEntryPointException(const char* entryPoint, const char* what) noexcept;

}  // namespace module
}  // namespace qm::isapi
