// CISAPIFilterHelper: one filter notification's view of its request, made
// for the call and dropped after it. Every text it reads comes from the
// client; a variable or header the host does not give reads as empty.
#pragma once

#include <optional>
#include <string>

#include "platform/isapi/isapi.h"

class CISAPIFilterHelper {
 public:
  // type: SF_NOTIFY_PREPROC_HEADERS (data: HTTP_FILTER_PREPROC_HEADERS) or
  // SF_NOTIFY_LOG (data: HTTP_FILTER_LOG); all three are borrowed.
  CISAPIFilterHelper(HTTP_FILTER_CONTEXT* pfc, DWORD type, void* data);

  std::string GetServerVariable(const char* name);
  // Pre-processing only; empty for other notifications.
  std::string GetHeader(const char* name);
  // The pseudo-header "METHOD" at pre-processing, else REQUEST_METHOD.
  std::string GetMethod();
  // The pseudo-header "URL" cut before its first "?" (unless that is its
  // first character) at pre-processing, else the variable URL.
  std::string GetURL();
  // The query as sent: after the "?" of the pseudo-header "URL" at
  // pre-processing, else the variable QUERY_STRING.
  std::string GetQueryString();
  // The values text (filter_parameters.h) of the query and the cookies.
  std::string GetParameters();
  // Ends the request with "503 Service Unavailable" (the engine is not
  // ready); the filter then answers SF_STATUS_REQ_FINISHED.
  void SendUnavailable();
  // Rewrites the request's target; pre-processing only.
  void SetURL(const char* url);

 private:
  // The pseudo-header "URL", read once for the notification.
  const std::string& Target();

  HTTP_FILTER_CONTEXT* m_pfc;
  DWORD m_type;
  void* m_data;
  std::optional<std::string> m_target;
};
