// The test host against the probe module (probe_module.cpp): each side of
// the road, the recorded calls, the scripted failures.
#include "platform/isapi/testhost/test_host.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>

namespace {

using namespace qm::isapi::testhost;

// These tests drive the host through the probe module and check both sides of a run: the Exchange
// the host recorded, and the text the module wrote into the body or the filter's response headers.
// GoogleTest builds a fresh fixture per test, so the module is loaded and started anew each time,
// while the cases inside one test share that host and run one after another. Expected strings
// follow the probe's output formats, so a change there has to be repeated here.
class TestHost : public ::testing::Test {
 protected:
  // The fatal assertions matter: when one fails in SetUp, GoogleTest skips the test body, which
  // would otherwise dereference a null m_host. Both sides are started because the host does not
  // call one that has not reported success.
  void SetUp() override {
    std::string error;
    m_host = Host::Load(QM_ISAPI_TESTHOST_PROBE, &error);
    ASSERT_NE(m_host, nullptr) << error;
    ASSERT_TRUE(m_host->StartFilter());
    ASSERT_TRUE(m_host->StartExtension());
  }

  // The module reads the action back as HTTP_X_PROBE. Extra headers go behind the two fixed ones
  // and keep their order, which the ALL_HTTP expectation below depends on.
  static Request Probe(const std::string& action, std::vector<Header> more = {}) {
    Request r;
    r.headers = {{"Host", "www.example.test"}, {"X-Probe", action}};
    for (Header& h : more) r.headers.push_back(std::move(h));
    return r;
  }

