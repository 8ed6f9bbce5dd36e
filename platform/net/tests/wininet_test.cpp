// The WinINet stand-in against a loopback HTTP/HTTPS peer
// (platform/testing/http_peer.py).
#include "platform/net/wininet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/child_process.h"
#include "platform/testing/loopback_port.h"
#include "platform/testing/test_env.h"

namespace {

using namespace std::chrono_literals;
using qm::net::UniqueInternetHandle;

class WinInetLoopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(name);
    }
    s_peer = std::make_unique<qm_test::ChildProcess>();
    ASSERT_TRUE(s_peer->Start({"/usr/bin/python3", QM_HTTP_PEER_SCRIPT, qm::testing::TestRoot()}));
    std::string line;
    ASSERT_TRUE(s_peer->ReadLine(&line, 30s));
    ASSERT_EQ(line.compare(0, 5, "PORT "), 0) << line;
    s_port = static_cast<INTERNET_PORT>(std::stoi(line.substr(5)));
    ASSERT_TRUE(s_peer->ReadLine(&line, 30s));
    ASSERT_EQ(line.compare(0, 8, "TLSPORT "), 0) << line;
    s_tlsPort = static_cast<INTERNET_PORT>(std::stoi(line.substr(8)));
  }
  static void TearDownTestSuite() { s_peer.reset(); }

  void SetUp() override {
    m_session.reset(InternetOpenA("QM agent", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    ASSERT_TRUE(m_session);
  }

  // A request on the plain port, opened but not sent.
  UniqueInternetHandle Open(const char* verb, const char* object, DWORD flags = 0,
                            INTERNET_PORT port = 0, DWORD_PTR context = 0) {
    m_connection.reset(InternetConnectA(m_session.get(), "127.0.0.1", port != 0 ? port : s_port,
                                        nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, context));
    EXPECT_TRUE(m_connection);
    const char* accept[] = {"*/*", nullptr};
    return UniqueInternetHandle(HttpOpenRequestA(m_connection.get(), verb, object, "HTTP/1.0",
                                                 nullptr, accept, flags, context));
  }

  static std::string ReadAll(HINTERNET request, DWORD piece) {
    std::string body;
    std::vector<char> buffer(piece);
    bool shortPiece = false;
    for (;;) {
      DWORD got = 0;
      EXPECT_TRUE(InternetReadFile(request, buffer.data(), piece, &got)) << GetLastError();
      if (got == 0) return body;
      // Pieces are full until the end of the body.
      EXPECT_FALSE(shortPiece) << "a short piece before the end";
      shortPiece = got < piece;
      body.append(buffer.data(), got);
    }
  }

  static std::string Query(HINTERNET request, DWORD level, DWORD* index = nullptr) {
    char text[4096];
    DWORD size = sizeof text;
    if (!HttpQueryInfoA(request, level, text, &size, index))
      return "<error " + std::to_string(GetLastError()) + ">";
    return std::string(text, size);
  }

  static std::unique_ptr<qm_test::ChildProcess> s_peer;
  static INTERNET_PORT s_port;
  static INTERNET_PORT s_tlsPort;
  UniqueInternetHandle m_session;
  UniqueInternetHandle m_connection;
};

std::unique_ptr<qm_test::ChildProcess> WinInetLoopback::s_peer;
INTERNET_PORT WinInetLoopback::s_port = 0;
INTERNET_PORT WinInetLoopback::s_tlsPort = 0;

TEST_F(WinInetLoopback, GetWithStatusAndHeaderQueries) {
  UniqueInternetHandle request = Open("GET", "/hello");
  ASSERT_TRUE(request);
  ASSERT_TRUE(HttpAddRequestHeadersA(request.get(), "X-Test: one\r\n", DWORD(-1),
                                     HTTP_ADDREQ_FLAG_REPLACE | HTTP_ADDREQ_FLAG_ADD));
  ASSERT_TRUE(HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0)) << GetLastError();

  EXPECT_EQ(Query(request.get(), HTTP_QUERY_STATUS_CODE), "200");
  EXPECT_EQ(Query(request.get(), HTTP_QUERY_STATUS_TEXT), "OK");
  EXPECT_EQ(Query(request.get(), HTTP_QUERY_VERSION), "HTTP/1.0");
  EXPECT_EQ(Query(request.get(), HTTP_QUERY_CONTENT_LENGTH), "11");
  char name[64] = "x-echo-agent";
  DWORD size = sizeof name;
  ASSERT_TRUE(HttpQueryInfoA(request.get(), HTTP_QUERY_CUSTOM, name, &size, nullptr));
  EXPECT_STREQ(name, "QM agent");
  EXPECT_EQ(size, 8u);

  // Numbers, repeated headers by index, absent headers.
  DWORD status = 0;
  size = sizeof status;
  ASSERT_TRUE(HttpQueryInfoA(request.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                             &status, &size, nullptr));
  EXPECT_EQ(status, 200u);
  DWORD index = 0;
  std::strcpy(name, "X-Multi");
  size = sizeof name;
  ASSERT_TRUE(HttpQueryInfoA(request.get(), HTTP_QUERY_CUSTOM, name, &size, &index));
  EXPECT_STREQ(name, "first");
  EXPECT_EQ(index, 1u);
  std::strcpy(name, "X-Multi");
  size = sizeof name;
  ASSERT_TRUE(HttpQueryInfoA(request.get(), HTTP_QUERY_CUSTOM, name, &size, &index));
  EXPECT_STREQ(name, "second");
  std::strcpy(name, "X-Multi");
  size = sizeof name;
  EXPECT_FALSE(HttpQueryInfoA(request.get(), HTTP_QUERY_CUSTOM, name, &size, &index));
  EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
  EXPECT_EQ(Query(request.get(), HTTP_QUERY_LOCATION), "<error 12150>");

  // Too small a buffer tells the size needed, NUL included.
  const std::string raw = Query(request.get(), HTTP_QUERY_RAW_HEADERS_CRLF);
  EXPECT_EQ(raw.compare(0, 17, "HTTP/1.0 200 OK\r\n"), 0) << raw;
  EXPECT_NE(raw.find("X-Echo-Accept: */*\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("X-Echo-Test: one\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.substr(raw.size() - 4), "\r\n\r\n");
  size = 10;
  char small[10];
  EXPECT_FALSE(HttpQueryInfoA(request.get(), HTTP_QUERY_RAW_HEADERS_CRLF, small, &size, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, raw.size() + 1);

  // The request's own headers.
  std::strcpy(name, "x-test");
  size = sizeof name;
  ASSERT_TRUE(HttpQueryInfoA(request.get(), HTTP_QUERY_FLAG_REQUEST_HEADERS | HTTP_QUERY_CUSTOM,
                             name, &size, nullptr));
  EXPECT_STREQ(name, "one");

  EXPECT_EQ(ReadAll(request.get(), 4), "hello world");
  DWORD got = 1;
  char byte;
  EXPECT_TRUE(InternetReadFile(request.get(), &byte, 1, &got));
  EXPECT_EQ(got, 0u) << "the end stays the end";
}

TEST_F(WinInetLoopback, PostWithBodyBothWays) {
  const std::string body = "a=1&b=2&c=" + std::string(5000, 'x');
  {
    UniqueInternetHandle request = Open("POST", "/echo", INTERNET_FLAG_FORMS_SUBMIT);
    ASSERT_TRUE(HttpSendRequestA(request.get(),
                                 "Content-Type: application/x-www-form-urlencoded\r\n", DWORD(-1),
                                 body.data(), static_cast<DWORD>(body.size())))
        << GetLastError();
    EXPECT_EQ(ReadAll(request.get(), 1000),
              "METHOD=POST\nCT=application/x-www-form-urlencoded\nCL=" +
                  std::to_string(body.size()) + "\nBODY=" + body);
  }
  {
    UniqueInternetHandle request = Open("POST", "/echo");
    const std::string length = "Content-Length: " + std::to_string(body.size());
    ASSERT_TRUE(HttpAddRequestHeadersA(request.get(), "Content-Type: text/plain", DWORD(-1),
                                       HTTP_ADDREQ_FLAG_ADD_IF_NEW));
    ASSERT_TRUE(HttpAddRequestHeadersA(request.get(), length.c_str(), DWORD(-1),
                                       HTTP_ADDREQ_FLAG_ADD_IF_NEW));
    EXPECT_FALSE(HttpAddRequestHeadersA(request.get(), "content-type: other", DWORD(-1),
                                        HTTP_ADDREQ_FLAG_ADD_IF_NEW));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_ALREADY_EXISTS);
    INTERNET_BUFFERSA buffers;
    ASSERT_TRUE(HttpSendRequestExA(request.get(), &buffers, nullptr, HSR_INITIATE, 0));
    DWORD written = 0;
    ASSERT_TRUE(InternetWriteFile(request.get(), body.data(), 100, &written));
    ASSERT_TRUE(InternetWriteFile(request.get(), body.data() + 100,
                                  static_cast<DWORD>(body.size() - 100), &written));
    EXPECT_EQ(written, body.size() - 100);
    ASSERT_TRUE(HttpEndRequestA(request.get(), nullptr, HSR_INITIATE, 0)) << GetLastError();
    EXPECT_EQ(ReadAll(request.get(), 333),
              "METHOD=POST\nCT=text/plain\nCL=" + std::to_string(body.size()) + "\nBODY=" + body);
  }
}

TEST_F(WinInetLoopback, LongBodyInSmallPiecesAcrossPauses) {
  // 150000 bytes is more than the transfer keeps waiting in memory, so the
  // transfer pauses and resumes while the caller reads.
  std::string expected;
  for (int i = 0; i < 150000; ++i) expected += static_cast<char>('a' + i % 26);
  for (const DWORD piece : {1u, 1000u, 65536u, 200000u}) {
    UniqueInternetHandle request = Open("GET", "/big");
    ASSERT_TRUE(HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0)) << GetLastError();
    const std::string body = ReadAll(request.get(), piece);
    EXPECT_EQ(body.size(), expected.size()) << piece;
    EXPECT_TRUE(body == expected) << piece;
  }
}

