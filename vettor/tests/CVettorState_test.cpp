// The engine state against a SQLite database and the test's registry, with
// spies in place of the workers.
#include "vettor/CVettorState.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/foundation/SharedMemory.h"
#include "Common/mapping/CModelProxy3.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/db/connection.h"
#include "platform/db/recordset.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/tests/fork_child.h"
#include "platform/registry/registry.h"

namespace {

using namespace std::chrono_literals;

// The tests write engine settings under this key before ReadConfig and read Mode and Protect back
// from it after a switch.
const char* const kConfig = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";

// Ordered record of the steps the spies were asked to do. It is locked because a switch can run on
// a thread other than the one that reads the trace.
struct Trace {
  std::mutex lock;
  std::vector<std::string> steps;
  void Add(const std::string& step) {
    std::lock_guard<std::mutex> guard(lock);
    steps.push_back(step);
  }
  // Empties the list in the same locked step that returns it, so each call yields the steps since
  // the previous one.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(lock);
    return std::exchange(steps, {});
  }
};

// Worker that does no work: start and stop record "<name>.start" and "<name>.stop" and succeed. It
// keeps a reference to the trace, so the SpyServices that owns the trace must outlive it.
class SpyFSWorker : public CFSDataWorker {
 public:
  SpyFSWorker(Trace& trace, std::string name, std::function<void()> onStop = nullptr)
      : trace_(trace), name_(std::move(name)), onStop_(std::move(onStop)) {}
  HRESULT start() override {
    trace_.Add(name_ + ".start");
    return S_OK;
  }
  HRESULT stop(DWORD) override {
    trace_.Add(name_ + ".stop");
    // Runs after the stop was recorded and still inside stop, so a hook can act while the switch
    // that is stopping the worker is under way.
    if (onStop_) onStop_();
    return S_OK;
  }
  bool IsActive() override { return false; }

 private:
  Trace& trace_;
  std::string name_;
  std::function<void()> onStop_;
};

// Records Init and Reset. Its start and stop leave no step, so they are absent from the expected
// orders below.
class SpyUpdater : public VettorAddressUpdater {
 public:
  explicit SpyUpdater(Trace& trace) : trace_(trace) {}
  HRESULT start() override { return S_OK; }
  HRESULT stop(DWORD) override { return S_OK; }
  HRESULT Init() override {
    trace_.Add("updater.init");
    return S_OK;
  }
  void Reset() override { trace_.Add("updater.reset"); }

 private:
  Trace& trace_;
};

// Hands the state spies that all write to one trace, which makes the order of steps across
// different workers visible. The factories capture this object, so it must live as long as the
// state uses them.
class SpyServices : public VettorServices {
 public:
  Trace trace;
  // Looked up when the worker stops, not when it is made, so a test can set it after start-up has
  // already created the worker.
  std::function<void()> onDbUpdaterStop;

  std::unique_ptr<VettorAddressUpdater> MakeAddressUpdater(CVettorState&) override {
    return std::make_unique<SpyUpdater>(trace);
  }
  CFSDataWorkerFactory FSDataWorkers(CVettorState&) override {
    CFSDataWorkerFactory f;
    f.crawler = [this](CFSData*) { return std::make_unique<SpyFSWorker>(trace, "crawler"); };
    f.dbUpdater = [this](CFSData*, short) {
      // Recorded apart from "db.start" to show that a switch builds a new updater instead of
      // restarting the old one. The crawler factory records nothing on creation.
      trace.Add("db.make");
      return std::make_unique<SpyFSWorker>(trace, "db", [this] {
        if (onDbUpdaterStop) onDbUpdaterStop();
      });
    };
    return f;
  }
  void ModeNotice() override { trace.Add("notice"); }
  HRESULT InitAddressesSets(bool first, const std::string&) override {
    trace.Add(first ? "sets.first" : "sets");
    return S_OK;
  }
  void LoadNetSendRecipients() override { trace.Add("netsend"); }
  void SendTestMessages(std::int32_t, std::int32_t) override { trace.Add("tests"); }
};

