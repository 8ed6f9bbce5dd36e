// The training-database updater against senders in another process: the
// event processor's training hand-over, the add-to-training client and a
// forged record, stored through a recording writer double.
#include "vettor/CDbUpdater.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "Common/mapping/CEventProcessor.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "Common/rules/builtin_rules.h"
#include "Common/service/CAdd2TrainDb.h"
#include "platform/com/bstr.h"
#include "platform/com/com_error.h"
#include "platform/com/variant.h"
#include "platform/db/connection.h"
#include "platform/db/recordset.h"
#include "vettor/tests/training_doubles.h"

namespace {

using namespace training_test;

class TestProcessor : public CEventProcessor {
 public:
  TestProcessor() { SetWaitLimits(5000, 5000, 5000); }

 protected:
  std::unique_ptr<EventMapper::CEventMapper> CreateMapper(bool allow) override {
    std::u16string text = builtin_rules::Document();
    return std::make_unique<EventMapper::CEventMapper>(allow, "", &text);
  }
};

class TestAdd : public CAdd2TrainDb {
 protected:
  std::unique_ptr<EventMapper::CEventMapper> CreateMapper() override {
    std::u16string text = builtin_rules::Document();
    return std::make_unique<EventMapper::CEventMapper>(false, "", &text);
  }
};

// A process that sends on the service's channels as the test asks:
//   "T <0|1> <target>"  one request through the event processor (1: the
//                       client is blocked, so the record has class 1);
//                       answers the training result, -1 without hand-over
//   "A <target>"        one alert through the add-to-training client;
//                       answers its HRESULT
//   "F"                 a forged training record (no NULs, 200 elements);
//                       answers the result, -2 without one
class Sender {
 public:
  Sender() {
    int commands[2], answers[2];
    if (pipe(commands) != 0 || pipe(answers) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(commands[1]);
      close(answers[0]);
      Serve(commands[0], answers[1]);
      _exit(0);
    }
    close(commands[0]);
    close(answers[1]);
    out_ = commands[1];
    in_ = answers[0];
  }
  ~Sender() {
    close(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(in_);
  }
  std::int32_t Ask(const std::string& command) {
    const std::string line = command + "\n";
    if (write(out_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return -99;
    std::int32_t answer = -99;
    pollfd fd{in_, POLLIN, 0};
    if (poll(&fd, 1, 20000) <= 0 || read(in_, &answer, 4) != 4) return -99;
    return answer;
  }

 private:
  static void Serve(int commands, int answers) {
    std::unique_ptr<TestProcessor> processor;
    FILE* in = fdopen(commands, "r");
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, in)) {
      std::istringstream line(buffer);
      std::string kind, target;
      line >> kind;
      std::int32_t answer = -1;
      if (kind == "T") {
        int blocked = 0;
        line >> blocked >> target;
        if (!processor) processor = std::make_unique<TestProcessor>();
        if (!processor->IsInitialised()) {
          processor->ExitMode();
          processor->Init(1);
        }
        EventMapper::LogEvent_ e;
        e.ClientHost = "192.168.0.1";
        e.ServerIP = "192.168.0.2";
        e.Operation = "GET";
        e.Target = target;
        if (blocked) e.Flags |= EventMapper::kFlagBlockedAddress;
        const std::uint32_t before = processor->TrainingHandOvers();
        bool block = false;
        processor->ProcessEvent(&e, block);
        if (processor->TrainingHandOvers() != before) answer = processor->LastTrainingResult();
      } else if (kind == "A") {
        line >> target;
        TestAdd add;
        add.SetWaitLimit(5000);
        const std::string alert = "<INTRUSION_EVENT><ClientHost>192.168.0.1</ClientHost><Target>" +
                                  target + "</Target><Class>1</Class></INTRUSION_EVENT>";
        answer = add.Add2TrainDbXml(qm::Utf8ToUtf16(alert));
      } else if (kind == "F") {
        auto record = std::make_unique<POST_EVENT>();
        std::memset(record.get(), 'A', sizeof(POST_EVENT));
        record->nElements = 200;
        event_channel::TrainingSender sender;
        sender.Open(0);
        const auto sent = sender.Send(*record, 5000);
        answer = sent.outcome == event_channel::SendOutcome::kAnswered ? sent.code : -2;
      }
      if (write(answers, &answer, 4) != 4) break;
    }
    if (processor) processor->ExitMode();
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
};

// The crawler slot of the store: records its starts and stops.
class SpyCrawler : public CFSDataWorker {
 public:
  explicit SpyCrawler(std::shared_ptr<std::vector<std::string>> trace) : m_trace(std::move(trace)) {}
  HRESULT start() override { return Add("start"); }
  HRESULT stop(DWORD) override { return Add("stop"); }
  bool IsActive() override { return false; }

 private:
  HRESULT Add(const char* what) {
    static std::mutex m;
    std::lock_guard<std::mutex> l(m);
    m_trace->push_back(what);
    return S_OK;
  }
  std::shared_ptr<std::vector<std::string>> m_trace;
};

void SetConfig(const char* name, std::int32_t value) {
  CIDSConfigHelper helper;
  ASSERT_TRUE(SUCCEEDED(helper.SetConfigParam(_bstr_t("Configuration"), _bstr_t(name), _variant_t(value))));
}

class TrainingChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    SetConfig("Mode", 2);
    SetConfig("RMEngineMode", 1);
    started.reset(CreateEvent(nullptr, TRUE, FALSE, event_channel::kInitDbUpdater));
    sender = std::make_unique<Sender>();  // before any thread of this test
    log = std::make_shared<WriterLog>();
    state = std::make_shared<StateDouble>();
    crawls = std::make_shared<std::vector<std::string>>();
    CFSDataWorkerFactory workers;
    auto trace = crawls;
    workers.crawler = [trace](CFSData*) { return std::make_unique<SpyCrawler>(trace); };
    store = std::make_unique<CFSData>(workers);
  }
  void TearDown() override {
    updater.reset();
    sender.reset();
  }
  void Start(int failConnects = 0, bool failCreate = false) {
    auto l = log;
    auto s = state;
    updater = std::make_unique<CDbUpdater>(
        store.get(), state, [l, s, failConnects, failCreate](const std::string& connection) {
          return std::make_unique<CDbAccessor>(
              connection, s, [l, failConnects, failCreate](IFSDbUpdater** out) {
                *out = new RecordingWriter(l, failConnects, failCreate);
                (*out)->AddRef();
                return S_OK;
              });
        });
    ASSERT_EQ(updater->start(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return WaitForSingleObject(started.get(), 0) == WAIT_OBJECT_0; }));
  }

