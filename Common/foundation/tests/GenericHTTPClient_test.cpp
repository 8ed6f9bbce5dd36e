// The HTTP client: URL splitting, bodies, and requests to a loopback server.
#include "Common/foundation/GenericHTTPClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "platform/testing/child_process.h"
#include "platform/testing/loopback_port.h"
#include "platform/net/wininet.h"
#include "platform/testing/test_env.h"

namespace {

using namespace std::chrono_literals;

TEST(GenericHTTPClientUrl, ParseTable) {
  struct Case {
    std::string url;
    std::string protocol;
    std::string host;
    int port;
    std::string object;
  };
  const Case cases[] = {
      {"http://host.example/path", "http", "host.example", 80, "/path"},
      {"https://host.example:8443/x?y=1", "https", "host.example", 8443, "/x?y=1"},
      {"https://host.example/", "https", "host.example", 443, "/"},
      {"host.example/a/b", "http", "host.example", 80, "/a/b"},
      {"host.example", "http", "host.example", 80, ""},
      {"HTTPS://host.example/", "HTTPS", "host.example", 80, "/"},
      {"ftp://host.example:2121", "ftp", "host.example", 2121, ""},
      {"http://127.0.0.1:8080/sms?to=1", "http", "127.0.0.1", 8080, "/sms?to=1"},
      {"http://host.example?q=1", "http", "host.example", 80, "?q=1"},
  };
  for (const Case& c : cases) {
    // ParseUrl is static and needs neither a client nor a connection. The checks are non-fatal and
    // carry the URL, so one wrong row does not hide the rows after it.
    const GenericHTTPClient::Url u = GenericHTTPClient::ParseUrl(c.url);
    EXPECT_EQ(u.protocol, c.protocol) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.object, c.object) << c.url;
  }
}

// Arguments are joined as name=value in the order they were added. Values are not percent-encoded:
// the space and the ampersand of "x y&z" reach the body as they are.
TEST(GenericHTTPClientBody, FormBodyKeepsItsBytes) {
  GenericHTTPClient client;
  client.AddPostArgument("a", "1");
  // An integer value is turned into its decimal text.
  client.AddPostArgument("b", 2);
  EXPECT_EQ(client.BuildFormBody(), "a=1&b=2");
  // The flag says whether the value is a file path; false gives the same plain argument as the
  // calls above. Building the body earlier did not use up the first two arguments.
  client.AddPostArgument("msg", "x y&z", false);
  EXPECT_EQ(client.BuildFormBody(), "a=1&b=2&msg=x y&z");
  client.ClearPostArguments();
  EXPECT_EQ(client.BuildFormBody(), "");
  // Name, equals sign and value make 300 + 1 + 5000 = 5301 bytes, which must come back uncut.
  const std::string longName(300, 'n');
  const std::string longValue(5000, 'v');
  client.AddPostArgument(longName.c_str(), longValue.c_str());
  EXPECT_EQ(client.BuildFormBody(), longName + "=" + longValue);
}

// Each argument becomes one part in the order added, and the last delimiter is marked by two more
// dashes at its end. A file part carries the full path as its filename, not just the last
// component.
TEST(GenericHTTPClientBody, MultipartParts) {
  const std::string path = qm::testing::TestRoot() + "/upload.qmunknownext";
  {
    // The inner scope closes the stream, so the bytes are on disk before the client reads them.
    // The line break in the content shows that file bytes are copied unchanged.
    std::ofstream out(path, std::ios::binary);
    out << "file\r\nbytes";
  }
  GenericHTTPClient client;
  client.AddPostArgument("text", "value");
  client.AddPostArgument("upload", path.c_str(), true);
  // A file that cannot be read does not drop its part or fail the build: name, filename and type
  // are written, followed by no content.
  client.AddPostArgument("gone", "/no/such/file.qmunknownext", true);
  EXPECT_EQ(client.BuildMultipartBody(),
            "----MULTI-PARTS-FORM-DATA-BOUNDARY\r\n"
            "Content-Disposition: form-data; name=\"text\"\r\n\r\nvalue\r\n"
            "----MULTI-PARTS-FORM-DATA-BOUNDARY\r\n"
            "Content-Disposition: form-data; name=\"upload\"; filename=\"" +
                path +
                "\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\nfile\r\nbytes\r\n"
                "----MULTI-PARTS-FORM-DATA-BOUNDARY\r\n"
                "Content-Disposition: form-data; name=\"gone\"; "
                "filename=\"/no/such/file.qmunknownext\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n\r\n"
                "----MULTI-PARTS-FORM-DATA-BOUNDARY--\r\n");
}

