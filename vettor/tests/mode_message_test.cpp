// The service's message to the web module against the real RMsvc: a mode
// switch made through the administration interface while a process of the
// system's group holds the kernel-object table, stopped.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/mapping/event_channel.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/tests/fork_child.h"
#include "vettor/tests/rmsvc_process.h"

namespace {

using namespace rmsvc_test;

// RMsvc in the foreground for the life of the object.
class RunningService {
 public:
  RunningService() : m_pid(SpawnDaemon()) {}
  ~RunningService() {
    ::kill(m_pid, SIGTERM);
    if (WaitExitWithin(m_pid, 30s) < 0) ADD_FAILURE() << "RMsvc did not stop";
  }

 private:
  pid_t m_pid;
};

// The switch a console makes: protect on, monitoring, the engine switch.
int SwitchToProtect() {
  CIDSAdminConfig admin;
  if (admin.GetAdminConfig(nullptr) != S_OK) return 2;
  if (!admin.SetProtect(1) || !admin.SetMode(1)) return 3;
  return SUCCEEDED(admin.ChangeEAMode(1, 1)) ? 0 : 4;
}

// The switch answers while a web-server process holds the kernel-object
// table, stopped (it used to wait 20 s for the message to the web module,
// which then failed with ERROR_TIMEOUT), and the message reaches the web
// module's processes once the table is free again.
TEST_F(Program, AModeSwitchDoesNotWaitForAStoppedTableHolder) {
  ASSERT_EQ(RunProgram({"RegServer"}), 0);
  RunningService service;
  ASSERT_TRUE(WaitRunning(60s)) << ReadLog();
  // This process stands for a web-server process: its own re-init event.
  qm::kernel::UniqueHandle reinit(CreateEvent(
      nullptr, FALSE, FALSE, event_channel::ModuleEventName(event_channel::kModuleReInit).c_str()));
  ASSERT_TRUE(reinit);
  const pid_t holder = qm::kernel::testing::StoppedTableHolder();
  ASSERT_GT(holder, 0);
  const auto start = std::chrono::steady_clock::now();
  const int switched = WaitExitWithin(Client(SwitchToProtect), 60s);
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("mode switch with a stopped table holder: %.2f s\n",
              std::chrono::duration<double>(took).count());
  ::kill(holder, SIGKILL);
  qm::kernel::testing::WaitChild(holder);
  EXPECT_EQ(switched, 0) << ReadLog();
  EXPECT_LT(took, 2s) << ReadLog();
  // Once the table is free the message gets through (a round that timed out
  // is not repeated by itself: the next switch repeats it).
  if (WaitForSingleObject(reinit.get(), 10000) != WAIT_OBJECT_0) {
    EXPECT_EQ(WaitExitWithin(Client(SwitchToProtect), 60s), 0);
    EXPECT_EQ(WaitForSingleObject(reinit.get(), 10000), WAIT_OBJECT_0) << ReadLog();
  }
}

}  // namespace
