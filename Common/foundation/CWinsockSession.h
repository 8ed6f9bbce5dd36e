// A socket-layer session for the lifetime of the object, with a reverse
// lookup of IPv4 addresses.
#pragma once

#include <string>

class CWinsockSession {
 public:
  // Starts the socket layer (version 2.2); the session is usable when that
  // succeeded.
  CWinsockSession();
  ~CWinsockSession();
  CWinsockSession(const CWinsockSession&) = delete;
  CWinsockSession& operator=(const CWinsockSession&) = delete;

  bool isStarted() const { return m_started; }

  // The host name of a dotted IPv4 address from the reverse lookup; empty
  // when the session is not started, the address is missing or invalid, or
  // it has no name (the last two are logged as errors).
  std::string lookupHostName(const char* address) const;

 private:
  bool m_started = false;
};