class TracedState : public CVettorState {
 public:
  // The base class is initialised first and copies the pointer; only then is the parameter moved
  // into spy_.
  explicit TracedState(std::shared_ptr<SpyServices> spy) : CVettorState(spy), spy_(std::move(spy)) {}
  // Notes the step and then runs the real conversion, so the order can be checked without losing
  // the effect on the database.
  HRESULT GrayToColor() override {
    spy_->trace.Add("gray");
    return CVettorState::GrayToColor();
  }

 private:
  std::shared_ptr<SpyServices> spy_;
};

void SetConfig(const char* name, DWORD value) {
  qm::registry::RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kConfig, KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword(name, value), ERROR_SUCCESS);
}

// 0xDEADBEEF comes back when the key cannot be opened, a value that matches none of the
// expectations.
DWORD ConfigNumber(const char* name) {
  qm::registry::RegKey key;
  DWORD value = 0xDEADBEEF;
  if (key.Open(HKEY_LOCAL_MACHINE, kConfig, KEY_READ) == ERROR_SUCCESS) key.QueryDword(name, &value);
  return value;
}

void SetPolicy(const char* name, std::int32_t value) {
  CIDSConfigHelper helper;
  ASSERT_TRUE(SUCCEEDED(helper.SetPolicyValue(_bstr_t(name), _variant_t(value))));
}

// Gives -1 when the policy cannot be read or is not a VT_I4. The same -1 is passed as the default,
// so a policy that was not stored stands out from the values expected here.
std::int32_t PolicyNumber(const char* name) {
  CIDSConfigHelper helper;
  VARIANT out;
  VariantInit(&out);
  std::int32_t value = -1;
  if (SUCCEEDED(helper.GetPolicyValue(_bstr_t(name), _variant_t(std::int32_t{-1}), &out)) &&
      out.vt == VT_I4) {
    value = out.lVal;
  }
  VariantClear(&out);
  return value;
}

// Names a database after the running test, for example
// "Database=State_StartUpRunsItsStepsInOrder", so tests do not share rows. It needs a current test
// and so must be called from within one.
std::string DatabaseFor(const char* prefix) {
  return std::string("Database=") + prefix + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// The rows run in order on one registry and their settings add up: the 20000 stored by the second
// row is why the later rows expect 9999, and the last row still has Mode 1 from the row before it.
// Moving or removing a row changes what the others see.
TEST(VettorStateConfig, ReadConfigTable) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::int32_t actions;
    std::int32_t maxRecords;
    bool autoBlock;
    bool filterBlock;
  };
  // The expected actions are the stored bits with 0x11C cleared unless monitoring runs with
  // protection: 0x3FF becomes 0x2E3, and the default 17, which is 0x11, becomes 0x1.
  const Case cases[] = {
      {"fresh registry: defaults, training keeps 0x1", [] {}, 0x1, 200, false, false},
      {"20000 records are held as 9999", [] { SetPolicy("MaxTrainingRecords", 20000); }, 0x1, 9999,
       false, false},
      {"training acts on the non-blocking bits",
       [] {
         SetConfig("Mode", 2);
         SetPolicy("OnIntrusionAttempt", 0x3FF);
       },
       0x2E3, 9999, false, false},
      {"monitoring without protection as training",
       [] {
         SetConfig("Mode", 1);
         SetConfig("Protect", 0);
       },
       0x2E3, 9999, false, false},
      {"monitoring with protection keeps every bit", [] { SetConfig("Protect", 1); }, 0x3FF, 9999,
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    // A new state for each row, so its settings come from the registry and not from the row
    // before.
    CVettorState state;
    ASSERT_EQ(state.ReadConfig(), S_OK);
    const CVettorState::Settings s = state.GetSettings();
    EXPECT_EQ(s.actions, c.actions);
    EXPECT_EQ(s.maxTrainingRecords, c.maxRecords);
    EXPECT_EQ(s.autoBlock, c.autoBlock);
    EXPECT_EQ(s.filterBlock, c.filterBlock);
    EXPECT_EQ(s.connection, CVettorState::kDefaultDatabase);
  }
  // The registry keeps what was stored; the fresh start wrote the defaults.
  EXPECT_EQ(PolicyNumber("MaxTrainingRecords"), 20000);
  EXPECT_EQ(PolicyNumber("CollectTrainingRecords"), 3);
  // The full mask is still stored although two rows acted on 0x2E3: the reduction applies to the
  // settings in memory.
  EXPECT_EQ(PolicyNumber("OnIntrusionAttempt"), 0x3FF);
  EXPECT_EQ(PolicyNumber("SecurityLogPolicy"), 5);
  EXPECT_EQ(PolicyNumber("NotifyFilter"), 15);
}

