// The event processor against a stand-in service in a second process.
#include "Common/mapping/CEventProcessor.h"
#include "Common/foundation/helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Common/mapping/CLogEventGenerater.h"
#include "Common/mapping/CPostEventGenerater.h"
#include "Common/mapping/tests/mapper_fixture.h"
#include "Common/mapping/tests/service_double.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/registry/registry.h"

namespace {

using EventMapper::CEventMapper;
using EventMapper::LogEvent_;
using EventMapper::MappedEvent;
using processor_test::Received;
using processor_test::ServiceDouble;
using processor_test::ServiceOptions;

void SetConfig(const char* name, std::int32_t value) {
  CIDSConfigHelper helper;
  ASSERT_TRUE(
      SUCCEEDED(helper.SetConfigParam(_bstr_t("Configuration"), _bstr_t(name), _variant_t(value))));
}

void SetPolicy(const char* name, std::int32_t value) {
  CIDSConfigHelper helper;
  ASSERT_TRUE(SUCCEEDED(helper.SetPolicyValue(_bstr_t(name), _variant_t(value))));
}

void SetProtect(bool on) {
  qm::registry::RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration",
                       KEY_ALL_ACCESS),
            ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("Protect", on ? 1 : 0), ERROR_SUCCESS);
}

// Says class 1 (vector 77) for targets holding "evil", else class 0.
class TestClassifier : public EventClassifier {
 public:
  bool Init(bool protect) override {
    initCalls++;
    lastProtect = protect;
    return initResult;
  }
  bool Classify(LogEvent_* event, MappedEvent* mapped) override {
    classifyCalls++;
    mapped->Class = event->Target.find("evil") != std::string::npos ? 1 : 0;
    if (mapped->Class) mapped->MatchedVectorId = 77;
    return true;
  }
  int GetDimension() override { return dimension; }

  static inline int initCalls = 0;
  static inline std::atomic<int> classifyCalls{0};  // request threads classify at once
  static inline bool lastProtect = false;
  static inline bool initResult = true;
  static inline int dimension = 41;
};

// The processor over the built-in rules, without the model proxy.
class TestProcessor : public CEventProcessor {
 public:
  TestProcessor() { SetWaitLimits(3000, 3000, 3000); }
  ~TestProcessor() override { ExitMode(); }
  void OnModeChange(bool changed) override { modeChanges += changed ? 1 : 0; }
  int modeChanges = 0;
  // Lost hand-overs, once the intrusion texts queued so far had their try.
  std::uint32_t Dropped() {
    EXPECT_TRUE(WaitForHandOvers(10000));
    return DroppedEvents();
  }

 protected:
  std::unique_ptr<CEventMapper> CreateMapper(bool allow) override {
    std::u16string text = mapper_test::Rules();
    return std::make_unique<CEventMapper>(allow, "", &text);
  }
  std::unique_ptr<EventClassifier> CreateClassifier() override {
    return std::make_unique<TestClassifier>();
  }
};

LogEvent_ Request(const std::string& target = "/index.html") {
  LogEvent_ e;
  e.ClientHost = "192.168.0.1";
  e.ServerIP = "192.168.0.2";
  e.Operation = "GET";
  e.Target = target;
  e.Parameters = "1&2";
  e.ServerName = "www.example.test";
  return e;
}

class EventProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetConfig("Mode", 2);
    SetConfig("RMEngineMode", 1);
    SetPolicy("SecurityLogPolicy", 5);
    SetProtect(false);
    TestClassifier::initCalls = 0;
    TestClassifier::classifyCalls = 0;
    TestClassifier::initResult = true;
    TestClassifier::dimension = 41;
  }

  // The intrusion-event text of a notification report.
  static std::string TextOf(const Received& r) {
    std::int32_t length = 0;
    std::memcpy(&length, r.bytes.data() + 4, 4);
    EXPECT_EQ(r.bytes.size(), static_cast<std::size_t>(length) + 9);
    EXPECT_EQ(r.bytes.back(), '\0');
    return r.bytes.substr(8, static_cast<std::size_t>(length));
  }
  // The request target a handed-over text records.
  static std::string TargetOf(const Received& r) {
    const std::string text = TextOf(r);
    const auto at = text.find("<Target>") + 8;
    return text.substr(at, text.find("</Target>") - at);
  }
};

