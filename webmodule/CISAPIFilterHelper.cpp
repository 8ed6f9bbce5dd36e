/*
 * Reads the method, URL, query and cookies of a request for a filter. The notification type picks
 * the source: pseudo-headers for method and target at pre-processing, server variables otherwise.
 * GetURL and GetQueryString cut their parts from one target kept in m_target, which SetURL drops.
 */
#include "webmodule/CISAPIFilterHelper.h"

#include "platform/isapi/module_entry.h"
#include "webmodule/filter_parameters.h"
#include "webmodule/host_text.h"

CISAPIFilterHelper::CISAPIFilterHelper(HTTP_FILTER_CONTEXT* pfc, DWORD type, void* data)
    : m_pfc(pfc), m_type(type), m_data(data) {}

std::string CISAPIFilterHelper::GetServerVariable(const char* name) {
  if (m_pfc == nullptr || m_pfc->GetServerVariable == nullptr) return std::string();
  return ReadHostText([&](void* buffer, DWORD* size) {
    return m_pfc->GetServerVariable(m_pfc, name, buffer, size);
  });
}

std::string CISAPIFilterHelper::GetHeader(const char* name) {
  // The type test guards the cast: for a log notification m_data points to a different structure.
  if (m_type != SF_NOTIFY_PREPROC_HEADERS || m_data == nullptr) return std::string();
  auto* headers = static_cast<HTTP_FILTER_PREPROC_HEADERS*>(m_data);
  if (headers->GetHeader == nullptr) return std::string();
  return ReadHostText(
      [&](void* buffer, DWORD* size) { return headers->GetHeader(m_pfc, name, buffer, size); });
}

std::string CISAPIFilterHelper::GetMethod() {
  return m_type == SF_NOTIFY_PREPROC_HEADERS ? GetHeader(QM_ISAPI_HEADER_METHOD)
                                             : GetServerVariable("REQUEST_METHOD");
}

const std::string& CISAPIFilterHelper::Target() {
  // The optional tells "not read yet" from "read as empty", so an empty target is not asked for
  // again.
  if (!m_target) m_target = GetHeader(QM_ISAPI_HEADER_URL);
  return *m_target;
}

std::string CISAPIFilterHelper::GetURL() {
  if (m_type != SF_NOTIFY_PREPROC_HEADERS) return GetServerVariable("URL");
  return std::string(PathOfTarget(Target()));
}

std::string CISAPIFilterHelper::GetQueryString() {
  if (m_type == SF_NOTIFY_PREPROC_HEADERS) return std::string(QueryOfTarget(Target()));
  return GetServerVariable("QUERY_STRING");
}

std::string CISAPIFilterHelper::GetParameters() {
  return FilterParameters(GetQueryString(), GetServerVariable("HTTP_COOKIE"));
}

void CISAPIFilterHelper::SendUnavailable() {
  if (m_pfc == nullptr || m_pfc->ServerSupportFunction == nullptr) return;
  // The host takes the header text as an integer argument, hence the cast.
  m_pfc->ServerSupportFunction(m_pfc, SF_REQ_SEND_RESPONSE_HEADER,
                               const_cast<char*>("503 Service Unavailable"),
                               reinterpret_cast<ULONG_PTR>("Retry-After: 5\r\n\r\n"), 0);
}

void CISAPIFilterHelper::SetURL(const char* url) {
  if (m_type != SF_NOTIFY_PREPROC_HEADERS || m_data == nullptr) return;
  auto* headers = static_cast<HTTP_FILTER_PREPROC_HEADERS*>(m_data);
  if (headers->SetHeader != nullptr) headers->SetHeader(m_pfc, QM_ISAPI_HEADER_URL, url);
  // The next Target() asks the host again, so later reads show what the host holds and not merely
  // what was requested here.
  m_target.reset();
}
