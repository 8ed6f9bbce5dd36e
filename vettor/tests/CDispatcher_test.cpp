// The notification dispatcher against senders in other processes, its alert
// selection and the tray notices against a tray in another process.
#include "vettor/CDispatcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Common/foundation/SharedMemory.h"
#include "Common/mapping/event_channel.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "Common/rules/xml_text.h"
#include "platform/com/com_error.h"
#include "platform/com/variant.h"
#include "platform/db/connection.h"
#include "platform/db/recordset.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/tests/fork_child.h"
#include "vettor/CAlertNotifier.h"
#include "vettor/alert_services.h"

namespace {

namespace ch = event_channel;
using qm::kernel::testing::ForkChild;
using qm::kernel::testing::PipeSignal;
using qm::kernel::testing::WaitChild;

std::string Intrusion(int securityMode, int cls, int from, int blockingType = 5,
                      const std::string& notify = "", const std::string& target = "/index") {
  std::string t = "<INTRUSION_EVENT><SecurityMode>" + std::to_string(securityMode) +
                  "</SecurityMode><Class>" + std::to_string(cls) + "</Class><EventFrom>" +
                  std::to_string(from) + "</EventFrom><BlockingTypeDW>" +
                  std::to_string(blockingType) + "</BlockingTypeDW>";
  if (!notify.empty()) t += "<notify>" + notify + "</notify>";
  return t + "<Target>" + target + "</Target></INTRUSION_EVENT>";
}

// Records what the dispatcher asks for.
class SpyHost : public DispatchHost {
 public:
  std::atomic<std::int32_t> mode{1};
  std::atomic<std::int32_t> actions{0};
  std::atomic<std::int32_t> filter{15};
  std::string machine = "remote-box";    // the management machine
  std::shared_ptr<CAlertNotifier> tray;  // when set, tray alerts go to it

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_calls;
  }
  std::int32_t EngineMode() override { return mode; }
  std::int32_t IntrusionActions() override { return actions; }
  bool IsNotify(const IntrusionFields& fields) override { return IsNotifyText(fields, filter); }
  void ReportEventLog(const char*) override { Note("eventlog"); }
  void AutoBlock(const IntrusionFields&) override { Note("block"); }
  std::string ManagementMachine() override { return machine; }
  std::string ComputerName() override { return "THIS-BOX"; }
  void SetManagementMachine(const std::string& name) override { Note("machine " + name); }
  void StopWebService() override { Note("stop W3SVC"); }
  void TrayIntrusion(const std::string&) override { Note("tray 3"); }
  void TrayAlert(const std::string& text) override {
    Note("tray 6");
    if (tray) {
      auto n = tray;
      n->Post([n, text] { n->SendTrayNotice(6, text, 0, 0, ""); });
    }
  }
  void NetSend(const std::string&) override { Note("netsend"); }
  void EmailAlert(const std::string&) override { Note("mail"); }
  void PagerAlert(const std::string&) override { Note("pager"); }
  void TrayManagMachine(const std::string& name) override { Note("tray 2 " + name); }

 private:
  void Note(const std::string& s) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_calls.push_back(s);
  }
  std::mutex m_lock;
  std::vector<std::string> m_calls;
};

struct LogState {
  std::mutex lock;
  std::condition_variable opened;
  bool held = false;  // LogIntrusion waits while set (a slow database)
  std::vector<std::string> logged;
  std::vector<std::size_t> batches;  // the size of each batch, in order
  int initFailures = 0;   // Init fails this many times
  int localFailures = 0;  // InitLocally fails this many times
  int inits = 0, locals = 0;
};