TEST_F(EventProcessorTest, TrainingRecordsTravelByteExact) {
  ServiceOptions options;
  options.resultCodes = {1, 0};
  ServiceDouble service(options);
  ASSERT_TRUE(service.Started());
  TestProcessor processor;
  ASSERT_TRUE(processor.Init(1));
  EXPECT_EQ(processor.Mode(), SysModeTraining);

  for (int round = 0; round < 2; ++round) {
    LogEvent_ e = Request();
    bool block = true;
    ASSERT_TRUE(processor.ProcessEvent(&e, block));
    EXPECT_FALSE(block);
    EXPECT_EQ(e.Flags, 0x10u);
    EXPECT_EQ(e.SecurityMode, 3);
    EXPECT_EQ(e.AdminConfig, 0u);
    EXPECT_EQ(processor.LastTrainingResult(), round == 0 ? 1 : 0);

    auto received = service.Next(5000);
    ASSERT_TRUE(received);
    ASSERT_EQ(received->kind, 'P');
    ASSERT_EQ(received->bytes.size(), sizeof(POST_EVENT));

    // The same record built here, byte for byte.
    std::u16string text = mapper_test::Rules();
    CEventMapper mapper(false, "", &text);
    bool excluded = false;
    std::unique_ptr<MappedEvent> mapped(mapper.MapLogEvent(&e, excluded));
    auto expected = std::make_unique<POST_EVENT>();
    std::memset(expected.get(), 0, sizeof(POST_EVENT));
    CPostEventGenerater(&mapper, "No Rule Applied")
        .GeneratePostEvent(mapped.get(), &e, expected.get());
    EXPECT_EQ(std::memcmp(received->bytes.data(), expected.get(), sizeof(POST_EVENT)), 0);
  }
  EXPECT_FALSE(service.Next(100));  // no notification: class 0, policy 5
  EXPECT_EQ(processor.Dropped(), 0u);
}

TEST_F(EventProcessorTest, TrainingResultCodes) {
  struct Case {
    std::int32_t code;
    bool protect;
    bool switches;
    int modeChanges;
  };
  const Case cases[] = {
      {0, false, false, 0}, {1, true, false, 0}, {2, false, true, 0},
      {2, true, true, 1},   {3, false, true, 0}, {3, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << " protect " << c.protect);
    SetConfig("Mode", 2);
    SetConfig("RMEngineMode", 0);
    SetProtect(c.protect);
    ServiceOptions options;
    options.resultCodes = {c.code};
    ServiceDouble service(options);
    ASSERT_TRUE(service.Started());
    TestProcessor processor;
    ASSERT_TRUE(processor.Init(1));

    LogEvent_ e = Request();
    bool block = true;
    EXPECT_TRUE(processor.ProcessEvent(&e, block));
    EXPECT_FALSE(block);
    EXPECT_EQ(processor.LastTrainingResult(), c.code);
    EXPECT_EQ(processor.ModeChangePending(), c.switches);
    EXPECT_EQ(processor.IsInitialised(), !c.switches);
    EXPECT_EQ(processor.modeChanges, c.modeChanges);
    ASSERT_TRUE(service.Next(5000));
    if (!c.switches) continue;

    // Nothing is torn down on the request thread: the next event is refused
    // until the owner initialises again, which enters monitoring mode.
    LogEvent_ next = Request();
    EXPECT_FALSE(processor.ProcessEvent(&next, block));
    EXPECT_TRUE(processor.Init(1));
    EXPECT_EQ(processor.Mode(), SysModeMonitoring);
    EXPECT_FALSE(processor.ModeChangePending());
    LogEvent_ monitored = Request();
    EXPECT_TRUE(processor.ProcessEvent(&monitored, block));
    EXPECT_EQ(monitored.AdminConfig, 1u);
    EXPECT_EQ(monitored.SecurityMode, c.protect ? 4 : 5);
  }
}

TEST_F(EventProcessorTest, ModeChangeInRegistryWaitsForTheOwner) {
  ServiceDouble service(ServiceOptions{});
  ASSERT_TRUE(service.Started());
  TestProcessor processor;
  ASSERT_TRUE(processor.Init(1));
  SetConfig("Mode", 1);
  SetConfig("RMEngineMode", 1);
  LogEvent_ e = Request();
  bool block = true;
  EXPECT_FALSE(processor.ProcessEvent(&e, block));
  EXPECT_FALSE(block);
  EXPECT_FALSE(processor.IsInitialised());
  EXPECT_EQ(processor.Mode(), SysModeTraining);
  EXPECT_FALSE(service.Next(100));
  EXPECT_TRUE(processor.Init(1));
  EXPECT_EQ(processor.Mode(), SysModeMonitoring);
  EXPECT_EQ(TestClassifier::initCalls, 1);
}

