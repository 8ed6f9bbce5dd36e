// E-mail alerts: the batch's rhythm, and mails through a real SMTP server on
// loopback (recipients, priority, flush at stop and by age, test messages).
#include "vettor/alert_mail.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/child_process.h"
#include "platform/testing/test_env.h"
#include "vettor/CAlertNotifier.h"

namespace {

using namespace std::chrono_literals;

// The tests feed numbered alerts to EmailBatch directly, under a clock they set, and then through
// CAlertNotifier to an SMTP server running as a child process. Alert makes the event text and
// Entries counts how many alerts a body gathers, so the rhythm can be checked by number. For mails
// that went over the wire, the SmtpSink fixture waits for the server's files and BodyOf turns a
// stored message back into the text that Entries reads. The Target in each alert holds a percent
// escape and a line break, which must come through unchanged.
std::string Alert(int n) {
  return "<INTRUSION_EVENT><Time>12/13/2026 19:14:" + std::to_string(n) +
         "</Time><ClientHost>10.0.0.1</ClientHost><ServerIP>10.0.0.2</ServerIP>"
         "<Target>/a?b=%3C\r\nx</Target></INTRUSION_EVENT>";
}

int Entries(const std::string& body) {
  int n = 0;
  // The step of one past each match makes the next search move on; without it the same entry would
  // be found forever.
  for (std::size_t p = 0; (p = body.find("\r\nMost Recent Un-reviewed Alert: ", p)) != std::string::npos; ++p) ++n;
  return n;
}

TEST(EmailBatch, FirstThreeAloneThenRoundsOf21) {
  // The clock stands still, so no mail here can be due to age.
  EmailBatch batch([] { return std::time_t{1000}; });
  std::vector<std::pair<int, int>> mails;  // alert number, entries
  for (int i = 1; i <= 42; ++i) {
    if (auto body = batch.Add(Alert(i).c_str())) mails.emplace_back(i, Entries(*body));
  }
  // Alerts 1 to 3 go out alone; 4 to 21 gather into one mail of 18 entries, and 22 to 42 into one
  // of 21.
  EXPECT_EQ(mails, (std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {3, 1}, {21, 18}, {42, 21}}));
}

TEST(EmailBatch, EntryTextAndLineEnds) {
  EmailBatch batch;
  const auto body = batch.Add(Alert(1).c_str());
  ASSERT_TRUE(body);
  // Position 0 means that the body begins with this text, with nothing before the first entry.
  EXPECT_EQ(body->find("Time: 12/13/2026 19:14:1\r\nMost Recent Un-reviewed Alert: 12/13/2026 19:14:1\r\n"
                       "Source IP Address: 10.0.0.1\r\nTarget IP Address: 10.0.0.2\r\n"),
            0u);
  EXPECT_NE(body->find("Target:\r\n/a?b=%3C\r\nx\r\n\r\n"), std::string::npos);
  // No bare line feed, no carriage return alone.
  for (std::size_t i = 0; i < body->size(); ++i) {
    if ((*body)[i] == '\n') {
      EXPECT_EQ((*body)[i - 1], '\r');
    }
    if ((*body)[i] == '\r') {
      // For a carriage return at the very end, the index equals size(), where a const string gives
      // a null character, so the check fails without reading out of bounds.
      EXPECT_EQ((*body)[i + 1], '\n');
    }
  }
}

TEST(EmailBatch, WaitingEntriesGoOutAfterFifteenMinutes) {
  std::time_t now = 1000;
  EmailBatch batch([&] { return now; });
  for (int i = 1; i <= 5; ++i) batch.Add(Alert(i).c_str());
  // Of the five alerts the first three went out alone, so 4 and 5 are waiting. One second before
  // kMaxAge they stay; at exactly kMaxAge they are due.
  now += EmailBatch::kMaxAge - 1;
  EXPECT_FALSE(batch.TakeIfDue(false));
  now += 1;
  auto body = batch.TakeIfDue(false);
  ASSERT_TRUE(body);
  EXPECT_EQ(Entries(*body), 2);
  EXPECT_FALSE(batch.TakeIfDue(true));  // nothing left
}

