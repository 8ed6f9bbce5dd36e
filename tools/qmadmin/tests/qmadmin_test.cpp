// qmadmin against the real service: RMsvc registered and started under the
// supervisor in the test's own root, the program run as a separate process,
// and the values the service stored read back from the settings store.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Common/mapping/event_channel.h"
#include "platform/com/com_error.h"
#include "platform/com/rpc/local.h"
#include "platform/registry/registry.h"
#include "platform/testing/other_user.h"
#include "tools/qmadmin/tests/service_fixture.h"

namespace {

TEST_F(AgainstTheService, ModesStatusAndLimit) {
  long initialAttempt = Policy("OnIntrusionAttempt");
  if (initialAttempt < 0) initialAttempt = 17;  // not written yet: the default

  // Each mode writes Protect and Mode as the console's menu does; a first
  // switch to protect on a server never switched off blocking keeps its actions.
  struct Step {
    const char* mode;
    long protect, sysMode;
    const char* shown;
  };
  const std::vector<Step> steps = {
      {"training", 1, 2, "mode: training"},
      {"protect", 1, 1, "mode: protect"},
      {"monitor", 0, 1, "mode: monitor"},
      {"protect", 1, 1, "mode: protect"},
  };
  std::vector<long> attempts;
  for (const Step& step : steps) {
    const Outcome set = Qmadmin({"mode", step.mode});
    ASSERT_EQ(set.status, 0) << step.mode << ": " << set.err;
    EXPECT_EQ(Config("Protect"), step.protect) << step.mode;
    EXPECT_EQ(Config("Mode"), step.sysMode) << step.mode;
    const Outcome status = Qmadmin({"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find(step.shown), std::string::npos) << status.out;
    attempts.push_back(Policy("OnIntrusionAttempt"));
  }
  // Monitoring without blocking keeps only the notifications and saves the
  // whole value; protect brings the actions back.
  EXPECT_EQ(attempts[0], initialAttempt);
  EXPECT_EQ(attempts[1], initialAttempt);
  EXPECT_EQ(attempts[2], initialAttempt & (0x1 | 0x2 | 0x20 | 0x40 | 0x80 | 0x200));
  EXPECT_EQ(Config("AttemptOld"), initialAttempt);
  EXPECT_EQ(attempts[3], initialAttempt);

  // The status lines.
  const Outcome status = Qmadmin({"status"});
  // The vector count comes over as a recordset (a fresh database: none).
  for (const char* line : {"mode: protect (Mode 1, Protect 1)\n", "service: ", "packet filter: ",
                           "vectors: 0\n", "intrusion log: 0 of 100000 rows\n"}) {
    EXPECT_NE(status.out.find(line), std::string::npos) << line << "\n" << status.out << ServiceLog();
  }

  const Outcome limit = Qmadmin({"set-limit", "5000"});
  ASSERT_EQ(limit.status, 0) << limit.err;
  EXPECT_EQ(Policy("MaxTrainingRecords"), 5000);
  EXPECT_NE(Qmadmin({"status"}).out.find("training limit: 5000\n"), std::string::npos);
}

TEST_F(AgainstTheService, BadUsageChangesNothingAndAStoppedServiceIsReported) {
  const long mode = Config("Mode");
  const long limit = Policy("MaxTrainingRecords");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"frobnicate"}, {"status", "extra"}, {"mode"}, {"mode", "Training"},
           {"mode", "protect", "now"}, {"set-limit"}, {"set-limit", "-1"}, {"set-limit", "12x"},
           {"set-limit", "99999999999"}}) {
    const Outcome run = Qmadmin(args);
    EXPECT_EQ(run.status, 1) << (args.empty() ? "" : args[0]);
    EXPECT_NE(run.err.find("usage:"), std::string::npos);
  }
  EXPECT_EQ(Config("Mode"), mode);
  EXPECT_EQ(Policy("MaxTrainingRecords"), limit);

  // A stopped service is started by the activation, as for the console; one
  // that cannot start (no database), or is not registered at all, is
  // reported at once and nothing is written.
  StopService();
  {
    RegKey config;
    ASSERT_EQ(config.Open(HKEY_LOCAL_MACHINE, kConfig, KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_EQ(config.DeleteValue("Database"), ERROR_SUCCESS);
  }
  const auto unreachable = [&](const char* why) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"status"}, {"mode", "protect"}, {"set-limit", "10"}}) {
      const auto start = std::chrono::steady_clock::now();
      const Outcome run = Qmadmin(args);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << why << ": " << args[0];
      EXPECT_EQ(run.status, 2) << why << ": " << args[0] << ": " << run.out;
      EXPECT_NE(run.err.find("qmadmin: connecting to the service failed: 0x8"), std::string::npos)
          << why << ": " << run.err;
      EXPECT_EQ(run.out, "") << why;
    }
  };
  unreachable("cannot start");
  ASSERT_EQ(RunProgram(QM_RMSVC_PATH, {"UnregServer"}).status, 0);
  unreachable("not registered");
  EXPECT_EQ(Config("Mode"), mode);
  EXPECT_EQ(Policy("MaxTrainingRecords"), limit);
}

