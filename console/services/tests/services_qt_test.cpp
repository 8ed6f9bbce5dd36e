// The Services and Policy rows' sheets opened in the console model through
// the Qt view, on the offscreen platform, against the service's
// administration class in a second process: what the user sets is read
// back from the server.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/admin/tests/admin_test_support.h"
#include "console/IDS.h"
#include "console/IDSItemRoot.h"
#include "console/PolicyManager.h"
#include "console/policy/PolicyTemplates.h"
#include "console/policy/tests/service_process.h"
#include "console/services/ServiceTemplates.h"
#include "platform/mmc/mmc.h"
#include "platform/mmc/testing/console_driver.h"
#include "platform/testing/qt_application.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/qt/qt_dialog_host.h"
#include "platform/ui/qt/qt_message_loop.h"

namespace {

class SheetsOnTheService : public admin_test::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    qm::testing::TestApplication();
    pid = StartAdminService();
    ASSERT_GT(pid, 0);
    loop = std::make_unique<qm::ui::qt::QtMessageLoop>();
    host = std::make_unique<qm::ui::qt::QtDialogHost>();
    driver = std::make_unique<qm::mmc::testing::ConsoleDriver>(data);
    local = static_cast<CIDS*>(data.get())->Root()->Computers().front()->GetMachineName();
  }
  void TearDown() override {
    // The lists are hidden before the console goes, as on closing it.
    driver->Select({"Quillmarch NX"});
    driver.reset();
    data.Release();
    host.reset();
    loop.reset();
    StopAdminService(pid);
    LoggedTest::TearDown();
  }

  // The open sheet's window.
  QWidget* Frame() {
    qm::ui::PropertySheet* sheet = driver->FrontSheet();
    return sheet ? host->WidgetOf(sheet->hwnd()) : nullptr;
  }
  // Presses the sheet's OK and delivers the change it sends, as the
  // console's window does.
  void PressOk(QWidget* frame) {
    QPointer<QWidget> gone = frame;
    QTest::mouseClick(frame->findChild<QPushButton*>(QStringLiteral("ok")), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, 5000));
    driver->model().RunQueued();
  }

  pid_t pid = -1;
  std::unique_ptr<qm::ui::qt::QtMessageLoop> loop;
  std::unique_ptr<qm::ui::qt::QtDialogHost> host;
  CComPtr<IComponentData> data = qm::MakeComObject<CIDS>();
  std::unique_ptr<qm::mmc::testing::ConsoleDriver> driver;
  std::string local;
  CONNECTINFO connect;
};

TEST_F(SheetsOnTheService, MonitoringInactiveFromTheServicePage) {
  CIDSAdminConfig server;
  ASSERT_EQ(server.GetAdminConfig(&connect), S_OK);
  ASSERT_EQ(server.GetMode(), 2);
  ASSERT_TRUE(server.SetProtect(1));  // active, so that the page has something to change
  ASSERT_EQ(driver->Select({"Quillmarch NX", local, "Management", "Services"}), S_OK);
  ASSERT_EQ(driver->SelectRows({0}), S_OK);
  ASSERT_EQ(driver->OpenRowProperties(), S_OK);
  QWidget* frame = Frame();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->windowTitle(), QStringLiteral("Service Properties"));
  auto* inactive = frame->findChild<QRadioButton*>(QStringLiteral("control%1").arg(Services::IDC_MODE_INACTIVE));
  ASSERT_NE(inactive, nullptr);
  ASSERT_TRUE(inactive->isEnabled());
  QTest::mouseClick(inactive, Qt::LeftButton, {}, QPoint(6, inactive->height() / 2));
  EXPECT_TRUE(inactive->isChecked());
  PressOk(frame);

  EXPECT_EQ(server.GetProtect(), 0);
  EXPECT_EQ(server.GetMode(), 1);
  EXPECT_EQ(driver->ShowRows(0, 1)[0][2], u"Monitoring - Inactive");
}

TEST_F(SheetsOnTheService, TrainingDurationFromThePolicyList) {
  ASSERT_EQ(driver->Select({"Quillmarch NX", local, "Management", "Policy"}), S_OK);
  ASSERT_EQ(driver->ShowRows(1, 1)[0][1], u"200 Events");
  ASSERT_EQ(driver->SelectRows({1}), S_OK);
  ASSERT_EQ(driver->OpenRowProperties(), S_OK);
  QWidget* frame = Frame();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->windowTitle(), QStringLiteral("Policy Properties"));
  auto* edit = frame->findChild<QLineEdit*>(QStringLiteral("control%1").arg(Policy::IDC_DURATION));
  ASSERT_NE(edit, nullptr);
  edit->selectAll();
  QTest::keyClicks(edit, QStringLiteral("750"));
  PressOk(frame);

  Policy::CPolicyManager fresh(&connect);
  fresh.Load();
  EXPECT_EQ(fresh.MaxTrainingRecords, 750);
  EXPECT_EQ(driver->ShowRows(1, 1)[0][1], u"750 Events");
}

}  // namespace