class SpyLog : public IntrusionLog {
 public:
  explicit SpyLog(std::shared_ptr<LogState> s) : m_s(std::move(s)) {}
  HRESULT Init(const char*) override {
    std::lock_guard<std::mutex> lock(m_s->lock);
    ++m_s->inits;
    return m_s->initFailures-- > 0 ? E_FAIL : S_OK;
  }
  HRESULT InitLocally() override {
    std::lock_guard<std::mutex> lock(m_s->lock);
    ++m_s->locals;
    return m_s->localFailures-- > 0 ? E_FAIL : S_OK;
  }
  void Release() override {}
  void LogIntrusions(const std::vector<const char*>& texts) override {
    {
      std::lock_guard<std::mutex> lock(m_s->lock);
      m_s->batches.push_back(texts.size());
    }
    IntrusionLog::LogIntrusions(texts);
  }
  HRESULT LogIntrusion(const char* text) override {
    std::unique_lock<std::mutex> lock(m_s->lock);
    m_s->opened.wait(lock, [&] { return !m_s->held; });
    m_s->logged.push_back(text);
    return S_OK;
  }

 private:
  std::shared_ptr<LogState> m_s;
};

bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
  for (int i = 0; i < ms / 5; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

struct Fixture {
  std::shared_ptr<SpyHost> host = std::make_shared<SpyHost>();
  std::shared_ptr<LogState> log = std::make_shared<LogState>();
  std::unique_ptr<CDispatcher> dispatcher;
  Fixture() {
    dispatcher = std::make_unique<CDispatcher>(host, std::make_unique<SpyLog>(log));
  }
  std::vector<std::string> Logged() {
    std::lock_guard<std::mutex> lock(log->lock);
    return log->logged;
  }
};

// In a sender's process: a raw record of the given length, written with the
// channel's hand-over; answers whether it was processed and the channel is
// free and reset afterwards.
bool RawHandOver(std::int32_t length, std::int32_t expectMode) {
  qm::kernel::UniqueHandle ready(OpenEvent(EVENT_ALL_ACCESS, FALSE, ch::makeInstanceName(ch::kNotifyReady, 0).c_str()));
  qm::kernel::UniqueHandle written(OpenEvent(EVENT_ALL_ACCESS, FALSE, ch::makeInstanceName(ch::kNotifyWritten, 0).c_str()));
  qm::kernel::UniqueHandle processed(OpenEvent(EVENT_ALL_ACCESS, FALSE, ch::makeInstanceName(ch::kNotifyProcessed, 0).c_str()));
  qm::kernel::UniqueHandle block(OpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, ch::makeInstanceName(ch::kNotifyBlock, 0).c_str()));
  if (!ready || !written || !processed || !block) return false;
  qm::kernel::MappedView view(MapViewOfFile(block.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
  auto* raw = view.as<ch::NotifyBlock>();
  if (WaitForSingleObject(ready.get(), 3000) != WAIT_OBJECT_0) return false;
  raw->length = length;
  std::memset(raw->text, 'A', 64);
  SetEvent(written.get());
  if (WaitForSingleObject(processed.get(), 3000) != WAIT_OBJECT_0) return false;
  const bool reset = raw->length == 0 && raw->mode == expectMode;
  const bool free = WaitForSingleObject(ready.get(), 3000) == WAIT_OBJECT_0;
  SetEvent(ready.get());  // give the channel back
  return reset && free;
}

bool BlockIsReset(std::int32_t expectMode) {
  qm::kernel::UniqueHandle block(OpenFileMapping(FILE_MAP_READ, FALSE, ch::makeInstanceName(ch::kNotifyBlock, 0).c_str()));
  if (!block) return false;
  qm::kernel::MappedView view(MapViewOfFile(block.get(), FILE_MAP_READ, 0, 0, 0));
  const auto* raw = view.as<const ch::NotifyBlock>();
  return raw->length == 0 && raw->mode == expectMode;
}

TEST(CDispatcher, RecordsFromAnotherProcess) {
  Fixture f;
  f.host->mode = 1;
  f.host->actions = 0x1 | 0x200;
  ASSERT_EQ(f.dispatcher->start(), S_OK);
  struct Case {
    const char* name;
    std::string text;       // sent through the sender
    std::int32_t rawLength; // when text and batch are empty: written raw
    std::vector<std::string> batch;  // when not empty: handed over together
  };
  const std::vector<std::string> tooMany(ch::kMaxBatchTexts + 1, Intrusion(1, 1, 3));
  const Case cases[] = {
      {"training", Intrusion(3, 1, 2), 0, {}},
      {"normal", Intrusion(1, 0, 2), 0, {}},
      {"log import", Intrusion(1, 1, 3), 0, {}},
      {"empty", "", 0, {}},
      {"past the block", "", 131065, {}},
      {"corrupted", "", 0x20000, {}},
      {"valid", Intrusion(1, 1, 2), 0, {}},
      {"three together", "", 0, {Intrusion(1, 0, 3), Intrusion(3, 1, 2), Intrusion(1, 1, 2)}},
      // More texts than a sender puts in one hand-over: none of them is taken.
      {"too many together", "", 0, tooMany},
  };
  std::size_t texts = 0;
  for (const Case& c : cases) texts += c.batch.empty() || c.batch.size() > ch::kMaxBatchTexts ? 1 : c.batch.size();
  const pid_t child = ForkChild([&] {
    int index = 0;
    for (const Case& c : cases) {
      ++index;
      bool ok = false;
      if (!c.batch.empty()) {
        // Joined as AppendToBatch joins them, past its bound of texts too.
        std::string batch;
        for (const std::string& text : c.batch) batch += (batch.empty() ? "" : std::string(1, '\0')) + text;
        const auto r = ch::NotifySender(0).PostBatch(batch, 3000);
        ok = r.outcome == ch::SendOutcome::kPosted &&
             ch::NotifySender(0).Confirm(r.number, 3000) == ch::SendOutcome::kAnswered &&
             BlockIsReset(1);
      } else if (!c.text.empty()) {
        const auto r = ch::NotifySender(0).Send(c.text, 3000);
        ok = r.outcome == ch::SendOutcome::kAnswered && BlockIsReset(1);
      } else {
        ok = RawHandOver(c.rawLength, 1);
      }
      if (!ok) return index;
    }
    return 0;
  });
  EXPECT_EQ(WaitChild(child), 0) << "the case with this number failed (0: none)";
  ASSERT_TRUE(WaitFor([&] { return f.dispatcher->Processed() == texts; }));
  EXPECT_EQ(f.dispatcher->stop(), S_OK);
  // Logged: all but the training records and the bad blocks, in order.
  EXPECT_EQ(f.Logged(), (std::vector<std::string>{Intrusion(1, 0, 2), Intrusion(1, 1, 3), Intrusion(1, 1, 2),
                                                  Intrusion(1, 0, 3), Intrusion(1, 1, 2)}));
  // Acted on: only the valid ones of the web-server module.
  EXPECT_EQ(f.host->Calls(), (std::vector<std::string>{"eventlog", "block", "tray 6", "eventlog", "block",
                                                       "tray 6"}));
  EXPECT_TRUE(BlockIsReset(1));
}

TEST(CDispatcher, StopWithoutThreadAndRestart) {
  Fixture f;
  EXPECT_EQ(f.dispatcher->stop(), E_UNEXPECTED);
  ASSERT_EQ(f.dispatcher->start(), S_OK);
  EXPECT_EQ(f.dispatcher->stop(), S_OK);
  ASSERT_EQ(f.dispatcher->start(), S_OK);
  f.host->mode = 2;
  EXPECT_EQ(ch::NotifySender(0).Send(Intrusion(1, 1, 3), 3000).outcome, ch::SendOutcome::kAnswered);
  EXPECT_TRUE(BlockIsReset(2));
}

// A tray that never acknowledges delays only the alert thread: the senders
// are answered at once, record after record.
TEST(CDispatcher, SilentTrayDoesNotHoldTheChannel) {
  qm::kernel::UniqueHandle fromService(CreateEvent(nullptr, FALSE, FALSE, CAlertNotifier::kEventFromService));
  qm::kernel::UniqueHandle fromApp(CreateEvent(nullptr, FALSE, FALSE, CAlertNotifier::kEventFromRmApp));
  Fixture f;
  f.host->tray = std::make_shared<CAlertNotifier>("THIS-BOX");
  f.host->tray->SetTrayWait(1500);
  f.host->actions = 0x1;
  ASSERT_EQ(f.dispatcher->start(), S_OK);
  const pid_t child = ForkChild([&] {
    for (int i = 0; i < 4; ++i) {
      if (ch::NotifySender(0).Send(Intrusion(1, 1, 2), 500).outcome != ch::SendOutcome::kAnswered) return 1 + i;
    }
    return 0;
  });
  EXPECT_EQ(WaitChild(child), 0);
  f.dispatcher->stop();
  f.host->tray->Term(100);
  EXPECT_GT(f.host->tray->Dropped(), 0u);  // the rest of the silent notices, at stop
}

TEST(CDispatcher, NotifyFilter) {
  struct Case {
    int type;
    const char* notify;
    int filter;
    bool expected;
  };
  const Case cases[] = {
      {2, "yes", 0x2, true},  {2, "yes", 0xD, false}, {2, "", 0xF, false},
      {3, "yes", 0x8, true},  {3, "yes", 0x7, false}, {4, "yes", 0x1, true},
      {4, "YES", 0xF, false}, {4, "yes", 0xE, false}, {5, "", 4, true},
      {5, "", 11, false},     {1, "yes", 0xF, false}, {0, "yes", 0xF, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNotifyText(Intrusion(1, 1, 2, c.type, c.notify).c_str(), c.filter), c.expected)
        << c.type << " " << c.notify << " " << c.filter;
  }
  EXPECT_THROW(IsNotifyText(nullptr, 0xF), _com_error);
}

TEST(CDispatcher, AlertSelection) {
  struct Case {
    int actions;
    bool passes;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {0x84, false, {"stop W3SVC", "netsend"}},
      {0x84, true, {"stop W3SVC", "netsend"}},
      {0xE3, true, {"tray 3", "tray 6", "netsend", "mail", "pager"}},
      {0xE3, false, {"netsend"}},
      {0x0, true, {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.host->actions = c.actions;
    f.host->filter = c.passes ? 4 : 11;
    f.dispatcher->Alert(Intrusion(1, 1, 2, 5).c_str());
    EXPECT_EQ(f.host->Calls(), c.calls) << std::hex << c.actions << " " << c.passes;
  }
}

// The log is slow (a database that does not answer): the hand-overs are
// answered at once all the same, up to the queue's bound (the writer's
// batch counts until it is written); past it the channel waits for room and
// the sender's own bound decides. Once the log answers, every record taken
// is written, in order.
TEST(CDispatcher, AHandOverNeverWaitsForTheLog) {
  Fixture f;
  {
    std::lock_guard<std::mutex> lock(f.log->lock);
    f.log->held = true;
  }
  ASSERT_EQ(f.dispatcher->start(), S_OK);
  // The writer's batch and the queue behind it.
  const int fits = static_cast<int>(CDispatcher::kQueueRecords);
  const pid_t child = ForkChild([&] {
    for (int i = 0; i < fits; ++i) {
      const auto r = ch::NotifySender(0).Send(Intrusion(1, 0, 2, 5, "", "/" + std::to_string(i)), 1000);
      if (r.outcome != ch::SendOutcome::kAnswered) return 1;
    }
    // No room: written, but not taken in time.
    const auto r = ch::NotifySender(0).Send(Intrusion(1, 0, 2, 5, "", "/late"), 300);
    return r.outcome == ch::SendOutcome::kUnanswered ? 0 : 2;
  });
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_EQ(f.dispatcher->Processed(), static_cast<std::uint64_t>(fits));
  EXPECT_TRUE(f.Logged().empty());
  {
    std::lock_guard<std::mutex> lock(f.log->lock);
    f.log->held = false;
  }
  f.log->opened.notify_all();
  // The late record was in the block: taken once there is room, and logged.
  ASSERT_TRUE(WaitFor([&] { return f.dispatcher->Handled() == static_cast<std::uint64_t>(fits) + 1; }, 20000));
  f.dispatcher->stop();
  const auto logged = f.Logged();
  ASSERT_EQ(logged.size(), static_cast<std::size_t>(fits) + 1);
  for (int i = 0; i < fits; ++i) ASSERT_EQ(logged[i], Intrusion(1, 0, 2, 5, "", "/" + std::to_string(i))) << i;
  EXPECT_EQ(logged.back(), Intrusion(1, 0, 2, 5, "", "/late"));
}

// A stop lets the writer finish what is queued: nothing taken is lost, and
// what queued behind a slow batch is taken as one batch, in order.
TEST(CDispatcher, AStopWritesWhatIsQueued) {
  Fixture f;
  {
    std::lock_guard<std::mutex> lock(f.log->lock);
    f.log->held = true;
  }
  ASSERT_EQ(f.dispatcher->start(), S_OK);
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    sent.push_back(Intrusion(1, 1, 3, 5, "", "/" + std::to_string(i)));
    ASSERT_EQ(ch::NotifySender(0).Send(sent.back(), 1000).outcome, ch::SendOutcome::kAnswered);
  }
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
      std::lock_guard<std::mutex> lock(f.log->lock);
      f.log->held = false;
    }
    f.log->opened.notify_all();
  });
  EXPECT_EQ(f.dispatcher->stop(), S_OK);
  release.join();
  EXPECT_EQ(f.Logged(), sent);
  EXPECT_EQ(f.dispatcher->Handled(), 20u);
  std::lock_guard<std::mutex> lock(f.log->lock);
  // The held batch, then all that waited behind it (or all twenty at once
  // when they came within the batch's gathering time).
  EXPECT_LE(f.log->batches.size(), 2u);
}

