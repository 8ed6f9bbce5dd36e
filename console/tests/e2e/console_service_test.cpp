// The console end to end: mmchost's window (offscreen) over the real
// Pilotdeck.so, against the real RMsvc that the test starts under the
// supervisor in its own root. The local computer appears and expands, and
// its "Monitoring - Active" command changes the service's mode.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QMenu>
#include <QStandardItem>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/foundation/CONNECTINFO.h"
#include "Common/foundation/util.h"
#include "platform/base/paths.h"
#include "platform/mmc/host/console_session.h"
#include "platform/mmc/host/program/main_window.h"
#include "platform/pfdriver/pfdriver.h"
#include "platform/service/service_manager.h"
#include "platform/testing/qt_application.h"
#include "platform/testing/test_env.h"
#include "platform/ui/testing/scripted_host.h"
#include "vettor/CVettor.h"

#if defined(__SANITIZE_ADDRESS__)
// The desktop's font and message-bus libraries keep caches for the life of
// the process, which the leak checker reports at exit; they are not ours.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libdbus\n";
}
#endif

namespace {

using namespace std::chrono_literals;

// The snap-in's class, as the module registers it.
constexpr CLSID kPilotdeck = {
    0x5773AF16, 0x74C4, 0x40A9, {0xBA, 0x63, 0x9E, 0x82, 0xDC, 0x71, 0x18, 0x99}};

// Runs a program to its end, its output discarded; the exit status, or
// 128 + signal.
int RunProgram(std::vector<std::string> argv) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits (bounded) until the service answers the administration client.
bool WaitRunning(std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    CIDSAdminConfig admin;
    if (admin.GetAdminConfig(nullptr) == S_OK) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::string ServiceLog() {
  std::ifstream in(qm::RuntimePath("log") + "/RMsvc.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

QAction* ActionNamed(QMenu* menu, const QString& text) {
  if (!menu) return nullptr;
  for (QAction* a : menu->actions()) {
    if (a->text() == text) return a;
    if (QAction* inner = ActionNamed(a->menu(), text)) return inner;
  }
  return nullptr;
}

QString CheckedMode(QMenu* menu) {
  for (const char* name : {"Training Mode", "Monitoring - Inactive", "Monitoring - Active"})
    if (QAction* a = ActionNamed(menu, name); a && a->isChecked()) return name;
  return "(none)";
}

class ConsoleAgainstService : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // Under the leak checker the module stays loaded for the process: its
    // log formatter keeps its time locale for the module's life.
    ::dlopen(QM_PILOTDECK_MODULE, RTLD_NOW | RTLD_NODELETE);
#endif
    ::setenv("QUILLMARCH_SERVICE_BACKEND", "supervisor", 1);
    qm::service::SetBackend(qm::service::MakeSupervisorBackend());
    ASSERT_EQ(RunProgram({QM_RMSVC_PATH, "RegServer"}), 0);
    ASSERT_EQ(RunProgram({MMCHOST, "--regserver", QM_PILOTDECK_MODULE}), 0);
    ASSERT_EQ(qm::service::ServiceManager::Open(m_manager), ERROR_SUCCESS);
    ASSERT_EQ(m_manager.OpenService(CVettor::kServiceName, m_service), ERROR_SUCCESS);
    ASSERT_EQ(m_service.Start(), ERROR_SUCCESS);
    ASSERT_TRUE(WaitRunning(60s)) << ServiceLog();
  }

  void TearDown() override {
    qm::service::ServiceStatus status;
    if (m_service.Stop(&status) == ERROR_SUCCESS)
      for (int i = 0; i < 600 && status.currentState != SERVICE_STOPPED; ++i) {
        std::this_thread::sleep_for(50ms);
        m_service.QueryStatus(status);
      }
    qm::service::SetBackend(nullptr);
    // The daemon drives this machine's packet filter: the test's own table
    // goes with the test.
    RunProgram({"nft", "delete", "table", "inet", qm::pfdriver::NftablesTableName()});
  }

  qm::service::ServiceManager m_manager;
  qm::service::ServiceHandle m_service;
};

TEST_F(ConsoleAgainstService, LocalComputerExpandsAndMonitoringActiveReachesTheService) {
  qm::testing::TestApplication();
  // Any message box the console shows is recorded, not waited on.
  qm::ui::testing::UiTestEnvironment ui;

  CONNECTINFO local;
  {
    CIDSAdminConfig admin;
    ASSERT_EQ(admin.GetAdminConfig(&local), S_OK);
    ASSERT_TRUE(admin.SetMode(2));
    ASSERT_TRUE(admin.SetProtect(1));
  }

  qm::mmc::MainWindow window;
  std::string message;
  ASSERT_TRUE(window.New(kPilotdeck, qm::testing::TestRoot() + "/service.msc", &message)) << message;
  window.show();
  QStandardItem* root = window.treeModel()->item(0);
  ASSERT_NE(root, nullptr);
  window.tree()->expand(root->index());
  window.Sync();
  root = window.treeModel()->item(0);  // the tree's rows are rebuilt
  ASSERT_NE(root, nullptr);

  // The local computer is the root's one child, under this machine's name.
  const std::vector<HSCOPEITEM> computers = window.model().Children(window.model().Root());
  ASSERT_EQ(computers.size(), 1u);
  ASSERT_EQ(root->rowCount(), 1);
  EXPECT_EQ(root->child(0)->text().toStdString(), static_cast<const char*>(getComputerName()));

  // It expands into its folders.
  window.tree()->expand(root->child(0)->index());
  window.Sync();
  root = window.treeModel()->item(0);  // the tree's rows are rebuilt
  ASSERT_NE(root, nullptr);
  EXPECT_FALSE(window.model().Children(computers[0]).empty());
  EXPECT_GT(root->child(0)->rowCount(), 0);

  // With the computer shown, the result pane's menu carries the service's
  // mode, and choosing one writes it there.
  window.SelectScopeItem(computers[0]);
  const auto menu = [&] { return window.BuildResultMenu(); };
  EXPECT_EQ(CheckedMode(menu()), "Training Mode");
  QAction* active = ActionNamed(menu(), "Monitoring - Active");
  ASSERT_NE(active, nullptr);
  active->trigger();
  EXPECT_TRUE(ui.pickers.messageBoxes.empty())
      << "message box: " << ui.pickers.messageBoxes.front().text << "\n" << ServiceLog();
  {
    CIDSAdminConfig admin;
    ASSERT_EQ(admin.GetAdminConfig(&local), S_OK);
    EXPECT_EQ(admin.GetMode(), 1);
    EXPECT_EQ(admin.GetProtect(), 1);
  }
  EXPECT_EQ(CheckedMode(menu()), "Monitoring - Active");

  // And back to training: the service follows the console both ways.
  QAction* training = ActionNamed(menu(), "Training Mode");
  ASSERT_NE(training, nullptr);
  training->trigger();
  EXPECT_TRUE(ui.pickers.messageBoxes.empty());
  CIDSAdminConfig admin;
  ASSERT_EQ(admin.GetAdminConfig(&local), S_OK);
  EXPECT_EQ(admin.GetMode(), 2);
  EXPECT_EQ(CheckedMode(menu()), "Training Mode");
}

}  // namespace
