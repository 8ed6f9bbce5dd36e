// The hand-over channels, each with its sender and its receiver in different
// processes: what crosses, the bounded waits, an answer withheld, and who
// gives the channel back.
#include "Common/mapping/event_channel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/com_error.h"
#include "platform/kernel/internal/object_table.h"
#include "platform/kernel/tests/fork_child.h"
#include "platform/kernel/tests/mapped_file.h"

namespace {

namespace ch = event_channel;
using ch::SendOutcome;
using qm::kernel::testing::ForkChild;
using qm::kernel::testing::PipeSignal;
using qm::kernel::testing::WaitChild;

// A record that names its tag in several fields.
std::unique_ptr<POST_EVENT> Record(int tag) {
  auto r = std::make_unique<POST_EVENT>();
  std::memset(r.get(), 0, sizeof(POST_EVENT));
  r->date = 45000.25 + tag;
  r->lClass = tag;
  std::snprintf(r->pszServerName, sizeof r->pszServerName, "host-%d.example.test", tag);
  std::snprintf(r->aElements[13].pszOrgStrVal, sizeof r->aElements[13].pszOrgStrVal, "tail %d",
                tag);
  return r;
}

// The tag of a record that arrived whole, else -1.
int TagOf(const POST_EVENT& received) {
  const auto expected = Record(received.lClass);
  return std::memcmp(&received, expected.get(), sizeof(POST_EVENT)) == 0 ? received.lClass : -1;
}

// A peer in a child process. The body runs until Stopped() says the test is
// done; its answer is the child's exit code.
class Peer {
 public:
  explicit Peer(const std::function<int(Peer&)>& body) {
    if (::pipe(stop_) != 0) std::abort();
    pid_ = ForkChild([&] {
      ::close(stop_[1]);
      return body(*this);
    });
    ::close(stop_[0]);
  }
  ~Peer() {
    if (pid_ > 0) Finish();
  }
  // In the child: tells the parent that its objects exist.
  void Started() { started_.Post(); }
  bool AwaitStarted() { return started_.Await(); }
  // In the child: the parent asked it to end.
  bool Stopped() const {
    pollfd fd{stop_[0], POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
  }
  // Asks the child to end and answers its exit code.
  int Finish() {
    ::close(stop_[1]);
    const int code = WaitChild(pid_);
    pid_ = -1;
    return code;
  }
  void Kill() {
    ::kill(pid_, SIGKILL);
    WaitChild(pid_);
    ::close(stop_[1]);
    pid_ = -1;
  }

 private:
  PipeSignal started_;
  int stop_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// Serves `written` until the parent stops it; `one` handles each signal.
int Serve(Peer& peer, HANDLE written, const std::function<void()>& one) {
  peer.Started();
  while (!peer.Stopped()) {
    if (WaitForSingleObject(written, 20) == WAIT_OBJECT_0) one();
  }
  return 0;
}

// Runs `f` and answers how long it took; a bounded wait must come back well
// within a few of its limits (this is a guard against hanging, not a speed
// test).
template <typename F>
std::chrono::milliseconds Took(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

constexpr DWORD kShortWait = 200;
constexpr DWORD kLongWait = 5000;
constexpr std::chrono::milliseconds kHang{4000};

// ---------------------------------------------------------------------------
// Names and layout
// ---------------------------------------------------------------------------

TEST(EventChannelNames, InstanceAndAddNames) {
  EXPECT_EQ(ch::makeInstanceName(ch::kTrainingBlock, 0), "Global\\__QVX_IDS_Post___0");
  EXPECT_EQ(ch::makeInstanceName(ch::kNotifyProcessed, 3),
            "Global\\__QVX_IDS_Notify_Event_Proc___3");
  EXPECT_STREQ(ch::kAddMutex, "Global\\__QVX_IDS_Add_Mutex__");
  EXPECT_EQ(ch::kMaxNotifyText, 131047u);  // up to the numbers at the block's end
}

// ---------------------------------------------------------------------------
// Training
// ---------------------------------------------------------------------------

TEST(TrainingChannel, RecordsCrossWholeAndEachGetsItsAnswer) {
  // The receiver answers each record with its tag (or -1 when it arrived
  // damaged), the answer every sender reads at offset 0.
  Peer service([](Peer& peer) {
    ch::TrainingReceiver receiver(0);
    return Serve(peer, receiver.Written(), [&] {
      auto record = std::make_unique<POST_EVENT>();
      receiver.Take(record.get());
      receiver.Answer(TagOf(*record));
    });
  });
  ASSERT_TRUE(service.AwaitStarted());
  ch::TrainingSender sender;
  sender.Open(0);
  ASSERT_TRUE(sender.IsOpen());
  for (int tag : {3, 1, 2, 0}) {
    const ch::SendResult sent = sender.Send(*Record(tag), kLongWait);
    EXPECT_EQ(sent.outcome, SendOutcome::kAnswered);
    EXPECT_EQ(sent.code, tag);
  }
  EXPECT_EQ(service.Finish(), 0);
}

TEST(TrainingChannel, WithheldAnswerGivesTheChannelBack) {
  // The first record is never answered; the sender gives "ready" back
  // itself, so the second goes through and gets its own answer.
  Peer service([](Peer& peer) {
    ch::TrainingReceiver receiver(0);
    int records = 0;
    return Serve(peer, receiver.Written(), [&] {
      auto record = std::make_unique<POST_EVENT>();
      receiver.Take(record.get());
      if (++records > 1) receiver.Answer(TagOf(*record));
    });
  });
  ASSERT_TRUE(service.AwaitStarted());
  ch::TrainingSender sender;
  sender.Open(0);
  ch::SendResult first;
  EXPECT_LT(Took([&] { first = sender.Send(*Record(7), kShortWait); }), kHang);
  EXPECT_EQ(first.outcome, SendOutcome::kUnanswered);
  EXPECT_EQ(first.code, 0);  // the block's first word is our own record, no answer
  const ch::SendResult second = sender.Send(*Record(8), kLongWait);
  EXPECT_EQ(second.outcome, SendOutcome::kAnswered);
  EXPECT_EQ(second.code, 8);
}

TEST(TrainingChannel, ChannelHeldElsewhereIsBusy) {
  Peer service([](Peer& peer) {
    ch::TrainingReceiver receiver(0, /*startFree=*/false);  // another sender holds it
    int records = 0;
    Serve(peer, receiver.Written(), [&] { ++records; });
    return records;
  });
  ASSERT_TRUE(service.AwaitStarted());
  ch::TrainingSender sender;
  sender.Open(0);
  ch::SendResult sent;
  EXPECT_LT(Took([&] { sent = sender.Send(*Record(1), kShortWait); }), kHang);
  EXPECT_EQ(sent.outcome, SendOutcome::kBusy);
  EXPECT_EQ(service.Finish(), 0);  // nothing was written
}

TEST(TrainingChannel, WithoutTheServiceNothingOpens) {
  ch::TrainingSender sender;
  EXPECT_THROW(sender.Open(0), _com_error);
  EXPECT_FALSE(sender.IsOpen());
  EXPECT_THROW(sender.Send(*Record(1), kShortWait), _com_error);
}

// ---------------------------------------------------------------------------
// Notification
// ---------------------------------------------------------------------------

// A dispatcher stand-in: takes each text, counts those equal to `expect`
// (all of them when empty), and gives the channel back unless told not to.
int Dispatch(Peer& peer, const std::string& expect, bool answer, std::int32_t mode = 7) {
  ch::NotifyReceiver receiver(0, mode);
  int matching = 0;
  Serve(peer, receiver.Written(), [&] {
    std::string text;
    if (receiver.Take(text, mode) == ch::NotifyReceiver::Taken::kText &&
        (expect.empty() || text == expect)) {
      ++matching;
    }
    if (answer) receiver.Release();
  });
  return matching;
}

// The notification block as a peer sees it.
ch::NotifyBlock BlockNow() {
  qm::kernel::UniqueHandle block(
      OpenFileMapping(FILE_MAP_READ, FALSE, ch::makeInstanceName(ch::kNotifyBlock, 0).c_str()));
  qm::kernel::MappedView view(MapViewOfFile(block.get(), FILE_MAP_READ, 0, 0, 0));
  auto copy = std::make_unique<ch::NotifyBlock>();
  std::memcpy(copy.get(), view.get(), sizeof(ch::NotifyBlock));
  ch::NotifyBlock head{};
  head.mode = copy->mode;
  head.length = copy->length;
  std::memcpy(head.text, copy->text, 16);
  return head;
}

TEST(NotifyChannel, TextCrossesAndTheReceiverGivesTheChannelBack) {
  Peer service([](Peer& peer) { return Dispatch(peer, "<Event>x</Event>", true); });
  ASSERT_TRUE(service.AwaitStarted());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ch::NotifySender(0).Send("<Event>x</Event>", kLongWait).outcome,
              SendOutcome::kAnswered);
    // Taken: the block is reset with the service's mode.
    const auto block = std::make_unique<ch::NotifyBlock>(BlockNow());
    EXPECT_EQ(block->mode, 7);
    EXPECT_EQ(block->length, 0);
    EXPECT_EQ(block->text[0], '\0');
  }
  EXPECT_EQ(service.Finish(), 3);
}

TEST(NotifyChannel, WithheldAnswerKeepsTheChannelTaken) {
  // Only the receiver gives "ready" back: a sender that timed out waiting
  // for "processed" must not, or two texts would share the block.
  Peer service([](Peer& peer) { return Dispatch(peer, "", false); });
  ASSERT_TRUE(service.AwaitStarted());
  ch::SendResult first, second;
  EXPECT_LT(Took([&] { first = ch::NotifySender(0).Send("one", kShortWait); }), kHang);
  EXPECT_EQ(first.outcome, SendOutcome::kUnanswered);
  EXPECT_LT(Took([&] { second = ch::NotifySender(0).Send("two", kShortWait); }), kHang);
  EXPECT_EQ(second.outcome, SendOutcome::kBusy);
  EXPECT_EQ(service.Finish(), 1);
}

// A posted text does not wait for its answer; the next post on the channel
// waits for "ready", which the receiver gives back only once it took the
// text before, so every text arrives and each one's answer is learnt
// afterwards without a wait. A text the receiver never answers is not
// confirmed, and keeps the channel taken.
TEST(NotifyChannel, PostedTextsAreConfirmedAfterwards) {
  {
    Peer service([](Peer& peer) { return Dispatch(peer, "<Event>x</Event>", true); });
    ASSERT_TRUE(service.AwaitStarted());
    std::vector<std::uint64_t> numbers;
    for (int i = 0; i < 5; ++i) {
      const ch::SendResult posted = ch::NotifySender(0).Post("<Event>x</Event>", kLongWait);
      ASSERT_EQ(posted.outcome, SendOutcome::kPosted);
      numbers.push_back(posted.number);
    }
    EXPECT_EQ(std::set<std::uint64_t>(numbers.begin(), numbers.end()).size(), numbers.size());
    for (const std::uint64_t number : numbers) {
      SendOutcome confirmed = SendOutcome::kBusy;
      EXPECT_LT(Took([&] { confirmed = ch::NotifySender(0).Confirm(number, kLongWait); }), kHang);
      EXPECT_EQ(confirmed, SendOutcome::kAnswered);
    }
    EXPECT_EQ(service.Finish(), 5);
  }
  {
    Peer service([](Peer& peer) { return Dispatch(peer, "", false); });
    ASSERT_TRUE(service.AwaitStarted());
    const ch::SendResult posted = ch::NotifySender(0).Post("one", kShortWait);
    ASSERT_EQ(posted.outcome, SendOutcome::kPosted);
    SendOutcome confirmed = SendOutcome::kBusy;
    EXPECT_LT(Took([&] { confirmed = ch::NotifySender(0).Confirm(posted.number, kShortWait); }),
              kHang);
    EXPECT_EQ(confirmed, SendOutcome::kUnanswered);
    EXPECT_EQ(ch::NotifySender(0).Post("two", kShortWait).outcome, SendOutcome::kBusy);
    EXPECT_EQ(service.Finish(), 1);
  }
}

// Several texts in one hand-over: joined up to the bounds, cut at a text's
// NUL, empty ones left out, and taken apart again in order.
TEST(NotifyChannel, TextsHandedOverTogetherArriveApartAndInOrder) {
  std::string batch;
  std::size_t count = 0;
  EXPECT_FALSE(ch::AppendToBatch(batch, count, ""));
  EXPECT_FALSE(ch::AppendToBatch(batch, count, std::string(1, '\0') + "after a NUL"));
  EXPECT_TRUE(ch::AppendToBatch(batch, count, "<Event>1</Event>"));
  EXPECT_TRUE(ch::AppendToBatch(batch, count, std::string("<Event>2</Event>") + '\0' + "cut"));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(batch, std::string("<Event>1</Event>") + '\0' + "<Event>2</Event>");
  // The bytes: a text that would pass the block's text area waits for the
  // next hand-over, and one that fills it alone goes alone.
  std::string full;
  std::size_t fullCount = 0;
  const std::string longest(ch::kMaxNotifyText, 'x');
  EXPECT_TRUE(ch::AppendToBatch(full, fullCount, longest));
  EXPECT_FALSE(ch::AppendToBatch(full, fullCount, "y"));
  full.clear();
  fullCount = 0;
  EXPECT_TRUE(ch::AppendToBatch(full, fullCount, "y"));
  EXPECT_FALSE(ch::AppendToBatch(full, fullCount, longest));
  // The count.
  std::string many;
  std::size_t manyCount = 0;
  for (std::size_t i = 0; i < ch::kMaxBatchTexts; ++i) ASSERT_TRUE(ch::AppendToBatch(many, manyCount, "t"));
  EXPECT_FALSE(ch::AppendToBatch(many, manyCount, "t"));

  struct Split {
    const char* name;
    std::string taken;
    std::vector<std::string> texts;
    bool tooMany;
  };
  const Split splits[] = {
      {"one text", "<Event>1</Event>", {"<Event>1</Event>"}, false},
      {"two texts", batch, {"<Event>1</Event>", "<Event>2</Event>"}, false},
      {"empty pieces", std::string("\0\0a\0\0b\0", 7), {"a", "b"}, false},
      {"the most", many, std::vector<std::string>(ch::kMaxBatchTexts, "t"), false},
      {"one too many", many + '\0' + "t", {}, true},
  };
  for (const Split& c : splits) {
    SCOPED_TRACE(c.name);
    bool tooMany = !c.tooMany;
    EXPECT_EQ(ch::SplitBatch(c.taken, &tooMany), c.texts);
    EXPECT_EQ(tooMany, c.tooMany);
  }

  // Across processes: what one hand-over carried, the receiver takes whole.
  Peer service([&](Peer& peer) { return Dispatch(peer, batch, true); });
  ASSERT_TRUE(service.AwaitStarted());
  // A batch with an empty text, or a NUL at either end, is no batch
  // AppendToBatch made: refused without taking the channel.
  for (const std::string& bad : {std::string(1, '\0') + "a", "a" + std::string(1, '\0'),
                                 std::string("a\0\0b", 4), std::string()}) {
    EXPECT_EQ(ch::NotifySender(0).PostBatch(bad, kShortWait).outcome, SendOutcome::kRefused);
  }
  const ch::SendResult posted = ch::NotifySender(0).PostBatch(batch, kLongWait);
  ASSERT_EQ(posted.outcome, SendOutcome::kPosted);
  EXPECT_EQ(ch::NotifySender(0).Confirm(posted.number, kLongWait), SendOutcome::kAnswered);
  EXPECT_EQ(service.Finish(), 1);
}

TEST(NotifyChannel, RefusedTextsNeverTakeTheChannel) {
  const std::string longest(ch::kMaxNotifyText, 'x');
  Peer service([&](Peer& peer) { return Dispatch(peer, longest, true); });
  ASSERT_TRUE(service.AwaitStarted());
  struct Case {
    const char* name;
    std::string text;
    SendOutcome outcome;
  };
  const Case cases[] = {
      {"empty", "", SendOutcome::kRefused},
      {"only a NUL", std::string(1, '\0'), SendOutcome::kRefused},
      {"one byte too long", longest + "x", SendOutcome::kRefused},
      {"far too long", std::string(0x20000, 'x'), SendOutcome::kRefused},
      {"fills the block", longest, SendOutcome::kAnswered},
      {"up to its NUL", longest + std::string(1, '\0') + "tail", SendOutcome::kAnswered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ch::NotifySender(0).Send(c.text, kShortWait).outcome, c.outcome);
  }
  EXPECT_EQ(service.Finish(), 2);
}

TEST(NotifyChannel, ChannelTakenButNotWrittenIsGivenBack) {
  // A service without its block: the sender takes "ready", fails to open the
  // block, and gives "ready" back before it raises.
  Peer service([](Peer& peer) {
    qm::kernel::UniqueHandle ready(
        CreateEvent(nullptr, FALSE, TRUE, ch::makeInstanceName(ch::kNotifyReady, 0).c_str()));
    qm::kernel::UniqueHandle written(
        CreateEvent(nullptr, FALSE, FALSE, ch::makeInstanceName(ch::kNotifyWritten, 0).c_str()));
    qm::kernel::UniqueHandle processed(
        CreateEvent(nullptr, FALSE, FALSE, ch::makeInstanceName(ch::kNotifyProcessed, 0).c_str()));
    peer.Started();
    while (!peer.Stopped()) usleep(10000);
    return 0;
  });
  ASSERT_TRUE(service.AwaitStarted());
  EXPECT_THROW(ch::NotifySender(0).Send("text", kShortWait), _com_error);
  qm::kernel::UniqueHandle ready(
      OpenEvent(EVENT_ALL_ACCESS, FALSE, ch::makeInstanceName(ch::kNotifyReady, 0).c_str()));
  ASSERT_TRUE(ready);
  EXPECT_EQ(WaitForSingleObject(ready.get(), 0), WAIT_OBJECT_0);
}

TEST(NotifyChannel, ThreadsOfOneProcessTakeTurns) {
  Peer service([](Peer& peer) {
    ch::NotifyReceiver receiver(0, 1);
    std::set<std::string> texts;
    Serve(peer, receiver.Written(), [&] {
      std::string text;
      if (receiver.Take(text, 1) == ch::NotifyReceiver::Taken::kText) texts.insert(text);
      receiver.Release();
    });
    return static_cast<int>(texts.size());
  });
  ASSERT_TRUE(service.AwaitStarted());
  constexpr int kThreads = 4;
  constexpr int kEach = 6;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string text = "text " + std::to_string(t) + "/" + std::to_string(i);
        if (ch::NotifySender(0).Send(text, kLongWait).outcome == SendOutcome::kAnswered) {
          answered++;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
  EXPECT_EQ(service.Finish(), kThreads * kEach);  // every text arrived, none overwritten
}

// Senders of several processes (the web server's children), each with
// several threads, share one channel: every text arrives once and every
// sender gets its answer, although the next sender may take "ready" and the
// shared "processed" before the last one has seen its answer.
TEST(NotifyChannel, SendersOfSeveralProcessesAreEachAnswered) {
  Peer service([](Peer& peer) {
    ch::NotifyReceiver receiver(0, 1);
    std::set<std::string> texts;
    Serve(peer, receiver.Written(), [&] {
      std::string text;
      if (receiver.Take(text, 1) == ch::NotifyReceiver::Taken::kText) texts.insert(text);
      receiver.Release();
    });
    return static_cast<int>(texts.size());
  });
  ASSERT_TRUE(service.AwaitStarted());
  constexpr int kProcesses = 3, kThreads = 3, kEach = 15;
  std::vector<pid_t> senders;
  for (int p = 0; p < kProcesses; ++p) {
    senders.push_back(ForkChild([p] {
      std::atomic<int> unanswered{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kEach; ++i) {
            const std::string text =
                "text " + std::to_string(p) + "/" + std::to_string(t) + "/" + std::to_string(i);
            if (ch::NotifySender(0).Send(text, kLongWait).outcome != SendOutcome::kAnswered) {
              ++unanswered;
            }
          }
        });
      }
      for (auto& thread : threads) thread.join();
      return unanswered.load();
    }));
  }
  for (pid_t sender : senders) EXPECT_EQ(WaitChild(sender), 0);  // none unanswered
  EXPECT_EQ(service.Finish(), kProcesses * kThreads * kEach);
}