  std::unique_ptr<Host> m_host;
};

TEST_F(TestHost, ReportsInterfaceVersionSevenToTheFilter) {
  // The probe prints dwServerFilterVersion in hex, so 7.0, held as 0x00070000, reads "70000".
  EXPECT_STREQ(m_host->FilterVersion().lpszFilterDesc, "probe filter on 70000");
  EXPECT_EQ(m_host->ExtensionVersion().dwExtensionVersion, HSE_VERSION);
  const Exchange ex = m_host->Run(Probe("vars"));
  // rfind with position 0 is a starts-with test. Without an X-Probe-Vars header the version line
  // is all that the module writes.
  EXPECT_EQ(ex.body.rfind("version=70000\n", 0), 0u) << ex.body;
}

// Pre-processing: the pseudo-headers, the rewrite, and the host's own 404.
TEST_F(TestHost, PreprocessingSeesAndRewritesTheRequestLine) {
  struct Case {
    const char* method;
    const char* target;
    const char* rewrite;  // nullptr: none
    const char* seen;
    const char* finalTarget;
    bool notFoundByHost;
  };
  // The cases cover no rewrite, a rewrite with its own query, a rewrite onto the 404 document, and
  // that document requested directly in another case and with a query. The last shows that the
  // host compares the path alone, ignoring case.
  const Case cases[] = {
      {"GET", "/a/b.aspx?x=1&y=%20", nullptr, "X-Seen: GET /a/b.aspx?x=1&y=%20\r\n",
       "/a/b.aspx?x=1&y=%20", false},
      {"POST", "/form", "/other?z=2", "X-Seen: POST /form\r\n", "/other?z=2", false},
      {"GET", "/secret", "/404_Object_Not_Found", "X-Seen: GET /secret\r\n",
       "/404_Object_Not_Found", true},
      {"GET", "/404_object_not_found?q", nullptr, "X-Seen: GET /404_object_not_found?q\r\n",
       "/404_object_not_found?q", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Request r = Probe("vars", {{"X-Probe-Vars", "URL,QUERY_STRING"}});
    r.method = c.method;
    r.target = c.target;
    if (c.rewrite != nullptr) r.headers.push_back({"X-Probe-Rewrite", c.rewrite});
    const Exchange ex = m_host->Run(r);
    EXPECT_TRUE(ex.preprocCalled);
    EXPECT_EQ(ex.preprocResult, SF_STATUS_REQ_NEXT_NOTIFICATION);
    ASSERT_FALSE(ex.filterResponseHeaders.empty());
    // Entry 0 is the pre-processing report; the log notification adds its own entry later. It
    // shows the target as received, because the probe reads URL before rewriting it.
    EXPECT_EQ(ex.filterResponseHeaders[0], c.seen);
    EXPECT_EQ(ex.target, c.finalTarget);
    EXPECT_EQ(ex.rewrittenUrl.has_value(), c.rewrite != nullptr);
    EXPECT_EQ(ex.answered404ByHost, c.notFoundByHost);
    EXPECT_EQ(ex.extensionCalled, !c.notFoundByHost);
    EXPECT_EQ(ex.httpStatus, c.notFoundByHost ? 404u : 200u);
    // The two-call protocol: one sizing call and one fetch per header.
    EXPECT_EQ(ex.Count("GetHeader", "URL"), 2u);
    if (!c.notFoundByHost) {
      // The URL variable carries the path without the query; with no '?' find gives npos and
      // substr keeps the whole target. For "/other?z=2" the line sought is "URL=/other|7", six
      // characters plus the terminating NUL.
      const std::string path = std::string(c.finalTarget).substr(0, std::string(c.finalTarget).find('?'));
      EXPECT_NE(ex.body.find("\nURL=" + path + "|" + std::to_string(path.size() + 1) + "\n"),
                std::string::npos)
          << ex.body;
    }
  }
}

// Headers changed at pre-processing are what the extension then sees; the
// captured ALL_RAW stays as received.
TEST_F(TestHost, PreprocessingChangesHeaders) {
  struct Case {
    const char* name;
    std::vector<Header> headers;
    const char* expected;  // the probe's line for HTTP_X_A and HTTP_X_ADDED
  };
  // 1413 is the answer for a variable that is not there, so an empty value in X-Probe-Set has to
  // remove the header rather than leave it blank. The "set" case spells the name "x-a" to show
  // that the existing X-A is replaced whatever its case. The size 4 is "new" plus its NUL.
  const Case cases[] = {
      {"set", {{"X-A", "old"}, {"X-Probe-Set", "x-a=new"}}, "HTTP_X_A=new|4\nHTTP_X_ADDED!1413\n"},
      {"removed", {{"X-A", "old"}, {"X-Probe-Set", "X-A="}}, "HTTP_X_A!1413\nHTTP_X_ADDED!1413\n"},
      {"added", {{"X-Probe-Add", "v"}}, "HTTP_X_A!1413\nHTTP_X_ADDED=v|2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = Probe("vars", c.headers);
    // The order of the names matters: each expected string spans both output lines as one piece.
    r.headers.push_back({"X-Probe-Vars", "HTTP_X_A,HTTP_X_ADDED"});
    const Exchange ex = m_host->Run(r);
    EXPECT_NE(ex.body.find(c.expected), std::string::npos) << ex.body;
  }
}

// A server variable read again after the filter changed the request
// answers the change, whether or not the host records its calls.
TEST_F(TestHost, ServerVariablesFollowChangesAtPreprocessing) {
  struct Case {
    const char* variable;
    std::vector<Header> change;
    const char* before;
    const char* after;
  };
  // The before and after values are what the filter itself reads around its changes. A failed read
  // appears as "!" and the code, so removing and adding a header are mirror images here.
  const Case cases[] = {
      {"URL", {{"X-Probe-Rewrite", "/new?b=2"}}, "/old", "/new"},
      {"QUERY_STRING", {{"X-Probe-Rewrite", "/new?b=2"}}, "a=1", "b=2"},
      {"HTTP_X_A", {{"X-A", "old"}, {"X-Probe-Set", "X-A=new"}}, "old", "new"},
      {"HTTP_X_A", {{"X-A", "old"}, {"X-Probe-Set", "X-A="}}, "old", "!1413"},
      {"HTTP_X_ADDED", {{"X-Probe-Add", "v"}}, "!1413", "v"},
  };
  // Both modes run the same cases, so that a changed variable is not answered from an outdated
  // value in just one of them.
  for (const bool record : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.variable) + (record ? " recorded" : " not recorded"));
      Request r = Probe("vars", c.change);
      r.target = "/old?a=1";
      // X-Probe-Around makes the filter read the variable twice. The extension reads it as well
      // through X-Probe-Vars, but its answer is not checked in this test.
      r.headers.push_back({"X-Probe-Around", c.variable});
      r.headers.push_back({"X-Probe-Vars", c.variable});
      Script script;
      script.recordCalls = record;
      const Exchange ex = m_host->Run(r, script);
      ASSERT_FALSE(ex.filterResponseHeaders.empty());
      const std::string& seen = ex.filterResponseHeaders[0];
      EXPECT_NE(seen.find(std::string("X-Before: ") + c.before + "\r\n"), std::string::npos)
          << seen;
      EXPECT_NE(seen.find(std::string("X-After: ") + c.after + "\r\n"), std::string::npos)
          << seen;
      EXPECT_EQ(ex.calls.empty(), !record);
      // Count works on the recorded calls, so there is nothing to count when recording is off.
      if (!record) continue;
      // Two calls a value, one for a variable that is not there.
      const auto calls = [](const char* v) { return v[0] == '!' ? 1u : 2u; };
      // The "Filter." prefix keeps the extension's reads of the same variable out of the count. A
      // removed header gives 2 + 1 = 3 calls, a value present both times gives 4.
      EXPECT_EQ(ex.Count("Filter.GetServerVariable", c.variable), calls(c.before) + calls(c.after));
    }
  }
}

