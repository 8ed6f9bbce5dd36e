// Tests of mod_isapihost in a real Apache: the test copies the host and a
// recording web module where the workers (www-data) can read them
// (copies_for_others.h), writes the configuration with an echo backend's
// address into a runtime folder, starts Apache on a free loopback port and
// talks raw HTTP to it. The recorder's lines and Apache's access log are the
// evidence.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/isapi/apache/tests/apache_test_support.h"
#include "platform/testing/child_process.h"
#include "platform/testing/copies_for_others.h"
#include "platform/testing/loopback_port.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm_apache_test::Connect;
using qm_apache_test::Exchange;
using qm_apache_test::Lines;
using qm_apache_test::Load;
using qm_apache_test::ReadFile;
using qm_apache_test::Response;

// The extra headers are pasted in as they stand, so a caller ends them with CRLF. "Connection:
// close" makes the server end the connection after this one response; tests that need a second
// request on the same connection build their text by hand.
std::string Get(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "Connection: close\r\n\r\n";
}

// Encodes a body in HTTP chunked framing: a hex length line, the bytes, CRLF, then the zero chunk
// that ends the entity. A body of 100000 in pieces of 7000 becomes 14 chunks headed "1b58" and a
// last one of 2000 headed "7d0". An empty body yields just the terminator. The piece must be above
// zero, or the loop would not advance.
std::string Chunked(const std::string& body, size_t piece) {
  std::string out;
  char size[32];
  for (size_t at = 0; at < body.size(); at += piece) {
    const size_t n = std::min(piece, body.size() - at);
    snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + body.substr(at, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Repeats the alphabet, so position i holds letter i % 26 and Pattern(30) ends in "abcd". A lost
// 7000-byte chunk shifts what follows by 6 letters, which a body of equal bytes would hide.
std::string Pattern(size_t n) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// One Apache, one backend and one pair of log files serve the whole suite through the static
// members. Tests therefore look at what their own requests added to the logs, through Traced, and
// not at the whole files.
class ApacheHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The macro returns before Start runs, so s_ready stays false. SetUp repeats the check first,
    // and a machine without Apache gets skipped tests instead of failures on s_ready.
    if (access(QM_APACHE_BINARY, X_OK) != 0) GTEST_SKIP() << "no Apache binary";
    s_ready = Start();
  }

  static void TearDownTestSuite() {
    // Apache goes before the backend it proxies to, and before the folders that hold its
    // configuration, logs and loaded modules are removed.
    s_apache.reset();
    s_backend.reset();
    std::error_code ignored;
    // The path is still empty when Start never ran or could not create the folder. The error_code
    // overload keeps a failed removal from throwing during teardown.
    if (!s_runtime.empty()) fs::remove_all(s_runtime, ignored);
    s_copies.reset();
  }

  void SetUp() override {
    if (access(QM_APACHE_BINARY, X_OK) != 0) GTEST_SKIP() << "no Apache binary";
    ASSERT_TRUE(s_ready) << "Apache did not start: " << ReadFile(s_runtime / "error.log");
  }

  // Stops at the first step that fails and returns false; whatever was created until then stays in
  // the static members for TearDownTestSuite. True means that a worker has written its start
  // record, which is more than the port accepting connections.
  static bool Start() {
    // A folder the workers can enter: not below a private test folder.
    char name[] = "/tmp/qm-apache-host-XXXXXX";
    if (mkdtemp(name) == nullptr) return false;
    s_runtime = name;
    // mkdtemp creates the folder with mode 0700, which would shut out workers running as www-data.
    chmod(name, 0755);
    // The host and the recorder with the platform libraries they link.
    s_copies = std::make_unique<qm::testing::CopiesForOthers>();
    s_host = s_copies->Copy(QM_APACHE_HOST_MODULE);
    s_recorder = s_copies->Copy(QM_APACHE_RECORDER);
    if (s_host.empty() || s_recorder.empty()) return false;
    // The recorder writes its lines beside itself.
    s_records = fs::path(s_recorder).parent_path() / "records.log";
    // The file is created empty here and then opened to all users, because a worker that runs as
    // another user has to append to it. The mode is set by chmod since the umask would narrow the
    // one given at creation.
    std::ofstream(s_records).close();
    chmod(s_records.c_str(), 0666);

    s_backend = std::make_unique<qm_test::ChildProcess>();
    std::string backendPort;
    // The backend prints its port as its first output line. The port is needed before the
    // configuration is written, because the ProxyPass line contains it.
    if (!s_backend->Start({"/usr/bin/python3", QM_APACHE_ECHO_BACKEND}) ||
        !s_backend->ReadLine(&backendPort, 10s))
      return false;

    std::string port;
    qm_test::ClosedLoopbackPort(&port);
    s_port = std::atoi(port.c_str());
    const std::string mods = QM_APACHE_MODULES_DIR;
    // Apache can switch to another user only when started as root, so the User and Group lines are
    // written just in that case.
    const bool root = geteuid() == 0;
    std::ofstream conf(s_runtime / "httpd.conf");
    // One process with 8 threads serves all requests. ProxyPass strips its prefix, so
    // /backend/echo reaches the backend as /echo. The access log line is method, path without
    // query, final status, bytes in and bytes out, the order the sscanf below relies on.
    // KeepAliveTimeout 1 soon ends connections whose requests do not ask for a close.
    // IsapiBodyLimit 200000 lies between the largest entity the tests expect to pass, 100000, and
    // the 300000 that must be refused.
    conf << "ServerRoot " << s_runtime.string() << "\n"
         << "DefaultRuntimeDir " << s_runtime.string() << "\n"
         << "PidFile " << s_runtime.string() << "/httpd.pid\n"
         << Load("mpm_event", mods) << Load("authz_core", mods) << Load("log_config", mods)
         << Load("logio", mods) << Load("proxy", mods) << Load("proxy_http", mods)
         << "LoadModule isapihost_module " << s_host << "\n"
         << (root ? "User www-data\nGroup www-data\n" : "") << "ServerName localhost\n"
         << "Listen 127.0.0.1:" << port << "\n"
         << "ServerLimit 1\nStartServers 1\nThreadsPerChild 8\nMaxRequestWorkers 8\n"
         << "KeepAliveTimeout 1\n"
         << "ErrorLog " << s_runtime.string() << "/error.log\n"
         << "LogLevel warn\n"
         << "LogFormat \"%m %U %>s %I %O\" io\n"
         << "CustomLog " << s_runtime.string() << "/access.log io\n"
         << "DocumentRoot " << s_runtime.string() << "\n"
         << "ProxyPass /backend/ http://127.0.0.1:" << backendPort << "/\n"
         << "IsapiModule " << s_recorder << "\n"
         << "IsapiFilter On\n"
         << "IsapiBodyLimit 200000\n";
    // Flushes the text to disk before Apache is started and reads it.
    conf.close();

    s_apache = std::make_unique<qm_test::ChildProcess>();
    if (!qm_apache_test::StartApache(
            *s_apache, {QM_APACHE_BINARY, "-f", (s_runtime / "httpd.conf").string(), "-DFOREGROUND"},
            QM_APACHE_PRELOAD))
      return false;
    // Allows about 10 seconds for the port to accept and then about 5 more for the start record. A
    // connection alone proves little, since the parent process opens the listening socket before
    // its worker is ready.
    for (int i = 0; i < 100; ++i) {
      const int s = Connect(s_port);
      if (s >= 0) {
        close(s);
        // The worker loads the module in child_init; wait for its record.
        for (int j = 0; j < 100; ++j) {
          if (ReadFile(s_records).find("start pid=") != std::string::npos) return true;
          std::this_thread::sleep_for(50ms);
        }
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Records and access log lines added by fn.
  template <class Fn>
  static std::pair<std::vector<std::string>, std::vector<std::string>> Traced(Fn fn) {
    // The sizes before the call serve as offsets: both logs grow by appending, so everything past
    // them came from fn. This holds while no other test talks to the server at the same time.
    const size_t records = ReadFile(s_records).size();
    const size_t access = ReadFile(s_runtime / "access.log").size();
    fn();
    // The log phase may finish just after the client saw the close.
    std::this_thread::sleep_for(200ms);
    return {Lines(ReadFile(s_records).substr(records)),
            Lines(ReadFile(s_runtime / "access.log").substr(access))};
  }

  // Matches at the start of a line only and returns the first hit. No hit gives an empty string,
  // so comparing the result with "" asserts that no such record was written.
  static std::string Find(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& l : lines)
      if (l.rfind(prefix, 0) == 0) return l;
    return "";
  }

  static inline fs::path s_runtime;
  // Owns the copies that s_host and s_recorder point to, and has to outlive the Apache that loaded
  // them.
  static inline std::unique_ptr<qm::testing::CopiesForOthers> s_copies;
  static inline std::string s_host, s_recorder;
  static inline fs::path s_records;
  static inline int s_port = 0;
  static inline bool s_ready = false;
  static inline std::unique_ptr<qm_test::ChildProcess> s_backend;
  static inline std::unique_ptr<qm_test::ChildProcess> s_apache;
};

TEST_F(ApacheHostTest, AllRawIsTheHeaderLinesAsSent) {
  // The doubled name, the inner and trailing blanks and the empty value would be lost or altered
  // if the text were rebuilt from parsed headers, so equality shows that the bytes are the
  // client's own.
  const std::string lines =
      "Host: localhost\r\n"
      "X-Dup: one\r\n"
      "X-Dup: two\r\n"
      "X-Odd:    spaced  value   \r\n"
      "X-Empty:\r\n"
      "Connection: close\r\n";
  const Response r = Exchange(s_port, "GET /var?ALL_RAW HTTP/1.1\r\n" + lines + "\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, lines);

  const Response http = Exchange(s_port, "GET /var?ALL_HTTP HTTP/1.1\r\n" + lines + "\r\n");
  // ALL_HTTP renames the headers and ends lines with a bare LF, but keeps repeated headers as
  // separate lines. Asking for the single variable HTTP_X_DUP joins them with a comma instead, as
  // the next test shows.
  EXPECT_NE(http.body.find("HTTP_X_DUP:one\nHTTP_X_DUP:two\n"), std::string::npos) << http.body;

  // Headers the filter changed: rebuilt from the server's own list.
  const Response changed = Exchange(s_port, Get("/var?ALL_RAW", "X-Set: v\r\n"));
  EXPECT_NE(changed.body.find("X-Seen: v\r\n"), std::string::npos) << changed.body;
}

TEST_F(ApacheHostTest, ServerVariables) {
  struct Case {
    std::string variable, headers, expected;
  } cases[] = {
      {"REMOTE_ADDR", "", "127.0.0.1"},
      {"REQUEST_METHOD", "", "GET"},
      {"HTTP_X_FORWARDED_FOR", "X-Forwarded-For: 198.51.100.7\r\n", "198.51.100.7"},
      // A header spelled with "_" never answers for the one with "-".
      {"HTTP_X_FORWARDED_FOR", "X_Forwarded_For: 198.51.100.8\r\n", "<none>"},
      {"HTTP_COOKIE", "Cookie: a=1\r\nCookie: b=2\r\n", "a=1,b=2"},
      {"HTTP_X_DUP", "X-Dup:\r\nx-dup: b\r\n", ",b"},
      {"http_x_forwarded_for", "X-Forwarded-For: 198.51.100.9\r\n", "198.51.100.9"},
      {"remote_addr", "", "127.0.0.1"},
      {"CONTENT_TYPE", "Content-Type: text/plain\r\n", "text/plain"},
      {"CONTENT_LENGTH", "", ""},
      // The filter set the header after the host had read the head's.
      {"HTTP_X_SEEN", "X-Seen: as sent\r\nX-Set: by the filter\r\n", "by the filter"},
      {"NO_SUCH_VARIABLE", "", "<none>"},
      {"HTTP_", "", "<none>"},
  };
  for (const Case& c : cases) {
    const Response r = Exchange(s_port, Get("/var?" + c.variable, c.headers));
    EXPECT_EQ(r.status, 200) << c.variable;
    EXPECT_EQ(r.body, c.expected) << c.variable << " with " << c.headers;
  }
}

TEST_F(ApacheHostTest, PreprocSeesPseudoHeadersAndRewritesTheUrl) {
  auto [records, access] = Traced([] {
    // The /var page answers with the variable its query names. After the rewrite the query is the
    // text QUERY_STRING, whose value is that same text, so the body proves that both path and
    // query were replaced. The preproc record below still shows the URL as it was sent.
    const Response r = Exchange(s_port, Get("/original?a=1", "X-Rewrite: /var?QUERY_STRING\r\n"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "QUERY_STRING");
  });
  EXPECT_EQ(Find(records, "preproc"), "preproc method=GET url=/original?a=1");
  EXPECT_EQ(Find(records, "extension"), "extension method=GET url=/var query=QUERY_STRING total=0");
}

TEST_F(ApacheHostTest, NotFoundDocumentIsAnsweredByTheHost) {
  // The second target differs in case and carries a query, and must be recognised all the same.
  for (const char* target : {"/404_Object_Not_Found", "/404_OBJECT_not_found?x=1"}) {
    auto [records, access] = Traced([&] { EXPECT_EQ(Exchange(s_port, Get(target)).status, 404); });
    // No extension record means that the request never got as far as the recorder's extension.
    EXPECT_EQ(Find(records, "extension"), "") << target;
  }
}

TEST_F(ApacheHostTest, ChildGetsTheWholeEntityWithContentLength) {
  // Covers both framings, sizes on both sides of what the host keeps in the pool, and both ways of
  // passing the entity on: by the host, or by the module with give=all. In all of them the child
  // must see a plain Content-Length.
  struct Case {
    const char* name;
    size_t size;
    bool chunked;
    const char* give;  // the module hands the entity over itself
  } cases[] = {{"plain", 5000, false, ""},
               {"plain, larger than the host keeps in the pool", 40000, false, ""},
               {"chunked", 100000, true, ""},
               {"empty", 0, false, ""},
               {"chunked, given by the module", 100000, true, "&give=all"},
               {"plain, given by the module", 5000, false, "&give=all"}};
  for (const Case& c : cases) {
    const std::string body = Pattern(c.size);
    std::string request = "POST /exec?url=/backend/echo" + std::string(c.give) +
                          " HTTP/1.1\r\nHost: localhost\r\n"
                          "Content-Type: application/octet-stream\r\nConnection: close\r\n";
    request += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n" + Chunked(body, 7000)
                         : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Response r;
    auto [records, access] = Traced([&] { r = Exchange(s_port, request); });
    EXPECT_EQ(r.status, 200) << c.name;
    // For the first case this is "method=POST cl=5000 te=- len=5000": the length announced, no
    // Transfer-Encoding, and the length received. The echoed entity follows the line break.
    const std::string summary =
        "method=POST cl=" + std::to_string(c.size) + " te=- len=" + std::to_string(c.size) + "\n";
    EXPECT_EQ(r.body.substr(0, summary.size()), summary) << c.name;
    // A plain truth check, since a failed EXPECT_EQ would print bodies of up to 100000 bytes.
    EXPECT_TRUE(r.body == summary + body) << c.name << ": the body differs";
    // The read count is of entity bytes without the chunk framing, so the chunked cases expect
    // read=100000 although more bytes crossed the wire.
    EXPECT_EQ(Find(records, "completion"),
              "completion status=200 read=" + std::to_string(c.size) + " bytes=0 error=0")
        << c.name;
  }
}

// Requests that declare no entity reach their child with none, and the
// next request on the connection is read as sent: through another URL (an
// internal redirect to the backend) and through the request's own URL.
TEST_F(ApacheHostTest, RequestsWithoutAnEntityReachTheirChildWithNone) {
  for (const char* method : {"GET", "POST", "PUT"}) {
    Response r;
    auto [records, access] = Traced([&] {
      // The first request leaves the connection open and the second closes it. Everything after
      // the first response's head lands in r.body, the second response included.
      r = Exchange(s_port, std::string(method) +
                               " /exec?url=/backend/none HTTP/1.1\r\nHost: localhost\r\n\r\n" +
                               "GET /var?REQUEST_METHOD HTTP/1.1\r\nHost: localhost\r\n"
                               "Connection: close\r\n\r\n");
    });
    EXPECT_EQ(r.status, 200) << method;
    // "cl=-" means no Content-Length reached the backend at all, unlike the "cl=0" of the empty
    // entity in the test above.
    const std::string summary = std::string("method=") + method + " cl=- te=- len=0\n";
    EXPECT_EQ(r.body.substr(0, summary.size()), summary) << method << ": " << r.body;
    // The second response follows the first whole.
    EXPECT_NE(r.body.find("HTTP/1.1 200 ", summary.size()), std::string::npos) << method;
    EXPECT_EQ(r.body.substr(r.body.size() - 3), "GET") << method << ": " << r.body;
    EXPECT_EQ(Find(records, "completion"), "completion status=200 read=0 bytes=0 error=0") << method;
  }
}

// A module that hands over only part of the entity: the rest the client
// sent is dropped, never read as a request of its own.
TEST_F(ApacheHostTest, EntityRestIsNotTakenForTheNextRequest) {
  // A complete request placed inside the entity. Content-Length covers it, so it is data; if the
  // host left it unread on the open connection, Apache would parse it next.
  const std::string smuggled = "GET /var?REQUEST_METHOD HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string body = "a=1&" + smuggled;
  Response r;
  auto [records, access] = Traced([&] {
    r = Exchange(s_port, "POST /exec?url=/backend/e&give=4 HTTP/1.1\r\nHost: localhost\r\n"
                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  EXPECT_EQ(r.status, 200);
  // Compared whole: a response to the embedded request would show up behind "a=1&".
  EXPECT_EQ(r.body, "method=POST cl=4 te=- len=4\na=1&");
  EXPECT_EQ(Find(records, "extension method=GET"), "");
}

TEST_F(ApacheHostTest, MethodIsSwitchedForTheChildAndRestored) {
  const std::string body = "a=1&b=2";
  Response r;
  auto [records, access] = Traced([&] {
    r = Exchange(s_port, "POST /exec?url=/backend/x&method=GET HTTP/1.1\r\nHost: localhost\r\n"
                         "Content-Length: 7\r\nConnection: close\r\n\r\n" + body);
  });
  EXPECT_EQ(r.status, 200);
  // The backend was asked with GET, while the two logs checked below must name the POST the client
  // sent.
  EXPECT_EQ(r.body.rfind("method=GET ", 0), 0u) << r.body;
  const std::string log = Find(records, "log ");
  EXPECT_NE(log.find(" op=POST target=/exec "), std::string::npos) << log;
  ASSERT_FALSE(access.empty());
  EXPECT_EQ(access.back().rfind("POST /exec 200 ", 0), 0u) << access.back();
}

TEST_F(ApacheHostTest, CompletionSeesTheChildsFinalStatus) {
  auto [records, access] = Traced([] {
    // The 404 arises in the child request, and has to reach the client, the completion record and
    // the log record alike.
    EXPECT_EQ(Exchange(s_port, Get("/exec?url=/404_Object_Not_Found")).status, 404);
  });
  EXPECT_EQ(Find(records, "completion"), "completion status=404 read=0 bytes=0 error=0");
  EXPECT_NE(Find(records, "log ").find(" status=404 "), std::string::npos);
}

// A POST sent to the not-found document (as a refused request is) is
// answered 404 with its entity used up: the next request on the connection
// is read as it was sent, and the log shows what the client asked.
TEST_F(ApacheHostTest, AnEntitySentToTheNotFoundDocumentIsNotTakenForTheNextRequest) {
  // The entity is 3036 bytes: 2 for "a=", 3000 of filler and 34 of request text. Were its tail
  // parsed as a request, the answer would differ from the "/var" that the real second request
  // gets.
  const std::string body = "a=" + std::string(3000, 'x') + "GET /var?QUERY_STRING HTTP/1.1\r\n\r\n";
  Response r;
  auto [records, access] = Traced([&] {
    r = Exchange(s_port,
                 "POST /exec?url=/404_OBJECT_not_found&method=GET HTTP/1.1\r\n"
                 "Host: localhost\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                     body + "GET /var?URL HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  });
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("HTTP/1.1 200 "), std::string::npos) << r.body;
  EXPECT_EQ(r.body.substr(r.body.size() - std::min<size_t>(r.body.size(), 4)), "/var") << r.body;
  EXPECT_EQ(Find(records, "completion"),
            "completion status=404 read=" + std::to_string(body.size()) + " bytes=0 error=0");
  // Exactly two lines: a leftover taken for a request would add a third. The first says POST
  // although the child ran with method=GET.
  ASSERT_EQ(access.size(), 2u);
  EXPECT_EQ(access[0].rfind("POST /exec 404 ", 0), 0u) << access[0];
  EXPECT_EQ(access[1].rfind("GET /var 200 ", 0), 0u) << access[1];
}

TEST_F(ApacheHostTest, EntityOverTheLimitIsAnswered413) {
  // 300000 bytes exceed the configured limit of 200000. The module is told of it by its own
  // record, and no completion follows.
  const std::string body = Pattern(300000);
  auto [records, access] = Traced([&] {
    const Response r = Exchange(s_port, "POST /exec?url=/backend/x HTTP/1.1\r\nHost: localhost\r\n"
                                        "Content-Length: 300000\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(r.status, 413);
  });
  EXPECT_NE(Find(records, "entity too large"), "");
  EXPECT_EQ(Find(records, "completion"), "");
}

TEST_F(ApacheHostTest, LogRecordCountsBytesLikeModLogio) {
  const std::string body = Pattern(1234);
  auto [records, access] = Traced([&] {
    Exchange(s_port, "POST /exec?url=/backend/y HTTP/1.1\r\nHost: localhost\r\n"
                     "Content-Length: 1234\r\nConnection: close\r\n\r\n" + body);
    Exchange(s_port, Get("/plain?q=1"));
  });
  std::vector<std::string> logs;
  // The log records are picked out in order, so that record i can be compared with access line i.
  for (const std::string& l : records)
    if (l.rfind("log ", 0) == 0) logs.push_back(l);
  ASSERT_EQ(logs.size(), 2u);
  ASSERT_EQ(access.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    unsigned in = 0, out = 0, status = 0;
    char method[16], path[256];
    // The widths 15 and 255 leave room for the terminating zero in the two buffers. The byte
    // counts come from mod_logio, so the record is measured against Apache's own figures instead
    // of constants.
    ASSERT_EQ(sscanf(access[i].c_str(), "%15s %255s %u %u %u", method, path, &status, &in, &out), 5);
    const std::string expected = " status=" + std::to_string(status) +
                                 " sent=" + std::to_string(out) + " recvd=" + std::to_string(in);
    EXPECT_NE(logs[i].find(expected), std::string::npos) << logs[i] << " vs " << access[i];
  }
  EXPECT_NE(logs[1].find("client=127.0.0.1 op=GET target=/plain params=q=1 status=200"),
            std::string::npos)
      << logs[1];
}

}  // namespace

namespace {

// Two requests sent at once on one connection: each sees its own head, and
// each log record counts its own bytes.
TEST_F(ApacheHostTest, PipelinedRequestsKeepTheirOwnHeadAndCounts) {
  // The two heads differ in length and content, and the double blank in X-Second shows that the
  // second is also returned as sent.
  const std::string first = "Host: localhost\r\nX-First: 1\r\n";
  const std::string second = "Host: localhost\r\nX-Second:  2\r\nConnection: close\r\n";
  Response r;
  auto [records, access] = Traced([&] {
    r = Exchange(s_port, "GET /var?ALL_RAW HTTP/1.1\r\n" + first + "\r\n" +
                             "GET /var?ALL_RAW HTTP/1.1\r\n" + second + "\r\n");
  });
  EXPECT_EQ(r.status, 200);
  // The first body, the second response's head, the second body.
  EXPECT_EQ(r.body.rfind(first + "HTTP/1.1 200 ", 0), 0u) << r.body;
  // The four extra characters are the blank line that ends the second response's head. Including
  // them proves that the second body is exactly its own header lines, with nothing of the first
  // before them.
  EXPECT_EQ(r.body.substr(r.body.size() - std::min(r.body.size(), second.size() + 4)),
            "\r\n\r\n" + second)
      << r.body;
  std::vector<std::string> logs;
  for (const std::string& l : records)
    if (l.rfind("log ", 0) == 0) logs.push_back(l);
  ASSERT_EQ(logs.size(), 2u);
  // Request line and blank line take 29 bytes, so the heads are 29 + 29 = 58 and 29 + 50 = 79
  // bytes. Both are sent at once, and a count taken per network read could give 137 to one
  // request.
  const size_t firstHead = std::string("GET /var?ALL_RAW HTTP/1.1\r\n\r\n").size() + first.size();
  const size_t secondHead = std::string("GET /var?ALL_RAW HTTP/1.1\r\n\r\n").size() + second.size();
  EXPECT_NE(logs[0].find(" recvd=" + std::to_string(firstHead)), std::string::npos) << logs[0];
  EXPECT_NE(logs[1].find(" recvd=" + std::to_string(secondHead)), std::string::npos) << logs[1];
}

}  // namespace
