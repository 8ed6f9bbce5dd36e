// The socket connection layer: result codes, connect, reads with waits,
// 512-byte sends, and the address helpers.
#include "Common/foundation/gensock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Common/foundation/CWinsockSession.h"
#include "Common/foundation/connection.h"
#include "Common/foundation/network_functions.h"
#include "platform/net/winsock.h"

namespace {

using namespace std::chrono_literals;

// A listening loopback socket on a free port.
struct Listener {
  SOCKET fd = INVALID_SOCKET;
  std::string port;

  Listener() {
    fd = qm::net::OpenTcpSocket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    EXPECT_EQ(::listen(fd, 128), 0);
    port = std::to_string(ntohs(address.sin_port));
  }
  ~Listener() { closesocket(fd); }
  SOCKET Accept() const { return ::accept(fd, nullptr, nullptr); }
};

// A connected pair of record sockets: each send on one end is one record on
// the other, so the pieces a connection sends can be seen one by one.
struct RecordPair {
  int fds[2] = {-1, -1};
  RecordPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0); }
  ~RecordPair() {
    if (fds[1] >= 0) ::close(fds[1]);
  }
  // The sizes of the records waiting at the far end.
  std::vector<int> Records() const {
    std::vector<int> sizes;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      sizes.push_back(static_cast<int>(n));
    }
    return sizes;
  }
};

TEST(GensockCodes, EveryCodeHasItsText) {
  for (int code = 4001; code <= 4017; ++code) {
    const char* text = gensock_error_text(code);
    ASSERT_NE(text, nullptr) << code;
    EXPECT_EQ(std::strncmp(text, "%u Error: ", 10), 0) << code;
  }
  EXPECT_STREQ(gensock_error_text(4007), "%u Error: Can't resolve hostname (%s).");
  EXPECT_STREQ(gensock_error_text(4013), "%u Error: Timeout exceeded.");
  EXPECT_STREQ(gensock_error_text(4015), "%u Error: Can't connect to server");
  EXPECT_EQ(gensock_error_text(4000), nullptr);
  EXPECT_EQ(gensock_error_text(4018), nullptr);
  EXPECT_EQ(gensock_error_text(-5), nullptr);
}

TEST(GensockCodes, StartupAnswers) {
  struct Case {
    int wsa;
    int code;
  };
  const Case cases[] = {{0, 0},
                        {WSAEINVAL, 4005},
                        {WSASYSNOTREADY, 4006},
                        {WSAVERNOTSUPPORTED, 4004},
                        {WSAEFAULT, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(gensock_startup_code(c.wsa), c.code) << c.wsa;
  }
}

TEST(GensockConnect, FailuresGiveTheirCodes) {
  std::string closedPort;
  {
    Listener taken;
    closedPort = taken.port;
  }
  struct Case {
    const char* host;
    std::string service;
    int code;
  };
  const Case cases[] = {
      {"127.0.0.1", "", GENSOCK_ERR_CANT_RESOLVE_SERVICE},
      {"127.0.0.1", "no-such-service-here", GENSOCK_ERR_CANT_RESOLVE_SERVICE},
      {"127.0.0.1", "70000", GENSOCK_ERR_CANT_RESOLVE_SERVICE},
      {"", "25", GENSOCK_ERR_CANT_RESOLVE_HOSTNAME},
      {"127.0.0.1", closedPort, GENSOCK_ERR_CONNECTION_REFUSED},
  };
  for (const Case& c : cases) {
    socktag handle = reinterpret_cast<socktag>(0x1);
    EXPECT_EQ(gensock_connect(c.host, c.service.c_str(), &handle), c.code)
        << c.host << ":" << c.service;
    EXPECT_EQ(handle, nullptr);
  }
  EXPECT_EQ(gensock_open_count(), 0u);
}

TEST(GensockConnect, NullHandleGivesNotASocket) {
  char c = 0;
  EXPECT_EQ(gensock_getchar(nullptr, true, &c), GENSOCK_ERR_NOT_A_SOCKET);
  EXPECT_EQ(gensock_put_data(nullptr, "x", 1), GENSOCK_ERR_NOT_A_SOCKET);
  EXPECT_EQ(gensock_put_data_buffered(nullptr, "x", 1), GENSOCK_ERR_NOT_A_SOCKET);
  EXPECT_EQ(gensock_put_data_flush(nullptr), GENSOCK_ERR_NOT_A_SOCKET);
  EXPECT_EQ(gensock_close(nullptr), GENSOCK_ERR_NOT_A_SOCKET);
}

TEST(GensockConnect, ReadsWaitThenSeeTheCloseOfThePeer) {
  Listener listener;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    socktag handle = nullptr;
    ASSERT_EQ(gensock_connect(host, listener.port.c_str(), &handle), 0) << host;
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(gensock_open_count(), 1u);
    const SOCKET server = listener.Accept();
    ASSERT_GE(server, 0);
    ASSERT_EQ(gensock_set_wait(handle, 50ms), 0);

    char c = 0;
    EXPECT_EQ(gensock_getchar(handle, true, &c), GENSOCK_WAIT_A_BIT);
    EXPECT_EQ(gensock_getchar(handle, false, &c), GENSOCK_WAIT_A_BIT);

    ASSERT_EQ(qm::net::Send(server, "ok\r\n", 4), 4);
    std::string got;
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(gensock_getchar(handle, false, &c), 0);
      got += c;
    }
    EXPECT_EQ(got, "ok\r\n");
    EXPECT_EQ(gensock_getchar(handle, true, &c), GENSOCK_WAIT_A_BIT);

    closesocket(server);
    EXPECT_EQ(gensock_getchar(handle, false, &c), GENSOCK_ERR_NOT_CONNECTED);
    EXPECT_EQ(gensock_close(handle), 0);
    EXPECT_EQ(gensock_open_count(), 0u);
  }
}

