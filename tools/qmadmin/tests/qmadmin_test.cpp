// qmadmin against the real service: RMsvc registered and started under the
// supervisor in the test's own root, the program run as a separate process,
// and the values the service stored read back from the settings store.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/paths.h"
#include "platform/pfdriver/pfdriver.h"
#include "platform/registry/registry.h"
#include "platform/service/service_manager.h"

namespace {

using namespace std::chrono_literals;
using qm::registry::RegKey;

const char* const kServiceName = "RMSVC";
const char* const kConfig = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";
const char* const kPolicy = "SOFTWARE\\Helvik\\Quillmarch NX\\Policy\\";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program with the arguments; its exit status and both outputs.
Outcome RunProgram(const char* program, const std::vector<std::string>& args) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program, argv.data());
    ::_exit(127);
  }
  ::close(out[1]), ::close(err[1]);
  Outcome result;
  // The outputs are small: the pipes hold them until the child ends.
  int status = 0;
  ::waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) result.out.append(buffer, n);
  for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) result.err.append(buffer, n);
  ::close(out[0]), ::close(err[0]);
  return result;
}

Outcome Qmadmin(const std::vector<std::string>& args) { return RunProgram(QM_QMADMIN_PATH, args); }

// A DWORD of the settings store, or -1 when it is missing.
long Dword(const std::string& key, const char* value) {
  RegKey k;
  DWORD number = 0;
  if (k.Open(HKEY_LOCAL_MACHINE, key, KEY_READ) != ERROR_SUCCESS) return -1;
  return k.QueryDword(value, &number) == ERROR_SUCCESS ? static_cast<long>(number) : -1;
}
long Config(const char* name) { return Dword(kConfig, name); }
long Policy(const char* name) { return Dword(std::string(kPolicy) + name, "Value"); }

std::string ServiceLog() {
  std::ifstream in(qm::RuntimePath("log") + "/RMsvc.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void DropFilterTable() {
  const std::string table = qm::pfdriver::NftablesTableName();
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execlp("nft", "nft", "delete", "table", "inet", table.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
}

class AgainstTheService : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUILLMARCH_SERVICE_BACKEND", "supervisor", 1);
    qm::service::SetBackend(qm::service::MakeSupervisorBackend());
    ASSERT_EQ(RunProgram(QM_QMREGSVR_PATH, {QM_FSHELPERS_PATH}).status, 0);
    ASSERT_EQ(RunProgram(QM_RMSVC_PATH, {"RegServer"}).status, 0);
    ASSERT_EQ(qm::service::ServiceManager::Open(m_manager), ERROR_SUCCESS);
    ASSERT_EQ(m_manager.OpenService(kServiceName, m_service), ERROR_SUCCESS);
    ASSERT_EQ(m_service.Start(), ERROR_SUCCESS);
    // Running once the program reaches it.
    const auto end = std::chrono::steady_clock::now() + 60s;
    Outcome status;
    while ((status = Qmadmin({"status"})).status != 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(status.status, 0) << status.err;
  }
  void TearDown() override {
    StopService();
    qm::service::SetBackend(nullptr);
    DropFilterTable();
  }
  void StopService() {
    qm::service::ServiceStatus status;
    if (m_service.Stop(&status) != ERROR_SUCCESS) return;
    for (int i = 0; i < 600 && status.currentState != SERVICE_STOPPED; ++i) {
      std::this_thread::sleep_for(50ms);
      m_service.QueryStatus(status);
    }
  }

  qm::service::ServiceManager m_manager;
  qm::service::ServiceHandle m_service;
};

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
                           "vectors: 0\n"}) {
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

}  // namespace
