/*
 * Carries out Winsock-style calls on POSIX sockets. When a system call fails, its errno is turned
 * into a WSA number through one table; the socket calls store that number per thread and return
 * -1, while the lookup helpers return the number itself and leave the stored one alone. Resolver
 * results have a mapping of their own, which goes back to the errno table for EAI_SYSTEM. Success
 * does not clear the stored error, so it is meaningful only straight after a failure. The start
 * count is shared by all threads, but the socket calls do not consult it.
 */
#include "platform/net/winsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

thread_local int t_lastSocketError = 0;
std::atomic<int> g_startCount{0};

int Fail(int wsaError) {
  t_lastSocketError = wsaError;
  return SOCKET_ERROR;
}

// Must come straight after the failed call, since a later library call may overwrite errno.
int FailErrno() { return Fail(qm::net::WsaErrorFromErrno(errno)); }

// unique_ptr skips its deleter for a null pointer, so a lookup that produced no list frees
// nothing.
struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// strncpy writes no terminator when the text fills the space, hence the explicit one. The size
// must be at least 1, or size - 1 wraps around.
void CopyText(char* dest, std::size_t size, const char* text) {
  std::strncpy(dest, text, size - 1);
  dest[size - 1] = '\0';
}

}  // namespace

int WSAStartup(WORD version, WSADATA* data) {
  // The major version sits in the low byte: 0x0102 is version 2.1, not 1.2.
  const BYTE major = static_cast<BYTE>(version & 0xFF);
  const BYTE minor = static_cast<BYTE>(version >> 8);
  if (major < 1 || (major == 1 && minor < 1)) {
    return WSAVERNOTSUPPORTED;
  }
  if (data == nullptr) {
    return WSAEFAULT;
  }
  const WORD highest = MAKEWORD(2, 2);
  // A request above 2.2 is lowered to 2.2, so 3.0 gets 2.2; 1.1 or 2.0 is echoed back unchanged.
  data->wVersion = (major > 2 || (major == 2 && minor > 2)) ? highest : version;
  data->wHighVersion = highest;
  CopyText(data->szDescription, sizeof data->szDescription, "POSIX sockets");
  CopyText(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
  // Counted only once both checks have passed, so a refused start leaves nothing to clean up.
  g_startCount.fetch_add(1);
  return 0;
}

int WSACleanup() {
  int count = g_startCount.load();
  // A failed exchange reloads count, so the test for zero is repeated on the fresh value. A plain
  // decrement could take the count below zero when two threads race to end the last start.
  while (count > 0) {
    if (g_startCount.compare_exchange_weak(count, count - 1)) {
      return 0;
    }
  }
  return Fail(WSANOTINITIALISED);
}

int WSAGetLastError() { return t_lastSocketError; }
void WSASetLastError(int error) { t_lastSocketError = error; }

int closesocket(SOCKET s) {
  if (s < 0) {
    return Fail(WSAENOTSOCK);
  }
  // The descriptor is released even when close reports EINTR or EIO, so it is
  // never closed twice.
  if (::close(s) != 0 && errno != EINTR) {
    return FailErrno();
  }
  return 0;
}

int ioctlsocket(SOCKET s, long command, std::uint32_t* arg) {
  if (command != static_cast<long>(FIONBIO) || arg == nullptr) {
    return Fail(WSAEINVAL);
  }
  const int flags = ::fcntl(s, F_GETFL, 0);
  if (flags < 0) {
    return FailErrno();
  }
  // Starts from the current flags so that the socket's other status flags survive the change.
  const int wanted = *arg != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(s, F_SETFL, wanted) != 0) {
    return FailErrno();
  }
  return 0;
}

