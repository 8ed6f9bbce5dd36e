// The SMS sender against the loopback HTTP and HTTPS peer
// (platform/testing/http_peer.py).
#include "fshelpers/CSMSSender.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "Common/rules/CIDSConfigHelper.h"
#include "fshelpers/CHttpPostClient.h"
#include "platform/com/bstr.h"
#include "platform/testing/child_process.h"
#include "platform/testing/test_env.h"

namespace {

using namespace std::chrono_literals;

class SmsGateway : public ::testing::Test {
 protected:
  // One peer serves the whole suite. It reports its ports on two lines, which have to be read in
  // this order: "PORT 8080" gives 8080 after the first 5 characters, and the TLS line has a prefix
  // of 8.
  static void SetUpTestSuite() {
    // libcurl takes proxies from these variables; with one set, the requests for the loopback peer
    // could go elsewhere.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(name);
    s_peer = std::make_unique<qm_test::ChildProcess>();
    ASSERT_TRUE(s_peer->Start({"/usr/bin/python3", QM_HTTP_PEER_SCRIPT, qm::testing::TestRoot()}));
    std::string line;
    ASSERT_TRUE(s_peer->ReadLine(&line, 20s));
    ASSERT_EQ(line.compare(0, 5, "PORT "), 0) << line;
    s_http = "http://127.0.0.1:" + line.substr(5);
    ASSERT_TRUE(s_peer->ReadLine(&line, 20s));
    ASSERT_EQ(line.compare(0, 8, "TLSPORT "), 0) << line;
    // Port 0 means that the peer offers no TLS. s_https then stays empty, and the HTTPS tests skip
    // themselves.
    if (line.substr(8) != "0") s_https = "https://127.0.0.1:" + line.substr(8);
  }
  static void TearDownTestSuite() { s_peer.reset(); }