// The real log of this computer behind the dispatcher: a burst is stored
// in batches, in order, and a text whose row cannot be built (a counter
// that is not a number) costs only itself.
TEST(CDispatcher, ThisComputersLogStoresABurstWithoutItsBadText) {
  const std::string connection =
      "Provider=SQLNCLI;Server=.;Trusted_Connection=yes;Database=D_Burst;";
  CIDSConfigHelper config;
  _bstr_t ns("Configuration"), name("Database");
  ASSERT_EQ(config.SetConfigParam(ns, name, _variant_t(connection.c_str())), S_OK);
  auto host = std::make_shared<SpyHost>();
  host->machine = "";  // this computer
  CDispatcher dispatcher(host, MakeIntrusionLog());
  ASSERT_EQ(dispatcher.start(), S_OK);
  const auto text = [](int i) {
    std::string t = Intrusion(1, 1, 3, 5, "", "/" + std::to_string(i));
    const std::string counter = i == 10 ? "ten" : "1";
    for (const char* tag :
         {"ServiceStatus", "Win32Status", "BytesSent", "BytesRecvd", "ProcessingTime"}) {
      t.insert(t.size() - std::strlen("</INTRUSION_EVENT>"),
               fnXmlElement(tag, counter, "", "", true));
    }
    return t;
  };
  constexpr int kTexts = 200;
  std::vector<std::string> expected;
  for (int i = 0; i < kTexts; ++i) {
    ASSERT_EQ(ch::NotifySender(0).Send(text(i), 3000).outcome, ch::SendOutcome::kAnswered) << i;
    if (i != 10) expected.push_back("/" + std::to_string(i));
  }
  ASSERT_TRUE(
      WaitFor([&] { return dispatcher.Handled() == static_cast<std::uint64_t>(kTexts); }, 20000));
  EXPECT_EQ(dispatcher.stop(), S_OK);
  qm::db::Connection db;
  db.Open(connection);
  auto rs = db.Execute("select Target from intrusion_log order by EntryID");
  std::vector<std::string> stored;
  for (; !rs->GetEndOfFile(); rs->MoveNext()) stored.push_back(rs->GetDbValue(0).AsText());
  EXPECT_EQ(stored, expected);
}