TEST_F(WinInetLoopback, RedirectFollowedOrHandedOut) {
  struct StatusLog {
    std::vector<DWORD> codes;
    std::string redirect;
  } log;
  auto callback = [](HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
    auto* l = reinterpret_cast<StatusLog*>(context);
    l->codes.push_back(status);
    if (status == INTERNET_STATUS_REDIRECT) l->redirect.assign(static_cast<char*>(info), length);
  };
  EXPECT_EQ(InternetSetStatusCallback(m_session.get(), callback), nullptr);
  {
    UniqueInternetHandle request =
        Open("GET", "/redirect", 0, 0, reinterpret_cast<DWORD_PTR>(&log));
    ASSERT_TRUE(HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0)) << GetLastError();
    EXPECT_EQ(Query(request.get(), HTTP_QUERY_STATUS_CODE), "200");
    EXPECT_EQ(ReadAll(request.get(), 64), "hello world");
  }
  ASSERT_GE(log.codes.size(), 5u);
  EXPECT_EQ(log.codes[0], INTERNET_STATUS_RESOLVING_NAME);
  EXPECT_EQ(log.codes[1], INTERNET_STATUS_NAME_RESOLVED);
  EXPECT_EQ(log.codes[2], INTERNET_STATUS_CONNECTING_TO_SERVER);
  EXPECT_EQ(log.codes[3], INTERNET_STATUS_CONNECTED_TO_SERVER);
  EXPECT_EQ(log.codes[4], INTERNET_STATUS_REDIRECT);
  EXPECT_NE(log.redirect.find("/hello"), std::string::npos) << log.redirect;

  UniqueInternetHandle request = Open("GET", "/redirect", INTERNET_FLAG_NO_AUTO_REDIRECT);
  ASSERT_TRUE(HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0));
  EXPECT_EQ(Query(request.get(), HTTP_QUERY_STATUS_CODE), "302");
  EXPECT_EQ(Query(request.get(), HTTP_QUERY_LOCATION), "/hello");
}