TEST_F(TestHost, ServerVariablesFollowTheTwoCallProtocol) {
  Request r = Probe("vars");
  r.method = "POST";
  r.target = "/p?q=1";
  r.remoteAddr = "::ffff:10.1.2.3";
  r.https = true;
  r.remoteUser = "alice";
  r.headers.push_back({"Content-Type", "text/plain"});
  r.headers.push_back({"X-Forwarded-For", "10.9.9.9"});
  // A repeated header, whatever the case of its name, is joined to the first with a comma and no
  // blank, in received order.
  r.headers.push_back({"x-forwarded-for", "10.8.8.8"});
  // The underscores are deliberate: this name must not be taken for X-Real-Ip, so HTTP_X_REAL_IP
  // has to stay unanswered.
  r.headers.push_back({"X_Real_Ip", "6.6.6.6"});
  // The captured head differs on purpose from the header list: no blank after "Host:" and several
  // headers absent. ALL_RAW can match only if it is cut from this text, without the request line
  // and the closing empty line.
  r.rawHead = "POST /p?q=1 HTTP/1.1\r\nHost:www.example.test\r\nX-Probe: vars\r\n\r\n";
  // One override replaces a variable the host builds from the request, the next removes one, which
  // then answers like an unknown name.
  r.variables["SERVER_NAME"] = "override.test";
  r.variables["LOCAL_ADDR"] = std::nullopt;
  struct Case {
    const char* name;
    std::string expected;  // "=value" or "!code"
  };
  const Case cases[] = {
      {"REQUEST_METHOD", "=POST"},
      {"URL", "=/p"},
      {"QUERY_STRING", "=q=1"},
      {"REMOTE_ADDR", "=10.1.2.3"},
      {"REMOTE_USER", "=alice"},
      {"HTTPS", "=on"},
      {"SERVER_PORT_SECURE", "=1"},
      {"CONTENT_TYPE", "=text/plain"},
      {"HTTP_X_FORWARDED_FOR", "=10.9.9.9,10.8.8.8"},
      {"SERVER_NAME", "=override.test"},
      {"LOCAL_ADDR", "!1413"},
      {"HTTP_COOKIE", "!1413"},
      {"NO_SUCH_VARIABLE", "!1413"},
      {"ALL_RAW", "=Host:www.example.test\r\nX-Probe: vars\r\n"},
      {"HTTP_X_REAL_IP", "!1413"},  // only "X_Real_Ip" was sent
  };
  // The probe splits this list at commas, so a name may not contain one.
  std::string names;
  for (const Case& c : cases) names += std::string(names.empty() ? "" : ",") + c.name;
  r.headers.push_back({"X-Probe-Vars", names});
  const Exchange ex = m_host->Run(r);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = std::string(c.name) + c.expected;
    // The expected text includes the '=', which stands in for the NUL in the count: "=POST" has 5
    // characters and the probe reports size 5 for the value.
    if (c.expected[0] == '=') line += "|" + std::to_string(c.expected.size());  // value + NUL
    EXPECT_NE(ex.body.find(line + "\n"), std::string::npos) << ex.body;
  }
  // ALL_HTTP through the shared formatter: every header in received order.
  Request all = Probe("vars", {{"Content-Length", "0"}, {"X-Probe-Vars", "ALL_HTTP"}});
  const Exchange ex2 = m_host->Run(all);
  // The value ends in a newline, so the probe's '|' starts a line of its own. The size behind it
  // is left unchecked.
  EXPECT_NE(ex2.body.find("ALL_HTTP=HTTP_HOST:www.example.test\nHTTP_X_PROBE:vars\n"
                          "HTTP_CONTENT_LENGTH:0\nHTTP_X_PROBE_VARS:ALL_HTTP\n|"),
            std::string::npos)
      << ex2.body;
}

