// The rule-map sheets through the Qt view, on the offscreen platform, over
// maps read from the service's administration class in a second process.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QTreeView>
#include <memory>
#include <string>
#include <vector>

#include "Common/rulemaps/RequestElemMap.h"
#include "console/requests/ParameterPages.h"
#include "console/requests/RuleMapPages.h"
#include "console/requests/SignaturePages.h"
#include "console/requests/tests/rules_service.h"
#include "console/requests/tests/sheet_input.h"
#include "platform/mmc/mmc.h"
#include "platform/testing/qt_application.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/qt/qt_dialog_host.h"
#include "platform/ui/qt/qt_message_loop.h"

namespace {

using namespace RequestElemMap;

using RuleSheetsQt = RulesServiceTest;

// For each map in the table, the test collects its pages, gives them to a sheet, checks the Qt
// widgets and leaves through Cancel, so the closing path runs with nothing edited.
TEST_F(RuleSheetsQt, SignatureAndParameterSheetsOpenAndClose) {
  qm::testing::TestApplication();
  qm::ui::qt::QtMessageLoop loop;
  qm::ui::qt::QtDialogHost host;
  CRequest request(&client, true);
  // The table below dereferences GetAt(1) to GetAt(3), so the record count has to be asserted
  // first.
  ASSERT_EQ(request.GetTotalRecords(""), 4);

  struct Row {
    std::size_t map;
    std::vector<QString> tabs;
    int rows;  // of the first page's list
  };
  // Row counts are taken from the loaded maps and not fixed here. Map 2 is expected to list two
  // rows fewer than it has items: 10 items would give 8.
  const Row rows[] = {
      {1, {QStringLiteral("Deny"), QStringLiteral("Request Frequency")},
       static_cast<int>(request.GetAt(1)->items.size())},
      {2, {QStringLiteral("Deny/Allow"), QStringLiteral("Length")},
       static_cast<int>(request.GetAt(2)->items.size()) - 2},
      {3, {QStringLiteral("Deny")}, static_cast<int>(request.GetAt(3)->items.size())},
  };
  for (const Row& row : rows) {
    std::vector<LPARAM> params;
    // The lambda writes to params by reference, so params must outlive the handle. Both are made
    // anew for each row.
    const LONG_PTR handle = qm::mmc::CreateNotifyHandle([&](LPARAM p) { params.push_back(p); });
    auto callback = qm::MakeComObject<sheet_test::KeepingSheetCallback>();
    ASSERT_EQ(ShowPropertyPage(request.GetAt(row.map), callback.get(), handle, nullptr, CCT_RESULT),
              S_OK);
    auto sheet = std::make_unique<qm::ui::PropertySheet>("");
    // Ownership passes to the sheet here. The callback's vector still holds the same raw pointers
    // and must not delete them.
    for (CSnapInPropertyPage* p : callback->pages)
      sheet->AddPage(std::unique_ptr<qm::ui::PropertyPage>(p));
    bool closed = false;
    sheet->SetClosedHandler([&](qm::ui::PropertySheet&) { closed = true; });
    ASSERT_TRUE(sheet->Create());

    QWidget* frame = host.WidgetOf(sheet->hwnd());
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->windowTitle(), QStringLiteral("Rules Properties"));
    // Widgets are found by object name: "tabs", "cancel", or "control" followed by the resource
    // id.
    auto* tabs = frame->findChild<QTabBar*>(QStringLiteral("tabs"));
    ASSERT_NE(tabs, nullptr);
    ASSERT_EQ(tabs->count(), static_cast<int>(row.tabs.size()));
    for (int i = 0; i < tabs->count(); ++i) EXPECT_EQ(tabs->tabText(i), row.tabs[static_cast<std::size_t>(i)]);
    auto* list = frame->findChild<QTreeView*>(QStringLiteral("control%1").arg(IDC_RULE_LIST));
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->isVisible());
    EXPECT_EQ(list->model()->rowCount(), row.rows);
    auto* edit = frame->findChild<QPushButton*>(QStringLiteral("control%1").arg(IDC_RULE_EDIT));
    ASSERT_NE(edit, nullptr);
    EXPECT_FALSE(edit->isEnabled());
    if (tabs->count() > 1) {
      QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(1).center());
      EXPECT_EQ(sheet->GetActiveIndex(), 1);
    }
    // A QPointer turns null when its widget is destroyed, which the raw frame pointer could not
    // show.
    QPointer<QWidget> gone = frame;
    QTest::mouseClick(frame->findChild<QPushButton*>(QStringLiteral("cancel")), Qt::LeftButton);
    // Waiting runs the event loop for up to five seconds, so a deferred deletion can finish.
    // Afterwards Cancel must have sent no notification and the handle must be dead.
    EXPECT_TRUE(QTest::qWaitFor([&] { return closed && gone.isNull(); }, 5000));
    EXPECT_TRUE(params.empty());
    EXPECT_FALSE(qm::mmc::IsNotifyHandleLive(handle));
  }
}

}  // namespace