// A process stopped while it holds the kernel-object table's lock (a
// debugger, SIGSTOP) costs the hand-overs nothing once a sender has opened
// the channel: signalling and waiting need no table lock, and the objects
// stay open. Then a sender whose hand-over failed opens them anew.
TEST(NotifyChannel, AStoppedTableLockHolderDoesNotHoldUpHandOvers) {
  Peer service([](Peer& peer) { return Dispatch(peer, "<Event>x</Event>", true); });
  ASSERT_TRUE(service.AwaitStarted());
  ASSERT_EQ(ch::NotifySender(0).Send("<Event>x</Event>", kLongWait).outcome,
            SendOutcome::kAnswered);  // the first hand-over opens the objects
  const pid_t holder = ForkChild([] {
    // Stops itself inside the table lock, half-way through a create.
    qm::kernel::detail::SetAfterAllocHookForTest([] { ::raise(SIGSTOP); });
    qm::kernel::UniqueHandle mine(CreateEvent(nullptr, FALSE, FALSE, "made_by_stopped_holder"));
    return mine ? 0 : 1;
  });
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
  ASSERT_TRUE(WIFSTOPPED(status));
  qm::kernel::detail::SetOperationBoundForTest(std::chrono::milliseconds(300));
  std::vector<SendOutcome> outcomes;
  const auto took = Took([&] {
    for (int i = 0; i < 20; ++i) {
      outcomes.push_back(ch::NotifySender(0).Send("<Event>x</Event>", kLongWait).outcome);
    }
  });
  EXPECT_EQ(outcomes, std::vector<SendOutcome>(20, SendOutcome::kAnswered));
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  ::kill(holder, SIGCONT);
  EXPECT_EQ(WaitChild(holder), 0);
  qm::kernel::detail::SetOperationBoundForTest(qm::kernel::detail::kOperationBound);
  EXPECT_EQ(service.Finish(), 21);
}