TEST_F(WinInetLoopback, CredentialsAnswerTheChallenge) {
  for (const bool withUser : {false, true}) {
    UniqueInternetHandle connection(
        InternetConnectA(m_session.get(), "127.0.0.1", s_port, withUser ? "user" : nullptr,
                         withUser ? "secret" : nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    UniqueInternetHandle request(
        HttpOpenRequestA(connection.get(), "GET", "/auth", nullptr, nullptr, nullptr, 0, 0));
    ASSERT_TRUE(HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0)) << GetLastError();
    EXPECT_EQ(Query(request.get(), HTTP_QUERY_STATUS_CODE), withUser ? "200" : "401");
    EXPECT_EQ(ReadAll(request.get(), 50), withUser ? "welcome" : "who are you");
  }
}

TEST_F(WinInetLoopback, OpenUrl) {
  const std::string base = "http://127.0.0.1:" + std::to_string(s_port);
  UniqueInternetHandle request(InternetOpenUrlA(m_session.get(), (base + "/hello").c_str(),
                                                "X-Test: by url", DWORD(-1), 0, 0));
  ASSERT_TRUE(request) << GetLastError();
  EXPECT_EQ(Query(request.get(), HTTP_QUERY_STATUS_CODE), "200");
  char name[64] = "X-Echo-Test";
  DWORD size = sizeof name;
  ASSERT_TRUE(HttpQueryInfoA(request.get(), HTTP_QUERY_CUSTOM, name, &size, nullptr));
  EXPECT_STREQ(name, "by url");
  EXPECT_EQ(ReadAll(request.get(), 3), "hello world");

  struct Case {
    std::string url;
    DWORD error;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/file", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
      {"http://", ERROR_INTERNET_INVALID_URL},
      {"not a url at all", ERROR_INTERNET_INVALID_URL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InternetOpenUrlA(m_session.get(), c.url.c_str(), nullptr, 0, 0, 0), nullptr) << c.url;
    EXPECT_EQ(GetLastError(), c.error) << c.url;
  }
}

TEST_F(WinInetLoopback, CallerTextCannotChangeTheRequest) {
  // The object name is sent percent-encoded: no second request line, no
  // extra header.
  UniqueInternetHandle request = Open("GET", "/x y\r\nX-Injected: 1");
  ASSERT_TRUE(HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0)) << GetLastError();
  EXPECT_EQ(Query(request.get(), HTTP_QUERY_STATUS_CODE), "404");
  EXPECT_EQ(ReadAll(request.get(), 100), "/x%20y%0D%0AX-Injected:%201");

  // Header lines must have a name; several lines in one call are several
  // headers.
  UniqueInternetHandle other = Open("GET", "/hello");
  EXPECT_FALSE(HttpAddRequestHeadersA(other.get(), "no colon here", DWORD(-1), 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(HttpAddRequestHeadersA(other.get(), ": empty name", DWORD(-1), 0));
  EXPECT_FALSE(
      HttpOpenRequestA(m_connection.get(), "GET /evil", "/", nullptr, nullptr, nullptr, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Host names are checked before anything is sent.
  for (const char* host : {"", "evil.example/path", "user@127.0.0.1", "a b", "host\r\nX: 1"}) {
    EXPECT_EQ(InternetConnectA(m_session.get(), host, s_port, nullptr, nullptr,
                               INTERNET_SERVICE_HTTP, 0, 0),
              nullptr)
        << host;
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_URL) << host;
  }
}

TEST_F(WinInetLoopback, FailuresLeaveTheirErrors) {
  std::string closedPort;
  ASSERT_NO_FATAL_FAILURE(qm_test::ClosedLoopbackPort(&closedPort));
  {
    UniqueInternetHandle request =
        Open("GET", "/", 0, static_cast<INTERNET_PORT>(std::stoi(closedPort)));
    EXPECT_FALSE(HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_CANNOT_CONNECT);
  }
  {
    DWORD ms = 300;
    ASSERT_TRUE(
        InternetSetOptionA(m_session.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms));
    UniqueInternetHandle request = Open("GET", "/stall");
    DWORD read = 0;
    DWORD size = sizeof read;
    ASSERT_TRUE(InternetQueryOptionA(request.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, &read, &size));
    EXPECT_EQ(read, 300u) << "made after the session's option was set";
    EXPECT_FALSE(HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
  }
  {
    // A body cut short: the bytes that came, then the failure.
    UniqueInternetHandle request = Open("GET", "/short");
    ASSERT_TRUE(HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0)) << GetLastError();
    char body[200];
    DWORD got = 0;
    ASSERT_TRUE(InternetReadFile(request.get(), body, sizeof body, &got));
    EXPECT_EQ(std::string(body, got), "0123456789");
    EXPECT_FALSE(InternetReadFile(request.get(), body, sizeof body, &got));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_CONNECTION_ABORTED);
    EXPECT_EQ(got, 0u);
  }
  {
    // A head past what is kept is refused, not stored.
    UniqueInternetHandle request = Open("GET", "/hugehead");
    EXPECT_FALSE(HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_INVALID_SERVER_RESPONSE);
  }
  if (s_tlsPort == 0) {
    GTEST_SKIP() << "no openssl program to make the peer's certificate";
  }
  {
    // A self-signed certificate is refused; nothing is handed out.
    UniqueInternetHandle request = Open("GET", "/hello", INTERNET_FLAG_SECURE, s_tlsPort);
    EXPECT_FALSE(HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_CA);
    DWORD got = 0;
    char byte;
    EXPECT_FALSE(InternetReadFile(request.get(), &byte, 1, &got));
  }
  {
    // HTTPS to a plain HTTP port.
    UniqueInternetHandle request = Open("GET", "/hello", INTERNET_FLAG_SECURE);
    EXPECT_FALSE(HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_SECURITY_CHANNEL_ERROR);
  }
}

TEST_F(WinInetLoopback, ThreadsWithTheirOwnRequests) {
  // One session shared, a connection and requests per thread; handles made
  // and closed at once on every thread.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        UniqueInternetHandle connection(InternetConnectA(
            m_session.get(), "127.0.0.1", s_port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
        UniqueInternetHandle request(
            HttpOpenRequestA(connection.get(), "GET", "/hello", nullptr, nullptr, nullptr, 0, 0));
        char body[32];
        DWORD got = 0;
        if (HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0) &&
            InternetReadFile(request.get(), body, sizeof body, &got) &&
            std::string(body, got) == "hello world") {
          ++good;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
}

// The modifier rules of HttpAddRequestHeadersA, seen through the request's
// own headers (HTTP_QUERY_FLAG_REQUEST_HEADERS), nothing sent.
TEST(WinInetHeaders, ModifierRules) {
  struct Step {
    const char* line;
    DWORD modifiers;
    DWORD error;                      // 0: the call succeeds
    std::vector<std::string> values;  // of X-A afterwards
  };
  const Step steps[] = {
      {"X-A: 1", 0, 0, {"1"}},
      {"x-a: 2", HTTP_ADDREQ_FLAG_ADD, 0, {"1", "2"}},  // a plain add appends
      {"X-A: 3", HTTP_ADDREQ_FLAG_ADD_IF_NEW, ERROR_HTTP_HEADER_ALREADY_EXISTS, {"1", "2"}},
      {"X-A: 4", HTTP_ADDREQ_FLAG_REPLACE, 0, {"4"}},  // every line of the name goes
      {"X-A: 5", HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA, 0, {"4, 5"}},
      {"X-A: 6", HTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON, 0, {"4, 5; 6"}},
      {"X-A:", HTTP_ADDREQ_FLAG_REPLACE, 0, {}},       // an empty value removes
      {"X-A: 7", HTTP_ADDREQ_FLAG_REPLACE, 0, {"7"}},  // a replace adds when absent
      {"X-B: 1\r\nX-A: 8\nbroken\r\nX-A: 9",
       HTTP_ADDREQ_FLAG_ADD,
       ERROR_INVALID_PARAMETER,
       {"7", "8"}},  // lines before the refused one stay
      {"X-A : 10", HTTP_ADDREQ_FLAG_ADD, 0, {"7", "8", "10"}},
      {"X A: 11", HTTP_ADDREQ_FLAG_ADD, ERROR_INVALID_PARAMETER, {"7", "8", "10"}},
  };
  UniqueInternetHandle session(InternetOpenA("", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  UniqueInternetHandle connection(InternetConnectA(session.get(), "localhost", 0, nullptr, nullptr,
                                                   INTERNET_SERVICE_HTTP, 0, 0));
  UniqueInternetHandle request(
      HttpOpenRequestA(connection.get(), "GET", "/", nullptr, nullptr, nullptr, 0, 0));
  ASSERT_TRUE(request);
  for (const Step& step : steps) {
    const BOOL ok = HttpAddRequestHeadersA(request.get(), step.line, DWORD(-1), step.modifiers);
    EXPECT_EQ(ok == FALSE ? GetLastError() : 0u, step.error) << step.line;
    std::vector<std::string> values;
    for (DWORD index = 0;;) {
      char text[64] = "X-A";
      DWORD size = sizeof text;
      if (!HttpQueryInfoA(request.get(), HTTP_QUERY_FLAG_REQUEST_HEADERS | HTTP_QUERY_CUSTOM, text,
                          &size, &index)) {
        EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
        break;
      }
      values.emplace_back(text, size);
    }
    EXPECT_EQ(values, step.values) << step.line;
  }
}

TEST(WinInetHandles, KindsStatesAndClosing) {
  UniqueInternetHandle session(InternetOpenA("", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  ASSERT_TRUE(session);
  EXPECT_EQ(HttpOpenRequestA(session.get(), "GET", "/", nullptr, nullptr, nullptr, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  EXPECT_EQ(InternetConnectA(session.get(), "127.0.0.1", 80, nullptr, nullptr, 1, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "only the HTTP service";
  EXPECT_EQ(InternetOpenA("", INTERNET_OPEN_TYPE_PROXY, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "a proxy type without a proxy";

  UniqueInternetHandle connection(InternetConnectA(session.get(), "127.0.0.1", 0, nullptr, nullptr,
                                                   INTERNET_SERVICE_HTTP, 0, 0));
  ASSERT_TRUE(connection);
  HINTERNET request =
      HttpOpenRequestA(connection.get(), nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0);
  ASSERT_NE(request, nullptr);
  char text[16];
  DWORD size = sizeof text;
  EXPECT_FALSE(HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE, text, &size, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE) << "not sent yet";
  DWORD got = 0;
  EXPECT_FALSE(InternetReadFile(request, text, sizeof text, &got));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  DWORD value = 5;
  EXPECT_FALSE(InternetSetOptionA(request, 9999, &value, sizeof value));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_OPTION);
  EXPECT_FALSE(InternetSetOptionA(request, INTERNET_OPTION_CONNECT_TIMEOUT, &value, 2));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_BAD_OPTION_LENGTH);

  // A parent closed first leaves the request usable; a closed handle stays
  // invalid.
  connection.reset();
  EXPECT_TRUE(InternetSetOptionA(request, INTERNET_OPTION_CONNECT_TIMEOUT, &value, sizeof value));
  EXPECT_TRUE(InternetCloseHandle(request));
  EXPECT_FALSE(InternetCloseHandle(request));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(InternetReadFile(request, text, sizeof text, &got));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(InternetCloseHandle(nullptr));
  EXPECT_EQ(InternetSetStatusCallback(request, nullptr), INTERNET_INVALID_STATUS_CALLBACK);
  EXPECT_EQ(InternetAttemptConnect(0), ERROR_SUCCESS);
}

}  // namespace