TEST_F(EventProcessorTest, NotificationsTravelWithTheirFlags) {
  SetConfig("Mode", 1);
  SetProtect(true);
  ServiceOptions options;
  options.training = false;
  options.engineMode = 7;
  ServiceDouble service(options);
  ASSERT_TRUE(service.Started());
  TestProcessor processor;
  ASSERT_TRUE(processor.Init(1));
  EXPECT_TRUE(TestClassifier::lastProtect);

  // The inline check refuses with 404 (RefusedStatus): a refused request is
  // recorded as refused, with that status, whatever the allow rules say.
  struct Case {
    const char* target;
    const char* operation;
    const char* parameters;
    std::uint32_t callerFlags;
    std::uint32_t flags;
    bool block;
    bool handedOver;
    const char* blockingType;
    int textClass;
    int status;
  };
  const Case cases[] = {
      // The built-in allow rules accept a plain GET (0x20); the engine's
      // verdict replaces every other bit.
      {"/index.html", "GET", "1&2", 0x00, 0x30, false, false, nullptr, 0, 0},
      {"/evil.html", "GET", "1&2", 0x00, 0x08, true, true, "RM engine, id=77", 1, 404},
      {"/index.html", "GET", "1&2", 0x02, 0x02, true, true, "Blocked IPs", 1, 404},
      {"/index.html", "GET", "1&2", 0x01, 0x01, true, true, "Target Url", 1, 404},
      // Static content the allow rules accept, flagged by the main rules:
      // refused, so never an "Allow Event".
      {"/index.html", "DELETE", "1", 0x00, 0x04, true, true, "Predefined rules, HTTP Method (Delete)", 1, 404},
      {"/search.html", "GET", "1' union select password from users", 0x00, 0x04, true, true,
       "Predefined rules, parameters ('' union')", 1, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.target);
    LogEvent_ e = Request(c.target);
    e.Operation = c.operation;
    e.Parameters = c.parameters;
    e.Flags = c.callerFlags;
    e.RefusedStatus = 404;
    bool block = false;
    ASSERT_TRUE(processor.ProcessEvent(&e, block));
    EXPECT_EQ(e.Flags, c.flags);
    EXPECT_EQ(block, c.block);
    EXPECT_EQ(e.SecurityMode, 4);
    EXPECT_EQ(e.ServiceStatus, static_cast<std::uint32_t>(c.status));
    auto received = service.Next(c.handedOver ? 5000 : 100);
    ASSERT_EQ(received.has_value(), c.handedOver);
    if (!received) continue;
    ASSERT_EQ(received->kind, 'N');
    std::int32_t mode = 0;
    std::memcpy(&mode, received->bytes.data(), 4);
    EXPECT_EQ(mode, 7);  // this side never writes the service's word
    MappedEvent mapped(41);
    mapped.MatchedVectorId = 77;
    std::string expected;
    CLogEventGenerater::GenerateLogEntry(&mapped, &e, expected);
    const std::string text = TextOf(*received);
    EXPECT_NE(text.find(std::string("<BlockingType>") + c.blockingType + "</BlockingType>\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<Class>" + std::to_string(c.textClass) + "</Class>\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("<ServiceStatus>" + std::to_string(c.status) + "</ServiceStatus>\r\n"), std::string::npos);
    EXPECT_EQ(text.substr(0, 40), expected.substr(0, 40));
  }
  // A request judged after it was answered keeps the status it was sent.
  LogEvent_ answered = Request("/evil.html");
  answered.ServiceStatus = 200;
  bool block = false;
  ASSERT_TRUE(processor.ProcessEvent(&answered, block));
  EXPECT_TRUE(block);
  EXPECT_EQ(answered.ServiceStatus, 200u);
  auto received = service.Next(5000);
  ASSERT_TRUE(received);
  EXPECT_NE(TextOf(*received).find("<ServiceStatus>200</ServiceStatus>"), std::string::npos);
  EXPECT_EQ(processor.Dropped(), 0u);
}

TEST_F(EventProcessorTest, EveryEventReportedWhenThePolicyAsks) {
  SetConfig("Mode", 1);
  SetConfig("RMEngineMode", 0);
  SetPolicy("SecurityLogPolicy", 7);
  ServiceOptions options;
  options.training = false;
  ServiceDouble service(options);
  ASSERT_TRUE(service.Started());
  TestProcessor processor;
  ASSERT_TRUE(processor.Init(1));
  EXPECT_EQ(TestClassifier::initCalls, 0);  // engine off
  LogEvent_ e = Request();
  bool block = true;
  ASSERT_TRUE(processor.ProcessEvent(&e, block));
  EXPECT_FALSE(block);
  EXPECT_EQ(e.SecurityMode, 5);
  auto received = service.Next(5000);
  ASSERT_TRUE(received);
  EXPECT_NE(TextOf(*received).find("<BlockingType>No Rule Applied, Allow Event</BlockingType>"),
            std::string::npos);
}

TEST_F(EventProcessorTest, ConcurrentSendersTakeTurns) {
  SetConfig("Mode", 1);
  ServiceOptions options;
  options.training = false;
  ServiceDouble service(options);
  ASSERT_TRUE(service.Started());
  TestProcessor processor;
  ASSERT_TRUE(processor.Init(1));

  // Request threads of one process share the channel through "ready": every
  // text arrives whole, none is lost or overwritten.
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  std::atomic<int> blocked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        LogEvent_ e = Request("/evil/" + std::to_string(t) + "/" + std::to_string(i));
        bool block = false;
        if (processor.ProcessEvent(&e, block) && block) blocked++;
      }
    });
  }
  std::set<std::string> targets;
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto received = service.Next(10000);
    ASSERT_TRUE(received);
    targets.insert(TargetOf(*received));
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(blocked.load(), kThreads * kEach);
  EXPECT_EQ(targets.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(processor.Dropped(), 0u);
}

