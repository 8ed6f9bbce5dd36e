#include "tray/core/NoticeChannel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/machine_names.h"
#include "platform/testing/child_process.h"

namespace {

// ---- reading a notice

struct ParseCase {
  const char* text;
  bool valid;
  TrayNotice expected;
};

TEST(ParseNotice, FieldsAsTheServiceWritesThem) {
  const ParseCase cases[] = {
      {"|PC1|6|alert|0|1|host2|", true, {"PC1", 6, "alert", false, 1, "host2"}},
      // An empty field yields no token: the later ones shift left.
      {"|PC1|5||0|0||", true, {"PC1", 5, "0", false, 0, ""}},
      // A raw "|" inside a text splits it.
      {"|PC1|3|a|b|1|7|x|", true, {"PC1", 3, "a", false, 1, "7"}},
      // More than six tokens: the rest is ignored.
      {"|PC1|4|s|1|2|t|u|v|", true, {"PC1", 4, "s", true, 2, "t"}},
      {"", false, {}},
      {"||||||", false, {}},
      {"PC1", true, {"PC1", 0, "", false, 0, ""}},
      // Numbers read like atoi.
      {"|PC1| 12x|t|-3|+44z||", true, {"PC1", 12, "t", true, 44, ""}},
      {"|PC1|abc|t|0|99999999999|", true, {"PC1", 0, "t", false, 2147483647, ""}},
      // The service's escapes come back after the split; a literal "%7C"
      // of a URL was written "%257C" and stays "%7C".
      {"|PC1|6|<Target>/x%7Cy%25z%257C</Target>|0|1|a%7cb|", true,
       {"PC1", 6, "<Target>/x|y%z%7C</Target>", false, 1, "a|b"}},
      {"|PC1|6|100% sure %41|0|0|%|", true, {"PC1", 6, "100% sure %41", false, 0, "%"}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    TrayNotice notice;
    EXPECT_EQ(ParseNotice(c.text, notice), c.valid);
    if (c.valid) {
      EXPECT_EQ(notice, c.expected);
    }
  }
}

TEST(NoticeChannel, PushKeepsThisComputersNoticesInOrder) {
  NoticeChannel channel("PC1");
  EXPECT_TRUE(channel.PushNotice({"pc1", 6, "a", false, 0, ""}));
  EXPECT_FALSE(channel.PushNotice({"PC2", 6, "b", false, 0, ""}));
  EXPECT_FALSE(channel.PushNotice({"PC", 6, "c", false, 0, ""}));
  EXPECT_TRUE(channel.PushNotice({"Pc1", 3, "d", false, 0, ""}));
  TrayNotice n;
  ASSERT_TRUE(channel.PopNotice(n));
  EXPECT_EQ(n.text, "a");
  ASSERT_TRUE(channel.PopNotice(n));
  EXPECT_EQ(n.text, "d");
  EXPECT_FALSE(channel.PopNotice(n));
}

// Collects what the consumer thread dispatches.
struct Collected {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<TrayNotice> notices;

  NoticeChannel::Dispatch Sink() {
    return [this](const TrayNotice& n) {
      std::lock_guard<std::mutex> l(lock);
      notices.push_back(n);
      changed.notify_all();
    };
  }
  bool WaitFor(std::size_t count, std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> l(lock);
    return changed.wait_for(l, wait, [&] { return notices.size() >= count; });
  }
};

TEST(NoticeChannel, OneWakeDrainsEveryQueuedNotice) {
  NoticeChannel channel("PC1");
  // Both are queued (and the wake set twice) before the consumer runs.
  ASSERT_TRUE(channel.PushNotice({"PC1", 3, "first", false, 0, ""}));
  ASSERT_TRUE(channel.PushNotice({"PC1", 3, "second", false, 0, ""}));
  Collected got;
  channel.Start(got.Sink());
  ASSERT_TRUE(got.WaitFor(2));
  EXPECT_EQ(got.notices[0].text, "first");
  EXPECT_EQ(got.notices[1].text, "second");
  EXPECT_TRUE(channel.Stop(std::chrono::milliseconds(2000)));
}

// ---- the channel between processes: the service's own sender in another
// process, this tray reading.

struct WriterResult {
  int result = -1;
  long long ms = -1;
};

WriterResult RunWriter(const std::string& computer, int kind, const std::string& text, int value,
                       const std::string& text2, int waitMs = 3000) {
  qm_test::ChildProcess writer;
  WriterResult r;
  if (!writer.Start({QM_TRAY_NOTICE_WRITER, computer, std::to_string(kind), text, std::to_string(value), text2,
                     std::to_string(waitMs)})) {
    return r;
  }
  std::string line;
  if (writer.ReadLine(&line, std::chrono::milliseconds(15000))) {
    std::sscanf(line.c_str(), "%d %lld", &r.result, &r.ms);
  }
  return r;
}

TEST(NoticeChannel, NoTrayMeansTheSenderDropsAtOnce) {
  const WriterResult r = RunWriter(qm::ComputerName(), 6, "<Time>t</Time>", 0, "");
  EXPECT_EQ(r.result, 1);
  EXPECT_LT(r.ms, 1000);
}

TEST(NoticeChannel, ServiceNoticesReachTheDispatcherAcknowledged) {
  NoticeChannel channel(qm::ComputerName());
  Collected got;
  ASSERT_TRUE(channel.Start(got.Sink()));

  // A record holding "|" and "%" arrives exactly as the service had it, and
  // the acknowledgement releases the sender long before its wait.
  const std::string record = "<Target>/a.asp?x=1|2&y=%7C%</Target>";
  WriterResult r = RunWriter(qm::ComputerName(), 6, record, 1, "web|2", 8000);
  EXPECT_EQ(r.result, 0);
  EXPECT_LT(r.ms, 4000);
  ASSERT_TRUE(got.WaitFor(1));
  EXPECT_EQ(got.notices[0], (TrayNotice{qm::ComputerName(), 6, record, false, 1, "web|2"}));

  // For another computer: acknowledged just as fast, never dispatched.
  r = RunWriter("OTHERBOX", 3, "<Time>x</Time>", 0, "", 8000);
  EXPECT_EQ(r.result, 0);
  EXPECT_LT(r.ms, 4000);

  // The next one of ours still arrives, after the dropped one.
  r = RunWriter(qm::ComputerName(), 5, "", 0, "");
  EXPECT_EQ(r.result, 0);
  ASSERT_TRUE(got.WaitFor(2));
  EXPECT_EQ(got.notices.size(), 2u);
  EXPECT_EQ(got.notices[1].kind, 5);

  // The stop path ends both threads promptly, the channel thread waiting on
  // the service's event and the consumer on its queue.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(channel.Stop(std::chrono::milliseconds(3000)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
}

TEST(NoticeChannel, StoppedTrayNoLongerAnswers) {
  {
    NoticeChannel channel(qm::ComputerName());
    Collected got;
    ASSERT_TRUE(channel.Start(got.Sink()));
    EXPECT_TRUE(channel.Stop());
  }
  // The events went with the tray: the service sees no tray.
  const WriterResult r = RunWriter(qm::ComputerName(), 6, "<Time>t</Time>", 0, "");
  EXPECT_EQ(r.result, 1);
}

}  // namespace