// Needs a registry without the values the table test stores; with 20000 or 0x3FF left behind, the
// defaults would not be written.
TEST(VettorStateConfig, FreshRegistryGetsThePolicyDefaults) {
  CVettorState state;
  ASSERT_EQ(state.ReadConfig(), S_OK);
  EXPECT_EQ(PolicyNumber("MaxTrainingRecords"), 200);
  EXPECT_EQ(PolicyNumber("CollectTrainingRecords"), 3);
  EXPECT_EQ(PolicyNumber("OnIntrusionAttempt"), 17);
  EXPECT_EQ(PolicyNumber("SecurityLogPolicy"), 5);
  EXPECT_EQ(PolicyNumber("NotifyFilter"), 15);
}

// Provisional classes 2 and 3 become 0 and 1 and their rows are marked Modified. Rows already at 0
// or 1 keep Modified at 0, so the mark tells which rows were converted.
TEST(VettorStateData, GrayToColorMakesProvisionalClassesFinal) {
  const std::string database = DatabaseFor("Gray");
  {
    qm::registry::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kConfig, KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString("Database", database), ERROR_SUCCESS);
  }
  qm::db::Connection db;
  db.Open(database);
  for (int dist : {0, 1, 2, 3, 2}) {
    db.Execute("INSERT INTO Vectors (Dist, Modified) VALUES (" + std::to_string(dist) + ", 0)");
  }
  CVettorState state;
  // Has to come before GrayToColor, since it takes the connection string from the registry into
  // the settings.
  ASSERT_EQ(state.ReadConfig(), S_OK);
  ASSERT_EQ(state.GrayToColor(), S_OK);
  // Sorted by ID to compare in insertion order: 0, 1, 2, 3, 2 turns into 0, 1, 0, 1, 0, with the
  // last three marked.
  qm::db::RecordsetPtr rows = db.Execute("SELECT Dist, Modified FROM Vectors ORDER BY ID");
  std::vector<std::pair<int, int>> got;
  for (; !rows->GetEndOfFile(); rows->MoveNext()) {
    got.emplace_back(static_cast<int>(rows->GetDbValue(0).AsInteger()),
                     static_cast<int>(rows->GetDbValue(1).AsInteger()));
  }
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 1}}));
}

TEST(VettorStateData, GrayToColorWithoutDatabaseFails) {
  {
    qm::registry::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kConfig, KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString("Database", "Provider=SQLNCLI;Server=far.away;Database=RMDB;"),
              ERROR_SUCCESS);
  }
  CVettorState state;
  // The result is left unchecked because the test is about GrayToColor reporting the failure.
  state.ReadConfig();
  EXPECT_TRUE(FAILED(state.GrayToColor()));
}

// A started state over a database of its own.
class VettorStateRunning : public ::testing::Test {
 protected:
  // The database name must be in the registry before Init and Initialize, which run the start-up
  // against it. The test keeps its own pointer to the services to read the trace later.
  void SetUp() override {
    qm::registry::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kConfig, KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString("Database", DatabaseFor("State")), ERROR_SUCCESS);
    spy_ = std::make_shared<SpyServices>();
    state_ = std::make_unique<TracedState>(spy_);
    ASSERT_EQ(state_->Init(), S_OK);
    ASSERT_EQ(state_->Initialize(), S_OK);
  }
  // Destroys the state while spy_ is still alive, because stopping the workers writes to its
  // trace.
  void TearDown() override { state_.reset(); }

  std::shared_ptr<SpyServices> spy_;
  std::unique_ptr<TracedState> state_;
};

// No Mode is stored here, and start-up makes and starts the database updater but no crawler. The
// address sets are loaded with the first-time flag, unlike in a later switch.
TEST_F(VettorStateRunning, StartUpRunsItsStepsInOrder) {
  EXPECT_EQ(spy_->trace.Take(),
            (std::vector<std::string>{"gray", "sets.first", "netsend", "db.make", "db.start",
                                      "updater.init"}));
  // The model was published and written back.
  std::string text;
  EXPECT_TRUE(SharedMemory::Instance().Get(CModelProxy3::kModelBlock, text));
  EXPECT_NE(text.find("FSMappingRules"), std::string::npos);
  std::string name;
  std::int32_t count = -1, dimension = -1;
  EXPECT_EQ(state_->GetRawMatrix(&name, &count, &dimension), S_OK);
  EXPECT_EQ(name, kFSBlockName);
  // A null output pointer is answered with E_POINTER even though the other two are valid.
  EXPECT_EQ(state_->GetRawMatrix(&name, nullptr, &dimension), E_POINTER);
}