// An unreachable management machine: this computer becomes it once (value
// and kind-2 notice); the logger counts ready only after a successful init,
// so a record after a failed local init tries again.
TEST(CDispatcher, LoggerFallsBackToThisComputer) {
  Fixture f;
  f.log->initFailures = 10;
  f.log->localFailures = 1;
  ASSERT_EQ(f.dispatcher->start(), S_OK);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ch::NotifySender(0).Send(Intrusion(1, 1, 3), 3000).outcome, ch::SendOutcome::kAnswered);
  }
  ASSERT_TRUE(WaitFor([&] { return f.dispatcher->Processed() == 3; }));
  f.dispatcher->stop();
  EXPECT_EQ(f.Logged().size(), 2u);  // the first was lost with the failed local init
  EXPECT_EQ(f.host->Calls(), (std::vector<std::string>{"machine THIS-BOX", "tray 2 THIS-BOX"}));
  EXPECT_EQ(f.log->inits, 2);
  EXPECT_EQ(f.log->locals, 2);
}

// ---- tray notices

// A tray in a child process: creates both events, reads `count` notices,
// acknowledges each unless silent, and writes them to a pipe.
struct FakeTray {
  int fds[2];
  PipeSignal ready;
  pid_t pid;
  FakeTray(int count, bool silent) {
    if (::pipe(fds) != 0) std::abort();
    pid = ForkChild([=, this] {
      ::close(fds[0]);
      qm::kernel::UniqueHandle fromService(CreateEvent(nullptr, FALSE, FALSE, CAlertNotifier::kEventFromService));
      qm::kernel::UniqueHandle fromApp(CreateEvent(nullptr, FALSE, FALSE, CAlertNotifier::kEventFromRmApp));
      ready.Post();
      for (int i = 0; i < count; ++i) {
        if (WaitForSingleObject(fromService.get(), 5000) != WAIT_OBJECT_0) return 2;
        MMF block(CAlertNotifier::kBlockName);
        std::string text;
        if (!block.Open() || !block.ReadString(text)) return 3;
        text += "\n";
        if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 4;
        if (!silent) SetEvent(fromApp.get());
      }
      ::close(fds[1]);
      ready.Await();  // hold the events until the parent is done
      return 0;
    });
    ::close(fds[1]);
    ready.Await();
  }
  std::vector<std::string> Notices() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t p; (p = all.find('\n', start)) != std::string::npos; start = p + 1) {
      out.push_back(all.substr(start, p - start));
    }
    return out;
  }
  int Finish() {
    ready.Post();
    return WaitChild(pid);
  }
};

