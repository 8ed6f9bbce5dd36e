// The address-set templates and sheet through the Qt view, on the offscreen
// platform.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QTreeView>
#include <memory>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "Common/admin/tests/fake_admin_server.h"
#include "console/CfgASPages.h"
#include "console/CfgASRange.h"
#include "console/tests/recording_sheet.h"
#include "platform/mmc/mmc.h"
#include "platform/testing/qt_application.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/qt/qt_dialog_host.h"
#include "platform/ui/qt/qt_message_loop.h"

namespace {

using namespace Helpers_CfgAs;

// The tests find a control's widget by its object name, which is built from the control ID: 7
// gives "control7".
QString ControlName(int id) { return QStringLiteral("control%1").arg(id); }

// Each template is created as a real dialog, and every control with an ID of its own must have a
// widget whose hidden state matches the template.
TEST(AddressSetQt, EachTemplateBuildsItsControls) {
  qm::testing::TestApplication();
  // The application object comes first because Qt widgets need one; the loop and the host then
  // stay in place for all the dialogs.
  qm::ui::qt::QtMessageLoop loop;
  qm::ui::qt::QtDialogHost host;
  for (int id : {IDD_AS_RANGE_TRUSTED, IDD_AS_RANGE_BLOCKED, IDD_AS_RANGE_PREVBLOCKED, IDD_AS_FIND,
                 IDD_AS_GENERAL, IDD_AS_ADDRESSES}) {
    SCOPED_TRACE(id);
    // Two functions share out the IDs, so an ID that the first does not know is looked up among
    // the page templates.
    const qm::ui::DialogTemplate* tmpl =
        AddressSetTemplate(id) ? AddressSetTemplate(id) : AddressSetPageTemplate(id);
    ASSERT_NE(tmpl, nullptr);
    qm::ui::Dialog dialog(*tmpl);
    ASSERT_TRUE(dialog.Create());
    QWidget* frame = host.WidgetOf(dialog.hwnd());
    ASSERT_NE(frame, nullptr);
    // A child template is a sheet page, whose caption serves as a tab title, so it is compared
    // with the page names and not with a window title.
    if (tmpl->style & WS_CHILD) {
      EXPECT_TRUE(tmpl->caption == "General" || tmpl->caption == "Addresses");
    } else {
      EXPECT_EQ(frame->windowTitle().toStdString(), tmpl->caption);
    }
    for (const qm::ui::ControlTemplate& c : tmpl->controls) {
      // Static controls share this one ID, so the name built from it would not single out a
      // widget.
      if (c.id == IDC_STATIC) continue;
      QWidget* widget = frame->findChild<QWidget*>(ControlName(c.id));
      ASSERT_NE(widget, nullptr) << c.id;
      // isHidden reads the widget's own flag, while isVisible would also depend on whether the
      // dialog around it is shown.
      EXPECT_EQ(widget->isHidden(), c.hidden) << c.id;
    }
    dialog.DestroyWindowModel();
  }
}

// The middle one of three ranges is removed with simulated mouse clicks, and after OK only the
// other two may reach the server.
TEST(AddressSetQt, SheetRemovesARangeAndStoresTheSet) {
  ASSERT_EQ(admin_test::RegisterAdminClass(), S_OK);
  // The test keeps its own reference to the fake server's state, so the recorded calls can be read
  // after the sheet is gone.
  auto state = std::make_shared<admin_test::FakeServerState>();
  admin_test::FakeActivation activation{state};
  qm::testing::TestApplication();
  qm::ui::qt::QtMessageLoop loop;
  qm::ui::qt::QtDialogHost host;

  CONNECTINFO info;
  CASDef def;
  def.id = "internal";
  def.name = "Trusted";
  for (std::uint32_t start : {0x0A000001u, 0xC8000001u, 0x0A000014u}) {
    ASRange::CRange r;
    r.Start = start;
    r.End = start + 1;
    r.put_time = 0;
    r.release_hours = 0;
    r.notify = 0;
    def.ranges.push_back(r);
  }
  std::vector<LPARAM> params;
  const LONG_PTR handle = qm::mmc::CreateNotifyHandle([&](LPARAM p) { params.push_back(p); });
  auto callback = qm::MakeComObject<console_test::RecordingSheetCallback>();
  ASSERT_EQ(AddAddressSetPages(callback.get(), handle, def, &info, true), S_OK);
  auto sheet = callback->TakeSheet();
  bool closed = false;
  // The handler only sets a flag, which the wait at the end reads together with the deletion of
  // the frame.
  sheet->SetClosedHandler([&](qm::ui::PropertySheet&) { closed = true; });
  ASSERT_TRUE(sheet->Create());

  QWidget* frame = host.WidgetOf(sheet->hwnd());
  ASSERT_NE(frame, nullptr);
  auto* tabs = frame->findChild<QTabBar*>(QStringLiteral("tabs"));
  ASSERT_NE(tabs, nullptr);
  ASSERT_EQ(tabs->count(), 2);
  EXPECT_EQ(tabs->tabText(0), QStringLiteral("General"));
  EXPECT_EQ(tabs->tabText(1), QStringLiteral("Addresses"));
  QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(1).center());
  ASSERT_EQ(sheet->GetActiveIndex(), 1);
  EXPECT_EQ(frame->windowTitle(), QStringLiteral("Rules Properties"));
  auto* label = frame->findChild<QLabel*>(ControlName(IDC_AS_LIST_LABEL));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), QStringLiteral("Trusted IP Addresses:"));

  auto* list = frame->findChild<QTreeView*>(ControlName(IDC_AS_LIST));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->model()->rowCount(), 3);
  EXPECT_EQ(list->model()->data(list->model()->index(1, 0)).toString(), QStringLiteral("200.0.0.1"));
  auto* remove = frame->findChild<QPushButton*>(ControlName(IDC_AS_REMOVE));
  ASSERT_NE(remove, nullptr);
  // Nothing is selected yet, so there is no range to remove; the click on a row below enables the
  // button.
  EXPECT_FALSE(remove->isEnabled());
  // visualRect answers in viewport coordinates, so the click has to go to the viewport and not to
  // the tree view itself.
  const QRect row = list->visualRect(list->model()->index(1, 0));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
  ASSERT_TRUE(remove->isEnabled());
  QTest::mouseClick(remove, Qt::LeftButton);
  EXPECT_EQ(list->model()->rowCount(), 2);

  // QPointer turns null when the widget is deleted, so it can be tested after the click on OK,
  // when the plain frame pointer may no longer be used.
  QPointer<QWidget> gone = frame;
  QTest::mouseClick(frame->findChild<QPushButton*>(QStringLiteral("ok")), Qt::LeftButton);
  // The wait keeps processing events for up to five seconds, which gives a deferred deletion the
  // chance to run.
  EXPECT_TRUE(QTest::qWaitFor([&] { return closed && gone.isNull(); }, 5000));
  std::vector<std::uint32_t> starts;
  // The first argument of each AddToRange call is the range's start, and the calls are kept in the
  // order in which they were made.
  for (const auto& c : state->calls)
    if (c.name == "AddToRange") starts.push_back(static_cast<std::uint32_t>(c.received[0]));
  EXPECT_EQ(starts, (std::vector<std::uint32_t>{0x0A000001u, 0x0A000014u}));
  // Exactly one notification with parameter 0 is expected, and the handle must have been freed by
  // the time the sheet is gone.
  EXPECT_EQ(params, std::vector<LPARAM>{0});
  EXPECT_FALSE(qm::mmc::IsNotifyHandleLive(handle));
}

}  // namespace
