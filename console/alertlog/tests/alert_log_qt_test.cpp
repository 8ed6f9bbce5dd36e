// The Security Alert Log in mmchost's window (offscreen): the snap-in
// library as the console loads it, over the service's administration class
// in a second process and its intrusion log.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <algorithm>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "Common/foundation/util.h"
#include "console/IDSItem.h"
#include "console/alertlog/tests/alert_log_rows.h"
#include "console/policy/tests/service_process.h"
#include "platform/db/connection.h"
#include "platform/mmc/host/program/main_window.h"
#include "platform/testing/qt_application.h"
#include "platform/testing/test_env.h"
#include "platform/testing/xvfb.h"


namespace {

using qm::testing::RunProgram;

// The first scope item under `parent` with that name; 0 when none.
HSCOPEITEM ChildNamed(qm::mmc::ConsoleModel& model, HSCOPEITEM parent, const std::u16string& name) {
  // The parent is expanded before its children are read, so a caller may pass a node that has not
  // been opened yet.
  model.Expand(parent);
  for (HSCOPEITEM child : model.Children(parent))
    if (model.ScopeName(child) == name) return child;
  // 0 stands for no match, which the caller checks before it selects the node.
  return 0;
}

// Three alerts are written to the log, then read back through the real window: row and column
// counts, cells, the description bar and the scope menu.
TEST(AlertLogWindow, ShowsTheLogAndItsMenus) {
  qm::testing::TestApplication();
  ASSERT_EQ(g_Logger.open("admin_test.log", "Alert log window test", nullptr), S_OK);
  ASSERT_EQ(admin_test::RegisterAdminClass(), S_OK);
  // The host registers the snap-in library in a run of its own. This has to come before
  // window.New, which names the snap-in only by CLSID_IDS.
  ASSERT_EQ(0, RunProgram({MMCHOST, "--regserver", QM_PILOTDECK_MODULE}));
  const std::string host = getHostName().str();
  qm::db::Connection db;
  db.Open("Provider=SQLNCLI;Server=.;Trusted_Connection=yes;Database=RMDB;");
  for (int i = 0; i < 3; ++i)
    db.Execute(
        alert_log_test::InsertAlert(host, "10.0.0." + std::to_string(i), "/p" + std::to_string(i),
                                    1, alert_log_test::MinuteTime(i)),
        nullptr, 129);
  const pid_t service = StartAdminService();
  ASSERT_GT(service, 0);
  {
    // The block destroys the window and its console model before the service is stopped, so the
    // snap-in is released while its server still runs.
    qm::mmc::MainWindow window;
    std::string message;
    ASSERT_TRUE(window.New(CLSID_IDS, qm::testing::TestRoot() + "/log.msc", &message)) << message;
    window.show();
    qm::mmc::ConsoleModel& model = window.model();
    // The comma expression expands the root first and then yields its children, which lets the
    // vector be const.
    const std::vector<HSCOPEITEM> computers =
        (model.Expand(model.Root()), model.Children(model.Root()));
    ASSERT_FALSE(computers.empty());
    const HSCOPEITEM log = ChildNamed(model, computers.front(), u"Security Alert Log");
    ASSERT_NE(log, 0u);
    window.SelectScopeItem(log);
    EXPECT_EQ(window.resultModel()->rowCount(), 3);
    EXPECT_EQ(window.resultModel()->columnCount(), 16);
    EXPECT_EQ(window.resultModel()->headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(),
              "Target URL");
    // The list is newest first: row 0 holds the alert of minute 2, and row 2 that of minute 0 with
    // source 10.0.0.0.
    EXPECT_EQ(
        window.resultModel()->data(window.resultModel()->index(0, 2), Qt::DisplayRole).toString(),
        "/p2");
    EXPECT_EQ(
        window.resultModel()->data(window.resultModel()->index(2, 5), Qt::DisplayRole).toString(),
        "10.0.0.0");
    EXPECT_TRUE(window.descriptionBar()->text().contains("3 Events"));

    std::vector<QString> tasks;
    // findChildren searches recursively, so actions inside submenus are found as well as those at
    // the top level.
    for (QAction* a : window.BuildScopeMenu(log)->findChildren<QAction*>())
      if (!a->isSeparator()) tasks.push_back(a->text());
    EXPECT_NE(std::find(tasks.begin(), tasks.end(), "Most Frequent Target URL"), tasks.end());
    EXPECT_NE(std::find(tasks.begin(), tasks.end(), "Most Active Source IP"), tasks.end());
    window.close();
  }
  StopAdminService(service);
  g_Logger.close();
}

}  // namespace