// The service's process as its supervisor recorded it; 0 when none.
pid_t ServicePid() {
  std::ifstream in(qm::RuntimePath("run") + "/rmsvc.pid");
  long long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

// The rows of the intrusion log (the default database); -1 when unknown.
long IntrusionRows() {
  const Outcome count =
      RunProgram("/usr/bin/sqlite3", {"-readonly", qm::RuntimePath("db") + "/RMDB.sqlite",
                                      "select count(*) from intrusion_log"});
  return count.status == 0 ? std::atol(count.out.c_str()) : -1;
}

// Hands one intrusion over through the web module's channel, as the module
// does, and waits (bounded) until it is in the intrusion log.
bool IntrusionReachesTheLog(int serial) {
  const long before = IntrusionRows();
  const std::string text =
      "<INTRUSION_EVENT><Time>12/13/2026 9:14:51</Time><ClientHost>203.0.113.9</ClientHost>"
      "<Target>/kill-test-" +
      std::to_string(serial) +
      "</Target><ServiceStatus>404</ServiceStatus><Win32Status>0</Win32Status>"
      "<BytesSent>1</BytesSent><BytesRecvd>1</BytesRecvd><ProcessingTime>1</ProcessingTime>"
      "<SecurityMode>4</SecurityMode><Class>1</Class><EventFrom>2</EventFrom>"
      "<BlockingTypeDW>5</BlockingTypeDW></INTRUSION_EVENT>";
  const auto end = std::chrono::steady_clock::now() + 20s;
  bool handedOver = false;
  while (std::chrono::steady_clock::now() < end) {
    if (!handedOver) {
      try {
        handedOver = event_channel::NotifySender(0).Send(text, 4000).outcome ==
                     event_channel::SendOutcome::kAnswered;
      } catch (const _com_error&) {
        // The service's channel is not there (yet).
      }
    }
    if (handedOver && IntrusionRows() > before) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// RMsvc killed (as by a crash or the out-of-memory killer) under our
// supervisor comes back, the restart is logged, and intrusions reach the
// intrusion log again.
TEST_F(AgainstTheService, AKilledServiceComesBackAndLogsIntrusionsAgain) {
  {
    RegKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, qm::service::ServiceKeyPath(kServiceName),
                       KEY_ALL_ACCESS),
              ERROR_SUCCESS);
    key.SetDword("RestartDelay", 200);
  }
  ASSERT_TRUE(IntrusionReachesTheLog(1)) << ServiceLog();
  const pid_t killed = ServicePid();
  ASSERT_GT(killed, 0);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);

  // Back: a new process that answers.
  const auto end = std::chrono::steady_clock::now() + 60s;
  Outcome status;
  while (std::chrono::steady_clock::now() < end) {
    if (ServicePid() != killed && ServicePid() > 0 && (status = Qmadmin({"status"})).status == 0)
      break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(ServicePid(), killed);
  std::ifstream in(qm::RuntimePath("log") + "/supervisor.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("The service RMSVC ended (killed by signal 9 (SIGKILL)) without being "
                     "stopped; it is started again in 200 ms"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("The service RMSVC was started again (pid " + std::to_string(ServicePid())),
            std::string::npos)
      << log;
  EXPECT_TRUE(IntrusionReachesTheLog(2)) << ServiceLog();
}

// Every call has its bound (QUILLMARCH_RPC_CALL_MS): qmadmin against a
// stopped service, or a listener that says nothing in its socket's place,
// ends within it and says which server did not answer.
TEST_F(AgainstTheService, AServerThatDoesNotAnswerCostsTheCallItsBound) {
  qm::testing::ScopedEnv bound("QUILLMARCH_RPC_CALL_MS", "1500");
  const std::string socket = qm::com::rpc::LocalSocketPath("{616F3FB4-50E9-47DC-95A8-3AB09FB995B2}");
  int listener = -1;
  struct Case {
    const char* what;
    std::function<void()> before, after;
  } cases[] = {
      {"a stopped service",
       [] {
         const pid_t pid = ServicePid();
         ASSERT_GT(pid, 0);
         ASSERT_EQ(::kill(pid, SIGSTOP), 0);
         // Stopped once the kernel says so (the signal takes a moment).
         std::string stat;
         for (int i = 0; i < 1000 && stat.find(") T ") == std::string::npos; ++i) {
           std::this_thread::sleep_for(2ms);
           std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
           stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
         }
         ASSERT_NE(stat.find(") T "), std::string::npos) << stat;
       },
       [] { ::kill(ServicePid(), SIGCONT); }},
      {"a silent listener in the socket's place",
       [&] {
         ASSERT_EQ(::rename(socket.c_str(), (socket + ".real").c_str()), 0);
         listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
         ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ASSERT_EQ(::listen(listener, 8), 0);
       },
       [&] {
         ::close(listener);
         ::rename((socket + ".real").c_str(), socket.c_str());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    const auto start = std::chrono::steady_clock::now();
    const Outcome run = Qmadmin({"status"});
    const auto took = std::chrono::steady_clock::now() - start;
    c.after();
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_LT(took, 6s);
    EXPECT_NE(run.err.find("0x8001011f The server RMsvc at " + socket + " did not answer within 1500 ms"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(Qmadmin({"status"}).status, 0) << "and answers again";
  }
}

}  // namespace
