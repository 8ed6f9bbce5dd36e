// A web module over the request helpers, for their tests on the test host.
// The request's "X-Helper" header says what it does:
//   "echo"     reads the whole entity (at most X-Cap bytes, default 4096)
//              and sends it back as one asynchronous response; the
//              completion routine ends the request
//   "error"    answers the plain 500 page
//   "headers"  sends the X-Status status with no headers and writes
//              ALL_HTTP back
// A failed step answers "500 Server Error" through sendServerErrorPage.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/isapi/module_entry.h"
#include "webmodule/isapi_request.h"

namespace {

void Completion(EXTENSION_CONTROL_BLOCK*, PVOID context, DWORD, DWORD) {
  delete static_cast<ISAPI_REQUEST*>(context);  // ends the request with keep-alive
}

DWORD Echo(EXTENSION_CONTROL_BLOCK* ecb, ISAPI_REQUEST* request) {
  ISAPI_STRING cap;
  const DWORD limit =
      request->GetVariable("HTTP_X_CAP", cap) ? std::strtoul(cap.GetText(), nullptr, 10) : 4096;
  ISAPI_BUFFER entity(limit);
  if (!request->ReadAllEntity(entity)) {
    delete request;
    return sendServerErrorPage(ecb);
  }
  request->SetBodyLimit(ISAPI_BUFFER::kUnbounded);
  request->AppendBody(entity.GetData(), entity.GetDataSize());
  if (!request->SendCompleteResponse(&Completion, 0)) {
    delete request;
    return HSE_STATUS_ERROR;
  }
  return HSE_STATUS_PENDING;
}

}  // namespace

namespace qm::isapi::module {

BOOL GetFilterVersion(HTTP_FILTER_VERSION*) { return FALSE; }
DWORD HttpFilterProc(HTTP_FILTER_CONTEXT*, DWORD, LPVOID) { return SF_STATUS_REQ_NEXT_NOTIFICATION; }

BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer) {
  pVer->dwExtensionVersion = HSE_VERSION;
  std::snprintf(pVer->lpszExtensionDesc, sizeof pVer->lpszExtensionDesc, "%s", "helper test module");
  return TRUE;
}

DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  auto* request = new ISAPI_REQUEST(ecb);
  ISAPI_STRING what;
  if (!request->GetVariable("HTTP_X_HELPER", what)) what.Assign("");
  if (std::strcmp(what.GetText(), "echo") == 0) return Echo(ecb, request);
  if (std::strcmp(what.GetText(), "headers") == 0) {
    ISAPI_STRING status, all;
    request->GetVariable("HTTP_X_STATUS", status);
    if (!request->GetVariable("ALL_HTTP", all) ||
        !request->SendHeadersAndFormat(status.GetText(), "\r\n", "%s", all.GetText())) {
      delete request;
      return sendServerErrorPage(ecb);
    }
    delete request;
    return HSE_STATUS_SUCCESS;
  }
  delete request;
  return sendServerErrorPage(ecb);
}

BOOL TerminateExtension(DWORD) { return TRUE; }
void ReportEntryPointException(const char*, const char*) noexcept {}

}  // namespace qm::isapi::module
