// The mail sender: encodings, the built message byte for byte, the SMTP
// dialogue against a scripted server, the trace, and one mail through a real
// SMTP server on loopback.
#include "Common/foundation/CSmtpMail.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/mail_encoding.h"
#include "platform/testing/child_process.h"
#include "Common/foundation/tests/fake_smtp_server.h"
#include "platform/testing/loopback_port.h"
#include "platform/testing/test_env.h"

namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 13 Dec 2026 09:05:07 local time, a Sunday, at the given offset from UTC.
CSmtpMail::MailTime FixedTime(int offsetMinutes) {
  CSmtpMail::MailTime t;
  t.seconds = 1797152707;
  t.local.tm_year = 2026 - 1900;
  t.local.tm_mon = 11;
  t.local.tm_mday = 13;
  t.local.tm_wday = 0;
  t.local.tm_hour = 9;
  t.local.tm_min = 5;
  t.local.tm_sec = 7;
  t.utcOffsetMinutes = offsetMinutes;
  return t;
}

// A random source that counts 0, 1, 2 ...: the boundary becomes "ABC...U".
std::function<std::uint32_t()> Counter() {
  auto next = std::make_shared<std::uint32_t>(0);
  return [next] { return (*next)++; };
}

// --- encodings -------------------------------------------------------------

TEST(MailEncoding, Base64Table) {
  // RFC 4648 section 10, plus bytes above 0x7F.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {std::string("\0user\0pw", 8), "AHVzZXIAcHc="},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(base64Encode(input), expected) << input;
  }
}

TEST(MailEncoding, BodyLinesOf72) {
  EXPECT_EQ(base64BodyLines(""), "");
  EXPECT_EQ(base64BodyLines("Hello\r\n"), "\r\nSGVsbG8NCg==");
  const std::string line54(54, 'a');
  const std::string encoded54 = base64Encode(line54);
  ASSERT_EQ(encoded54.size(), 72u);
  EXPECT_EQ(base64BodyLines(line54), "\r\n" + encoded54);
  EXPECT_EQ(base64BodyLines(line54 + line54 + "a"),
            "\r\n" + encoded54 + "\r\n" + encoded54 + "\r\nYQ==");
}

TEST(MailEncoding, EncodedWordsTable) {
  struct Case {
    std::string text;
    std::string charset;
    std::string expected;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Intrusion alert on WEB01", "", "Intrusion alert on WEB01"},
      {"caf\xE9", "", "=?UTF-8?Q?caf=E9?="},     // Q 6 < B 8
      {"\xE9\xE9\xE9", "", "=?UTF-8?B?6enp?="},  // B 4 < Q 9
      {"a\xE9", "", "=?UTF-8?Q?a=E9?="},         // equal: B only when strictly shorter
      {"a=b", "", "=?UTF-8?B?YT1i?="},           // B 4 < Q 5
      {"why?", "UTF-8", "=?UTF-8?Q?why=3F?="},
      {"~", "", "=?UTF-8?Q?~?="},               // 0x7E is outside the plain range
      {"a_b\xE9", "", "=?UTF-8?Q?a=5Fb=E9?="},  // "_" would read back as a blank
      {"a\r\nb", "", "=?UTF-8?Q?a=0D=0Ab?="},   // no header line can be started
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeHeaderWord(c.text, c.charset), c.expected) << c.text;
  }
}

TEST(MailEncoding, QuotedPrintableLines) {
  EXPECT_EQ(quotedPrintableLines("a=b\r\nc d?"), "a=3Db\r\nc=20d=3F");
  const std::string eighty(80, 'x');
  EXPECT_EQ(quotedPrintableLines(eighty), std::string(72, 'x') + "=\r\n" + std::string(8, 'x'));
}

TEST(MailEncoding, DotStuffingTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\n.b\r\n", "a\r\n..b\r\n.\r\n"},
      {"abc", "abc\r\n.\r\n"},
      {"", "\r\n.\r\n"},
      {".x\r\n", "..x\r\n.\r\n"},
      {"a\r\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"a\n.\n", "a\n..\n.\r\n"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(dotStuff(input), expected) << input;
  }
}

TEST(TextBuffer, GrowsInSteps) {
  text_buffer b;
  EXPECT_STREQ(b.c_str(), "");
  EXPECT_EQ(b.capacity(), 0u);
  b.append("x");
  EXPECT_EQ(b.capacity(), 8192u);
  const std::string big(8192, 'y');
  b.append(big);
  EXPECT_EQ(b.capacity(), 16384u);
  EXPECT_EQ(b.length(), 8193u);
  EXPECT_EQ(b.view(), "x" + big);
}