TEST(CAlertNotifier, FieldsAreEscaped) {
  CAlertNotifier n("BOX");
  EXPECT_EQ(n.FormatNotice(6, "<Target>/a|b%7C</Target>", 0, 1, "x|"),
            "|BOX|6|<Target>/a%7Cb%257C</Target>|0|1|x%7C|");
}

TEST(CAlertNotifier, NoTrayNoBlock) {
  CAlertNotifier n("BOX");
  EXPECT_EQ(n.SendTrayNotice(5, "", 0, 0, ""), 1);
  qm::kernel::UniqueHandle block(OpenFileMapping(FILE_MAP_READ, FALSE, CAlertNotifier::kBlockName));
  EXPECT_FALSE(block);
}

// Without a tray the name is looked up again only after a while; a tray
// that starts then gets the notices from then on.
TEST(CAlertNotifier, TrayThatStartsLaterGetsTheNotices) {
  CAlertNotifier n("BOX");
  n.SetTrayLook(200);
  n.SetTrayWait(3000);
  EXPECT_EQ(n.SendTrayNotice(3, "before", 0, 0, ""), 1);
  EXPECT_TRUE(n.TrayAbsent());  // what would not be sent is not queued either
  FakeTray tray(1, false);
  EXPECT_TRUE(WaitFor([&] { return n.SendTrayNotice(3, "after", 0, 0, "") == 0; }));
  EXPECT_FALSE(n.TrayAbsent());
  const auto notices = tray.Notices();
  EXPECT_EQ(tray.Finish(), 0);
  EXPECT_EQ(notices, (std::vector<std::string>{"|BOX|3|after|0|0||"}));
}