  // The helper server's own writer, loaded from its library as the service
  // loads it.
  void StartWithTheHelperServersWriter() {
    void* module = ::dlopen(QM_FSHELPERS_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    auto registerServer = reinterpret_cast<HRESULT (*)()>(::dlsym(module, "DllRegisterServer"));
    ASSERT_NE(registerServer, nullptr);
    ASSERT_EQ(registerServer(), S_OK);
    updater = std::make_unique<CDbUpdater>(store.get(), state);
    ASSERT_EQ(updater->start(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return WaitForSingleObject(started.get(), 0) == WAIT_OBJECT_0; }));
  }

  qm::kernel::UniqueHandle started;
  std::unique_ptr<Sender> sender;
  std::shared_ptr<WriterLog> log;
  std::shared_ptr<StateDouble> state;
  std::shared_ptr<std::vector<std::string>> crawls;
  std::unique_ptr<CFSData> store;
  std::unique_ptr<CDbUpdater> updater;
};

TEST_F(TrainingChannel, PolicyDecidesWhichClassesAreStored) {
  Start();
  EXPECT_EQ(log->duplicates, 0);
  EXPECT_EQ(log->maxVectors, 200);
  struct {
    std::int32_t collect;
    int unclassified;  // result for a class-0 record
    int classified;    // for a class-1 record
  } cases[] = {{1, 1, 0}, {2, 0, 1}, {3, 1, 1}, {0, 0, 0}};
  int n = 0;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    state->collect = c.collect;
    const std::string plain = "/plain" + std::to_string(n), rule = "/rule" + std::to_string(n++);
    EXPECT_EQ(sender->Ask("T 0 " + plain), c.unclassified) << c.collect;
    EXPECT_EQ(sender->Ask("T 1 " + rule), c.classified) << c.collect;
    if (c.unclassified) expected.push_back(plain);
    if (c.classified) expected.push_back(rule);
  }
  EXPECT_EQ(log->Posted(), expected);
}