TEST(CSmtpMail, RecipientsAreTrimmedAndUnquoted) {
  EXPECT_EQ(CSmtpMail::ParseRecipients(" a@x.example , \"b@y.example\",, c@z.example "),
            (std::vector<std::string>{"a@x.example", "b@y.example", "c@z.example"}));
  EXPECT_EQ(CSmtpMail::ParseRecipients("\"\""), std::vector<std::string>{"\"\""});
  EXPECT_EQ(CSmtpMail::ParseRecipients(" , ,"), std::vector<std::string>{});
}

// --- the built message -----------------------------------------------------

TEST(CSmtpMailMessage, BytesWithFixedClockAndRandom) {
  CSmtpMail mail;
  mail.SetTimeSource([] { return FixedTime(330); });
  mail.SetRandomSource(Counter());
  mail.SetSender("alerts@example.com");
  mail.AddRecipient("ops@example.com");
  mail.SetSubject("Alert");
  mail.AppendBody("Hello\r\n");
  mail.BuildMessage();
  EXPECT_EQ(mail.GetMessage().view(),
            "Date: Sun, 13 Dec 2026 09:05:07 +0530\r\n"
            "From: alerts@example.com\r\n"
            "Subject: Alert\r\n"
            "To: ops@example.com\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: Multipart/Mixed; boundary=\"RMMailBoundary-ABCDEFGHIJKLMNOPQRSTU\"\r\n"
            "\r\n"
            "--RMMailBoundary-ABCDEFGHIJKLMNOPQRSTU\r\n"
            "Content-Transfer-Encoding: BASE64\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "\r\n"
            "SGVsbG8NCg==\r\n"
            "--RMMailBoundary-ABCDEFGHIJKLMNOPQRSTU--\r\n");
}

TEST(CSmtpMailMessage, NoBodyNoPartAndCopyRecipients) {
  CSmtpMail mail;
  mail.SetTimeSource([] { return FixedTime(0); });
  mail.SetRandomSource([] { return 61u; });
  mail.SetSender("a@example.com");
  mail.AddRecipient("b@example.com");
  mail.AddRecipient("c@example.com");
  mail.m_copyRecipients.append("d@example.com");
  mail.m_charset = "UTF-8";
  mail.BuildMessage();
  EXPECT_EQ(mail.GetMessage().view(),
            "Date: Sun, 13 Dec 2026 09:05:07 +0000\r\n"
            "From: a@example.com\r\n"
            "To: b@example.com,c@example.com\r\n"
            "Cc: d@example.com\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: Multipart/Mixed; boundary=\"RMMailBoundary-999999999999999999999\"\r\n"
            "\r\n");
}

TEST(CSmtpMailMessage, TimeZoneSign) {
  const std::pair<int, std::string> cases[] = {
      {330, " +0530\r\n"}, {-210, " -0330\r\n"}, {0, " +0000\r\n"},
      {-30, " -0030\r\n"}, {60, " +0100\r\n"},   {-720, " -1200\r\n"},
  };
  for (const auto& [offset, zone] : cases) {
    CSmtpMail mail;
    mail.SetTimeSource([offset = offset] { return FixedTime(offset); });
    mail.BuildMessage();
    const std::string text(mail.GetMessage().view());
    const std::string dateLine = text.substr(0, text.find("\r\n") + 2);
    EXPECT_EQ(dateLine, "Date: Sun, 13 Dec 2026 09:05:07" + zone) << offset;
  }
}

TEST(CSmtpMailMessage, BoundaryFollowsTheClockSeed) {
  auto boundaryAt = [](std::time_t seconds) {
    CSmtpMail mail;
    mail.SetTimeSource([seconds] {
      CSmtpMail::MailTime t = FixedTime(0);
      t.seconds = seconds;
      return t;
    });
    mail.BuildMessage();
    const std::string text(mail.GetMessage().view());
    const std::size_t at = text.find("RMMailBoundary-") + 15;
    return text.substr(at, 21);
  };
  const std::string first = boundaryAt(1000);
  EXPECT_EQ(first.size(), 21u);
  EXPECT_EQ(
      first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
      std::string::npos);
  EXPECT_EQ(boundaryAt(1000), first);
  EXPECT_NE(boundaryAt(1001), first);
}

