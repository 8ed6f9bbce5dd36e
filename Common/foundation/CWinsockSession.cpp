#include "Common/foundation/CWinsockSession.h"

#include "Common/foundation/ProLogger.h"
#include "platform/net/winsock.h"

CWinsockSession::CWinsockSession() {
  WSADATA data;
  m_started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

CWinsockSession::~CWinsockSession() {
  if (m_started) {
    WSACleanup();
  }
}

std::string CWinsockSession::lookupHostName(const char* address) const {
  if (!m_started || address == nullptr || *address == '\0') {
    return {};
  }
  in_addr parsed{};
  std::string name;
  int rc = WSAEINVAL;
  if (qm::net::ParseIPv4(address, &parsed)) {
    rc = qm::net::ReverseLookupV4(parsed, &name);
  }
  if (rc != 0 || name.empty()) {
    WSASetLastError(rc != 0 ? rc : WSANO_DATA);
    g_Logger.logEvent(2, "gethostbyaddr() failed. Error #: %ld",
                      static_cast<long>(WSAGetLastError()));
    return {};
  }
  return name;
}
