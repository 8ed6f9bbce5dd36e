// The classifier sheet through the Qt view, on the offscreen platform, over
// the recording fake administration server.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "Common/admin/tests/fake_admin_server.h"
#include "Common/rulemaps/tests/fake_rules_document.h"
#include "console/CfgClass.h"
#include "console/CfgClassDialogs.h"
#include "console/tests/classifier/page_catcher.h"
#include "console/tests/fake_console.h"
#include "platform/mmc/mmc.h"
#include "platform/mmc/property_page.h"
#include "platform/testing/qt_application.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/qt/qt_dialog_host.h"
#include "platform/ui/qt/qt_message_loop.h"

namespace {

using namespace Helpers_CfgClass;

// Takes one classifier element all the way through real widgets: the node creates the page, the
// sheet shows it through the Qt host, simulated input edits it, and OK must send the change to the
// fake service, notify once and destroy the window. The application, message loop and host are
// created before the sheet because Qt needs an application object before its first widget.
class ClassifierQt : public admin_test::LoggedTest {};

TEST_F(ClassifierQt, ClassifierSheetOpensAndWritesTheElement) {
  qm::testing::TestApplication();
  qm::ui::qt::QtMessageLoop loop;
  qm::ui::qt::QtDialogHost host;

  auto state = std::make_shared<admin_test::FakeServerState>();
  admin_test::FakeActivation activation{state};
  rulemaps_test::FakeRulesDocument doc{*state};
  // With these dimensions the fields begin at positions 0, 1 and 28.
  doc.Add(0, "Event", {{"rawname", "ClientHost"}, {"dim", "1"}});
  doc.Add(0, "Event", {{"rawname", "Operation"}, {"dim", "27"}});
  doc.Add(0, "Event", {{"rawname", "Target"}, {"dim", "1"}});
  const int sets = doc.Add(1, "ExcludeSets", {});
  doc.Add(sets, "ExcludeSet", {{"id", "internal"}, {"name", "Trusted"}});
  const int raw = doc.Add(1, "Classifier", {{"name", "Raw"}});
  doc.Add(raw, "Element", {{"id", "1"}, {"index", "1"}, {"Range", "27"}, {"ExcludeSet", "internal"}},
          "255");
  // The handlers capture the locals by reference. Capturing state by value would store a shared
  // pointer to the state inside itself, and it would not be freed.
  state->handlers["GetExcludeSetsNodes"] = [&](const admin_test::RecordedCall&) {
    admin_test::RecordedCall children{0, "GetchildNodes", {}, {_variant_t(std::int32_t{sets + 1})}};
    return state->handlers["GetchildNodes"](children);
  };
  state->handlers["GetClassifierNode"] = [&](const admin_test::RecordedCall&) {
    return admin_test::Answer{S_OK, _variant_t(std::int32_t{raw + 1})};
  };
  state->handlers["GetExcludeSetNameByID"] = [](const admin_test::RecordedCall&) {
    return admin_test::Answer{S_OK, _variant_t("Trusted")};
  };
  state->handlers["GetEventElementName"] = [](const admin_test::RecordedCall&) {
    return admin_test::Answer{S_OK, _variant_t("Operation")};
  };

  CONNECTINFO info;
  CComPtr<console_test::FakeConsole> console = qm::MakeComObject<console_test::FakeConsole>();
  CIDSCfgClass node{&info};
  ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
  node.m_nCurrentRow = 0;
  std::vector<LPARAM> params;
  const LONG_PTR handle = qm::mmc::CreateNotifyHandle([&](LPARAM p) { params.push_back(p); });
  auto catcher = qm::MakeComObject<PageCatcher>();
  ASSERT_EQ(node.CreatePropertyPages(catcher.get(), handle, nullptr, CCT_RESULT), S_OK);
  auto sheet = std::make_unique<qm::ui::PropertySheet>("Operation Properties");
  // Ownership of the caught page moves to the sheet here, so the catcher's pointer must not be
  // deleted as well.
  sheet->AddPage(std::unique_ptr<qm::ui::PropertyPage>(catcher->page));
  bool closed = false;
  sheet->SetClosedHandler([&](qm::ui::PropertySheet&) { closed = true; });
  ASSERT_TRUE(sheet->Create());

  QWidget* frame = host.WidgetOf(sheet->hwnd());
  ASSERT_NE(frame, nullptr);
  auto* tabs = frame->findChild<QTabBar*>(QStringLiteral("tabs"));
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(tabs->tabText(0), QStringLiteral("Classifier"));
  // The view names each widget "control" followed by the control's id, which is how the page's
  // controls are found from here.
  auto control = [&](int id) {
    return frame->findChild<QWidget*>(QStringLiteral("control%1").arg(id));
  };
  auto* field = qobject_cast<QComboBox*>(control(IDC_CLASS_FIELD));
  auto* sets_ = qobject_cast<QComboBox*>(control(IDC_CLASS_EXCLUDE_SET));
  auto* threshold = qobject_cast<QLineEdit*>(control(IDC_CLASS_THRESHOLD));
  auto* allow = qobject_cast<QCheckBox*>(control(IDC_CLASS_ALLOW));
  ASSERT_TRUE(field && sets_ && threshold && allow);
  EXPECT_EQ(field->count(), 3);
  EXPECT_EQ(field->currentText(), QStringLiteral("Operation"));
  EXPECT_EQ(sets_->currentText(), QStringLiteral("Trusted"));
  EXPECT_EQ(threshold->text(), QStringLiteral("255"));
  EXPECT_FALSE(allow->isVisible());

  // Emits the signal Qt sends for a user's choice. Calling setCurrentIndex would change the box
  // without emitting activated, so the page would not hear of it.
  Q_EMIT field->activated(2);  // Target
  // Selects the old text so that typing replaces it; otherwise the 99 would be added to the 255.
  threshold->selectAll();
  QTest::keyClicks(threshold, "99");
  // Becomes null once the frame is destroyed, which lets the wait below check that the window is
  // really gone and not just hidden.
  QPointer<QWidget> gone = frame;
  state->calls.clear();
  QTest::mouseClick(frame->findChild<QPushButton*>(QStringLiteral("ok")), Qt::LeftButton);
  // Keeps events running for up to five seconds, since the click and the removal of the widgets
  // may need more than one pass of the event loop.
  EXPECT_TRUE(QTest::qWaitFor([&] { return closed && gone.isNull(); }, 5000));
  std::vector<std::string> sent;
  for (const auto& c : state->calls)
    if (c.name == "SetClassifier")
      for (int i = 0; i < 5; ++i) sent.push_back(_bstr_t(c.received[i]).str());
  // Target begins at 28 (1 + 27) and has one component, so the range is emptied. The exclude set
  // was not touched and goes back as it was.
  EXPECT_EQ(sent, (std::vector<std::string>{"1", "28", "", "99", "internal"}));
  EXPECT_EQ(params, std::vector<LPARAM>{0});
  // The sheet object is still in scope here, so the handle was released by closing the window and
  // not by the sheet's destructor.
  EXPECT_FALSE(qm::mmc::IsNotifyHandleLive(handle));
}

}  // namespace