TEST(CSmtpMailMessage, NonAsciiSubjectIsAnEncodedWord) {
  CSmtpMail mail;
  mail.SetTimeSource([] { return FixedTime(0); });
  mail.SetSubject("Alarm-f\xFCr-WEB01");  // Q 17 is not longer than B 20
  mail.BuildMessage();
  EXPECT_NE(
      std::string(mail.GetMessage().view()).find("\r\nSubject: =?UTF-8?Q?Alarm-f=FCr-WEB01?=\r\n"),
      std::string::npos);
}

// --- the dialogue ----------------------------------------------------------

const std::string kGreet = "220 fake.example ESMTP";
const std::string kEhlo = "250-fake.example\r\n250-SIZE 1000\r\n250 HELP";

struct DialogueCase {
  const char* name;
  std::vector<std::string> replies;
  int authenticate;
  std::string recipients;
  unsigned result;
  std::vector<std::string> commands;  // "<DATA>" stands for the message bytes
};

std::vector<DialogueCase> DialogueCases() {
  const std::string data = "<DATA>";
  return {
      {"accepted",
       {kGreet, kEhlo, "250 ok", "250 ok", "354 go", "250 queued"},
       0,
       "b@y.example",
       0,
       {"EHLO tester", "MAIL From: a@x.example", "RCPT To: <b@y.example>", "DATA", data, "QUIT"}},
      {"EHLO 502 then HELO 250",
       {kGreet, "502 no", "250 hello", "250 ok", "250 ok", "354 go", "250 queued"},
       0,
       "b@y.example",
       0,
       {"EHLO tester", "HELO tester", "MAIL From: a@x.example", "RCPT To: <b@y.example>", "DATA",
        data, "QUIT"}},
      {"three recipients",
       {kGreet, kEhlo, "250 ok", "250 ok", "251 forward", "250 ok", "354 go", "250 queued"},
       0,
       " a1@x.example , \"a2@x.example\",, a3@x.example ",
       0,
       {"EHLO tester", "MAIL From: a@x.example", "RCPT To: <a1@x.example>",
        "RCPT To: <a2@x.example>", "RCPT To: <a3@x.example>", "DATA", data, "QUIT"}},
      {"RCPT 550",
       {kGreet, kEhlo, "250 ok", "550 no such user"},
       0,
       "b@y.example",
       21,
       {"EHLO tester", "MAIL From: a@x.example", "RCPT To: <b@y.example>", "QUIT"}},
      {"greeting 554", {"554 go away"}, 0, "b@y.example", 7, {"QUIT"}},
      {"EHLO and HELO refused",
       {kGreet, "502 no", "501 no"},
       0,
       "b@y.example",
       10,
       {"EHLO tester", "HELO tester", "QUIT"}},
      {"MAIL 553",
       {kGreet, kEhlo, "553 bad sender"},
       0,
       "b@y.example",
       20,
       {"EHLO tester", "MAIL From: a@x.example", "QUIT"}},
      {"DATA 451",
       {kGreet, kEhlo, "250 ok", "250 ok", "451 later"},
       0,
       "b@y.example",
       23,
       {"EHLO tester", "MAIL From: a@x.example", "RCPT To: <b@y.example>", "DATA", "QUIT"}},
      {"message refused",
       {kGreet, kEhlo, "250 ok", "250 ok", "354 go", "554 spam"},
       0,
       "b@y.example",
       24,
       {"EHLO tester", "MAIL From: a@x.example", "RCPT To: <b@y.example>", "DATA", data, "QUIT"}},
      {"AUTH LOGIN",
       {kGreet, kEhlo, "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok", "250 ok", "250 ok",
        "354 go", "250 queued"},
       1,
       "b@y.example",
       0,
       {"EHLO tester", "AUTH LOGIN", "dXNlcg==", "czNjcmV0", "MAIL From: a@x.example",
        "RCPT To: <b@y.example>", "DATA", data, "QUIT"}},
      {"AUTH LOGIN 504 then PLAIN",
       {kGreet, kEhlo, "504 unrecognized", "235 ok", "250 ok", "250 ok", "354 go", "250 queued"},
       1,
       "b@y.example",
       0,
       {"EHLO tester", "AUTH LOGIN", "AUTH PLAIN AHVzZXIAczNjcmV0", "MAIL From: a@x.example",
        "RCPT To: <b@y.example>", "DATA", data, "QUIT"}},
      {"AUTH LOGIN password 535",
       {kGreet, kEhlo, "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "535 bad credentials"},
       1,
       "b@y.example",
       14,
       {"EHLO tester", "AUTH LOGIN", "dXNlcg==", "czNjcmV0"}},
      {"AUTH LOGIN name refused",
       {kGreet, kEhlo, "334 VXNlcm5hbWU6", "501 bad name"},
       1,
       "b@y.example",
       14,
       {"EHLO tester", "AUTH LOGIN", "dXNlcg=="}},
      {"AUTH PLAIN 535",
       {kGreet, kEhlo, "504 unrecognized", "535 bad credentials"},
       1,
       "b@y.example",
       14,
       {"EHLO tester", "AUTH LOGIN", "AUTH PLAIN AHVzZXIAczNjcmV0"}},
      {"AUTH LOGIN other answer",
       {kGreet, kEhlo, "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "454 try later"},
       1,
       "b@y.example",
       18,
       {"EHLO tester", "AUTH LOGIN", "dXNlcg==", "czNjcmV0", "QUIT"}},
  };
}

class SmtpDialogue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!g_Logger.isOpen()) {
      g_Logger.open("smtp_test.log", "SMTP test", nullptr);
    }
  }

  static void Prepare(CSmtpMail& mail, const std::string& port) {
    mail.SetServer("127.0.0.1");
    mail.SetPort(port.c_str());
    mail.SetSender("a@x.example");
    mail.SetSubject("Alert");
    mail.AppendBody("The body of the alert\r\n.second line\r\n");
    mail.m_greetingName = "tester";
    mail.m_authUser = "user";
    mail.m_authPassword = "s3cret";
    mail.SetReplyWait(5s);
  }
};