// The type is looked up by the file's extension; an unknown extension and a name without one both
// fall back to application/octet-stream.
TEST(GenericHTTPClientBody, ContentTypes) {
  EXPECT_EQ(GenericHTTPClient::ContentTypeOf("/tmp/a.qmunknownext"), "application/octet-stream");
  EXPECT_EQ(GenericHTTPClient::ContentTypeOf("noextension"), "application/octet-stream");
  // The known types depend on the machine's own table, so the text/plain checks are skipped where
  // it is absent or lacks that type.
  std::ifstream table("/etc/mime.types");
  std::string all((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
  if (all.find("text/plain") == std::string::npos) {
    GTEST_SKIP() << "no media-type table on this machine";
  }
  EXPECT_EQ(GenericHTTPClient::ContentTypeOf("/tmp/readme.txt"), "text/plain");
  // The extension is matched without regard to case.
  EXPECT_EQ(GenericHTTPClient::ContentTypeOf("/tmp/README.TXT"), "text/plain");
}

// The loopback peer of platform/testing/http_peer.py, one per test suite.
class HttpClientLoopback : public ::testing::Test {
 protected:
  // One server process and one base URL serve the whole suite, so the tests share them and must
  // not depend on each other's requests.
  static void SetUpTestSuite() {
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      // A proxy named in the environment could take the requests away from the loopback server.
      // The variables stay unset for the rest of the process.
      unsetenv(name);
    }
    s_server = std::make_unique<qm_test::ChildProcess>();
    ASSERT_TRUE(
        s_server->Start({"/usr/bin/python3", QM_HTTP_PEER_SCRIPT, qm::testing::TestRoot()}));
    std::string line;
    ASSERT_TRUE(s_server->ReadLine(&line, 20s));
    ASSERT_EQ(line.compare(0, 5, "PORT "), 0) << line;
    s_base = "http://127.0.0.1:" + line.substr(5);
  }
  // Destroys the process object while the test program still runs instead of leaving it to static
  // destruction.
  static void TearDownTestSuite() { s_server.reset(); }

  // The base ends in the port number, so the path must bring its own leading slash.
  static std::string Url(const char* path) { return s_base + path; }

  static std::unique_ptr<qm_test::ChildProcess> s_server;
  static std::string s_base;
};

std::unique_ptr<qm_test::ChildProcess> HttpClientLoopback::s_server;
std::string HttpClientLoopback::s_base;

TEST_F(HttpClientLoopback, Get) {
  auto client = std::make_unique<GenericHTTPClient>();
  // The line end is optional: this header has one and the later "X-Test: two" has none, yet both
  // are echoed alike.
  client->AddRequestHeader("X-Test: one\r\n");
  ASSERT_TRUE(client->Request(Url("/hello").c_str(), GenericHTTPClient::kRequestGet, "QM agent"));
  EXPECT_STREQ(client->GetResponseBody(), "hello world");
  EXPECT_EQ(client->GetBytesReceived(), 11u);
  const std::string headers = client->GetResponseHeaders();
  // The header text starts with the status line. The server returns what it received in X-Echo
  // fields, which is how the request's own headers are checked.
  EXPECT_EQ(headers.compare(0, 17, "HTTP/1.0 200 OK\r\n"), 0) << headers;
  EXPECT_NE(headers.find("X-Echo-Accept: */*\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("X-Echo-Agent: QM agent\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("X-Echo-Test: one\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("X-Echo-Version: HTTP/1.0\r\n"), std::string::npos) << headers;
  EXPECT_EQ(headers.substr(headers.size() - 4), "\r\n\r\n");

  // A later header of the same name replaces the earlier one.
  client->AddRequestHeader("X-Test: two");
  client->AddRequestHeader("Accept: text/plain");
  ASSERT_TRUE(client->Request(Url("/hello").c_str(), 0, "QM agent"));
  const std::string again = client->GetResponseHeaders();
  EXPECT_NE(again.find("X-Echo-Test: two\r\n"), std::string::npos) << again;
  EXPECT_NE(again.find("X-Echo-Accept: text/plain\r\n"), std::string::npos) << again;
}

TEST_F(HttpClientLoopback, FormPost) {
  auto client = std::make_unique<GenericHTTPClient>();
  client->AddPostArgument("a", "1");
  client->AddPostArgument("b", "2");
  // The echoed length of 7 is that of "a=1&b=2".
  ASSERT_TRUE(
      client->Request(Url("/echo").c_str(), GenericHTTPClient::kRequestPostForm, "QM agent"));
  EXPECT_STREQ(client->GetResponseBody(),
               "METHOD=POST\nCT=application/x-www-form-urlencoded\nCL=7\nBODY=a=1&b=2");
}

TEST_F(HttpClientLoopback, MultipartPostWithContentLength) {
  const std::string path = qm::testing::TestRoot() + "/report.qmunknownext";
  const std::string content(3000, 'r');
  {
    std::ofstream out(path, std::ios::binary);
    out << content;
  }
  auto client = std::make_unique<GenericHTTPClient>();
  client->AddPostArgument("field", "text value");
  client->AddPostArgument("file", path.c_str(), true);
  // The expected body is built before the request, from the same arguments. Building must leave
  // them in place, or the request would send something else.
  const std::string body = client->BuildMultipartBody();
  ASSERT_TRUE(
      client->Request(Url("/echo").c_str(), GenericHTTPClient::kRequestPostMultipart, "QM agent"));
  // The boundary in the header has two dashes, the delimiter lines in the body four, because
  // multipart puts two more in front of the boundary.
  EXPECT_EQ(std::string(client->GetResponseBody()),
            "METHOD=POST\nCT=multipart/form-data; boundary=--MULTI-PARTS-FORM-DATA-BOUNDARY\nCL=" +
                std::to_string(body.size()) + "\nBODY=" + body);
}

// A status of 404 is not a failed request. Callers that care about the status must read it from
// the headers.
TEST_F(HttpClientLoopback, NotFoundStillGivesItsPage) {
  auto client = std::make_unique<GenericHTTPClient>();
  ASSERT_TRUE(client->Request(Url("/missing").c_str(), GenericHTTPClient::kRequestGet, "QM agent"));
  EXPECT_STREQ(client->GetResponseBody(), "no such page");
  EXPECT_EQ(std::string(client->GetResponseHeaders()).compare(0, 22, "HTTP/1.0 404 Not Found"), 0);
}

// A longer body is cut and the request still succeeds, so the return value does not tell a cut
// body from a whole one.
TEST_F(HttpClientLoopback, BodyIsCutAt100000Bytes) {
  auto client = std::make_unique<GenericHTTPClient>();
  ASSERT_TRUE(client->Request(Url("/big").c_str(), GenericHTTPClient::kRequestGet, "QM agent"));
  EXPECT_EQ(client->GetBytesReceived(), 100000u);
  const std::string body = client->GetResponseBody();
  // Fatal, because the index 99999 below needs the full length.
  ASSERT_EQ(body.size(), 100000u);
  EXPECT_EQ(body[0], 'a');
  // The page repeats the alphabet. 99999 % 26 is 3, so the last byte kept is 'd', which shows that
  // the cut keeps the start of the page without gaps.
  EXPECT_EQ(body[99999], static_cast<char>('a' + 99999 % 26));
}

// A 200 answer without a body makes the request return false, but its headers can still be read.
TEST_F(HttpClientLoopback, EmptyBodyIsAFailure) {
  auto client = std::make_unique<GenericHTTPClient>();
  EXPECT_FALSE(client->Request(Url("/empty").c_str(), GenericHTTPClient::kRequestGet, "QM agent"));
  EXPECT_EQ(client->GetBytesReceived(), 0u);
  EXPECT_NE(std::string(client->GetResponseHeaders()).find("200 OK"), std::string::npos);
}

TEST_F(HttpClientLoopback, RedirectIsFollowed) {
  auto client = std::make_unique<GenericHTTPClient>();
  ASSERT_TRUE(
      client->Request(Url("/redirect").c_str(), GenericHTTPClient::kRequestGet, "QM agent"));
  EXPECT_STREQ(client->GetResponseBody(), "hello world");
  // The headers are those of the final answer; nothing of the redirect stands before them.
  EXPECT_EQ(std::string(client->GetResponseHeaders()).compare(0, 17, "HTTP/1.0 200 OK\r\n"), 0);
}

TEST_F(HttpClientLoopback, HttpsUrlSpeaksTls) {
  // The loopback server speaks plain HTTP, so a TLS handshake with it fails:
  // the request never goes out in clear.
  std::string url = Url("/hello");
  // The explicit port survives the change of protocol, so the TLS handshake goes to the plain HTTP
  // server.
  url.replace(0, 4, "https");
  auto client = std::make_unique<GenericHTTPClient>();
  EXPECT_FALSE(client->Request(url.c_str(), GenericHTTPClient::kRequestGet, "QM agent"));
  EXPECT_EQ(client->GetLastErrorCode(), ERROR_INTERNET_SECURITY_CHANNEL_ERROR);
}

TEST(HttpClientFailures, LastErrorTable) {
  // A loopback port without a listener.
  std::string closedPort;
  // A fatal check inside the helper would leave just the helper; the wrapper ends this test too.
  ASSERT_NO_FATAL_FAILURE(qm_test::ClosedLoopbackPort(&closedPort));
  struct Case {
    std::string url;
    DWORD error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + closedPort + "/", ERROR_INTERNET_CANNOT_CONNECT},
      {"http:///nohost", ERROR_INTERNET_INVALID_URL},
      {"", ERROR_INTERNET_INVALID_URL},
  };
  for (const Case& c : cases) {
    // A new client for each row, so that an error code cannot be left over from the row before.
    GenericHTTPClient client;
    EXPECT_FALSE(client.Request(c.url.c_str(), GenericHTTPClient::kRequestGet, "QM agent"))
        << c.url;
    EXPECT_EQ(client.GetLastErrorCode(), c.error) << c.url;
  }
}

}  // namespace