TEST_F(VettorStateRunning, SetSysModeStepOrder) {
  // Each web-server process listens on its own reload and re-init events.
  qm::kernel::UniqueHandle reload(CreateEvent(
      nullptr, TRUE, FALSE, (std::string(CVettorState::kReloadEvent) + ".4242").c_str()));
  qm::kernel::UniqueHandle reinit(CreateEvent(
      nullptr, TRUE, FALSE, (std::string(CVettorState::kReInitEvent) + ".4242").c_str()));
  SetConfig("RMEngineMode", 1);
  // One switch in the sequence. The rows share one running state, so each starts from the mode and
  // workers the previous row left.
  struct Case {
    std::int32_t mode;
    bool reload;
    std::vector<std::string> tail;  // after the common steps
  };
  // These steps run in this order on each switch, with or without a reload.
  const std::vector<std::string> common = {"notice", "gray", "sets", "updater.reset", "netsend",
                                           "tests"};
  // Mode 1 with reload restarts the crawler and records no step for the updater made at start-up.
  // Mode 2 stops both workers, then makes and starts a new updater. Without reload neither worker
  // is touched.
  const Case cases[] = {
      {1, true, {"crawler.stop", "crawler.start"}},
      {2, true, {"crawler.stop", "db.stop", "db.make", "db.start"}},
      {1, false, {}},
  };
  // Discards the start-up steps, which would otherwise be counted in the first row.
  spy_->trace.Take();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.reload ? " reload" : ""));
    // Both are manual-reset events and stay signalled, so without this a message from the previous
    // row would satisfy the waits of this one.
    ResetEvent(reload.get());
    ResetEvent(reinit.get());
    ASSERT_EQ(state_->SetSysMode(c.mode, c.reload), S_OK);
    std::vector<std::string> want = common;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(spy_->trace.Take(), want);
    EXPECT_EQ(ConfigNumber("Mode"), static_cast<DWORD>(c.mode));
    EXPECT_EQ(state_->GetSysMode(), c.mode);
    // The message goes out on the messenger thread: the switch does not
    // wait for it.
    EXPECT_EQ(WaitForSingleObject(c.reload ? reinit.get() : reload.get(), 5000), WAIT_OBJECT_0);
    // A switch with reload signals the re-init event and one without it the reload event, so the
    // other must stay silent. A short wait is enough because the expected message has already
    // arrived.
    EXPECT_EQ(WaitForSingleObject(c.reload ? reload.get() : reinit.get(), 100), WAIT_TIMEOUT);
  }
}