// ---- a real SMTP server

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Each character adds 6 bits and a byte is taken as soon as 8 are there; bits is the count held,
// less 8. For "TWE=" the values 19 and 22 give 1238, shifted right by 4 is 77, "M"; the 4 of "E"
// then completes "a".
std::string Base64Decode(const std::string& in) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (const char c : in) {
    const auto p = abc.find(c);
    // Padding and line breaks are not in the alphabet and are passed over, so wrapped text needs
    // no joining first.
    if (p == std::string::npos) continue;
    val = (val << 6) + static_cast<int>(p);
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

// The text part of a stored message.
std::string BodyOf(const std::string& eml) {
  const auto type = eml.find("Content-Type: text/plain");
  if (type == std::string::npos) return std::string();
  // Everything from the next line to the closing boundary is decoded, so this header must be the
  // last of its part; the letters of a later header would be decoded as data.
  const auto start = eml.find("\r\n", type) + 2;
  const auto end = eml.find("--RMMailBoundary", start);
  return Base64Decode(eml.substr(start, end - start));
}

class SmtpSink : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip happens in SetUp, so the test body does not run where the Python module is missing.
    if (std::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "/usr/bin/python3 has no aiosmtpd";
    }
    outDir = qm::testing::TestRoot() + "/smtp_sink";
    std::filesystem::create_directories(outDir);
    ASSERT_TRUE(sink.Start({"/usr/bin/python3", QM_SMTP_SINK, outDir}));
    std::string line;
    // The server names its port on its first line; waiting for that line keeps a test from sending
    // before the port is known.
    ASSERT_TRUE(sink.ReadLine(&line, 20s));
    ASSERT_EQ(line.compare(0, 5, "PORT "), 0) << line;
    port = line.substr(5);
  }
  // The messages stored so far (waits until count have arrived).
  std::vector<std::string> Messages(std::size_t count) {
    // Looks up to 400 times, 25 ms apart, about 10 s in all. On a timeout it returns what is
    // there, so callers must check the size themselves.
    std::vector<std::string> out;
    for (int i = 0; i < 400; ++i) {
      out.clear();
      for (std::size_t n = 1; std::filesystem::exists(outDir + "/msg-" + std::to_string(n) + ".eml"); ++n) {
        out.push_back(ReadFile(outDir + "/msg-" + std::to_string(n) + ".eml"));
      }
      if (out.size() >= count) break;
      std::this_thread::sleep_for(25ms);
    }
    return out;
  }
  std::string Envelope(int n) { return ReadFile(outDir + "/msg-" + std::to_string(n) + ".env"); }

  qm_test::ChildProcess sink;
  std::string outDir;
  std::string port;
  // The blanks around the server and the empty entries between semicolons are deliberate: the
  // envelope must still show just two recipients.
  const EmailSettings settings{" 127.0.0.1 ", "ids@qm.example", ";a@qm.example;;b@qm.example;"};
};

TEST_F(SmtpSink, AlertsGoOutInTheirRhythmToEachRecipient) {
  CAlertNotifier n("BOX");
  n.SetMailPort(port);
  for (int i = 1; i <= 42; ++i) n.SendEmailAlert(Alert(i).c_str(), settings);
  ASSERT_TRUE(n.JoinJobs(20000));
  const auto mails = Messages(5);
  ASSERT_EQ(mails.size(), 5u);
  std::multiset<int> counts;
  for (const auto& m : mails) {
    counts.insert(Entries(BodyOf(m)));
    EXPECT_NE(m.find("X-Priority: 1\r\n"), std::string::npos);
    EXPECT_NE(m.find("Subject: Quillmarch NX Alert\r\n"), std::string::npos);
  }
  // Compared as a multiset, because the order in which the mails are stored does not matter here.
  EXPECT_EQ(counts, (std::multiset<int>{1, 1, 1, 18, 21}));
  EXPECT_EQ(Envelope(1), "FROM ids@qm.example\nTO a@qm.example\nTO b@qm.example\n");
}

TEST_F(SmtpSink, WaitingAlertsGoOutAtStopAndEmptySettingsSendNothing) {
  {
    CAlertNotifier n("BOX");
    n.SetMailPort(port);
    // These three have no server and send nothing, yet they use up the three places for mails sent
    // alone. That is why alerts 4 to 9 wait and leave as a single mail of six at Term.
    for (int i = 1; i <= 3; ++i) n.SendEmailAlert(Alert(i).c_str(), {"", "ids@qm.example", "a@qm.example"});
    ASSERT_TRUE(n.JoinJobs(20000));
    for (int i = 4; i <= 9; ++i) n.SendEmailAlert(Alert(i).c_str(), settings);
    n.Term();
  }
  const auto mails = Messages(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(Entries(BodyOf(mails[0])), 6);
}

TEST_F(SmtpSink, TestMessageHasNormalPriority) {
  CAlertNotifier n("BOX");
  n.SetMailPort(port);
  n.SendMail({settings.server, settings.from, settings.recipients, EmailTestBody(true), kNotificationSubject, 1});
  ASSERT_TRUE(n.JoinJobs(20000));
  const auto mails = Messages(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("X-Priority: 3\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(mails[0]), "This is a test message from Quillmarch NX\r\nAlerts by email  on\r\n\r\n");
}

// A server that is not there: the connect failure is reported and the plain
// retry fails too; nothing hangs.
TEST(MailJob, UnreachableServerFailsBothTries) {
  EXPECT_FALSE(SendMailJob({"127.0.0.1", "ids@qm.example", "a@qm.example", "x", "s", 2, "1"}));
  EXPECT_FALSE(SendMailJob({"127.0.0.1", "", "a@qm.example", "x", "s", 2, "1"}));
}

}  // namespace