namespace qm::net {

namespace {

// errno values and the WSA numbers the system logs for them. EAGAIN stands
// for EWOULDBLOCK too (one value on Linux); EINPROGRESS is a non-blocking
// connect under way, which Winsock reports as WSAEWOULDBLOCK.
struct ErrnoToWsa {
  int errnoValue;
  int wsa;
};
// Several errno values share one WSA number, so the mapping cannot be reversed: EPIPE and
// ECONNRESET both become 10054.
constexpr ErrnoToWsa kErrnoToWsa[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAENOTSOCK},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEWOULDBLOCK},  // a non-blocking connect under way
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};
// With distinct values, an unlisted EWOULDBLOCK would fall through to WSAEINVAL, and callers would
// take a retry for a hard error.
static_assert(EAGAIN == EWOULDBLOCK, "EWOULDBLOCK needs a row of its own");

}  // namespace

int WsaErrorFromErrno(int e) {
  if (e == 0) return 0;
  for (const ErrnoToWsa& row : kErrnoToWsa) {
    if (row.errnoValue == e) return row.wsa;
  }
  return WSAEINVAL;
}

int WsaErrorFromGai(int gaiResult, int savedErrno) {
  switch (gaiResult) {
    case 0:
      return 0;
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
      return WSANO_DATA;
#endif
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAIL:
      return WSANO_RECOVERY;
    case EAI_SERVICE:
      return WSATYPE_NOT_FOUND;
    case EAI_MEMORY:
      return WSA_NOT_ENOUGH_MEMORY;
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE:
      return WSAESOCKTNOSUPPORT;
    case EAI_OVERFLOW:
      return WSAEFAULT;
    case EAI_SYSTEM:
      return WsaErrorFromErrno(savedErrno);
    default:
      return WSANO_RECOVERY;
  }
}

SOCKET OpenTcpSocket(int family) {
  // Setting close-on-exec at creation leaves no gap in which another thread's fork and exec could
  // inherit the socket.
  const SOCKET s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    FailErrno();
    return INVALID_SOCKET;
  }
  return s;
}

int SetDontLinger(SOCKET s) {
  linger off{};
  off.l_onoff = 0;
  off.l_linger = 0;
  if (::setsockopt(s, SOL_SOCKET, SO_LINGER, &off, sizeof off) != 0) {
    return FailErrno();
  }
  return 0;
}

int ConnectBlocking(SOCKET s, const sockaddr* address, socklen_t length) {
  if (::connect(s, address, length) == 0) {
    return 0;
  }
  if (errno != EINTR) {
    return FailErrno();
  }
  // Interrupted: the connection goes on in the background; wait for its end.
  for (;;) {
    // POLLOUT is reported when the connect ends, whether it succeeded or failed, so readiness
    // alone does not prove a connection.
    pollfd entry{s, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, -1);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      return FailErrno();
    }
    int error = 0;
    socklen_t size = sizeof error;
    // The outcome of the connect arrives in the option value, not in errno, which is why it goes
    // through Fail below: ECONNREFUSED here becomes 10061.
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
      return FailErrno();
    }
    return error == 0 ? 0 : Fail(WsaErrorFromErrno(error));
  }
}

int Send(SOCKET s, const void* bytes, std::size_t length) {
  for (;;) {
    // May accept fewer bytes than asked; the caller has to send the rest. EINTR means nothing was
    // transferred yet, so repeating the call duplicates no data.
    const ssize_t sent = ::send(s, bytes, length, MSG_NOSIGNAL);
    if (sent >= 0) {
      return static_cast<int>(sent);
    }
    if (errno != EINTR) {
      return FailErrno();
    }
  }
}

int Recv(SOCKET s, void* bytes, std::size_t length) {
  for (;;) {
    const ssize_t got = ::recv(s, bytes, length, 0);
    if (got >= 0) {
      return static_cast<int>(got);
    }
    if (errno != EINTR) {
      return FailErrno();
    }
  }
}