// A web-server process stopped while it holds the kernel-object table (a
// debugger, SIGSTOP) does not hold a mode switch up: the message to the web
// module goes out on a thread of its own, and once the table is free again
// it reaches every process.
TEST_F(VettorStateRunning, AStoppedTableHolderDoesNotHoldASwitchUp) {
  // Created before the table is taken, since creating an event needs that table too.
  qm::kernel::UniqueHandle reinit(CreateEvent(
      nullptr, TRUE, FALSE, (std::string(CVettorState::kReInitEvent) + ".4242").c_str()));
  const pid_t holder = qm::kernel::testing::StoppedTableHolder();
  ASSERT_GT(holder, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(state_->SetSysMode(1, true), S_OK);
  // A switch that waited for the stopped holder to let go of the table would exceed this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(WaitForSingleObject(reinit.get(), 0), WAIT_TIMEOUT);  // the table is held
  ::kill(holder, SIGKILL);
  // SIGKILL also ends a stopped process, so no SIGCONT is needed before the child is reaped.
  qm::kernel::testing::WaitChild(holder);
  // The messenger's round either got through when the holder was gone or
  // ended at its first time-out; a second switch reaches the process.
  if (WaitForSingleObject(reinit.get(), 12000) != WAIT_OBJECT_0) {
    EXPECT_EQ(state_->SetSysMode(1, true), S_OK);
    EXPECT_EQ(WaitForSingleObject(reinit.get(), 12000), WAIT_OBJECT_0);
  }
}

// Runs the switch in a forked child because giving up the identity cannot be undone in the test
// process. The exit code tells the outcome: 10 if the identity could not be changed, 11 if the
// switch succeeded, 12 if other steps ran, 0 if it stopped as expected.
TEST_F(VettorStateRunning, FailingWriteReturnsItsError) {
  // Another identity may not write the registry: the switch stops there.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user id is given up, the process may no longer change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    // The child inherited a copy of the trace that still holds the start-up steps.
    spy_->trace.Take();
    const HRESULT hr = state_->SetSysMode(1, true);
    const std::vector<std::string> steps = spy_->trace.Take();
    if (!FAILED(hr)) ::_exit(11);
    ::_exit(steps == std::vector<std::string>{"notice", "gray"} ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(VettorStateRunning, SwitchToMonitoringDuringASwitchEndsBounded) {
  // The training updater finds the database full while it is being stopped
  // by a switch to training, on a thread of its own.
  std::atomic<int> asked{0};
  spy_->onDbUpdaterStop = [&] {
    // Lets just the first stop start a switch; the counter still goes up on later stops.
    if (asked++ != 0) return;
    std::thread updater([&] { state_->SwitchToMonitoring(); });
    // Joining inside the stop hook is the point of the test: if SwitchToMonitoring waited for the
    // switch in progress, each would wait for the other forever. It has to queue its request and
    // return.
    updater.join();
  };
  // Stored as 1 so that the 0 read at the end must have been written by the switch to monitoring.
  SetConfig("Protect", 1);
  const auto start = std::chrono::steady_clock::now();
  std::thread admin([&] { EXPECT_EQ(state_->SetSysMode(2, true), S_OK); });
  admin.join();
  // The queued switch runs after SetSysMode, so the checks on the final mode must wait for it.
  EXPECT_TRUE(state_->WaitForQueuedSwitches(10000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The hook counts each stop, so 1 also shows that the queued switch to mode 1 did not stop the
  // updater again.
  EXPECT_EQ(asked.load(), 1);
  // The request for mode 2 succeeded, but the queued switch came after it and decides the final
  // mode.
  EXPECT_EQ(state_->GetSysMode(), 1);
  EXPECT_EQ(ConfigNumber("Mode"), 1u);
  EXPECT_EQ(ConfigNumber("Protect"), 0u);
  EXPECT_TRUE(state_->GetSettings().passive);
  // The hook uses this test's locals; the fixture stops the updater again.
  spy_->onDbUpdaterStop = nullptr;
}

// Each process has an event named after the family plus its own suffix. A child process and this
// one each hold one, and a single message must signal both.
TEST(VettorStateEvents, MessageReachesEveryWebServerProcess) {
  const std::string family = std::string(CVettorState::kReloadEvent) + ".";
  // The child writes to the pipe once its event exists. Without that handshake the message could
  // go out before there was an event to find.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HANDLE mine = CreateEvent(nullptr, TRUE, FALSE, (family + std::to_string(::getpid())).c_str());
    const char ready = mine ? 'r' : 'x';
    // The child exits with 2 if the pipe write fails, 3 if its event was not created or not
    // signalled within 10 seconds, and 0 if the message arrived.
    if (::write(fds[1], &ready, 1) != 1) ::_exit(2);
    ::_exit(mine && WaitForSingleObject(mine, 10000) == WAIT_OBJECT_0 ? 0 : 3);
  }
  char ready = 0;
  ASSERT_EQ(::read(fds[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'r');
  qm::kernel::UniqueHandle own(CreateEvent(nullptr, TRUE, FALSE, (family + "1").c_str()));
  // Neither Init nor Initialize is called: sending the message works without a started engine.
  CVettorState state;
  state.MessagetoBrackwatch(false);
  EXPECT_EQ(WaitForSingleObject(own.get(), 5000), WAIT_OBJECT_0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(fds[0]);
  ::close(fds[1]);
  // No web-server process at all: nothing to do, no failure.
  state.MessagetoBrackwatch(true);
}

}  // namespace