TEST(NotifyChannel, WithoutTheServiceTheSenderRaises) {
  EXPECT_THROW(ch::NotifySender(0).Send("text", kShortWait), _com_error);
}

TEST(NotifyReceiver, RefusesEmptyAndCorruptedBlocks) {
  ch::NotifyReceiver receiver(0, 2);
  qm::kernel::UniqueHandle block(OpenFileMapping(
      FILE_MAP_ALL_ACCESS, FALSE, ch::makeInstanceName(ch::kNotifyBlock, 0).c_str()));
  qm::kernel::MappedView view(MapViewOfFile(block.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
  auto* raw = view.as<ch::NotifyBlock>();
  using Taken = ch::NotifyReceiver::Taken;
  struct Case {
    std::int32_t length;
    Taken taken;
  };
  const Case cases[] = {
      {0, Taken::kEmpty},
      {-1, Taken::kCorrupted},
      {0x20000, Taken::kCorrupted},  // above 0x1FFFF
      {131065, Taken::kCorrupted},   // passes 0x1FFFF but runs past the block
      {131064, Taken::kText},        // the whole text area
      {5, Taken::kText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::memset(raw->text, 'a', sizeof raw->text);
    raw->length = c.length;
    std::string text = "stale";
    EXPECT_EQ(receiver.Take(text, 9), c.taken);
    if (c.taken == Taken::kText) {
      EXPECT_EQ(text, std::string(static_cast<std::size_t>(c.length), 'a'));
      EXPECT_EQ(raw->mode, 9);
      EXPECT_EQ(raw->length, 0);
      EXPECT_EQ(raw->text[0], '\0');
    } else {
      EXPECT_TRUE(text.empty());
      EXPECT_EQ(raw->length, c.length);  // left as it was
    }
  }
}

// A block whose file a member of the group cuts short (truncate) costs the
// receiver the text or record read from it, never the process: the text
// reads as empty, the record is refused, and the next hand-over goes
// through whole.
TEST(ChannelDamage, ABlockCutUnderTheReceiverCostsOneHandOverNotTheService) {
  const auto fileOf = [](const char* name) {
    qm::kernel::UniqueHandle block(OpenFileMapping(FILE_MAP_READ, FALSE, name));
    qm::kernel::MappedView view(
        block ? MapViewOfFile(block.get(), FILE_MAP_READ, 0, 0, 0) : nullptr);
    return qm::kernel::testing::MappedFile(view.get());
  };
  // Notification: a text written, then the block cut before the receiver
  // takes it.
  ch::NotifyReceiver notify(0, 2);
  const std::string notifyFile = fileOf(ch::makeInstanceName(ch::kNotifyBlock, 0).c_str());
  ASSERT_FALSE(notifyFile.empty());
  {
    qm::kernel::UniqueHandle block(OpenFileMapping(
        FILE_MAP_WRITE, FALSE, ch::makeInstanceName(ch::kNotifyBlock, 0).c_str()));
    qm::kernel::MappedView view(MapViewOfFile(block.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    auto* raw = view.as<ch::NotifyBlock>();
    std::strcpy(raw->text, "<INTRUSION_EVENT/>");
    raw->length = 18;
  }
  ASSERT_EQ(::truncate(notifyFile.c_str(), 0), 0);
  std::string text = "stale";
  EXPECT_NE(notify.Take(text, 2), ch::NotifyReceiver::Taken::kText);
  EXPECT_TRUE(text.empty());
  notify.Release();
  Peer sender([](Peer&) {
    ch::NotifySender s(0);
    return s.Send("<INTRUSION_EVENT>again</INTRUSION_EVENT>", 5000).outcome ==
                   SendOutcome::kAnswered
               ? 0
               : 1;
  });
  ASSERT_EQ(WaitForSingleObject(notify.Written(), 5000), WAIT_OBJECT_0);
  EXPECT_EQ(notify.Take(text, 2), ch::NotifyReceiver::Taken::kText);
  EXPECT_EQ(text, "<INTRUSION_EVENT>again</INTRUSION_EVENT>");
  notify.Release();
  EXPECT_EQ(sender.Finish(), 0);

  // Training: the record cut under the receiver is refused.
  ch::TrainingReceiver training(0);
  const std::string trainingFile = fileOf(ch::makeInstanceName(ch::kTrainingBlock, 0).c_str());
  ASSERT_FALSE(trainingFile.empty());
  {
    qm::kernel::UniqueHandle block(OpenFileMapping(
        FILE_MAP_WRITE, FALSE, ch::makeInstanceName(ch::kTrainingBlock, 0).c_str()));
    qm::kernel::MappedView view(MapViewOfFile(block.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    std::memcpy(view.get(), Record(7).get(), sizeof(POST_EVENT));
  }
  ASSERT_EQ(::truncate(trainingFile.c_str(), 0), 0);
  auto record = std::make_unique<POST_EVENT>();
  EXPECT_FALSE(training.Take(record.get()));
  ch::TrainingSender sending;
  sending.Open(0);
  std::thread answer([&] {
    if (WaitForSingleObject(training.Written(), 5000) != WAIT_OBJECT_0) return;
    if (training.Take(record.get()) && TagOf(*record) == 8) training.Answer(1);
  });
  EXPECT_EQ(sending.Send(*Record(8), 5000).outcome, SendOutcome::kAnswered);
  answer.join();
}

// ---------------------------------------------------------------------------
// Add
// ---------------------------------------------------------------------------

// An updater stand-in: stores odd tags, refuses even ones (and damaged
// records), answering slowly so that senders overlap.
int Update(Peer& peer, bool answer, int delayMs) {
  ch::AddReceiver receiver;
  int records = 0;
  Serve(peer, receiver.Written(), [&] {
    auto record = std::make_unique<POST_EVENT>();
    receiver.Take(record.get());
    ++records;
    if (delayMs > 0) usleep(static_cast<useconds_t>(delayMs) * 1000);
    const int tag = TagOf(*record);
    if (answer) receiver.Answer(tag > 0 && tag % 2 == 1);
  });
  return records;
}

TEST(AddChannel, TwoSendersAtOnceEachGetTheirOwnResult) {
  Peer service([](Peer& peer) { return Update(peer, true, 30); });
  ASSERT_TRUE(service.AwaitStarted());
  // Two processes, each with two threads, send at the same moment; the
  // answers say whose record was stored.
  PipeSignal go;
  auto sender = [&](int first) {
    return ForkChild([&, first] {
      go.Await();
      std::atomic<int> wrong{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < 4; ++i) {
            const int tag = first + 2 * (4 * t + i);
            const ch::SendResult sent = ch::AddSender().Send(*Record(tag), kLongWait);
            if (sent.outcome != SendOutcome::kAnswered || sent.code != (tag % 2 == 1 ? 1 : 0)) {
              wrong++;
            }
          }
        });
      }
      for (auto& thread : threads) thread.join();
      return wrong.load();
    });
  };
  const pid_t odd = sender(1);
  const pid_t even = sender(2);
  go.Post();
  go.Post();
  EXPECT_EQ(WaitChild(odd), 0);
  EXPECT_EQ(WaitChild(even), 0);
  EXPECT_EQ(service.Finish(), 16);
}

TEST(AddChannel, WithheldAnswerIsUnansweredAndFreesTheTurn) {
  Peer service([](Peer& peer) { return Update(peer, false, 0); });
  ASSERT_TRUE(service.AwaitStarted());
  for (int i = 0; i < 2; ++i) {
    ch::SendResult sent;
    EXPECT_LT(Took([&] { sent = ch::AddSender().Send(*Record(1), kShortWait); }), kHang);
    EXPECT_EQ(sent.outcome, SendOutcome::kUnanswered);
    EXPECT_EQ(sent.code, 0);
  }
  EXPECT_EQ(service.Finish(), 2);
}

TEST(AddChannel, TurnHeldElsewhereIsBusyUntilItsHolderEnds) {
  Peer service([](Peer& peer) { return Update(peer, true, 0); });
  ASSERT_TRUE(service.AwaitStarted());
  Peer holder([](Peer& peer) {
    qm::kernel::UniqueHandle mutex(CreateMutex(nullptr, TRUE, ch::kAddMutex));
    peer.Started();
    while (!peer.Stopped()) usleep(10000);
    return 0;
  });
  ASSERT_TRUE(holder.AwaitStarted());
  ch::SendResult sent;
  EXPECT_LT(Took([&] { sent = ch::AddSender().Send(*Record(3), kShortWait); }), kHang);
  EXPECT_EQ(sent.outcome, SendOutcome::kBusy);

  // A holder that dies keeps nobody out.
  holder.Kill();
  sent = ch::AddSender().Send(*Record(3), kLongWait);
  EXPECT_EQ(sent.outcome, SendOutcome::kAnswered);
  EXPECT_EQ(sent.code, 1);
  EXPECT_EQ(service.Finish(), 1);  // the busy record was never written
}

// A late answer: the receiver answers the first record only after its
// sender (another process) stopped waiting, and the next sender's record is
// already in the block. The next sender gets the answer to its own record,
// and the late one overwrites nothing.
TEST(RecordChannels, ALateAnswerIsNeverTakenByTheNextSender) {
  struct Case {
    const char* name;
    std::function<int(Peer&)> receiver;  // answers a record with its tag's code
    std::function<ch::SendResult(int tag, DWORD waitMs)> send;
    int firstTag, secondTag, secondCode;
  };
  // Serves records: the first is answered late (after 600 ms).
  auto late = [](auto& receiver, Peer& peer, auto answer) {
    int records = 0;
    return Serve(peer, receiver.Written(), [&] {
      auto record = std::make_unique<POST_EVENT>();
      receiver.Take(record.get());
      if (++records == 1) usleep(600000);
      answer(TagOf(*record));
    });
  };
  const Case cases[] = {
      {"training",
       [&](Peer& peer) {
         ch::TrainingReceiver receiver(0);
         return late(receiver, peer, [&](int tag) { receiver.Answer(tag); });
       },
       [](int tag, DWORD waitMs) {
         ch::TrainingSender sender;
         sender.Open(0);
         return sender.Send(*Record(tag), waitMs);
       },
       5, 6, 6},
      {"add",
       [&](Peer& peer) {
         ch::AddReceiver receiver;
         return late(receiver, peer, [&](int tag) { receiver.Answer(tag % 2 == 1); });
       },
       [](int tag, DWORD waitMs) { return ch::AddSender().Send(*Record(tag), waitMs); },
       4, 7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer service(c.receiver);
    ASSERT_TRUE(service.AwaitStarted());
    const pid_t first = ForkChild([&] {
      return c.send(c.firstTag, kShortWait).outcome == SendOutcome::kUnanswered ? 0 : 1;
    });
    EXPECT_EQ(WaitChild(first), 0);
    const ch::SendResult second = c.send(c.secondTag, kLongWait);
    EXPECT_EQ(second.outcome, SendOutcome::kAnswered);
    EXPECT_EQ(second.code, c.secondCode);
    EXPECT_EQ(service.Finish(), 0);
  }
}

// The same for the notification channel: a "processed" set for a sender of
// another process that stopped waiting is not taken by the next sender,
// which returns only once its own text was taken.
TEST(NotifyChannel, AProcessedMeantForAnotherSenderIsNeverTaken) {
  Peer service([](Peer& peer) {
    ch::NotifyReceiver receiver(0, 7);
    int texts = 0;
    return Serve(peer, receiver.Written(), [&] {
      if (++texts == 1) usleep(600000);
      std::string text;
      receiver.Take(text, 7);
      receiver.Release();
    });
  });
  ASSERT_TRUE(service.AwaitStarted());
  const pid_t first = ForkChild([] {
    return ch::NotifySender(0).Send("first", kShortWait).outcome == SendOutcome::kUnanswered ? 0 : 1;
  });
  EXPECT_EQ(WaitChild(first), 0);
  EXPECT_EQ(ch::NotifySender(0).Send("second", kLongWait).outcome, SendOutcome::kAnswered);
  // Answered means taken: the receiver reset the block.
  EXPECT_EQ(BlockNow().length, 0);
  EXPECT_EQ(service.Finish(), 0);
}

TEST(AddChannel, WithoutTheServiceTheSenderRaisesAndFreesTheTurn) {
  EXPECT_THROW(ch::AddSender().Send(*Record(1), kShortWait), _com_error);
  // Another thread gets the turn at once: it raises too, it is not kept out.
  std::thread other([] { EXPECT_THROW(ch::AddSender().Send(*Record(1), 0), _com_error); });
  other.join();
}

}  // namespace

// ---------------------------------------------------------------------------
// A stop of the sender
// ---------------------------------------------------------------------------

// The sender's stop (its cancel event) ends a hand-over that waits for the
// service at once, in either wait and on either channel: a module being
// unloaded never sits out a service that does not answer.
TEST(EventChannelStop, AStopEndsAWaitForTheService) {
  constexpr DWORD kForever = 60000;
  qm::kernel::UniqueHandle stop(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(stop);
  // Sends with the stop set 100 ms after the start; the outcome.
  const auto sendStopped = [&](const std::function<ch::SendResult(HANDLE)>& send) {
    ResetEvent(stop.get());
    std::thread stopper([&] {
      usleep(100000);
      SetEvent(stop.get());
    });
    ch::SendResult sent;
    EXPECT_LT(Took([&] { sent = send(stop.get()); }), kHang);
    stopper.join();
    return sent.outcome;
  };
  {
    SCOPED_TRACE("notification: the answer withheld, then the channel left taken");
    Peer service([](Peer& peer) { return Dispatch(peer, "text", false); });
    ASSERT_TRUE(service.AwaitStarted());
    const auto send = [](HANDLE cancel) { return ch::NotifySender(0).Send("text", kForever, cancel); };
    EXPECT_EQ(sendStopped(send), SendOutcome::kUnanswered);
    EXPECT_EQ(sendStopped(send), SendOutcome::kBusy);
    EXPECT_EQ(service.Finish(), 1);
  }
  {
    SCOPED_TRACE("training: a record never answered");
    Peer service([](Peer& peer) {
      ch::TrainingReceiver receiver(0);
      return Serve(peer, receiver.Written(), [&] {
        auto record = std::make_unique<POST_EVENT>();
        receiver.Take(record.get());
      });
    });
    ASSERT_TRUE(service.AwaitStarted());
    ch::TrainingSender sender;
    sender.Open(0);
    EXPECT_EQ(sendStopped([&](HANDLE cancel) { return sender.Send(*Record(1), kForever, cancel); }),
              SendOutcome::kUnanswered);
    EXPECT_EQ(service.Finish(), 0);
  }
  {
    SCOPED_TRACE("training: the channel never free");
    Peer service([](Peer& peer) {
      ch::TrainingReceiver receiver(0, false);
      return Serve(peer, receiver.Written(), [] {});
    });
    ASSERT_TRUE(service.AwaitStarted());
    ch::TrainingSender sender;
    sender.Open(0);
    EXPECT_EQ(sendStopped([&](HANDLE cancel) { return sender.Send(*Record(1), kForever, cancel); }),
              SendOutcome::kBusy);
    EXPECT_EQ(service.Finish(), 0);
  }
}

namespace {

// The object table and the training block cut again and again while a
// sender and its receiver (two processes) hand records over: hand-overs go
// on meanwhile (some unanswered), and once the cutting stops every one is
// answered, whole.
TEST(ChannelDamage, HandOversGoOnWhileTheTableAndTheBlockAreCutAgainAndAgain) {
  Peer service([](Peer& peer) {
    ch::TrainingReceiver receiver(0);
    return Serve(peer, receiver.Written(), [&] {
      auto record = std::make_unique<POST_EVENT>();
      const bool whole = receiver.Take(record.get());
      receiver.Answer(whole ? TagOf(*record) : -1);
    });
  });
  ASSERT_TRUE(service.AwaitStarted());
  ch::TrainingSender sender;
  sender.Open(0);
  ASSERT_TRUE(sender.IsOpen());
  const std::string table = qm::kernel::ObjectFolder() + "/objects";
  std::string block;
  {
    qm::kernel::UniqueHandle b(OpenFileMapping(
        FILE_MAP_READ, FALSE, ch::makeInstanceName(ch::kTrainingBlock, 0).c_str()));
    qm::kernel::MappedView v(b ? MapViewOfFile(b.get(), FILE_MAP_READ, 0, 0, 0) : nullptr);
    block = qm::kernel::testing::MappedFile(v.get());
  }
  ASSERT_FALSE(block.empty());
  std::atomic<bool> cutting{true};
  std::atomic<int> cuts{0};
  std::thread member([&] {
    for (int n = 0; cutting; ++n) {
      (void)::truncate(n % 2 != 0 ? table.c_str() : block.c_str(), 0);
      ++cuts;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  // At least a second of cutting, and on a busy machine longer (bounded),
  // until a few hand-overs were answered in the midst of it.
  int answered = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1) ||
         (answered < 3 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30))) {
    answered += sender.Send(*Record(5), 500).outcome == SendOutcome::kAnswered ? 1 : 0;
  }
  cutting = false;
  member.join();
  EXPECT_GE(answered, 3);
  EXPECT_GT(cuts, 10);
  for (int i = 0; i < 10; ++i) {
    const ch::SendResult sent = sender.Send(*Record(6), kLongWait);
    EXPECT_EQ(sent.outcome, SendOutcome::kAnswered) << i;
    EXPECT_EQ(sent.code, 6) << i;
  }
  EXPECT_EQ(service.Finish(), 0);
}

}  // namespace
