// The Threat Management sheet through the Qt view, on the offscreen platform.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <memory>
#include <vector>

#include "console/PolicyManager.h"
#include "console/policy/PolicyPages.h"
#include "console/policy/PolicyTemplates.h"
#include "platform/mmc/mmc.h"
#include "platform/testing/qt_application.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/qt/qt_dialog_host.h"
#include "platform/ui/qt/qt_message_loop.h"

namespace {

using namespace Policy;

// Ticks one box on each page and presses OK, then expects a single change that carries both edits.
// This proves that the two pages work on one record and that the Notification page alone posts it.
TEST(PolicyQt, ThreatManagementSheetOpensAndSendsItsRecord) {
  // Qt needs its application object before the first widget exists, so this comes ahead of the
  // host and the sheet.
  qm::testing::TestApplication();
  qm::ui::qt::QtMessageLoop loop;
  qm::ui::qt::QtDialogHost host;

  std::vector<LPARAM> params;
  const LONG_PTR handle = qm::mmc::CreateNotifyHandle([&](LPARAM p) { params.push_back(p); });
  auto settings = std::make_unique<ThreatManagementSettings>();
  // No click below touches these three bits; they must come back unchanged beside the new ones.
  settings->flags = kAttemptAlert | kAttemptBlock | kAttemptCookieSql;
  // Taken before the move two statements down, which leaves `settings` null. Page 1 owns the
  // record and page 2 borrows it through this pointer.
  ThreatManagementSettings* shared = settings.get();
  auto sheet = std::make_unique<qm::ui::PropertySheet>("");
  sheet->AddPage(std::make_unique<CIDSItemPolicyAttemptPage1>(handle, std::move(settings)));
  sheet->AddPage(std::make_unique<CIDSItemPolicyAttemptPage2>(handle, shared));
  bool closed = false;
  sheet->SetClosedHandler([&](qm::ui::PropertySheet&) { closed = true; });
  ASSERT_TRUE(sheet->Create());

  QWidget* frame = host.WidgetOf(sheet->hwnd());
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->windowTitle(), QStringLiteral("Threat Management Properties"));
  auto* tabs = frame->findChild<QTabBar*>(QStringLiteral("tabs"));
  ASSERT_NE(tabs, nullptr);
  ASSERT_EQ(tabs->count(), 2);
  EXPECT_EQ(tabs->tabText(0), QStringLiteral("Notification"));
  EXPECT_EQ(tabs->tabText(1), QStringLiteral("Action"));
  auto* email = frame->findChild<QCheckBox*>(QStringLiteral("control%1").arg(IDC_NOTIFY_EMAIL));
  ASSERT_NE(email, nullptr);
  EXPECT_EQ(email->text(), QStringLiteral("Send Security Alerts via E-mail"));
  QTest::mouseClick(email, Qt::LeftButton);

  QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(1).center());
  ASSERT_EQ(sheet->GetActiveIndex(), 1);
  auto* stop = frame->findChild<QCheckBox*>(QStringLiteral("control%1").arg(IDC_ACTION_STOPWEB));
  ASSERT_NE(stop, nullptr);
  EXPECT_TRUE(stop->isEnabled());
  EXPECT_TRUE(stop->isVisible());
  // On the box itself: a check box takes clicks on its indicator and label only.
  QTest::mouseClick(stop, Qt::LeftButton, {}, QPoint(6, stop->height() / 2));
  EXPECT_TRUE(stop->isChecked());

  // A QPointer turns null when its widget is destroyed, where the raw `frame` would dangle.
  QPointer<QWidget> gone = frame;
  QTest::mouseClick(frame->findChild<QPushButton*>(QStringLiteral("ok")), Qt::LeftButton);
  // Closing may finish in later turns of the event loop, so this waits up to five seconds for both
  // the handler and the widget's end.
  EXPECT_TRUE(QTest::qWaitFor([&] { return closed && gone.isNull(); }, 5000));
  ASSERT_EQ(params.size(), 1u);
  const auto sent = ClaimPolicyChange(params[0]);
  ASSERT_TRUE(sent && sent->settings);
  // The three starting bits plus Email from the first tab and StopWeb from the second.
  EXPECT_EQ(sent->settings->flags,
            kAttemptAlert | kAttemptEmail | kAttemptBlock | kAttemptStopWeb | kAttemptCookieSql);
  // The handle must be gone once the sheet has closed, even though the `sheet` object itself still
  // exists here.
  EXPECT_FALSE(qm::mmc::IsNotifyHandleLive(handle));
}

}  // namespace
