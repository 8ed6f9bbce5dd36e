// qmadmin against the real service: RMsvc registered and started under the
// supervisor in the test's own root, the program run as a separate process,
// and the values the service stored read back from the settings store.
#include <chrono>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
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

}  // namespace