  HRESULT Send(CSMSSender& sender, const std::string& url, const std::string& post) {
    return sender.NavigateURL(_bstr_t(url.c_str()), _bstr_t(post.c_str()), _bstr_t(""));
  }
  // Returns the trace file as it is at the moment, or an empty text if it cannot be opened. The
  // path belongs to the class, not to one client.
  static std::string TraceText() {
    std::ifstream in(CHttpPostClient::TracePath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Static because gtest builds a new fixture object for each test, while the peer and its
  // addresses must outlast them.
  static std::unique_ptr<qm_test::ChildProcess> s_peer;
  static std::string s_http;
  static std::string s_https;
};

std::unique_ptr<qm_test::ChildProcess> SmsGateway::s_peer;
std::string SmsGateway::s_http;
std::string SmsGateway::s_https;

TEST_F(SmsGateway, PostBodyArrives) {
  CComPtr<CSMSSender> sender = qm::MakeComObject<CSMSSender>();
  ASSERT_EQ(sender->Init(), S_OK);
  // The blank in the message is sent as it stands; the body is expected back without any encoding.
  ASSERT_EQ(Send(*sender, s_http + "/echo", "to=0123&msg=Intrusion alert"), S_OK);
  const std::string& response = sender->ClientForTest().Response();
  EXPECT_NE(response.find("HTTP/1.0 200"), std::string::npos) << response;  // headers too
  EXPECT_NE(response.find("METHOD=POST\n"), std::string::npos) << response;
  EXPECT_NE(response.find("BODY=to=0123&msg=Intrusion alert"), std::string::npos) << response;
  EXPECT_EQ(sender->Close(), S_OK);
}

// Final answers of the gateway -> result.
TEST_F(SmsGateway, ResultFollowsTheFinalAnswer) {
  struct Case {
    const char* path;
    HRESULT result;
  };
  // A refusal by the gateway is reported as S_FALSE, which SUCCEEDED() also accepts. Callers have
  // to compare with S_OK to know that the message was taken.
  const Case cases[] = {{"/chain", S_OK}, {"/fail", S_FALSE}, {"/nowhere", S_FALSE}};
  CComPtr<CSMSSender> sender = qm::MakeComObject<CSMSSender>();
  ASSERT_EQ(sender->Init(), S_OK);
  for (const Case& c : cases) EXPECT_EQ(Send(*sender, s_http + c.path, "x=1"), c.result) << c.path;
  // Sent again because the loop ended with /nowhere, and the response to inspect is that of
  // /chain. It also shows that the sender still works after failed posts.
  ASSERT_EQ(Send(*sender, s_http + "/chain", "x=1"), S_OK);
  EXPECT_NE(sender->ClientForTest().Response().find("hello world"), std::string::npos);
  // A scheme other than HTTP and a refused connection end in the same S_FALSE as an error answer.
  EXPECT_EQ(Send(*sender, "ftp://127.0.0.1/", "x=1"), S_FALSE);
  EXPECT_EQ(Send(*sender, "http://127.0.0.1:1/echo", "x=1"), S_FALSE);  // nobody listens
}

TEST_F(SmsGateway, WithoutInitNothingIsSent) {
  CComPtr<CSMSSender> sender = qm::MakeComObject<CSMSSender>();
  // The same address succeeds after Init in the first test, so the missing Init is what makes this
  // post fail.
  EXPECT_EQ(Send(*sender, s_http + "/echo", "x=1"), S_FALSE);
}

TEST_F(SmsGateway, StalledGatewayEndsAtTheTimeOut) {
  CComPtr<CSMSSender> sender = qm::MakeComObject<CSMSSender>();
  // The limits are set before Init, and the client is initialised directly. The largest is 5 s, so
  // the bound of 10 s below leaves room for a slow machine.
  sender->ClientForTest().SetTimeoutsForTest(5s, 2s, 2s);
  ASSERT_TRUE(sender->ClientForTest().Init());
  // The steady clock does not jump when the system time is changed.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Send(*sender, s_http + "/stall", "x=1"), S_FALSE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(SmsGateway, UntrustedCertificateIsRefusedUnlessConfigured) {
  if (s_https.empty()) GTEST_SKIP() << "no TLS peer (openssl missing)";
  CComPtr<CSMSSender> sender = qm::MakeComObject<CSMSSender>();
  ASSERT_EQ(sender->Init(), S_OK);
  // This refusal needs a configuration that does not already name the peer's certificate as
  // SmsGatewayCAFile.
  EXPECT_EQ(Send(*sender, s_https + "/echo", "x=1"), S_FALSE);

  CIDSConfigHelper config;
  const std::string ca = qm::testing::TestRoot() + "/peer-cert.pem";
  ASSERT_TRUE(SUCCEEDED(config.SetConfigParam(_bstr_t("Configuration"),
                                              _bstr_t("SmsGatewayCAFile"),
                                              _variant_t(ca.c_str()))));
  // The same sender is initialised again after the setting has changed, and must then accept the
  // peer it refused before.
  ASSERT_EQ(sender->Init(), S_OK);
  EXPECT_EQ(Send(*sender, s_https + "/echo", "x=1"), S_OK);
  // The gateway's own CA does not vouch for another name.
  EXPECT_EQ(Send(*sender, "https://localhost:" + s_https.substr(s_https.rfind(':') + 1) + "/echo",
                 "x=1"),
            S_FALSE);
}

// The gateway's authorities decide whom the service's messages go to: a
// file that others could change, or one that is not there, is not used,
// and then no HTTPS gateway is trusted (the post fails without connecting);
// plain HTTP is not concerned.
TEST_F(SmsGateway, AnAuthorityFileOthersCouldChangeIsNotUsed) {
  if (s_https.empty()) GTEST_SKIP() << "no TLS peer (openssl missing)";
  const std::string trusted = qm::testing::TestRoot() + "/peer-cert.pem";
  const std::string open = qm::testing::TestRoot() + "/open-cert.pem";
  // The copy has the same content as the accepted certificate, so its mode is the one reason to
  // reject it.
  std::filesystem::copy_file(trusted, open, std::filesystem::copy_options::overwrite_existing);
  // 0664 lets the group write. chmod sets it exactly, whatever the umask made of the copy.
  ASSERT_EQ(::chmod(open.c_str(), 0664), 0);
  for (const std::string& file : {open, qm::testing::TestRoot() + "/missing-cert.pem"}) {
    SCOPED_TRACE(file);
    CIDSConfigHelper config;
    ASSERT_TRUE(SUCCEEDED(config.SetConfigParam(
        _bstr_t("Configuration"), _bstr_t("SmsGatewayCAFile"), _variant_t(file.c_str()))));
    CComPtr<CSMSSender> sender = qm::MakeComObject<CSMSSender>();
    ASSERT_EQ(sender->Init(), S_OK);
    EXPECT_EQ(Send(*sender, s_https + "/echo", "x=1"), S_FALSE);
    // The code tells a rejected authority file from a certificate that failed verification; both
    // would give S_FALSE. It is read before the HTTP post, while it still belongs to the HTTPS
    // one.
    EXPECT_EQ(sender->ClientForTest().LastResult(), CURLE_SSL_CACERT_BADFILE);
    EXPECT_EQ(Send(*sender, s_http + "/echo", "x=1"), S_OK);
  }
  // Putting the accepted file back shows that the peer itself was fine all along, and leaves a
  // usable setting for tests that run later.
  CIDSConfigHelper config;
  ASSERT_TRUE(SUCCEEDED(config.SetConfigParam(_bstr_t("Configuration"), _bstr_t("SmsGatewayCAFile"),
                                              _variant_t(trusted.c_str()))));
  CComPtr<CSMSSender> sender = qm::MakeComObject<CSMSSender>();
  ASSERT_EQ(sender->Init(), S_OK);
  EXPECT_EQ(Send(*sender, s_https + "/echo", "x=1"), S_OK);
}

TEST_F(SmsGateway, TraceKeepsNoQueryAndNoCredentials) {
  CComPtr<CSMSSender> sender = qm::MakeComObject<CSMSSender>();
  ASSERT_EQ(sender->Init(), S_OK);
  const std::string withSecrets =
      "http://smsuser:smspass@" + s_http.substr(7) + "/echo?key=topsecret&to=1";
  // The result is not checked: the peer answers this address with 404, and the trace is what
  // matters.
  Send(*sender, withSecrets, "msg=hi");
  const std::string trace = TraceText();
  // The three positive searches come first: they prove that this request was traced, without which
  // the absence of the secrets would mean nothing. The header name stays, its value goes.
  EXPECT_NE(trace.find("> POST /echo HTTP/1.1"), std::string::npos) << trace;
  EXPECT_NE(trace.find("< HTTP/1.0 404"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Authorization:"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("topsecret"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("c21zdXNlcjpzbXNwYXNz"), std::string::npos) << trace;  // base64 of the pair
  EXPECT_EQ(trace.find("smspass"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("msg=hi"), std::string::npos) << trace;  // bodies are not traced
}

TEST(HttpPostClientTrace, Redaction) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"POST /send?user=a&pw=b HTTP/1.1\r\n", "POST /send HTTP/1.1\r\n"},
      {"Authorization: Basic dXNlcjpwYXNz\r\n", "Authorization:\r\n"},
      {"cookie: sid=1\r\nHost: x\r\n", "cookie:\r\nHost: x\r\n"},
      {"Set-Cookie: a=b\n", "Set-Cookie:\n"},
      {"Issue another request to this URL: 'http://h/p?q=1'\n",
       "Issue another request to this URL: 'http://h/p'\n"},
      {"Content-Type: text/plain\r\n", "Content-Type: text/plain\r\n"},
      {"Referer: http://u:p@h:1/x?k=s\r\n", "Referer: http://h:1/x\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(CHttpPostClient::RedactTrace(c.in), c.out) << c.in;
}

}  // namespace