// The entity: prefetch and ReadClient, plain, chunked, slow, failing, cut.
TEST_F(TestHost, DeliversTheEntityAsScripted) {
  // The length is chosen against the probe's 2048-byte read block and stays below the 48 KiB
  // default prefetch, so a plain entity needs no ReadClient at all.
  const std::string body(5000, 'b');
  struct Case {
    const char* name;
    Entity entity;
    std::string firstLine;  // the probe's verdict
    size_t readCalls;
  };
  auto entity = [&](auto&& tweak) {
    Entity e;
    e.body = body;
    tweak(e);
    return e;
  };
  // After a prefetch of 1000 the remaining 4000 bytes take two reads, 2048 and 1952. Chunked
  // starts with no prefetch and reads 2048, 2048, 904 and then 0, the empty read that marks the
  // end: four calls.
  const Case cases[] = {
      {"all prefetched", entity([](Entity&) {}), "ok 5000 reads=0", 0},
      {"part prefetched", entity([](Entity& e) { e.prefetch = 1000; }), "ok 5000 reads=2", 2},
      {"chunked", entity([](Entity& e) { e.chunked = true; }), "ok 5000 reads=4", 4},
      {"slow", entity([](Entity& e) {
         e.prefetch = 0;
         // Seven reads of 700 bytes give 4900, and an eighth brings the last 100.
         e.readLimit = 700;
       }),
       "ok 5000 reads=8", 8},
      {"failing", entity([](Entity& e) {
         e.prefetch = 100;
         // The prefetch counts towards the limit: 100 + 2048 + 852 = 3000, and the third call
         // fails with the default readError 10054.
         e.failAfter = 3000;
       }),
       "fail 10054 3000", 3},
      {"client gone", entity([](Entity& e) {
         e.prefetch = 0;
         // The module expects 6000 bytes, gets 5000 in three reads, and the fourth answers 0
         // bytes. For a plain entity the probe reports that as a closed client, not as the end.
         e.declaredLength = 6000;
       }),
       "closed 5000", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = Probe("read");
    r.method = "POST";
    r.entity = c.entity;
    const Exchange ex = m_host->Run(r);
    EXPECT_EQ(ex.body.substr(0, ex.body.find('\n')), c.firstLine);
    EXPECT_EQ(ex.Count("ReadClient"), c.readCalls);
    // The failing and closed cases hand back a partial entity, so the full comparison applies to
    // complete reads alone.
    if (c.firstLine.rfind("ok", 0) == 0) {
      EXPECT_EQ(ex.body.substr(ex.body.find('\n') + 1), body);
    }
  }
}

// EXEC_URL only records the child; the child runs after HttpExtensionProc
// returned, then the completion routine, on the thread the script names.
TEST_F(TestHost, ExecUrlRunsTheChildAfterTheExtensionReturned) {
  struct Case {
    const char* name;
    CompletionThread thread;
    const char* url;  // X-Probe-Url, nullptr for the request's own
    ChildOutcome child;
    std::string completion;
  };
  // cbIO is the size of the child's body: 14 for the default "child response", 3 for "bad". The
  // reread finds all 9 bytes of "k=v&x=y&z" in the prefetch, hence reads=0. The last case keeps
  // the default child outcome of 200, yet the host answers 404 for that document itself.
  const Case cases[] = {
      {"own url", CompletionThread::kSame, nullptr, {},
       "completion context=ecb cbIO=14 error=0 status=200.0 win32=0 reread=ok 9 reads=0"},
      {"other thread", CompletionThread::kOther, nullptr, {502, 3, 1236, "bad", std::chrono::milliseconds(20)},
       "completion context=ecb cbIO=3 error=1236 status=502.3 win32=1236 reread=ok 9 reads=0"},
      {"404 document", CompletionThread::kOther, "/404_Object_Not_Found", {},
       "completion context=ecb cbIO=9 error=0 status=404.0 win32=0 reread=ok 9 reads=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = Probe("exec");
    r.method = "POST";
    r.target = "/form?a=1";
    r.entity.body = "k=v&x=y&z";
    // Without this header the probe passes a null pszUrl, which asks for the request's own URL.
    if (c.url != nullptr) r.headers.push_back({"X-Probe-Url", c.url});
    Script s;
    s.child = c.child;
    s.completionThread = c.thread;
    const Exchange ex = m_host->Run(r, s);
    EXPECT_EQ(ex.extensionResult, HSE_STATUS_PENDING);
    ASSERT_TRUE(ex.execUrl.has_value());
    EXPECT_EQ(ex.execUrl->url.has_value(), c.url != nullptr);
    EXPECT_EQ(ex.execUrl->flags, HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR);
    EXPECT_EQ(ex.execUrl->ranUrl, c.url != nullptr ? c.url : "/form?a=1");
    EXPECT_EQ(ex.execUrl->ranMethod, "POST");
    EXPECT_EQ(ex.execUrl->ranEntity, "k=v&x=y&z");
    EXPECT_TRUE(ex.childRan);
    EXPECT_TRUE(ex.completionCalled);
    EXPECT_EQ(ex.completionThread == ex.extensionThread, c.thread == CompletionThread::kSame);
    // The leading newline comes from the completion text itself. It separates that text from the
    // child's body, which is already in the response and has no line end.
    EXPECT_NE(ex.body.find("\n" + c.completion + "\n"), std::string::npos) << ex.body;
    // The probe writes "nested" when its completion routine runs while its EXEC_URL call is still
    // on the way. Its absence shows that the host deferred the routine.
    EXPECT_EQ(ex.body.find("nested"), std::string::npos);
    EXPECT_EQ(ex.doneWithSession, HSE_STATUS_SUCCESS_AND_KEEP_CONN);
    EXPECT_FALSE(ex.SessionLeftOpen());
    EXPECT_EQ(ex.httpStatus, c.url != nullptr ? 404u : c.child.status);
    // The log notification comes after the child, with its outcome.
    EXPECT_TRUE(ex.logCalled);
    // The last entry is taken because the pre-processing report comes first. The target is the
    // parent request's own, even when the child ran another URL.
    EXPECT_EQ(ex.filterResponseHeaders.back(),
              "X-Logged: 192.0.2.10 192.0.2.1 POST /form?a=1 " + std::to_string(ex.httpStatus) +
                  " " + std::to_string(ex.log.win32Status) + "\r\n");
    // Bytes received: the entity and the head, "POST /form?a=1 HTTP/1.1",
    // "Host: www.example.test", "X-Probe: exec", the URL header and CRLFs.
    const size_t head = 25 + 24 + 15 + (c.url != nullptr ? 15 + std::strlen(c.url) : 0) + 2;
    // For the request's own URL the head is 25 + 24 + 15 + 2 = 66 bytes, and with the 9-byte
    // entity 75 are expected. The URL header adds 15 bytes for its name, separator and CRLF, plus
    // the URL.
    EXPECT_EQ(ex.log.bytesRecvd, r.entity.body.size() + head);
  }
  // A captured head counts as it was received.
  Request raw = Probe("exec");
  // This head lacks the X-Probe header that the request does carry, so a size rebuilt from the
  // header list would not match. The action still comes from the header list.
  raw.rawHead = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  EXPECT_EQ(m_host->Run(raw).log.bytesRecvd, raw.rawHead->size());
}

TEST_F(TestHost, ScriptedSupportFunctionFailuresReachTheModule) {
  struct Case {
    const char* name;
    std::map<DWORD, DWORD> failures;
    DWORD result;
    std::string body;
    bool completion;
  };
  // In the second case the completion routine is already registered when EXEC_URL is refused. It
  // must still not be called, because no child was started.
  const Case cases[] = {
      {"io completion", {{HSE_REQ_IO_COMPLETION, 6}}, HSE_STATUS_ERROR, "io completion failed 6", false},
      {"exec url", {{HSE_REQ_EXEC_URL, 1450}}, HSE_STATUS_ERROR, "exec failed 1450", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.failSupportFunction = c.failures;
    const Exchange ex = m_host->Run(Probe("exec"), s);
    EXPECT_EQ(ex.extensionResult, c.result);
    // Equality rather than a search: neither a child's body nor a completion report may follow the
    // module's own message.
    EXPECT_EQ(ex.body, c.body);
    EXPECT_EQ(ex.completionCalled, c.completion);
    EXPECT_FALSE(ex.childRan);
    EXPECT_EQ(ex.httpStatus, 500u);  // an error answer with nothing sent
  }
}

TEST_F(TestHost, AnswersTheOtherSupportFunctions) {
  struct Case {
    DWORD request;
    // Zero doubles as "not scripted", so this table cannot script a forced success code.
    DWORD failWith;  // 0: not scripted
    DWORD expected;
    // An empty string is found in any body, so it turns this check off for the case.
    const char* bodyHas;
  };
  // The expected codes are what the host returned, as the probe prints them. The scripted failure
  // 50 shows a code refused that the row above sees accepted, and 4242 stands for a code the host
  // does not know.
  const Case cases[] = {
      {HSE_REQ_SEND_RESPONSE_HEADER, 0, 0, ""},
      {HSE_REQ_SEND_CUSTOM_ERROR, 0, 0, "<html><body>413 Entity Too Large</body></html>"},
      {HSE_REQ_SEND_CUSTOM_ERROR, 50, 50, ""},
      {HSE_REQ_MAP_URL_TO_PATH, 0, 0, "mapped /srv/www/docs/a.html\n"},
      {HSE_REQ_IS_CONNECTED, 0, 0, "answer 1\n"},
      {HSE_REQ_IS_KEEP_CONN, 0, 0, "answer 1\n"},
      {HSE_REQ_GET_IMPERSONATION_TOKEN, 0, ERROR_NOT_SUPPORTED, ""},
      {HSE_REQ_CLOSE_CONNECTION, 0, 0, ""},
      {HSE_REQ_DONE_WITH_SESSION, 0, 0, ""},
      {HSE_REQ_VECTOR_SEND, 0, 0, "vector"},
      {HSE_REQ_SEND_URL_REDIRECT_RESP, 0, 0, ""},
      {HSE_REQ_GET_EXEC_URL_STATUS, 0, ERROR_INVALID_PARAMETER, ""},  // no child ran
      {4242, 0, ERROR_NOT_SUPPORTED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Script s;
    if (c.failWith != 0) s.failSupportFunction[c.request] = c.failWith;
    const Exchange ex =
        m_host->Run(Probe("ssf", {{"X-Probe-Ssf", std::to_string(c.request)}}), s);
    EXPECT_NE(ex.body.find(std::to_string(c.request) + ":" + std::to_string(c.expected) + "\n"),
              std::string::npos)
        << ex.body;
    EXPECT_NE(ex.body.find(c.bodyHas), std::string::npos) << ex.body;
    // The probe writes its report with WriteClient, so the code under test is the one support call
    // on record.
    EXPECT_EQ(ex.Count("ServerSupportFunction"), 1u);
  }
  // What the sends left in the response.
  const Exchange header =
      m_host->Run(Probe("ssf", {{"X-Probe-Ssf", "3"}}));
  // The number 3 is HSE_REQ_SEND_RESPONSE_HEADER. The numeric status checked below follows from
  // the text the module sent, "201 Created".
  EXPECT_EQ(header.statusLine, "201 Created");
  EXPECT_EQ(header.responseHeaders, "X-Probe: 1\r\n\r\n");
  EXPECT_EQ(header.httpStatus, 201u);
  const Exchange custom = m_host->Run(Probe("ssf", {{"X-Probe-Ssf", "1028"}}));
  EXPECT_EQ(custom.customError, "413 Entity Too Large");
  EXPECT_EQ(custom.httpStatus, 413u);
  // Three codes in one request: done with session, close connection, then redirect. The probe
  // passes a null buffer for the first, so the session ends with no status given, recorded as 0.
  const Exchange done = m_host->Run(Probe("ssf", {{"X-Probe-Ssf", "4,1017,1"}}));
  EXPECT_EQ(done.doneWithSession, 0u);
  EXPECT_TRUE(done.connectionClosed);
  EXPECT_EQ(done.redirect, "/elsewhere");
  EXPECT_EQ(done.httpStatus, 302u);
}

TEST_F(TestHost, FailedWritesAreReportedNotRecordedAsSent) {
  Script s;
  s.failWriteClient = QM_ISAPI_WSAECONNRESET;
  const Exchange ex = m_host->Run(Probe("vars"), s);
  EXPECT_EQ(ex.body, "");
  // A fatal check, since without a recorded WriteClient the loop below would pass without testing
  // anything.
  ASSERT_EQ(ex.Count("WriteClient"), 1u);
  for (const CallRecord& call : ex.calls) {
    if (call.function == "WriteClient") {
      EXPECT_EQ(call.code, QM_ISAPI_WSAECONNRESET);
    }
  }
  EXPECT_EQ(ex.bytesSent, 0u);
}

TEST_F(TestHost, TerminateExtensionAnswersAsTheModuleDecides) {
  // The order matters: the refused advisory call leaves the extension running, so the second call
  // still has one to end. After that TRUE the host's destructor does not terminate it again.
  EXPECT_EQ(m_host->Terminate(HSE_TERM_ADVISORY_UNLOAD), FALSE);
  EXPECT_EQ(m_host->Terminate(HSE_TERM_MUST_UNLOAD), TRUE);
}

// A module that is not an extension, or a filter that did not ask for a
// notification, is not called for it.
TEST_F(TestHost, CallsOnlyWhatTheModuleAskedFor) {
  std::string error;
  // This second Host is loaded but neither side is started. The module is the one m_host already
  // holds, so what keeps it from being called is the started state of each Host, not of the
  // library.
  auto host = Host::Load(QM_ISAPI_TESTHOST_PROBE, &error);
  ASSERT_NE(host, nullptr) << error;
  const Exchange ex = host->Run(Probe("vars"));
  EXPECT_FALSE(ex.preprocCalled);
  EXPECT_FALSE(ex.extensionCalled);
  EXPECT_FALSE(ex.logCalled);
  EXPECT_EQ(Host::Load("/nonexistent/module.so", &error), nullptr);
  EXPECT_NE(error, "");
}

TEST(RunForked, ReportsWhatTheScenarioReturnedAndHowItEnded) {
  const ForkedResult ok = RunForked([] {
    std::string error;
    auto host = Host::Load(QM_ISAPI_TESTHOST_PROBE, &error);
    // A load or start failure comes back as the output text, so the parent's comparison shows the
    // reason. The filter is not started; the extension runs without it.
    if (host == nullptr || !host->StartExtension()) return "no host: " + error;
    Script s;
    s.completionThread = CompletionThread::kOther;
    Request r;
    r.headers = {{"X-Probe", "exec"}};
    // 99 marks a session that was never ended. The expected "2" is
    // HSE_STATUS_SUCCESS_AND_KEEP_CONN, which the probe's completion routine passes when it ends
    // the session.
    return std::to_string(host->Run(r, s).doneWithSession.value_or(99));
  });
  EXPECT_TRUE(ok.exited);
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.output, "2");

  // The explicit return type is needed: a lambda that just throws would be deduced as void and
  // would not fit the std::string signature.
  const ForkedResult thrown = RunForked([]() -> std::string { throw std::runtime_error("boom"); });
  EXPECT_EQ(thrown.exitCode, 3);
  EXPECT_EQ(thrown.output, "exception: boom");

  const ForkedResult crashed = RunForked([]() -> std::string {
    ::raise(SIGKILL);
    return "";
  });
  EXPECT_FALSE(crashed.exited);
  EXPECT_EQ(crashed.signal, SIGKILL);

  const ForkedResult hung = RunForked(
      []() -> std::string {
        // The loop is there because pause returns after a handled signal.
        for (;;) ::pause();
      },
      std::chrono::milliseconds(200));
  // The signal is SIGKILL here as in the case above, so timedOut is what tells a scenario stopped
  // at the limit from one that died by itself.
  EXPECT_TRUE(hung.timedOut);
  EXPECT_EQ(hung.signal, SIGKILL);
}

}  // namespace