TEST(GensockConnect, ThreadsShareTheConnectionList) {
  Listener listener;
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      if (qm::net::PollOne(listener.fd, qm::net::WaitFor::kRead, 20ms) == 1) {
        closesocket(listener.Accept());
      }
    }
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 6; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        socktag handle = nullptr;
        if (gensock_connect("127.0.0.1", listener.port.c_str(), &handle) != 0 ||
            gensock_close(handle) != 0) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : senders) t.join();
  stop = true;
  acceptor.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(gensock_open_count(), 0u);
  socktag closed = nullptr;
  ASSERT_EQ(gensock_connect("127.0.0.1", listener.port.c_str(), &closed), 0);
  ASSERT_EQ(gensock_close(closed), 0);
  EXPECT_EQ(gensock_close(closed), GENSOCK_ERR_NOT_A_SOCKET);  // no longer listed
}

// A close that fails still ends the connection: it is no longer listed, and
// a retry does not close the descriptor number that has been reused since.
TEST(GensockConnect, AFailedCloseForgetsTheDescriptor) {
  Listener listener;
  socktag handle = nullptr;
  ASSERT_EQ(gensock_connect("127.0.0.1", listener.port.c_str(), &handle), 0);
  const SOCKET fd = handle->socket_handle();
  ASSERT_EQ(::close(fd), 0);  // closed behind the connection's back
  EXPECT_EQ(gensock_close(handle), GENSOCK_ERR_CLOSING);
  EXPECT_EQ(gensock_open_count(), 0u);

  const int reused = ::dup(listener.fd);
  ASSERT_EQ(reused, fd);  // the lowest free number
  EXPECT_EQ(gensock_close(handle), GENSOCK_ERR_NOT_A_SOCKET);
  EXPECT_NE(::fcntl(reused, F_GETFD), -1);  // still open
  ::close(reused);
}

TEST(Connection, SendsInPiecesOf512) {
  struct Case {
    std::size_t length;
    std::vector<int> pieces;
  };
  const Case cases[] = {
      {1300, {512, 512, 276}}, {512, {512}}, {513, {512, 1}}, {5, {5}}, {0, {}},
  };
  for (const Case& c : cases) {
    RecordPair pair;
    connection conn;
    conn.adopt_socket(pair.fds[0]);
    const std::string data(c.length, 'x');
    ASSERT_EQ(conn.put_data(data.data(), data.size()), 0);
    EXPECT_EQ(pair.Records(), c.pieces) << c.length;
  }
}