TEST_F(SmtpDialogue, Table) {
  for (const DialogueCase& c : DialogueCases()) {
    SCOPED_TRACE(c.name);
    qm_test::FakeSmtpServer server(c.replies);
    CSmtpMail mail;
    Prepare(mail, server.port());
    mail.m_authenticate = c.authenticate;
    mail.AddRecipient(c.recipients.c_str());
    EXPECT_EQ(mail.Send(), c.result);
    std::vector<std::string> received = server.Received();
    for (std::string& line : received) {
      if (line.size() > 6 && line.compare(line.size() - 5, 5, "\r\n.\r\n") == 0) {
        EXPECT_EQ(line, dotStuff(mail.GetMessage().view()));
        line = "<DATA>";
      }
    }
    EXPECT_EQ(received, c.commands);
  }
}

TEST_F(SmtpDialogue, SizeLimitFromTheEhloReply) {
  qm_test::FakeSmtpServer server({kGreet, kEhlo, "250 ok", "250 ok", "354 go", "250 queued"});
  CSmtpMail mail;
  Prepare(mail, server.port());
  mail.AddRecipient("b@y.example");
  EXPECT_EQ(mail.Send(), 0u);
  EXPECT_EQ(mail.GetSizeLimit(), 1000u);
  EXPECT_EQ(mail.GetLastReply(), "221 bye\r\n");
}

TEST_F(SmtpDialogue, NothingToSendGivesAnErrorCode) {
  struct Case {
    const char* server;
    const char* sender;
    const char* recipients;
    unsigned result;
  };
  const Case cases[] = {
      {"127.0.0.1", "a@x.example", "", CSmtpMail::kNoRecipients},
      {"127.0.0.1", "a@x.example", " , ", CSmtpMail::kNoRecipients},
      {"127.0.0.1", "", "b@y.example", CSmtpMail::kNoSender},
      {"", "a@x.example", "b@y.example", CSmtpMail::kNoServer},
  };
  for (const Case& c : cases) {
    CSmtpMail mail;
    mail.SetServer(c.server);
    mail.SetSender(c.sender);
    mail.AddRecipient(c.recipients);
    EXPECT_EQ(mail.Send(), c.result);
  }
}

TEST_F(SmtpDialogue, RefusedConnectionGives2) {
  // A port that was free a moment ago and has no listener now.
  std::string port;
  ASSERT_NO_FATAL_FAILURE(qm_test::ClosedLoopbackPort(&port));
  CSmtpMail mail;
  Prepare(mail, port);
  mail.AddRecipient("b@y.example");
  EXPECT_EQ(mail.Send(), 2u);
}

TEST_F(SmtpDialogue, SilentServerEndsAfterTheReplyWait) {
  qm_test::FakeSmtpServer server({});
  CSmtpMail mail;
  Prepare(mail, server.port());
  mail.SetReplyWait(100ms);
  mail.AddRecipient("b@y.example");
  EXPECT_EQ(mail.Send(), 7u);
  EXPECT_EQ(server.Received(), std::vector<std::string>{"QUIT"});
}

