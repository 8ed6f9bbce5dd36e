// The request helpers inside a real module on the test host: entity reads
// of every kind, the asynchronous complete response and the error page.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "platform/isapi/testhost/test_host.h"

namespace {

using namespace qm::isapi::testhost;

// One request for the echo mode, with the outcome it should have. The echoed flag picks which of
// the two result patterns the test loop checks.
struct EchoCase {
  const char* name;
  Entity entity;
  const char* cap;  // X-Cap, null for the default 4096
  CompletionThread thread;
  bool echoed;      // false: the 500 page
};

Entity Plain(size_t n) {
  Entity e;
  e.body = std::string(n, 'p');
  return e;
}

// Runs one request in a child and reports the outcome as one line.
std::string RunEcho(const EchoCase& c) {
  // The module is loaded inside the child, so each case starts from a fresh load and a crash shows
  // up as a failed case. The returned text is what the parent compares, hence the packing of every
  // observation into one string.
  const ForkedResult r = RunForked([&c] {
    std::string error;
    auto host = Host::Load(QM_WEBMODULE_HELPER_MODULE, &error);
    if (host == nullptr || !host->StartExtension()) return "no host: " + error;
    Request req;
    req.method = "POST";
    req.target = "/upload";
    req.headers = {{"X-Helper", "echo"}};
    if (c.cap != nullptr) req.headers.push_back({"X-Cap", c.cap});
    if (c.entity.chunked) req.headers.push_back({"Transfer-Encoding", "chunked"});
    req.entity = c.entity;
    Script s;
    s.completionThread = c.thread;
    const Exchange ex = host->Run(req, s);
    std::ostringstream out;
    // The fields are status, body comparison, extension result, session result, length header and
    // error page. 99 in the fourth field means that no session result was recorded.
    out << ex.httpStatus << "|" << (ex.body == c.entity.body ? "same" : "differs") << "|"
        << ex.extensionResult << "|" << ex.doneWithSession.value_or(99) << "|"
        << (ex.responseHeaders.find("Content-Length: " + std::to_string(c.entity.body.size())) !=
                    std::string::npos
                ? "length"
                : "no length")
        << "|" << (ex.body.find("500 Server Error") != std::string::npos ? "page" : "");
    return out.str();
  });
  // This text fits neither expected pattern, so a crashed child fails a case that expects the 500
  // page too.
  return r.exited ? r.output : "child died";
}

TEST(HelperModule, EntityEchoedThroughTheCompleteResponse) {
  // The entities sent without an X-Cap header stay below the helper's 4096-byte default, so a
  // failure among them comes from the read itself and not from the size limit.
  Entity slow = Plain(3000);
  slow.readLimit = 100;
  slow.prefetch = 200;
  Entity chunked = Plain(4000);
  chunked.chunked = true;
  chunked.readLimit = 1500;
  Entity early = Plain(3000);
  early.prefetch = 1000;
  // 3500 bytes are announced but the body has 3000, so the entity can't be completed and the
  // helper must answer with the error page instead of echoing a part.
  early.declaredLength = 3500;
  Entity failing = Plain(3000);
  failing.prefetch = 500;
  failing.failAfter = 1200;
  // These 3000 bytes meet a cap of 1024. The chunked variant covers the same refusal for an entity
  // sent with chunked encoding.
  Entity big = Plain(3000);
  big.prefetch = 0;
  Entity bigChunked = Plain(3000);
  bigChunked.chunked = true;

  const EchoCase cases[] = {
      {"small", Plain(10), nullptr, CompletionThread::kSame, true},
      {"empty", Plain(0), nullptr, CompletionThread::kSame, true},
      {"slow client", slow, nullptr, CompletionThread::kOther, true},
      {"chunked", chunked, nullptr, CompletionThread::kOther, true},
      {"closed early", early, nullptr, CompletionThread::kSame, false},
      {"failing read", failing, nullptr, CompletionThread::kSame, false},
      {"over the cap", big, "1024", CompletionThread::kSame, false},
      {"chunked over the cap", bigChunked, "1024", CompletionThread::kSame, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = RunEcho(c);
    if (c.echoed) {
      EXPECT_EQ(got, "200|same|3|2|length|");  // pending, then done with keep-alive
    } else {
      // The comparison and length fields aren't pinned here, because the body is now the error
      // page and not the entity.
      EXPECT_EQ(got.substr(0, 4), "500|");
      EXPECT_NE(got.find("|4|99|"), std::string::npos) << got;  // error, no session left open
      EXPECT_NE(got.find("|page"), std::string::npos) << got;
    }
  }
}

TEST(HelperModule, HeadersAndErrorPage) {
  const ForkedResult r = RunForked([] {
    std::string error;
    auto host = Host::Load(QM_WEBMODULE_HELPER_MODULE, &error);
    if (host == nullptr || !host->StartExtension()) return "no host: " + error;
    Request req;
    // The module passes this status on as it stands, custom reason included, and writes the
    // request headers back as the body.
    req.headers = {{"X-Helper", "headers"}, {"X-Status", "404 Not Here"}};
    const Exchange a = host->Run(req);
    // A status number of two digits is refused, so the helper falls back to the 500 page and
    // returns the error result 4.
    req.headers = {{"X-Helper", "headers"}, {"X-Status", "42 Too Low"}};
    const Exchange b = host->Run(req);
    req.headers = {{"X-Helper", "error"}};
    const Exchange c = host->Run(req);
    std::ostringstream out;
    // The search result prints as 1 when ALL_HTTP lists the header as HTTP_X_STATUS with its value
    // and a line feed.
    out << a.httpStatus << "|" << a.statusLine << "|"
        << (a.body.find("HTTP_X_STATUS:404 Not Here\n") != std::string::npos) << "\n"
        << b.httpStatus << "|" << b.extensionResult << "\n"
        << c.httpStatus << "|" << c.extensionResult << "|" << c.body;
    return out.str();
  });
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.output,
            "404|404 Not Here|1\n"
            "500|4\n"
            "500|4|<html>\r\n<head> <title>500 Server Error</title> </head>\r\n"
            "<h1> Server Error </h1>\r\n<hr>\r\nThe server was unable to process your request.\r\n"
            "</html>");
}

}  // namespace
