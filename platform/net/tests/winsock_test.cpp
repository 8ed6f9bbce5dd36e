// The Winsock stand-in: error numbers, start count, loopback I/O, lookups.
#include "platform/net/winsock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// A listening loopback socket on a free port.
struct Listener {
  SOCKET fd = INVALID_SOCKET;
  sockaddr_in address{};

  Listener() {
    fd = qm::net::OpenTcpSocket();
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  ~Listener() { closesocket(fd); }
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&address); }
};

TEST(WsaError, FromErrnoTable) {
  struct Case {
    int errnoValue;
    int wsa;
  };
  const Case cases[] = {
      {0, 0},
      {EAGAIN, WSAEWOULDBLOCK},
      {EINPROGRESS, WSAEWOULDBLOCK},
      {ECONNREFUSED, WSAECONNREFUSED},
      {ETIMEDOUT, WSAETIMEDOUT},
      {ECONNRESET, WSAECONNRESET},
      {EPIPE, WSAECONNRESET},
      {ENOTCONN, WSAENOTCONN},
      {ENETDOWN, WSAENETDOWN},
      {ENETUNREACH, WSAENETUNREACH},
      {EHOSTUNREACH, WSAEHOSTUNREACH},
      {ECONNABORTED, WSAECONNABORTED},
      {EADDRINUSE, WSAEADDRINUSE},
      {EMFILE, WSAEMFILE},
      {ENOTSOCK, WSAENOTSOCK},
      {EBADF, WSAENOTSOCK},
      {EINTR, WSAEINTR},
      {EACCES, WSAEACCES},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qm::net::WsaErrorFromErrno(c.errnoValue), c.wsa) << std::strerror(c.errnoValue);
  }
  EXPECT_EQ(WSAECONNREFUSED, 10061);
  EXPECT_EQ(WSAETIMEDOUT, 10060);
  EXPECT_EQ(WSAEWOULDBLOCK, 10035);
  EXPECT_EQ(WSAHOST_NOT_FOUND, 11001);
}

TEST(WsaError, FromGaiTable) {
  struct Case {
    int gai;
    int savedErrno;
    int wsa;
  };
  const Case cases[] = {
      {0, 0, 0},
      {EAI_NONAME, 0, WSAHOST_NOT_FOUND},
      {EAI_AGAIN, 0, WSATRY_AGAIN},
      {EAI_FAIL, 0, WSANO_RECOVERY},
      {EAI_SERVICE, 0, WSATYPE_NOT_FOUND},
      {EAI_MEMORY, 0, WSA_NOT_ENOUGH_MEMORY},
      {EAI_SYSTEM, ECONNREFUSED, WSAECONNREFUSED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qm::net::WsaErrorFromGai(c.gai, c.savedErrno), c.wsa) << c.gai;
  }
}

