/*
 * Wraps the socket layer in two objects: one pairs its start-up with its clean-up and does reverse
 * lookups, the other owns a single TCP socket. A client socket is made first, then connected, then
 * used for send, and readToEnd collects the answer until the peer closes. Errors of the raw POSIX
 * calls are stored as the last socket error before SocketError turns that into an HRESULT. The
 * socket's constructor reports failure by throwing, its other methods by what they return.
 */
#include "Common/resolver/CIDSSocketSystem.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>

#include <vector>

#include "Common/foundation/check.h"

namespace {

HRESULT SocketError() { return HRESULT_FROM_WIN32(static_cast<DWORD>(WSAGetLastError())); }

}  // namespace

CIDSSocketSystem::CIDSSocketSystem() {
  WSADATA data;
  // WSAStartup returns its error directly, so the value is kept here and not fetched with
  // WSAGetLastError.
  m_lastError = WSAStartup(MAKEWORD(2, 0), &data);
  m_started = m_lastError == 0;
}

CIDSSocketSystem::~CIDSSocketSystem() {
  if (m_started) WSACleanup();
}

HRESULT CIDSSocketSystem::GetHostByAddress(const char* address, std::string& name) {
  name.clear();
  check_NE_error(address != nullptr, E_POINTER);
  in_addr addr{};
  if (!qm::net::ParseIPv4(address, &addr)) return E_FAIL;
  std::string found;
  if (qm::net::ReverseLookupV4(addr, &found) != 0 || found.empty()) return E_FAIL;
  name = found;
  return S_OK;
}

CIDSSocket::CIDSSocket(std::uint16_t port) {
  m_socket = qm::net::OpenTcpSocket(AF_INET);
  check_error(m_socket != INVALID_SOCKET, SocketError());
  const int on = 1;
  // setsockopt reports through errno, while SocketError reads the last WSA error; without the
  // translation the exception would carry an unrelated code.
  const auto option = [&](int level, int name) {
    if (::setsockopt(m_socket, level, name, &on, sizeof on) != 0) {
      WSASetLastError(qm::net::WsaErrorFromErrno(errno));
      return false;
    }
    return true;
  };
  // An object whose constructor throws never has its destructor run, so the handle must be closed
  // here before the exception goes on.
  try {
    check_error(option(SOL_SOCKET, SO_REUSEADDR) && option(IPPROTO_TCP, TCP_NODELAY) &&
                    option(SOL_SOCKET, SO_KEEPALIVE),
                SocketError());
    if (port == 0) return;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    // listen runs only after a successful bind, and errno is stored at once for the check below
    // that throws.
    if (::bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(m_socket, 5) != 0)
      WSASetLastError(qm::net::WsaErrorFromErrno(errno));
    else
      return;
    check_error(false, SocketError());
  } catch (...) {
    closesocket(m_socket);
    m_socket = INVALID_SOCKET;
    throw;
  }
}

CIDSSocket::~CIDSSocket() {
  if (m_socket == INVALID_SOCKET) return;
  ::shutdown(m_socket, SHUT_RDWR);
  closesocket(m_socket);
  m_socket = INVALID_SOCKET;
}

HRESULT CIDSSocket::connect(const char* host, std::uint16_t port) {
  check_NE_error(host != nullptr, E_INVALIDARG);
  in_addr addr{};
  if (!qm::net::ParseIPv4(host, &addr)) {
    std::vector<in_addr> found;
    check_NE_error(qm::net::ResolveHostV4(host, &found) == 0, E_FAIL);
    check_NE_error(!found.empty(), E_FAIL);
    addr = found.front();
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr = addr;
  peer.sin_port = htons(port);
  if (qm::net::ConnectBlocking(m_socket, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0)
    return SocketError();
  return S_OK;
}

int CIDSSocket::send(const char* bytes, int length) {
  if (m_socket == INVALID_SOCKET || !bytes || length < 0) return -1;
  const int sent = qm::net::Send(m_socket, bytes, static_cast<std::size_t>(length));
  return sent == SOCKET_ERROR ? -1 : sent;
}

HRESULT CIDSSocket::readToEnd(std::string& text) {
  check_NE_error(m_socket != INVALID_SOCKET, E_UNEXPECTED);
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole reply, so a server that sends a byte now and then cannot stretch
  // the wait.
  const auto deadline = Clock::now() + m_receiveTimeout;
  std::vector<char> buffer(64 * 1024);
  std::size_t kept = 0;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return HRESULT_FROM_WIN32(WSAETIMEDOUT);
    const int ready = qm::net::PollOne(m_socket, qm::net::WaitFor::kRead, left);
    if (ready == 0) return HRESULT_FROM_WIN32(WSAETIMEDOUT);
    if (ready == SOCKET_ERROR) return SocketError();
    const int got = qm::net::Recv(m_socket, buffer.data(), 65535);
    if (got == 0) return S_OK;
    if (got == SOCKET_ERROR) return SocketError();
    // kept counts the bytes of this call, not what text held before. With 1,040,000 kept, room is
    // 8,576 and a receive of 65,535 bytes is cut to that; returning at the cap keeps the
    // subtraction from wrapping.
    const std::size_t room = kMaxReply - kept;
    const std::size_t take = std::min(room, static_cast<std::size_t>(got));
    text.append(buffer.data(), take);
    kept += take;
    if (kept >= kMaxReply) return S_OK;
  }
}
