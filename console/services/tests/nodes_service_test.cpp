// The Policy and Services nodes against the service's own administration
// class in another process: what a page's change makes them write is read
// back from the server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "console/IDSItemConfigPolicy.h"
#include "console/IDSItemConfigServices.h"
#include "console/PolicyManager.h"
#include "console/policy/tests/service_process.h"
#include "console/tests/fake_console.h"
#include "console/tests/recording_server.h"
#include "platform/base/text.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

// Gives each test its own service process, and a console and scripted user interface to run the
// nodes against.
class NodesOnTheService : public admin_test::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    pid = StartAdminService();
    // A failed start ends the set-up here, and the test body does not run.
    ASSERT_GT(pid, 0);
  }
  void TearDown() override {
    StopAdminService(pid);
    LoggedTest::TearDown();
  }

  // Tests that stop or restart the service must keep this current, because TearDown stops whatever
  // it names.
  pid_t pid = -1;
  qm::ui::testing::UiTestEnvironment ui;
  CONNECTINFO local;
  CComPtr<console_test::FakeConsole> console = qm::MakeComObject<console_test::FakeConsole>();
};

TEST_F(NodesOnTheService, PolicyRowsShowAndWriteTheServersValues) {
  Policy::CIDSItemConfigPolicy node(&local);
  ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
  // Asks for a row's value column as the console does, and copies the text at once.
  auto cell = [&](int row) {
    RESULTDATAITEM item{};
    item.mask = RDI_STR;
    item.nIndex = row;
    item.nCol = 1;
    EXPECT_EQ(node.GetChildColumnInfo(&item), S_OK);
    return qm::Utf16ToUtf8(item.str);
  };
  EXPECT_EQ(cell(0), "Visual and Audio Alert, Post 404 Status Code");
  EXPECT_EQ(cell(1), "200 Events");
  EXPECT_EQ(node.OnPropChange(console, console_test::PostRowChange(1, 350)), S_OK);
  EXPECT_EQ(cell(1), "350 Events");
  // Row 2 sets the training collection value, checked below as 4.
  EXPECT_EQ(node.OnPropChange(console, console_test::PostRowChange(2, 4)), S_OK);
  ASSERT_EQ(node.OnShow(FALSE, 0, console), S_OK);

  // A second manager loads from the server, so the 350 cannot come from values the node still
  // holds in memory.
  Policy::CPolicyManager fresh(&local);
  fresh.Load();
  EXPECT_EQ(fresh.MaxTrainingRecords, 350);
  EXPECT_EQ(fresh.CollectTrainingRecords, 4);
  // No message box means that no write reported an error to the user.
  EXPECT_TRUE(ui.pickers.messageBoxes.empty());
}

// The Services list of a service that stops: the refresh shows it down and
// never brings it back by itself; once it runs again the next refresh says so.
TEST_F(NodesOnTheService, AStoppedServiceShowsDownUntilItRunsAgain) {
  CIDSItemConfigServices node(&local);
  ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
  auto cell = [&](int column) {
    RESULTDATAITEM item{};
    item.mask = RDI_STR;
    item.nCol = column;
    EXPECT_EQ(node.GetChildColumnInfo(&item), S_OK);
    return qm::Utf16ToUtf8(item.str);
  };
  // Kept for comparison after the restart, so the test does not depend on which mode the server
  // starts in.
  const std::string runningMode = cell(2);
  EXPECT_NE(runningMode, "Unknown");
  EXPECT_FALSE(node.IsStopped());

  StopAdminService(pid);
  // Forgets the stopped process, so that TearDown does not stop it a second time.
  pid = -1;
  ASSERT_EQ(node.OnRefresh(console), S_OK);
  EXPECT_TRUE(node.IsStopped());
  EXPECT_EQ(cell(1), "Down");
  EXPECT_EQ(cell(2), "Unknown");
  EXPECT_EQ(cell(3), "Off");
  CComPtr<console_test::RecordingMenu> menu = qm::MakeComObject<console_test::RecordingMenu>();
  LONG allowed = CCM_INSERTIONALLOWED_TOP;
  ASSERT_EQ(node.AddResultMenuItems(menu, &allowed), S_OK);
  // A stopped service offers one command only, the one that starts it.
  ASSERT_EQ(menu->items.size(), 1u);
  EXPECT_EQ(menu->items[0].name, "Start Service");
  EXPECT_EQ(menu->items[0].id, CIDSItemConfigServices::kStartService);

  pid = StartAdminService();
  ASSERT_GT(pid, 0);
  // The same node must recover through a refresh alone, without being shown again.
  ASSERT_EQ(node.OnRefresh(console), S_OK);
  EXPECT_FALSE(node.IsStopped());
  EXPECT_EQ(cell(2), runningMode);
  ASSERT_EQ(node.OnShow(FALSE, 0, console), S_OK);
  EXPECT_TRUE(ui.pickers.messageBoxes.empty());
}

}  // namespace
