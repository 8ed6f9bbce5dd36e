// CIDSSocketSystem: a guard of the socket layer's start-up (version 2.0)
// with the reverse lookup of an IPv4 address; CIDSSocket: one IPv4 TCP
// socket, a client (port 0) or a listener on a port.
//
// Failures are logged through g_Logger with the checking macros' texts.
// Each object is used by one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/hresult.h"
#include "platform/net/winsock.h"

class CIDSSocketSystem {
 public:
  CIDSSocketSystem();
  ~CIDSSocketSystem();
  CIDSSocketSystem(const CIDSSocketSystem&) = delete;
  CIDSSocketSystem& operator=(const CIDSSocketSystem&) = delete;

  bool Started() const { return m_started; }
  int LastError() const { return m_lastError; }

  // The name of a dotted IPv4 address by reverse lookup: S_OK with the name;
  // E_FAIL and an empty name for text that is not an address or an address
  // without a name; E_POINTER (logged) for a null address.
  HRESULT GetHostByAddress(const char* address, std::string& name);

 private:
  bool m_started = false;
  int m_lastError = 0;
};

class CIDSSocket {
 public:
  // The largest reply readToEnd keeps, and how long it waits in all.
  static constexpr std::size_t kMaxReply = 1 << 20;
  static constexpr std::chrono::milliseconds kReceiveTimeout{10000};

  // A TCP socket with SO_REUSEADDR, TCP_NODELAY and SO_KEEPALIVE; a port
  // other than 0 makes it listen there (any address, backlog 5). A failure
  // is logged and raised as _com_error with the socket error's HRESULT.
  explicit CIDSSocket(std::uint16_t port = 0);
  ~CIDSSocket();
  CIDSSocket(const CIDSSocket&) = delete;
  CIDSSocket& operator=(const CIDSSocket&) = delete;

  // Connects to a dotted address or a host name (its first IPv4 address).
  // E_INVALIDARG for a null name, E_FAIL when the name does not resolve
  // (both logged); the socket error's HRESULT when the connect fails.
  HRESULT connect(const char* host, std::uint16_t port);
  // One send: the bytes sent, or -1.
  int send(const char* bytes, int length);
  // Appends what arrives until the peer closes: S_OK. The wait ends with
  // HRESULT_FROM_WIN32(WSAETIMEDOUT) when nothing closes it within the
  // receive time-out, and reading stops (S_OK) at kMaxReply bytes. E_UNEXPECTED
  // (logged) for a closed socket; the socket error's HRESULT for a failed receive.
  HRESULT readToEnd(std::string& text);

  void SetReceiveTimeout(std::chrono::milliseconds wait) { m_receiveTimeout = wait; }
  SOCKET Handle() const { return m_socket; }

 private:
  SOCKET m_socket = INVALID_SOCKET;
  std::chrono::milliseconds m_receiveTimeout = kReceiveTimeout;
};
