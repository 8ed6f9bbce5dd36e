// The Security Alert Log node against the service's administration class in
// another process, over the local socket, with the service's own intrusion
// log: the list, a row removed after the details page added it, and a report
// grouped by the service's database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "Common/foundation/util.h"
#include "console/IDSItemLog.h"
#include "console/alertlog/tests/alert_log_rows.h"
#include "console/policy/tests/service_process.h"
#include "console/tests/fake_console.h"
#include "platform/db/connection.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using alert_log_test::ReadAll;
using console_test::FakeConsole;

// The service's intrusion log when nothing names another database.
constexpr const char* kServiceDatabase =
    "Provider=SQLNCLI;Server=.;Trusted_Connection=yes;Database=RMDB;";

class AlertLogService : public admin_test::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    host = getHostName().str();
    m_conn.Open(kServiceDatabase);
    pid = StartAdminService();
    ASSERT_GT(pid, 0);
    info.machine = host;
  }
  void TearDown() override {
    StopAdminService(pid);
    LoggedTest::TearDown();
  }
  void AddRow(const std::string& target, const std::string& client, const std::string& comp,
              int minute) {
    m_conn.Execute(
        alert_log_test::InsertAlert(comp, client, target, 1, alert_log_test::MinuteTime(minute)),
        nullptr, 129);
  }
  std::string Cell(int row, int column) {
    RESULTDATAITEM item{};
    item.mask = RDI_STR;
    item.nIndex = row;
    item.nCol = column;
    EXPECT_EQ(node.GetChildColumnInfo(&item), S_OK);
    return item.str ? qm::Utf16ToUtf8(item.str) : std::string();
  }

  std::string host;
  qm::db::Connection m_conn;
  pid_t pid = -1;
  qm::ui::testing::UiTestEnvironment ui;
  CComPtr<FakeConsole> console = qm::MakeComObject<FakeConsole>();
  CONNECTINFO info;
  CIDSItemLog node{&info};
};

TEST_F(AlertLogService, ListDetailsAndReportOverTheServicesLog) {
  AddRow("/x", "10.0.0.1", host, 1);
  AddRow("/y", "10.0.0.2", host, 2);
  AddRow("/x", "10.0.0.2", host, 3);
  AddRow("/z", "10.0.0.3", "another", 4);
  ASSERT_EQ(node.OnShow(1, 0, console.get()), S_OK);
  ASSERT_EQ(console->pane->itemCount, 3);
  EXPECT_EQ(Cell(0, 2), "/x");  // newest first
  EXPECT_EQ(Cell(1, 2), "/y");
  EXPECT_EQ(Cell(2, 5), "10.0.0.1");

  // The page added row 1 to the training data: it leaves the service's log.
  EventDetailsOpener previous =
      SetEventDetailsOpener([](const std::string&, HWND, const std::string&, const std::string&) {
        return std::string("SuccessAdded");
      });
  console->pane->selectedRows = {1};
  EXPECT_EQ(node.OnMenuCommand(console.get(), 101), S_OK);
  SetEventDetailsOpener(std::move(previous));
  EXPECT_EQ(console->pane->itemCount, 2);
  EXPECT_EQ(m_conn.Execute("select count(*) from intrusion_log where Target = '/y'")
                ->GetDbValue(0)
                .AsInteger(),
            0);

  // The report: grouped and counted by the service, largest first.
  AddRow("/y", "10.0.0.9", host, 5);
  const std::string folder = std::string(std::getenv("QUILLMARCH_ROOT")) + "/reports";
  ::mkdir(folder.c_str(), 0700);
  node.ReportOptions().folder = folder;
  node.ReportOptions().formatTime = [](std::time_t) { return std::string("09:00:00"); };
  alert_log_test::RecordingStarter starter;
  EXPECT_EQ(node.OnMenuCommand(console.get(), 104), S_OK);
  ASSERT_EQ(starter.started.size(), 1u);
  const std::string page = ReadAll(starter.started[0].back());
  const std::size_t x = page.find(">/x</font></td>");
  const std::size_t y = page.find(">/y</font></td>");
  ASSERT_NE(x, std::string::npos);
  ASSERT_NE(y, std::string::npos);
  EXPECT_LT(x, y);
  EXPECT_NE(page.find(">2</font></td></tr>"), std::string::npos);
  EXPECT_EQ(page.find("/z"), std::string::npos);
}

}  // namespace