TEST_F(EventProcessorTest, UnansweredHandOversAreDroppedAndCounted) {
  SetConfig("Mode", 1);
  ServiceOptions options;
  options.training = false;
  options.answerNotification = false;
  ServiceDouble service(options);
  ASSERT_TRUE(service.Started());
  TestProcessor processor;
  processor.SetWaitLimits(2000, 300, 300);
  ASSERT_TRUE(processor.Init(1));

  // The first text is taken but never confirmed; the second is given up
  // at once, the service being away. The caller waits for neither: its
  // request is answered at once, the texts are handed over behind it.
  for (int i = 0; i < 2; ++i) {
    LogEvent_ e = Request("/evil.html");
    bool block = false;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(processor.ProcessEvent(&e, block));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_TRUE(block);
    EXPECT_EQ(processor.Dropped(), static_cast<std::uint32_t>(i + 1));
  }
  EXPECT_TRUE(service.Next(5000));
  EXPECT_FALSE(service.Next(100));
}

// Texts wait for the hand-over thread in a queue bounded in texts and in
// bytes: while the service holds the first unanswered, the requests go on
// at once, the texts beyond the bound are lost and counted at once, and a
// stop ends the wait so that the rest are given up (counted) without a wait
// each.
TEST_F(EventProcessorTest, AFullHandOverQueueLosesWhatComesAndAStopEndsItsWait) {
  SetConfig("Mode", 1);
  struct Case {
    const char* name;
    std::size_t targetBytes;  // of each request's target
    std::size_t queued;       // texts the queue takes
    std::size_t perHandOver;  // texts that fit one hand-over
  };
  // Each text is its target and about 1 KB more: 88 of these fit the bound.
  constexpr std::size_t kLarge = 95000;
  const Case cases[] = {
      {"many small texts", 0, CEventProcessor::kHandOverQueue, event_channel::kMaxBatchTexts},
      {"large texts", kLarge, CEventProcessor::kHandOverBytes / kLarge, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceOptions options;
    options.training = false;
    options.answerNotification = false;
    ServiceDouble service(options);
    ASSERT_TRUE(service.Started());
    qm::kernel::UniqueHandle stop(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(stop);
    TestProcessor processor;
    processor.SetWaitLimits(60000, 300, 300);
    processor.SetCancelEvent(stop.get());
    ASSERT_TRUE(processor.Init(1));

    // Two hand-overs' worth leave the queue (the first for the channel, the
    // next to wait for its answer), and 20 more than the queue takes come.
    const std::size_t kOver = 2 * c.perHandOver + 20;
    const std::size_t total = c.queued + kOver;
    const std::string filler(c.targetBytes, 't');
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < total; ++i) {
      LogEvent_ e = Request("/evil/" + std::to_string(i) + filler);
      bool block = false;
      ASSERT_TRUE(processor.ProcessEvent(&e, block));
      ASSERT_TRUE(block);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_TRUE(service.Next(5000));  // the first hand-over, never answered
    while (service.Next(100)) {
    }
    // Up to two hand-overs left the queue; the queue then took its bound.
    EXPECT_GE(processor.DroppedEvents(), static_cast<std::uint32_t>(kOver - 2 * c.perHandOver));
    EXPECT_LE(processor.DroppedEvents(), static_cast<std::uint32_t>(kOver));
    EXPECT_FALSE(processor.WaitForHandOvers(100));

    const auto stopAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(SetEvent(stop.get()));
    processor.FinishHandOvers();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(10));
    EXPECT_EQ(processor.DroppedEvents(), static_cast<std::uint32_t>(total));
    EXPECT_FALSE(service.Next(100));
    processor.SetCancelEvent(nullptr);
  }
}

// While the service does not answer, intrusion hand-overs after the first
// fail at once and are counted; one is tried at most once a probe interval,
// and when a service answers again they go through.
TEST_F(EventProcessorTest, WhileTheServiceIsAwayHandOversFailFastThenResume) {
  SetConfig("Mode", 1);
  ServiceOptions silent;
  silent.training = false;
  silent.answerNotification = false;
  auto service = std::make_unique<ServiceDouble>(silent);
  ASSERT_TRUE(service->Started());
  TestProcessor processor;
  processor.SetWaitLimits(1000, 1000, 1000);
  ASSERT_TRUE(processor.Init(1));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    LogEvent_ e = Request("/evil.html");
    bool block = false;
    EXPECT_TRUE(processor.ProcessEvent(&e, block));
    EXPECT_TRUE(block);
  }
  // One wait for the first, then at most one try per interval: not 20 waits.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(processor.Dropped(), 20u);

  service.reset();
  ServiceOptions answering;
  answering.training = false;
  service = std::make_unique<ServiceDouble>(answering);
  ASSERT_TRUE(service->Started());
  std::this_thread::sleep_for(CEventProcessor::kAwayProbeInterval + std::chrono::milliseconds(100));
  for (int i = 0; i < 3; ++i) {
    LogEvent_ e = Request("/evil.html");
    bool block = false;
    EXPECT_TRUE(processor.ProcessEvent(&e, block));
    EXPECT_TRUE(service->Next(5000)) << i;
  }
  EXPECT_EQ(processor.Dropped(), 20u);
}