TEST_F(TrainingChannel, LimitSwitchesToMonitoringOnce) {
  state->maxRecords = 2;
  Start();
  EXPECT_EQ(sender->Ask("T 0 /a"), 1);
  EXPECT_EQ(sender->Ask("T 0 /b"), 1);
  EXPECT_EQ(sender->Ask("T 0 /c"), 2);
  EXPECT_EQ(state->mode.load(), 1);
  EXPECT_EQ(sender->Ask("T 0 /d"), 0);  // the switch is made already
  EXPECT_EQ(state->switches.load(), 1);
  EXPECT_EQ(log->Posted().size(), 2u);
}

TEST_F(TrainingChannel, DuplicatesAndARetriedConnection) {
  Start(1);
  EXPECT_EQ(sender->Ask("T 0 /x"), 0);  // no connection yet
  EXPECT_EQ(sender->Ask("T 0 /x"), 1);  // connected now
  EXPECT_EQ(sender->Ask("T 0 /x"), 0);  // a duplicate
  EXPECT_EQ(log->connects, 2);
  EXPECT_EQ(log->Posted(), std::vector<std::string>{"/x"});
}

TEST_F(TrainingChannel, ForgedRecordIsRefused) {
  Start();
  EXPECT_EQ(sender->Ask("F"), 0);
  EXPECT_TRUE(log->Posted().empty());
  EXPECT_EQ(sender->Ask("T 0 /after"), 1);  // the channel goes on
}

TEST_F(TrainingChannel, AddedRecordsAreStoredInAnyMode) {
  state->mode = 1;
  state->collect = 0;
  Start();
  EXPECT_EQ(sender->Ask("A /added"), S_OK);
  EXPECT_EQ(log->Added(), std::vector<std::string>{"/added"});
  EXPECT_TRUE(log->Posted().empty());
}

TEST_F(TrainingChannel, ResetCrawlRestartsTheCrawler) {
  Start();
  qm::kernel::UniqueHandle reset(OpenEvent(EVENT_ALL_ACCESS, FALSE, CDbUpdater::kResetCrawlEvent));
  ASSERT_TRUE(reset);
  ASSERT_TRUE(SetEvent(reset.get()));
  ASSERT_TRUE(WaitFor([&] { return crawls->size() >= 2; }));
  EXPECT_EQ(*crawls, (std::vector<std::string>{"stop", "start"}));
}