TEST_F(SmtpDialogue, ALineBreakInAnAddressIsNotSent) {
  qm_test::FakeSmtpServer server({kGreet, kEhlo});
  CSmtpMail mail;
  Prepare(mail, server.port());
  mail.SetSender("a@x.example\r\nRCPT To: <victim@z.example>");
  mail.AddRecipient("b@y.example");
  EXPECT_EQ(mail.Send(), 19u);
  EXPECT_EQ(server.Received(), std::vector<std::string>{"EHLO tester"});
}

TEST_F(SmtpDialogue, TraceHoldsNoCredentialsAndNoMessage) {
  ASSERT_TRUE(g_Logger.isOpen());
  const std::string before = ReadFile(g_Logger.getLogPath());
  for (const auto& replies : {
           std::vector<std::string>{kGreet, kEhlo, "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok",
                                    "250 ok", "250 ok", "354 go", "250 queued"},
           std::vector<std::string>{kGreet, kEhlo, "504 unrecognized", "535 bad credentials"},
       }) {
    qm_test::FakeSmtpServer server(replies);
    CSmtpMail mail;
    Prepare(mail, server.port());
    mail.m_authenticate = 1;
    mail.m_authUser = "alice.admin";
    mail.m_authPassword = "Tr0ub4dor";
    mail.SetJobId(4242);
    mail.AddRecipient("b@y.example");
    mail.Send();
    server.Received();
  }
  const std::string log = ReadFile(g_Logger.getLogPath()).substr(before.size());
  EXPECT_NE(log.find("4242  >>>putline>>> MAIL From: a@x.example"), std::string::npos) << log;
  EXPECT_NE(log.find("4242 <<<getline<<< 334 vxnlcm5hbwu6"), std::string::npos) << log;
  EXPECT_NE(log.find("4242 Try AUTH PLAIN"), std::string::npos) << log;
  EXPECT_NE(log.find("4242 send_email exit with return code 0"), std::string::npos) << log;
  const std::vector<std::string> secrets = {
      "alice.admin",
      "Tr0ub4dor",
      "YWxpY2UuYWRtaW4=",
      "VHIwdWI0ZG9y",
      ">>> AUTH",
      base64Encode(std::string("\0alice.admin\0Tr0ub4dor", 22)),
      base64Encode("The body of the alert\r\n.second line\r\n").substr(0, 20),
      "The body of the alert"};
  for (const std::string& secret : secrets) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// --- one mail through a real SMTP server -------------------------------------

TEST(CSmtpMailEndToEnd, RealServerReceivesTheMessageWeBuilt) {
  if (std::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "/usr/bin/python3 has no aiosmtpd";
  }
  const std::string outDir = qm::testing::TestRoot() + "/smtp_sink";
  std::filesystem::create_directories(outDir);
  qm_test::ChildProcess sink;
  ASSERT_TRUE(
      sink.Start({"/usr/bin/python3", std::string(QM_NET_TEST_SCRIPTS) + "/smtp_sink.py", outDir}));
  std::string line;
  ASSERT_TRUE(sink.ReadLine(&line, 20s));
  ASSERT_EQ(line.compare(0, 5, "PORT "), 0) << line;
  const std::string port = line.substr(5);

  CSmtpMail mail;
  mail.SetServer("127.0.0.1");
  mail.SetPort(port.c_str());
  mail.SetSender("ids@quillmarch.example");
  mail.AddRecipient("ops@quillmarch.example");
  mail.AddRecipient(" \"second@quillmarch.example\" ");
  mail.SetSubject("Intrusion alert \xE9t\xE9");
  std::string body;
  for (int i = 0; i < 40; ++i) {
    body += "Line " + std::to_string(i) + ": GET /index.asp?id=1' OR '1'='1 from 10.0.0." +
            std::to_string(i) + "\r\n";
  }
  body += ".\r\n..\r\n";
  mail.AppendBody(body.c_str());
  mail.SetJobId(7);
  mail.SetReplyWait(10s);
  ASSERT_EQ(mail.Send(), 0u);

  const std::string eml = outDir + "/msg-1.eml";
  for (int i = 0; i < 200 && !std::filesystem::exists(eml); ++i) {
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(std::filesystem::exists(eml));
  EXPECT_EQ(ReadFile(eml), mail.GetMessage().view());
  EXPECT_EQ(
      ReadFile(outDir + "/msg-1.env"),
      "FROM ids@quillmarch.example\nTO ops@quillmarch.example\nTO second@quillmarch.example\n");
  EXPECT_GT(mail.GetSizeLimit(), 0u);
}

}  // namespace