TEST(Connection, BufferedSendKeepsTheRestUntilFlush) {
  RecordPair pair;
  connection conn;
  conn.adopt_socket(pair.fds[0]);
  const std::string data(600, 'y');
  ASSERT_EQ(conn.put_data_buffered(data.data(), data.size()), 0);
  EXPECT_EQ(pair.Records(), std::vector<int>{512});
  ASSERT_EQ(conn.put_data_buffered("z", 1), 0);
  EXPECT_EQ(pair.Records(), std::vector<int>{});
  ASSERT_EQ(conn.flush_output(), 0);
  EXPECT_EQ(pair.Records(), std::vector<int>{89});
  ASSERT_EQ(conn.flush_output(), 0);
  EXPECT_EQ(pair.Records(), std::vector<int>{});
}

TEST(Connection, SendGivesUpWhenThePeerTakesNothing) {
  RecordPair pair;
  connection conn;
  conn.adopt_socket(pair.fds[0]);
  conn.set_wait(100ms);
  int small = 4096;
  ASSERT_EQ(::setsockopt(pair.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::string data(256 * 1024, 'q');
  EXPECT_EQ(conn.put_data(data.data(), data.size()), GENSOCK_WAIT_A_BIT);
}

TEST(Connection, SendToAClosedPeerFails) {
  RecordPair pair;
  connection conn;
  conn.adopt_socket(pair.fds[0]);
  ::close(pair.fds[1]);
  pair.fds[1] = -1;
  const int rc = conn.put_data("abc", 3);
  EXPECT_TRUE(rc == GENSOCK_ERR_SENDING_DATA || rc == GENSOCK_ERR_NOT_CONNECTED) << rc;
}

TEST(Gensock, HostName) {
  char name[1024];
  ASSERT_EQ(gensock_gethostname(name, sizeof name), 0);
  EXPECT_GT(std::strlen(name), 0u);
  char tiny[1];
  EXPECT_EQ(gensock_gethostname(tiny, sizeof tiny), -5001);
}

TEST(GetNextToken, WalksTheList) {
  struct Step {
    std::string token;
    int position;
  };
  struct Case {
    std::string list;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a;b;c", {{"a", 2}, {"b", 4}, {"c", -1}}},
      {"a;;b", {{"a", 2}, {"b", -1}}},
      {";a", {{"a", -1}}},
      {"a;", {{"a", 2}, {"", -1}}},
      {"", {{"", -1}}},
      {";;", {{"", -1}}},
      {"10.0.0.1;10.0.0.2", {{"10.0.0.1", 9}, {"10.0.0.2", -1}}},
  };
  for (const Case& c : cases) {
    int position = 0;
    for (const Step& step : c.steps) {
      EXPECT_EQ(getNextToken(c.list, position), step.token) << c.list;
      EXPECT_EQ(position, step.position) << c.list;
    }
  }
  int negative = -1;
  EXPECT_EQ(getNextToken("a;b", negative), "");
  EXPECT_EQ(negative, -1);
  int past = 10;
  EXPECT_EQ(getNextToken("a;b", past), "");
  EXPECT_EQ(past, -1);
}

TEST(GetHostAddresses, NumericTexts) {
  EXPECT_EQ(getHostAddresses(nullptr), "");
  EXPECT_EQ(getHostAddresses(""), "");
  EXPECT_EQ(getHostAddresses("127.0.0.1"), "127.0.0.1");
  const std::string local = getHostAddresses("localhost");
  EXPECT_NE(local.find("127.0.0.1"), std::string::npos) << local;
}

TEST(CWinsockSession, ReverseLookup) {
  CWinsockSession session;
  ASSERT_TRUE(session.isStarted());
  EXPECT_FALSE(session.lookupHostName("127.0.0.1").empty());
  EXPECT_EQ(session.lookupHostName("not-an-address"), "");
  EXPECT_EQ(session.lookupHostName(""), "");
  EXPECT_EQ(session.lookupHostName(nullptr), "");
}

}  // namespace