// A database that cannot be created or upgraded is logged and the updater
// goes on: the start-up event is set (the first crawl waits for it) and
// both channels are answered.
TEST_F(TrainingChannel, FailedCreateDbIsLoggedAndTheUpdaterGoesOn) {
  Start(0, true);
  EXPECT_EQ(WaitForSingleObject(started.get(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(updater->IsActive());
  EXPECT_EQ(sender->Ask("T 0 /after-failed-create"), 1);
  EXPECT_EQ(sender->Ask("A /added-after-failed-create"), S_OK);
  EXPECT_EQ(log->Posted(), std::vector<std::string>{"/after-failed-create"});
  EXPECT_EQ(log->Added(), std::vector<std::string>{"/added-after-failed-create"});
  EXPECT_EQ(log->createDbCalls, 1);
  EXPECT_EQ(updater->stop(), S_OK);
  EXPECT_EQ(updater->stop(), E_UNEXPECTED);
}

// One run with the helper server's own writer, loaded from its library as
// the service loads it: the records reach the training database.
TEST_F(TrainingChannel, OneRunWithTheHelperServersWriter) {
  state->collect = 3;
  ASSERT_NO_FATAL_FAILURE(StartWithTheHelperServersWriter());
  qm::db::Connection db;
  db.Open(state->Connection());
  const auto count = [&](const std::string& target) {
    return db.Execute("select count(distinct VectorID) as n from Elements where OrgStrVal = '" + target + "'")
        ->GetDbValue("n")
        .AsInteger();
  };
  EXPECT_EQ(sender->Ask("T 0 /real-a"), 1);
  EXPECT_EQ(sender->Ask("T 1 /real-b"), 1);
  EXPECT_EQ(sender->Ask("T 0 /real-a"), 0);  // a duplicate
  // Stored records are committed in batches, soon after the last one.
  EXPECT_TRUE(WaitFor([&] { return count("/real-a") == 1 && count("/real-b") == 1; }));
  EXPECT_EQ(sender->Ask("T 0 /real-c"), 1);
  EXPECT_EQ(sender->Ask("A /real-added"), S_OK);
  EXPECT_EQ(count("/real-added"), 1);  // an operator's addition at once ...
  EXPECT_EQ(count("/real-c"), 1);      // ... with what was stored before it
  // The same event again duplicates a stored vector: the writer skips it,
  // and the operator who asked hears it was not added.
  EXPECT_EQ(sender->Ask("A /real-added"), E_FAIL);
  EXPECT_EQ(count("/real-added"), 1);
  EXPECT_EQ(sender->Ask("T 0 /real-d"), 1);
  EXPECT_EQ(updater->stop(), S_OK);
  EXPECT_EQ(count("/real-d"), 1);  // a stop commits
}

// The end of training: the monitoring the service switches to starts with a
// crawl of every record stored, so the records of the open batch are
// committed before the switch.
TEST_F(TrainingChannel, TheLimitCommitsTheBatchBeforeTheSwitch) {
  state->maxRecords = 3;
  std::atomic<long long> seenAtSwitch{-1};
  state->onSwitch = [&] {
    qm::db::Connection db;
    db.Open(state->Connection());
    seenAtSwitch = db.Execute("select count(*) as n from Vectors")->GetDbValue("n").AsInteger();
  };
  ASSERT_NO_FATAL_FAILURE(StartWithTheHelperServersWriter());
  for (const char* target : {"/limit-a", "/limit-b", "/limit-c"})
    EXPECT_EQ(sender->Ask(std::string("T 0 ") + target), 1);
  EXPECT_EQ(sender->Ask("T 0 /limit-d"), 2);
  EXPECT_EQ(seenAtSwitch.load(), 3);
  EXPECT_EQ(updater->stop(), S_OK);
}

TEST(TrainingPolicy, RecordChecks) {
  auto record = std::make_unique<POST_EVENT>();
  std::memset(record.get(), 'A', sizeof(POST_EVENT));
  record->nElements = 14;
  for (ELEMENT& e : record->aElements) {
    const std::int32_t dim = 41;
    std::memcpy(reinterpret_cast<char*>(&e) + offsetof(ELEMENT, nDim), &dim, 4);
  }
  EXPECT_TRUE(SanitizeRecord(*record));
  EXPECT_EQ(record->pszType[254], '\0');
  EXPECT_EQ(record->aElements[14].pszOrgStrVal[254], '\0');
  EXPECT_EQ(record->aElements[3].pszOrgName[31], '\0');
  const std::int32_t tooWide = 129;
  std::memcpy(reinterpret_cast<char*>(&record->aElements[7]) + offsetof(ELEMENT, nDim), &tooWide, 4);
  EXPECT_FALSE(SanitizeRecord(*record));
  record->nElements = -1;
  EXPECT_FALSE(SanitizeRecord(*record));

  StateDouble state;
  record->lClass = 0;
  EXPECT_THROW(CheckCurrentPolicy(nullptr, &state), _com_error);
  EXPECT_THROW(CheckCurrentPolicy(record.get(), nullptr), _com_error);
  state.collect = 1;
  EXPECT_TRUE(CheckCurrentPolicy(record.get(), &state));
  record->lClass = 2;
  EXPECT_FALSE(CheckCurrentPolicy(record.get(), &state));
}

}  // namespace