TEST(WSAStartup, VersionsAndCount) {
  WSADATA data;
  EXPECT_EQ(WSAStartup(MAKEWORD(1, 0), &data), WSAVERNOTSUPPORTED);
  EXPECT_EQ(WSAStartup(MAKEWORD(0, 9), &data), WSAVERNOTSUPPORTED);
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), nullptr), WSAEFAULT);
  ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(1, 1));
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST(Socket, LoopbackConnectSendRecvAndClose) {
  Listener listener;
  SOCKET client = qm::net::OpenTcpSocket();
  ASSERT_NE(client, INVALID_SOCKET);
  EXPECT_EQ(qm::net::SetDontLinger(client), 0);
  ASSERT_EQ(qm::net::ConnectBlocking(client, listener.addr(), sizeof listener.address), 0);
  SOCKET server = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(server, 0);

  std::uint32_t on = 1;
  ASSERT_EQ(ioctlsocket(client, FIONBIO, &on), 0);
  char buf[16];
  EXPECT_EQ(qm::net::Recv(client, buf, sizeof buf), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_EQ(qm::net::PollOne(client, qm::net::WaitFor::kRead, std::chrono::milliseconds(20)), 0);
  EXPECT_EQ(qm::net::PollOne(client, qm::net::WaitFor::kWrite, std::chrono::milliseconds(20)), 1);

  EXPECT_EQ(qm::net::Send(server, "hello", 5), 5);
  ASSERT_EQ(qm::net::PollOne(client, qm::net::WaitFor::kRead, std::chrono::seconds(5)), 1);
  ASSERT_EQ(qm::net::Recv(client, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  // The peer closes: readable, and recv gives 0; a later send gives an error
  // (never SIGPIPE).
  closesocket(server);
  ASSERT_EQ(qm::net::PollOne(client, qm::net::WaitFor::kRead, std::chrono::seconds(5)), 1);
  EXPECT_EQ(qm::net::Recv(client, buf, sizeof buf), 0);
  int result = 0;
  for (int i = 0; i < 50 && result != SOCKET_ERROR; ++i) {
    result = qm::net::Send(client, "x", 1);
    ::usleep(1000);
  }
  EXPECT_EQ(result, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  EXPECT_EQ(closesocket(client), 0);
  EXPECT_EQ(closesocket(INVALID_SOCKET), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST(Socket, ConnectRefusedGivesWsaeconnrefused) {
  sockaddr_in address{};
  {
    Listener listener;  // take a free port, then let it go
    address = listener.address;
  }
  SOCKET client = qm::net::OpenTcpSocket();
  ASSERT_NE(client, INVALID_SOCKET);
  EXPECT_EQ(qm::net::ConnectBlocking(client, reinterpret_cast<sockaddr*>(&address), sizeof address),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  closesocket(client);
}

TEST(Socket, IoctlRejectsOtherCommands) {
  SOCKET s = qm::net::OpenTcpSocket();
  std::uint32_t arg = 1;
  EXPECT_EQ(ioctlsocket(s, 0x1234, &arg), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  closesocket(s);
}

TEST(Lookup, ParseIPv4Table) {
  struct Case {
    const char* text;
    bool ok;
    const char* dotted;
  };
  const Case cases[] = {
      {"127.0.0.1", true, "127.0.0.1"}, {"10.1.2.3", true, "10.1.2.3"},
      {"127.1", true, "127.0.0.1"},     {"", false, nullptr},
      {"localhost", false, nullptr},    {"300.1.1.1", false, nullptr},
      {"1.2.3.4.5", false, nullptr},
  };
  for (const Case& c : cases) {
    in_addr address{};
    EXPECT_EQ(qm::net::ParseIPv4(c.text, &address), c.ok) << c.text;
    if (c.ok) {
      char text[INET_ADDRSTRLEN];
      EXPECT_STREQ(::inet_ntop(AF_INET, &address, text, sizeof text), c.dotted);
    }
  }
}

TEST(Lookup, ServiceNames) {
  std::uint16_t port = 0;
  EXPECT_EQ(qm::net::ResolveService("", &port), WSANO_DATA);
  EXPECT_EQ(qm::net::ResolveService("no-such-service-here", &port), WSANO_DATA);
  EXPECT_EQ(qm::net::ResolveService("2525", &port), 0);
  EXPECT_EQ(port, 2525);
  std::ifstream services("/etc/services");
  std::string all((std::istreambuf_iterator<char>(services)), std::istreambuf_iterator<char>());
  if (all.find("\nsmtp") == std::string::npos) {
    GTEST_SKIP() << "/etc/services has no smtp entry";
  }
  EXPECT_EQ(qm::net::ResolveService("smtp", &port), 0);
  EXPECT_EQ(port, 25);
}

TEST(Lookup, HostsAndReverse) {
  std::vector<in_addr> addresses;
  ASSERT_EQ(qm::net::ResolveHostV4("127.0.0.1", &addresses), 0);
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0].s_addr, htonl(INADDR_LOOPBACK));
  ASSERT_EQ(qm::net::ResolveHostV4("localhost", &addresses), 0);
  EXPECT_EQ(addresses[0].s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(qm::net::ResolveHostV4("", &addresses), WSAHOST_NOT_FOUND);

  std::string name;
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(qm::net::ReverseLookupV4(loopback, &name), 0);
  EXPECT_FALSE(name.empty());

  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr = loopback;
  std::string text;
  ASSERT_EQ(qm::net::NumericHost(reinterpret_cast<sockaddr*>(&in), sizeof in, &text), 0);
  EXPECT_EQ(text, "127.0.0.1");
}

TEST(Lookup, HostNameFitsOrFails) {
  char name[256];
  ASSERT_EQ(qm::net::GetHostName(name, sizeof name), 0);
  EXPECT_GT(std::strlen(name), 0u);
  char tiny[1];
  EXPECT_EQ(qm::net::GetHostName(tiny, sizeof tiny), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

}  // namespace