int PollOne(SOCKET s, WaitFor what, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  // A fixed deadline keeps repeated signals from stretching the wait, as each retry polls only for
  // what is left.
  const auto end = Clock::now() + wait;
  pollfd entry{s, static_cast<short>(what == WaitFor::kRead ? POLLIN : POLLOUT), 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // A negative timeout would make poll wait forever, so an expired deadline becomes 0, a single
    // check without waiting. The cap of 1 << 30 ms, about 12 days, keeps the value within int.
    const int timeout =
        left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    entry.revents = 0;
    const int ready = ::poll(&entry, 1, timeout);
    if (ready > 0) {
      // poll counts a descriptor that is not open as ready, so it has to be told apart from real
      // readiness.
      if (entry.revents & POLLNVAL) {
        return Fail(WSAENOTSOCK);
      }
      return 1;
    }
    if (ready == 0) {
      return 0;
    }
    if (errno != EINTR) {
      return FailErrno();
    }
  }
}

bool ParseIPv4(const std::string& text, in_addr* address) {
  if (text.empty()) {
    return false;
  }
  in_addr parsed{};
  if (::inet_aton(text.c_str(), &parsed) == 0) {
    return false;
  }
  *address = parsed;
  return true;
}

int ResolveService(const std::string& service, std::uint16_t* port) {
  if (service.empty()) {
    return WSANO_DATA;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* raw = nullptr;
  // With no host given, only the port in the results matters. A decimal string such as "25" is
  // accepted as well as a name.
  const int rc = ::getaddrinfo(nullptr, service.c_str(), &hints, &raw);
  const int saved = errno;
  AddrInfoList list(raw);
  // No host was passed, so EAI_NONAME can only concern the service. The general mapping would
  // report a missing host instead.
  if (rc == EAI_SERVICE || rc == EAI_NONAME) {
    return WSANO_DATA;
  }
  if (rc != 0) {
    return WsaErrorFromGai(rc, saved);
  }
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      *port = ntohs(in->sin_port);
      return 0;
    }
  }
  return WSANO_DATA;
}

int ResolveHostV4(const std::string& host, std::vector<in_addr>* addresses) {
  addresses->clear();
  if (host.empty()) {
    return WSAHOST_NOT_FOUND;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* raw = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  const int saved = errno;
  AddrInfoList list(raw);
  if (rc != 0) {
    return WsaErrorFromGai(rc, saved);
  }
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      addresses->push_back(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr);
    }
  }
  return addresses->empty() ? WSANO_DATA : 0;
}

int ReverseLookupV4(const in_addr& address, std::string* name) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr = address;
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD makes an address without a name fail; otherwise its numeric text would come back
  // as if it were the name.
  const int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&in), sizeof in, host, sizeof host,
                               nullptr, 0, NI_NAMEREQD);
  const int saved = errno;
  if (rc == EAI_NONAME) {
    return WSANO_DATA;
  }
  if (rc != 0) {
    return WsaErrorFromGai(rc, saved);
  }
  *name = host;
  return 0;
}

int NumericHost(const sockaddr* address, socklen_t length, std::string* text) {
  char host[128] = {};
  // NI_NUMERICHOST formats the address without a name lookup. The family comes from the address
  // passed in, so this is not limited to IPv4.
  const int rc = ::getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  const int saved = errno;
  if (rc != 0) {
    return WsaErrorFromGai(rc, saved);
  }
  *text = host;
  return 0;
}

int GetHostName(char* buf, int size) {
  if (buf == nullptr || size <= 0) {
    return Fail(WSAEFAULT);
  }
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0) {
    return FailErrno();
  }
  // POSIX does not promise a terminator when gethostname truncates the name.
  name[HOST_NAME_MAX] = '\0';
  const std::size_t length = std::strlen(name);
  // The terminator needs room too: a 4-character name requires size 5. A name that does not fit
  // leaves buf untouched rather than cut short.
  if (length + 1 > static_cast<std::size_t>(size)) {
    return Fail(WSAEFAULT);
  }
  std::memcpy(buf, name, length + 1);
  return 0;
}

}  // namespace qm::net
