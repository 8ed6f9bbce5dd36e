#include "Common/foundation/connection.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/gensock.h"

namespace {

using qm::net::WaitFor;

bool AllDigits(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') {
      return false;
    }
  }
  return true;
}

// The port in host byte order, or a result code.
int ResolvePort(const char* service, std::uint16_t* port) {
  if (service == nullptr || *service == '\0') {
    return GENSOCK_ERR_CANT_RESOLVE_SERVICE;
  }
  if (AllDigits(service)) {
    unsigned long value = 0;
    for (const char* p = service; *p != '\0'; ++p) {
      value = value * 10 + static_cast<unsigned long>(*p - '0');
      if (value > 65535) {
        return GENSOCK_ERR_CANT_RESOLVE_SERVICE;
      }
    }
    *port = static_cast<std::uint16_t>(value);
    return 0;
  }
  const int rc = qm::net::ResolveService(service, port);
  if (rc == 0) {
    return 0;
  }
  if (rc == WSANO_DATA || rc == WSANO_RECOVERY) {
    return GENSOCK_ERR_CANT_RESOLVE_SERVICE;
  }
  return rc - 5000;
}

bool IsDroppedConnection(int wsaError) {
  switch (wsaError) {
    case WSAENETDOWN:
    case WSAENETUNREACH:
    case WSAENETRESET:
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAENOTCONN:
      return true;
    default:
      return false;
  }
}

}  // namespace

connection::~connection() {
  if (m_socket != INVALID_SOCKET) {
    closesocket(m_socket);
  }
}

int connection::open_socket(const char* host, const char* service) {
  std::uint16_t port = 0;
  const int portResult = ResolvePort(service, &port);
  if (portResult != 0) {
    return portResult;
  }

  in_addr address{};
  const std::string hostText = host != nullptr ? host : "";
  if (!qm::net::ParseIPv4(hostText, &address)) {
    std::vector<in_addr> addresses;
    if (qm::net::ResolveHostV4(hostText, &addresses) != 0) {
      return GENSOCK_ERR_CANT_RESOLVE_HOSTNAME;
    }
    address = addresses.front();
  }

  const SOCKET s = qm::net::OpenTcpSocket(AF_INET);
  if (s == INVALID_SOCKET) {
    return GENSOCK_ERR_CANT_GET_SOCKET;
  }
  m_socket = s;
  qm::net::SetDontLinger(s);

  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr = address;
  // A blocking connect ends with EWOULDBLOCK once the send time-out runs out:
  // that bounds it (a host that never answers would hold it for minutes).
  timeval bound{};
  bound.tv_sec = static_cast<long>(kConnectWait.count() / 1000);
  bound.tv_usec = static_cast<long>(kConnectWait.count() % 1000) * 1000;
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  if (qm::net::ConnectBlocking(s, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    const int error = WSAGetLastError();
    if (error == WSAECONNREFUSED) {
      return GENSOCK_ERR_CONNECTION_REFUSED;
    }
    if (error == WSAEWOULDBLOCK) {
      g_Logger.logEvent(0, "connect to %s timed out", hostText.c_str());
    } else {
      g_Logger.logEvent(0, "unexpected error %d from winsock", error);
    }
    return GENSOCK_ERR_CANT_CONNECT;
  }
  timeval none{};
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  adopt_socket(s);
  return 0;
}

void connection::adopt_socket(SOCKET s) {
  m_socket = s;
  std::uint32_t on = 1;
  ioctlsocket(s, FIONBIO, &on);
  m_readPos = 0;
  m_inCount = 0;
  m_outCount = 0;
  m_wait = kDefaultWait;
}

int connection::get_buffer(bool noWait) {
  const auto wait = noWait ? std::chrono::milliseconds(0) : m_wait;
  const int ready = qm::net::PollOne(m_socket, WaitFor::kRead, wait);
  if (ready == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    if (noWait && error == WSAEINPROGRESS) {
      return GENSOCK_WAIT_A_BIT;
    }
    g_Logger.logEvent(0, "connection::get_buffer() unexpected error from select: %d", error);
  } else if (ready == 0 && noWait) {
    return GENSOCK_WAIT_A_BIT;
  }

  m_readPos = 0;
  m_inCount = 0;
  const int got = qm::net::Recv(m_socket, m_inBuffer.data(), m_inBuffer.size());
  if (got == 0) {
    return GENSOCK_ERR_NOT_CONNECTED;
  }
  if (got == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) {
      return GENSOCK_WAIT_A_BIT;
    }
    if (IsDroppedConnection(error)) {
      return GENSOCK_ERR_NOT_CONNECTED;
    }
    g_Logger.logEvent(0, "connection::get_buffer() unexpected error: %d", error);
    return GENSOCK_ERR_READING_SOCKET;
  }
  m_inCount = static_cast<std::uint32_t>(got);
  return 0;
}

int connection::get_char(bool noWait, char* character) {
  if (m_readPos >= m_inCount) {
    const int rc = get_buffer(noWait);
    if (rc != 0) {
      return rc;
    }
  }
  *character = m_inBuffer[m_readPos++];
  return 0;
}

int connection::put_data(const char* data, std::size_t length) {
  using Clock = std::chrono::steady_clock;
  // The wait bounds the time the peer may take no data at all; every piece
  // it takes starts the wait afresh.
  auto giveUp = Clock::now() + m_wait;
  while (length > 0) {
    const auto left =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now()),
                 std::chrono::milliseconds(0));
    if (qm::net::PollOne(m_socket, WaitFor::kWrite, left) == SOCKET_ERROR) {
      g_Logger.logEvent(0, "connection::put_data() unexpected error from select: %d",
                        WSAGetLastError());
    }
    const std::size_t piece = std::min(length, kBufferSize);
    const int sent = qm::net::Send(m_socket, data, piece);
    if (sent == SOCKET_ERROR) {
      const int error = WSAGetLastError();
      if (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS) {
        if (Clock::now() >= giveUp) {
          return GENSOCK_WAIT_A_BIT;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (error == WSAENOTCONN) {
        return GENSOCK_ERR_NOT_CONNECTED;
      }
      g_Logger.logEvent(0, "connection::put_data() unexpected error from send(): %d", error);
      return GENSOCK_ERR_SENDING_DATA;
    }
    data += sent;
    length -= static_cast<std::size_t>(sent);
    giveUp = Clock::now() + m_wait;
    if (length > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return 0;
}

int connection::put_data_buffered(const char* data, std::size_t length) {
  while (length > 0) {
    const std::size_t room = kBufferSize - m_outCount;
    const std::size_t take = std::min(room, length);
    std::memcpy(m_outBuffer.data() + m_outCount, data, take);
    m_outCount += static_cast<std::uint32_t>(take);
    data += take;
    length -= take;
    if (m_outCount == kBufferSize) {
      const int rc = put_data(m_outBuffer.data(), kBufferSize);
      if (rc != 0) {
        return rc;
      }
      m_outCount = 0;
    }
  }
  return 0;
}

int connection::flush_output() {
  const int rc = put_data(m_outBuffer.data(), m_outCount);
  m_outCount = 0;
  return rc;
}

int connection::close_socket() {
  // The descriptor is gone whatever close answers: its number may be reused
  // at once, so it is never closed again.
  const int rc = closesocket(m_socket);
  m_socket = INVALID_SOCKET;
  return rc != 0 ? GENSOCK_ERR_CLOSING : 0;
}
