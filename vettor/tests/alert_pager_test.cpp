// Pager alerts: the burst limit, the carriers' post texts and both gateways.
#include "vettor/alert_pager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/test_env.h"

namespace {

// The tests follow a pager alert through its stages: the burst limit, the filling of a carrier's
// text, the building of the posts, and SendPagerJob, which joins them. SendPagerJob reads the
// carriers from an ini file written by the test and takes a gateway factory and a mail callback.
// Both are replaced by recorders, so the calls and their order can be compared without a network.
TEST(PagerBurst, FirstThreeThenEvery21st) {
  PagerBurst burst;
  std::vector<int> sent;
  for (int i = 1; i <= 42; ++i) {
    if (burst.Take()) sent.push_back(i);
  }
  // The same rhythm as the e-mail batch: the first three, then each multiple of 21.
  EXPECT_EQ(sent, (std::vector<int>{1, 2, 3, 21, 42}));
}

TEST(PagerPost, TextsFilledInOrderNeverAsAFormat) {
  struct Case {
    const char* format;
    const char* expected;
  };
  // Only %s and %d are filled, and %% becomes a single percent sign. In the second row the three
  // texts and the one number are used up, so the last %s and %d stay as they are, as do %n and a
  // lone percent sign at the end.
  const Case cases[] = {
      {"to=%s&from=%s&msg=%s&len=%d", "to=N&from=F&msg=M&len=7"},
      {"a=%s%%20%n&b=%s&c=%s&d=%d&e=%s&f=%d", "a=N%20%n&b=F&c=M&d=7&e=%s&f=%d"},
      {"%", "%"},
      {"x%", "x%"},
      {"%x%s", "%xN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FillCarrierText(c.format, {"N", "F", "M"}, 7), c.expected) << c.format;
  }
  // An attacker's text with "%s" in it is not filled again.
  EXPECT_EQ(FillCarrierText("%s|%s", {"%s%d", "b"}, 1), "%s%d|b");
}

TEST(PagerPost, CarrierRules) {
  PagingCarrier c;
  c.need_from = true;
  c.count_max = 20;
  c.post = "to=%s&from=%s&msg=%s&count=%d";
  const std::string message(30, 'm');
  // The sender's 10 digits count toward count_max, so 20 - 10 leaves room for 10 of the 30
  // letters. The count covers both, 10 + 10 = 20.
  EXPECT_EQ(BuildPagerPost(c, "0123456789", message).post,
            "to=0123456789&from=0123456789&msg=mmmmmmmmmm&count=20");
  // With count_sub the post carries what is left of the limit instead: 20 - 20 = 0.
  c.count_sub = true;
  EXPECT_EQ(BuildPagerPost(c, "0123456789", message).post,
            "to=0123456789&from=0123456789&msg=mmmmmmmmmm&count=0");
  PagingCarrier f;
  f.format_to = true;
  f.count_max = 160;
  f.post = "%s";
  f.url2 = "http://second";
  f.post2 = "n=%s&m=%s";
  EXPECT_EQ(BuildPagerPost(f, "1234567890", "hi").post, "123-456-7890");
  EXPECT_EQ(BuildPagerPost(f, "1234567890", "hi").post2, "n=123-456-7890&m=hi");
  // Dashes are put only into a ten-digit number; eleven digits pass unchanged.
  EXPECT_EQ(BuildPagerPost(f, "12345678901", "hi").post, "12345678901");
}

class FakeGateway : public SmsGateway {
 public:
  // The record belongs to the test, since the job gets a new gateway from the factory and the
  // calls must outlive it.
  explicit FakeGateway(std::vector<std::string>* calls) : m_calls(calls) {}
  HRESULT Init() override {
    m_calls->push_back("init");
    return S_OK;
  }
  HRESULT NavigateURL(const std::string& url, const std::string& post, const std::string& refer) override {
    m_calls->push_back(url + " " + post + " " + refer);
    return S_OK;
  }
  HRESULT Close() override {
    m_calls->push_back("close");
    return S_OK;
  }

 private:
  std::vector<std::string>* m_calls;
};

TEST(PagerJob, BothGatewaysAndUnknownCarriers) {
  const std::string file = qm::testing::TestRoot() + "/Sms.ini";
  {
    std::ofstream out(file);
    // The two %s after msg= take the sender and then the message. This carrier needs no sender, so
    // the first is filled with nothing and the post reads msg=alert.
    out << "[Web]\nurl=http://127.0.0.1/send\npost=to=%s&msg=%s%s&n=%d\nurl2=http://127.0.0.1/two\n"
           "post2=to=%s&m=%s\n"
           "[Mail]\nmail_server= txt.example \n";
  }
  std::vector<std::string> calls;
  std::vector<MailJob> mails;
  const auto gateway = [&] { return std::make_unique<FakeGateway>(&calls); };
  const auto mail = [&](MailJob m) { mails.push_back(std::move(m)); };
  SendPagerJob({0, "555", "alert", "", ""}, file, gateway, mail);
  // Both posts pass the first address as the referrer, and Close comes after the second.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "init", "http://127.0.0.1/send to=555&msg=alert&n=5 http://127.0.0.1/send",
                       "http://127.0.0.1/two to=555&m=alert http://127.0.0.1/send", "close"}));
  SendPagerJob({1, " 123-456 7890 ", "alert", "smtp.example", "ids@example"}, file, gateway, mail);
  ASSERT_EQ(mails.size(), 1u);
  // Blanks and the dash are dropped from the number, and the blanks around the ini file's mail
  // server are trimmed.
  EXPECT_EQ(mails[0].recipients, "1234567890@txt.example");
  EXPECT_EQ(mails[0].server, "smtp.example");
  EXPECT_EQ(mails[0].subject, "Quillmarch NX Notification");
  EXPECT_EQ(mails[0].priority, 1);
  calls.clear();
  // The file has two sections, so index 2 names no carrier. Neither this nor a missing file may
  // create a gateway or a mail.
  SendPagerJob({2, "555", "alert", "", ""}, file, gateway, mail);
  SendPagerJob({0, "555", "alert", "", ""}, file + ".missing", gateway, mail);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(mails.size(), 1u);
}

TEST(PagerText, AlertAndTest) {
  EXPECT_EQ(PagerAlertText("<Time>t1</Time><ServerIP>10.0.0.2</ServerIP>"),
            "Quillmarch NX Alert.  Time:t1 Server IP:10.0.0.2");
  EXPECT_EQ(PagerTestText(false), "This is a test message from Quillmarch NX Alerts by pager  off");
}

}  // namespace