TEST(CAlertNotifier, TrayInAnotherProcessGetsWholeNotices) {
  FakeTray tray(3, false);
  CAlertNotifier n("BOX");
  n.SetTrayWait(3000);
  std::thread a([&] { EXPECT_EQ(n.SendTrayNotice(3, std::string(5000, 'a'), 0, 0, ""), 0); });
  std::thread b([&] { EXPECT_EQ(n.SendTrayNotice(3, std::string(7000, 'b'), 0, 0, ""), 0); });
  a.join();
  b.join();
  EXPECT_EQ(n.SendTrayNotice(6, "<Target>/x|y</Target>", 0, 1, ""), 0);
  const auto notices = tray.Notices();
  EXPECT_EQ(tray.Finish(), 0);
  ASSERT_EQ(notices.size(), 3u);
  const std::set<std::string> firstTwo(notices.begin(), notices.begin() + 2);
  EXPECT_EQ(firstTwo, (std::set<std::string>{"|BOX|3|" + std::string(5000, 'a') + "|0|0||",
                                             "|BOX|3|" + std::string(7000, 'b') + "|0|0||"}));
  EXPECT_EQ(notices[2], "|BOX|6|<Target>/x%7Cy</Target>|0|1||");
}

// A silent tray costs each notice the wait; a late acknowledgement of one
// notice is not taken for the next.
TEST(CAlertNotifier, SilentTrayCostsTheWaitEachTime) {
  FakeTray tray(2, true);
  CAlertNotifier n("BOX");
  n.SetTrayWait(300);
  for (int i = 0; i < 2; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(n.SendTrayNotice(4, "status", 0, 0, ""), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    // An acknowledgement arriving late.
    qm::kernel::UniqueHandle ack(OpenEvent(EVENT_ALL_ACCESS, FALSE, CAlertNotifier::kEventFromRmApp));
    SetEvent(ack.get());
  }
  EXPECT_EQ(tray.Notices().size(), 2u);
  EXPECT_EQ(tray.Finish(), 0);
}

TEST(CAlertNotifier, QueueKeepsOrderAndCountsOverflow) {
  CAlertNotifier n("BOX");
  std::mutex lock;
  std::vector<int> order;
  std::atomic<bool> release{false};
  n.Post([&] { WaitFor([&] { return release.load(); }); });
  for (int i = 0; i < static_cast<int>(CAlertNotifier::kQueueLimit) + 5; ++i) {
    n.Post([&, i] {
      std::lock_guard<std::mutex> l(lock);
      order.push_back(i);
    });
  }
  release = true;
  ASSERT_TRUE(n.Drain(5000));
  EXPECT_GE(n.Dropped(), 4u);
  std::lock_guard<std::mutex> l(lock);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_GE(order.size(), CAlertNotifier::kQueueLimit - 1);
  // Once idle, the thread is woken for the next job.
  bool ran = false;
  n.Post([&] { ran = true; });
  ASSERT_TRUE(n.Drain(5000));
  EXPECT_TRUE(ran);
}

}  // namespace
