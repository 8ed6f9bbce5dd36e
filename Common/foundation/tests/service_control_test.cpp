#include <gtest/gtest.h>

#include <memory>

#include "Common/foundation/util.h"
#include "platform/service/scripted_backend.h"

namespace {

using qm::service::ScriptedBackend;

DWORD g_now = 0;
DWORD fakeTick() { return g_now; }
void fakeSleep(DWORD ms) { g_now += ms; }

class ServiceControl : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 0xFFFFF000u;  // the budget spans a wrap of the tick counter
    util_testing::setServiceClock(&fakeTick, &fakeSleep);
    backend = std::make_shared<ScriptedBackend>();
    qm::service::SetBackend(backend);
  }
  void TearDown() override {
    qm::service::SetBackend(nullptr);
    util_testing::setServiceClock(nullptr, nullptr);
  }
  void add(const char* name, DWORD state, std::vector<std::string> dependsOn = {},
           int stopQueries = 1) {
    ScriptedBackend::Service s;
    s.name = name;
    s.state = state;
    s.dependsOn = std::move(dependsOn);
    s.stopQueries = stopQueries;
    s.waitHint = 500;
    backend->Add(s);
  }
  DWORD state(const char* name) { return backend->Get(name).state; }
  DWORD elapsed() const { return g_now - 0xFFFFF000u; }

  std::shared_ptr<ScriptedBackend> backend;
};

const HRESULT kTimeout = HRESULT_FROM_WIN32(ERROR_SERVICE_REQUEST_TIMEOUT);

TEST_F(ServiceControl, StopOfAStoppedServiceSendsNothing) {
  add("W3SVC", SERVICE_STOPPED);
  EXPECT_EQ(stopService("W3SVC"), S_OK);
  EXPECT_TRUE(backend->Controls().empty());
}

TEST_F(ServiceControl, StopStopsActiveDependantsFirst) {
  add("RMSVC", SERVICE_RUNNING);
  add("W3SVC", SERVICE_RUNNING, {"rmsvc"});  // names compare without case
  add("Other", SERVICE_RUNNING, {"Something"});
  add("Idle", SERVICE_STOPPED, {"RMSVC"});
  add("Ftp", SERVICE_RUNNING, {"Tcpip", "RMSvc"}, 3);
  EXPECT_EQ(stopService("rmsvc"), S_OK);
  EXPECT_EQ(backend->Controls(),
            (std::vector<std::string>{"stop W3SVC", "stop Ftp", "stop RMSVC"}));
  for (const char* s : {"RMSVC", "W3SVC", "Ftp", "Idle"}) EXPECT_EQ(state(s), SERVICE_STOPPED) << s;
  EXPECT_EQ(state("Other"), SERVICE_RUNNING);
}

TEST_F(ServiceControl, StopWaitsForAStopAlreadyUnderWay) {
  add("W3SVC", SERVICE_STOP_PENDING, {}, 2);
  backend->SetState("W3SVC", SERVICE_RUNNING);
  ASSERT_EQ(backend->Stop("W3SVC"), ERROR_SUCCESS);  // someone else asked it to stop
  EXPECT_EQ(stopService("W3SVC"), S_OK);
  EXPECT_EQ(backend->Controls(), std::vector<std::string>{"stop W3SVC"});
  EXPECT_EQ(state("W3SVC"), SERVICE_STOPPED);
}

TEST_F(ServiceControl, StopThatRunsOutOfTimeAnswersTimeout) {
  const struct {
    const char* what;
    int serviceStopQueries;
    int dependantStopQueries;
    std::vector<std::string> controls;
  } cases[] = {
      {"service hangs", ScriptedBackend::kNever, 1, {"stop Dep", "stop Svc"}},
      {"dependant hangs", 1, ScriptedBackend::kNever, {"stop Dep"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    add("Svc", SERVICE_RUNNING, {}, c.serviceStopQueries);
    add("Dep", SERVICE_RUNNING, {"Svc"}, c.dependantStopQueries);
    EXPECT_EQ(stopService("Svc"), kTimeout);
    EXPECT_EQ(backend->Controls(), c.controls);
    EXPECT_GT(elapsed(), 20000u);
    EXPECT_LT(elapsed(), 21000u);
  }
}

TEST_F(ServiceControl, StopFailsWhenADependantIsAlreadyStopping) {
  add("Svc", SERVICE_RUNNING);
  add("Dep", SERVICE_RUNNING, {"Svc"}, ScriptedBackend::kNever);
  ASSERT_EQ(backend->Stop("Dep"), ERROR_SUCCESS);
  EXPECT_EQ(stopService("Svc"), HRESULT_FROM_WIN32(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
  EXPECT_EQ(state("Svc"), SERVICE_RUNNING);
}

TEST_F(ServiceControl, Start) {
  const struct {
    const char* what;
    DWORD initial;
    int startQueries;
    bool fallsBack;
    DWORD startError;
    HRESULT hr;
    std::size_t controls;
  } cases[] = {
      {"already running", SERVICE_RUNNING, 1, false, 0, S_OK, 0},
      {"comes up", SERVICE_STOPPED, 3, false, 0, S_OK, 1},
      {"never comes up", SERVICE_STOPPED, ScriptedBackend::kNever, false, 0, kTimeout, 1},
      {"falls back", SERVICE_STOPPED, 2, true, 0, HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE), 1},
      {"refused", SERVICE_STOPPED, 1, false, ERROR_SERVICE_DISABLED,
       HRESULT_FROM_WIN32(ERROR_SERVICE_DISABLED), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ScriptedBackend::Service s;
    s.name = "W3SVC";
    s.state = c.initial;
    s.startQueries = c.startQueries;
    s.startFallsBack = c.fallsBack;
    s.startError = c.startError;
    backend->Add(s);
    EXPECT_EQ(startService("w3svc"), c.hr);
    EXPECT_EQ(backend->Controls().size(), c.controls);
    EXPECT_LE(elapsed(), 20000u + s.waitHint);
  }
}

TEST_F(ServiceControl, QueryState) {
  add("RMSVC", SERVICE_PAUSED);
  DWORD st = 99;
  EXPECT_EQ(queryServiceState("RMsvc", &st), S_OK);
  EXPECT_EQ(st, SERVICE_PAUSED);
  st = 99;
  EXPECT_EQ(queryServiceState("Missing", &st), HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(st, 99u);
  EXPECT_EQ(stopService("Missing"), HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(startService("../x"), HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
}

}  // namespace