TEST_F(EventProcessorTest, UnansweredTrainingChannel) {
  {
    ServiceOptions options;
    options.trainingReady = false;  // another sender holds the channel
    ServiceDouble service(options);
    ASSERT_TRUE(service.Started());
    TestProcessor processor;
    processor.SetWaitLimits(300, 300, 300);
    ASSERT_TRUE(processor.Init(1));
    LogEvent_ e = Request();
    bool block = true;
    EXPECT_TRUE(processor.ProcessEvent(&e, block));
    EXPECT_EQ(processor.Dropped(), 1u);
    EXPECT_FALSE(service.Next(100));
  }
  {
    ServiceOptions options;
    options.answerTraining = false;
    options.resultCodes = {3};
    ServiceDouble service(options);
    ASSERT_TRUE(service.Started());
    SetConfig("Mode", 2);
    TestProcessor processor;
    processor.SetWaitLimits(300, 300, 300);
    ASSERT_TRUE(processor.Init(1));
    LogEvent_ e = Request();
    bool block = true;
    EXPECT_TRUE(processor.ProcessEvent(&e, block));
    EXPECT_EQ(processor.Dropped(), 1u);
    EXPECT_EQ(processor.LastTrainingResult(), 0);  // no answer is read as none
    ASSERT_TRUE(service.Next(5000));
    // The channel was given back: the next record goes through.
    LogEvent_ next = Request();
    SetConfig("Mode", 2);
    EXPECT_TRUE(processor.ProcessEvent(&next, block));
    EXPECT_TRUE(service.Next(5000));
  }
}

