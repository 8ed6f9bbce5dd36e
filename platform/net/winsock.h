// Winsock stand-in: the TCP client calls, name lookups and error numbers the
// system's socket code uses, over POSIX sockets.
//
// What it reproduces:
// - The WSA error numbers (WSAECONNREFUSED 10061, WSAEWOULDBLOCK 10035,
//   WSAHOST_NOT_FOUND 11001 ...). Every call that fails stores one as the
//   calling thread's last socket error (WSAGetLastError); errno values and
//   getaddrinfo/getnameinfo results are mapped onto them, so the numbers the
//   system logs and turns into its own codes are the familiar ones.
// - WSAStartup/WSACleanup with a process-wide start count. Nothing needs
//   starting on Linux; the count only keeps the calls' contract (version
//   check, WSANOTINITIALISED from a cleanup without a start).
// - closesocket and ioctlsocket(FIONBIO) under their Windows names.
//
// What it leaves out: select and fd_set (a wait on one socket is PollOne, on
// poll(2), without the 64-socket limit), gethostbyname/gethostbyaddr (not
// thread-safe; lookups go through getaddrinfo/getnameinfo), IPv6 for the
// helpers that the system uses only for IPv4, overlapped I/O.
//
// Threads: every function may be called from any thread; the last error is
// per thread. Sends never raise SIGPIPE.
#pragma once

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/net/export.h"

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

// Winsock error numbers (documented values).
inline constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSATYPE_NOT_FOUND = 10109;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

constexpr WORD MAKEWORD(BYTE low, BYTE high) {
  return static_cast<WORD>(low | (static_cast<WORD>(high) << 8));
}

struct WSADATA {
  WORD wVersion = 0;
  WORD wHighVersion = 0;
  char szDescription[257] = {};
  char szSystemStatus[129] = {};
};

// Starts the socket layer for the caller. Versions below 1.1 give
// WSAVERNOTSUPPORTED; a null data pointer gives WSAEFAULT; otherwise 0 and
// the start count grows. The result is the error itself (not the last error).
QM_NET_API int WSAStartup(WORD version, WSADATA* data);

// Ends one start: 0, or SOCKET_ERROR with WSANOTINITIALISED when no start is
// outstanding.
QM_NET_API int WSACleanup();

QM_NET_API int WSAGetLastError();
QM_NET_API void WSASetLastError(int error);

// Closes a socket: 0, or SOCKET_ERROR with the last error set.
QM_NET_API int closesocket(SOCKET s);

// FIONBIO (the value of <sys/ioctl.h>): *arg non-zero switches the socket to non-blocking mode, 0
// back to blocking. Other commands give SOCKET_ERROR with WSAEINVAL.
QM_NET_API int ioctlsocket(SOCKET s, long command, std::uint32_t* arg);

namespace qm::net {

// The WSA number for an errno value (0 for 0; WSAEINVAL for values without
// a closer match).
QM_NET_API int WsaErrorFromErrno(int errnoValue);

// The WSA number for a getaddrinfo/getnameinfo result (EAI_*); savedErrno is
// errno right after the call, used for EAI_SYSTEM.
QM_NET_API int WsaErrorFromGai(int gaiResult, int savedErrno);

// A new TCP socket of the family (close-on-exec), or INVALID_SOCKET with the
// last error set.
QM_NET_API SOCKET OpenTcpSocket(int family = AF_INET);

// Turns lingering off on close, as SO_DONTLINGER does. 0 or SOCKET_ERROR.
QM_NET_API int SetDontLinger(SOCKET s);

// A blocking connect (a signal does not abort it). 0, or SOCKET_ERROR with
// the last error (WSAECONNREFUSED, WSAETIMEDOUT, WSAENETUNREACH ...).
QM_NET_API int ConnectBlocking(SOCKET s, const sockaddr* address, socklen_t length);

// send/recv: the byte count, or SOCKET_ERROR with the last error
// (WSAEWOULDBLOCK when a non-blocking socket is not ready). Send never
// raises SIGPIPE; a send to a peer that has gone gives WSAECONNRESET.
// Recv gives 0 when the peer closed the connection.
QM_NET_API int Send(SOCKET s, const void* bytes, std::size_t length);
QM_NET_API int Recv(SOCKET s, void* bytes, std::size_t length);

enum class WaitFor { kRead, kWrite };

// Waits until the socket is readable or writable (an error or hang-up counts
// as ready, so the following recv/send reports it). 1 when ready, 0 when the
// wait passed, SOCKET_ERROR with the last error when poll fails.
QM_NET_API int PollOne(SOCKET s, WaitFor what, std::chrono::milliseconds wait);

// A dotted IPv4 text (the forms inet_addr accepts) into an address; false for
// anything else.
QM_NET_API bool ParseIPv4(const std::string& text, in_addr* address);

// The TCP port of a service name ("smtp") in host byte order: 0 with the
// port, or a WSA number (WSANO_DATA for an unknown service).
QM_NET_API int ResolveService(const std::string& service, std::uint16_t* port);

// The IPv4 addresses of a host name or dotted address, in the resolver's
// order: 0 with at least one address, or a WSA number (WSAHOST_NOT_FOUND ...).
QM_NET_API int ResolveHostV4(const std::string& host, std::vector<in_addr>* addresses);

// The name of an IPv4 address from the reverse lookup: 0 with the name, or a
// WSA number (WSANO_DATA when the address has no name).
QM_NET_API int ReverseLookupV4(const in_addr& address, std::string* name);

// The numeric text of a socket address ("127.0.0.1"): 0 or a WSA number.
QM_NET_API int NumericHost(const sockaddr* address, socklen_t length, std::string* text);

// The local host name into buf (NUL-terminated): 0, or SOCKET_ERROR with
// WSAEFAULT when it does not fit in size bytes.
QM_NET_API int GetHostName(char* buf, int size);

}  // namespace qm::net