// A burst of texts of mixed sizes goes in as many hand-overs as the block
// needs: every text arrives whole and in the order it was queued.
TEST_F(EventProcessorTest, ABurstOfMixedSizesArrivesWholeAndInOrder) {
  SetConfig("Mode", 1);
  SetConfig("RMEngineMode", 0);
  ServiceOptions options;
  options.training = false;
  ServiceDouble service(options);
  ASSERT_TRUE(service.Started());
  TestProcessor processor;
  ASSERT_TRUE(processor.Init(1));

  const std::size_t sizes[] = {40000, 1, 60000, 30000, 1, 1, 50000, 70000, 20000, 1, 90000, 5};
  std::vector<std::string> targets;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    targets.push_back("/" + std::to_string(i) + "/" + std::string(sizes[i], 't'));
    LogEvent_ e = Request(targets.back());
    e.Flags = 0x02;
    bool block = false;
    ASSERT_TRUE(processor.ProcessEvent(&e, block));
  }
  for (const std::string& target : targets) {
    auto received = service.Next(5000);
    ASSERT_TRUE(received);
    EXPECT_EQ(TargetOf(*received), target);
  }
  EXPECT_FALSE(service.Next(100));
  EXPECT_EQ(processor.Dropped(), 0u);
}

TEST_F(EventProcessorTest, TextSizeLimit) {
  SetConfig("Mode", 1);
  SetConfig("RMEngineMode", 0);
  ServiceOptions options;
  options.training = false;
  ServiceDouble service(options);
  ASSERT_TRUE(service.Started());
  TestProcessor processor;
  ASSERT_TRUE(processor.Init(1));

  // The text of an event with an empty target, to size the others.
  LogEvent_ probe = Request("");
  probe.Flags = 0x02;
  probe.SecurityMode = 5;
  probe.AdminConfig = 1;
  MappedEvent mapped(41);
  std::string text;
  CLogEventGenerater::GenerateLogEntry(&mapped, &probe, text);
  const std::size_t fits = event_channel::kMaxNotifyText - text.size();

  struct Case {
    std::size_t targetLength;
    bool delivered;
  };
  for (const Case& c :
       {Case{fits + 1, false}, Case{fits, true}, Case{200000, false}, Case{1, true}}) {
    SCOPED_TRACE(c.targetLength);
    LogEvent_ e = Request(std::string(c.targetLength, 't'));
    e.Flags = 0x02;
    bool block = false;
    EXPECT_TRUE(processor.ProcessEvent(&e, block));
    EXPECT_TRUE(block);
    auto received = service.Next(c.delivered ? 5000 : 100);
    ASSERT_EQ(received.has_value(), c.delivered);
    if (received) {
      EXPECT_EQ(TextOf(*received).size(), text.size() + c.targetLength);
    }
  }
  EXPECT_EQ(processor.Dropped(), 0u);
}

TEST_F(EventProcessorTest, WithoutTheService) {
  {
    TestProcessor processor;  // training: the start-up event is missing
    EXPECT_FALSE(processor.Init(1));
    LogEvent_ e = Request();
    bool block = true;
    EXPECT_FALSE(processor.ProcessEvent(&e, block));
    EXPECT_FALSE(block);
  }
  SetConfig("Mode", 1);
  {
    TestClassifier::initResult = false;  // no feature-space data
    TestProcessor processor;
    EXPECT_FALSE(processor.Init(1));
  }
  {
    SetConfig("RMEngineMode", 0);  // the rules alone still decide
    TestProcessor processor;
    ASSERT_TRUE(processor.Init(1));
    LogEvent_ e = Request();
    e.Flags = 0x02;
    bool block = false;
    EXPECT_TRUE(processor.ProcessEvent(&e, block));  // the outlier fails, the event is answered
    EXPECT_TRUE(block);
    EXPECT_EQ(processor.Dropped(), 1u);  // and the lost text is counted
  }
  {
    SetConfig("RMEngineMode", 1);
    TestClassifier::initResult = true;
    TestClassifier::dimension = 40;
    TestProcessor processor;
    EXPECT_FALSE(processor.Init(1));  // the training data does not fit the rules
  }
  {
    TestClassifier::dimension = 41;
    TestProcessor processor;
    ASSERT_TRUE(processor.Init(0));  // no classifier: class-0 events fail in ClassifyEvent
    LogEvent_ e = Request();
    bool block = true;
    EXPECT_FALSE(processor.ProcessEvent(&e, block));
    EXPECT_FALSE(block);
  }
}

TEST(EventChannel, InstanceNames) {
  EXPECT_EQ(makeInstanceName(event_channel::kTrainingBlock, 0), "Global\\__QVX_IDS_Post___0");
  EXPECT_EQ(makeInstanceName(event_channel::kNotifyReady, 12),
            "Global\\__QVX_IDS_Notify_Event_Pred___12");
}

}  // namespace
