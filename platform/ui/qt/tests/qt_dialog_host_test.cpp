#include "platform/ui/qt/qt_dialog_host.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QTreeView>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/testing/qt_application.h"
#include "platform/ui/message_loop.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/resources.h"
#include "platform/ui/qt/qt_message_loop.h"

namespace {

using qm::ui::ControlKind;
using qm::ui::ControlTemplate;
using qm::ui::Dialog;
using qm::ui::DialogTemplate;

constexpr UINT kWorkerDone = 32769;

// Every control kind, as a resource script would lay them out.
const DialogTemplate kEveryControl(
    900, "Every control", 320, 260,
    {
        {1001, ControlKind::Edit, "", WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, 10, 10, 100, 14},
        {1002, ControlKind::Edit, "", WS_VISIBLE | ES_MULTILINE | ES_WANTRETURN, 10, 30, 100, 40},
        {1003, ControlKind::Edit, "", WS_VISIBLE | ES_NUMBER, 10, 76, 40, 14},
        {1004, ControlKind::Static, "&Name:", WS_VISIBLE | SS_RIGHT, 120, 10, 40, 8},
        {1005, ControlKind::Icon, "103", WS_VISIBLE | SS_ICON, 120, 24, 20, 20},
        {1006, ControlKind::Group, "Event Details", WS_VISIBLE, 115, 50, 90, 40},
        {IDOK, ControlKind::PushButton, "OK", WS_VISIBLE | BS_DEFPUSHBUTTON, 210, 10, 50, 14},
        {IDCANCEL, ControlKind::PushButton, "Cancel", WS_VISIBLE, 210, 28, 50, 14},
        {1007, ControlKind::CheckBox, "Notify", WS_VISIBLE | BS_AUTOCHECKBOX, 10, 96, 60, 10},
        {1008, ControlKind::CheckBox, "Three", WS_VISIBLE | BS_AUTO3STATE, 80, 96, 60, 10},
        {1009, ControlKind::RadioButton, "One", WS_VISIBLE | WS_GROUP | BS_AUTORADIOBUTTON, 10, 110, 50, 10},
        {1010, ControlKind::RadioButton, "Two", WS_VISIBLE | BS_AUTORADIOBUTTON, 70, 110, 50, 10},
        {1011, ControlKind::ComboBox, "", WS_VISIBLE | CBS_DROPDOWNLIST | CBS_SORT, 10, 124, 80, 60},
        {1012, ControlKind::ListBox, "", WS_VISIBLE | LBS_NOTIFY, 100, 124, 80, 40},
        {1013, ControlKind::ListView, "", WS_VISIBLE | LVS_REPORT | LVS_SINGLESEL, 190, 50, 120, 60},
        {1014, ControlKind::ListView, "", WS_VISIBLE | LVS_REPORT | LVS_OWNERDATA, 190, 114, 120, 60},
        {1015, ControlKind::Progress, "", WS_VISIBLE, 10, 170, 100, 8},
        {1016, ControlKind::RichEdit, "", WS_VISIBLE | ES_MULTILINE, 10, 182, 120, 40},
        {1017, ControlKind::IpAddress, "", WS_VISIBLE, 140, 182, 90, 14},
        {1018, ControlKind::Animation, "", WS_VISIBLE, 240, 182, 20, 20},
    },
    WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE);

// A dialog that records every notification its controls raise.
class EveryControlDialog : public Dialog {
 public:
  explicit EveryControlDialog(HWND owner = nullptr) : Dialog(kEveryControl, owner) {
    for (const auto& c : kEveryControl.controls) {
      for (UINT code : {BN_CLICKED, EN_CHANGE, CBN_SELCHANGE, LBN_SELCHANGE, LBN_DBLCLK, STN_CLICKED}) {
        if (c.id == IDOK || c.id == IDCANCEL) continue;
        MapCommand(c.id, code, [this, id = c.id, code] { ++commands[{id, code}]; });
      }
    }
    for (UINT code : {LVN_ITEMCHANGED, NM_CLICK, LVN_COLUMNCLICK}) {
      MapNotify(1013, code, [this, code](NMHDR&) {
        ++notifies[{1013, code}];
        return LRESULT{0};
      });
    }
    MapNotify(1014, LVN_GETDISPINFO, [this](NMHDR& h) {
      auto& info = reinterpret_cast<NMLVDISPINFO&>(h);
      ++dispInfo;
      texts = "row " + std::to_string(info.item.iItem) + " col " + std::to_string(info.item.iSubItem);
      info.item.pszText = texts.data();
      return LRESULT{0};
    });
    MapNotify(1014, LVN_ODCACHEHINT, [this](NMHDR& h) {
      auto& hint = reinterpret_cast<NMLVCACHEHINT&>(h);
      hints.emplace_back(hint.iFrom, hint.iTo);
      return LRESULT{0};
    });
    MapNotify(1017, IPN_FIELDCHANGED, [this](NMHDR&) {
      ++notifies[{1017, IPN_FIELDCHANGED}];
      return LRESULT{0};
    });
    MapMessage(kWorkerDone, [this](WPARAM w, LPARAM) {
      posted.push_back(static_cast<int>(w));
      return LRESULT{0};
    });
    MapMessage(WM_TIMER, [this](WPARAM w, LPARAM) {
      ++ticks[static_cast<int>(w)];
      if (w == 7) KillTimer(hwnd(), 7);
      return LRESULT{0};
    });
  }
  int Commands(int id, UINT code) { return commands[{id, code}]; }
  int Notifies(int id, UINT code) { return notifies[{id, code}]; }

  std::map<std::pair<int, UINT>, int> commands;
  std::map<std::pair<int, UINT>, int> notifies;
  std::vector<int> posted;
  std::map<int, int> ticks;
  int dispInfo = 0;
  std::string texts;
  std::vector<std::pair<int, int>> hints;
  int okCount = 0;

 protected:
  BOOL OnInitDialog() override {
    auto* combo = Item<qm::ui::ComboBox>(1011);
    for (const char* s : {"beta", "Alpha", "gamma"}) combo->AddString(s);
    auto* list = Item<qm::ui::ListBox>(1012);
    for (const char* s : {"first", "second", "third"}) list->AddString(s);
    auto* report = Item<qm::ui::ListView>(1013);
    report->InsertColumn(0, "Name", LVCFMT_LEFT, 60);
    report->InsertColumn(1, "Value", LVCFMT_RIGHT, 40);
    for (int i = 0; i < 3; ++i) {
      report->InsertItem(i, "item " + std::to_string(i), i * 10);
      report->SetItemText(i, 1, std::to_string(i * 100));
    }
    auto* owned = Item<qm::ui::ListView>(1014);
    owned->InsertColumn(0, "Row", LVCFMT_LEFT, 60);
    owned->InsertColumn(1, "Col", LVCFMT_LEFT, 60);
    owned->SetItemCount(1000000);
    Item<qm::ui::Edit>(1003)->LimitText(4);
    return TRUE;
  }
  void OnOK() override {
    ++okCount;
    EndDialog(IDOK);
  }
};

class QtDialogs : public ::testing::Test {
 protected:
  QtDialogs() { qm::testing::TestApplication(); }

  // A modeless dialog, shown, with its widgets.
  std::unique_ptr<EveryControlDialog> Open(HWND owner = nullptr) {
    auto dlg = std::make_unique<EveryControlDialog>(owner);
    EXPECT_TRUE(dlg->Create(owner));
    return dlg;
  }
  QWidget* Frame(const Dialog& dlg) { return host.WidgetOf(dlg.hwnd()); }
  template <class W>
  W* Widget(const Dialog& dlg, int id) {
    QWidget* frame = Frame(dlg);
    return frame ? frame->findChild<W*>(QStringLiteral("control%1").arg(id)) : nullptr;
  }

  qm::ui::qt::QtMessageLoop loop;
  qm::ui::qt::QtDialogHost host;
};

TEST_F(QtDialogs, DialogUnitsBecomePixelsWithTheDialogFont) {
  const auto units = host.BaseUnits(kEveryControl.font);
  // DejaVu Sans at 8 points on a 96-dpi screen; zero would mean no font.
  EXPECT_GT(units.cx, 3);
  EXPECT_GT(units.cy, 8);
  auto dlg = Open();
  ASSERT_NE(Frame(*dlg), nullptr);
  EXPECT_EQ(Frame(*dlg)->size(), QSize(320 * units.cx / 4, 260 * units.cy / 8));
  EXPECT_EQ(Frame(*dlg)->windowTitle(), QStringLiteral("Every control"));
  for (const auto& c : kEveryControl.controls) {
    QWidget* w = Widget<QWidget>(*dlg, c.id);
    ASSERT_NE(w, nullptr) << c.id;
    const RECT r = qm::ui::MapDialogRect(RECT{c.x, c.y, c.x + c.cx, c.y + c.cy}, units);
    if (c.kind == ControlKind::ComboBox) {
      // The template's height is the opened list's; the closed box is one line.
      auto* combo = static_cast<QComboBox*>(w);
      EXPECT_EQ(w->geometry(), QRect(r.left, r.top, r.width(), combo->sizeHint().height())) << c.id;
      EXPECT_LT(w->height(), 2 * w->fontMetrics().height()) << c.id;
      EXPECT_GE(combo->maxVisibleItems(), 2) << c.id;
      continue;
    }
    EXPECT_EQ(w->geometry(), QRect(r.left, r.top, r.width(), r.height())) << c.id;
  }
  EXPECT_EQ(Widget<QLabel>(*dlg, 1004)->text(), QStringLiteral("<u>N</u>ame:"));  // "&Name:"
  EXPECT_EQ(Widget<QGroupBox>(*dlg, 1006)->title(), QStringLiteral("Event Details"));
}

TEST_F(QtDialogs, TypingReachesTheModelAndRaisesOneChangePerInput) {
  auto dlg = Open();
  auto* single = Widget<QLineEdit>(*dlg, 1001);
  QTest::keyClicks(single, "abc");
  EXPECT_EQ(qm::ui::WindowText(GetDlgItem(dlg->hwnd(), 1001)), "abc");
  EXPECT_EQ(dlg->Commands(1001, EN_CHANGE), 3);

  // The model's rules: digits only, four at most; the widget shows what it kept.
  auto* digits = Widget<QLineEdit>(*dlg, 1003);
  QTest::keyClicks(digits, "12a345");
  EXPECT_EQ(qm::ui::WindowText(GetDlgItem(dlg->hwnd(), 1003)), "1234");
  EXPECT_EQ(digits->text(), QStringLiteral("1234"));
  EXPECT_EQ(dlg->Commands(1003, EN_CHANGE), 4);
  BOOL translated = FALSE;
  EXPECT_EQ(GetDlgItemInt(dlg->hwnd(), 1003, &translated, FALSE), 1234u);
  EXPECT_TRUE(translated);

  // A program's change: a single-line edit says so, a multi-line one does not.
  SetDlgItemText(dlg->hwnd(), 1001, "set");
  EXPECT_EQ(single->text(), QStringLiteral("set"));
  EXPECT_EQ(dlg->Commands(1001, EN_CHANGE), 4);
  SetDlgItemText(dlg->hwnd(), 1002, "line 1\r\nline 2");
  EXPECT_EQ(Widget<QPlainTextEdit>(*dlg, 1002)->toPlainText(), QStringLiteral("line 1\nline 2"));
  EXPECT_EQ(dlg->Commands(1002, EN_CHANGE), 0);
  // The user's line ends reach the model as CR LF.
  auto* multi = Widget<QPlainTextEdit>(*dlg, 1002);
  multi->moveCursor(QTextCursor::End);
  QTest::keyClick(multi, Qt::Key_Return);
  QTest::keyClicks(multi, "x");
  EXPECT_EQ(qm::ui::WindowText(GetDlgItem(dlg->hwnd(), 1002)), "line 1\r\nline 2\r\nx");
  EXPECT_EQ(dlg->Commands(1002, EN_CHANGE), 2);

  // A read-only or disabled edit takes no input.
  EnableWindow(GetDlgItem(dlg->hwnd(), 1001), FALSE);
  EXPECT_FALSE(single->isEnabled());
}

TEST_F(QtDialogs, ClicksOnButtonsFollowTheModel) {
  auto dlg = Open();
  const HWND h = dlg->hwnd();
  auto* check = Widget<QCheckBox>(*dlg, 1007);
  QTest::mouseClick(check, Qt::LeftButton);
  EXPECT_EQ(IsDlgButtonChecked(h, 1007), static_cast<UINT>(BST_CHECKED));
  EXPECT_TRUE(check->isChecked());
  EXPECT_EQ(dlg->Commands(1007, BN_CLICKED), 1);

  auto* three = Widget<QCheckBox>(*dlg, 1008);
  const struct {
    UINT model;
    Qt::CheckState widget;
  } cycle[] = {{BST_CHECKED, Qt::Checked}, {BST_INDETERMINATE, Qt::PartiallyChecked}, {BST_UNCHECKED, Qt::Unchecked}};
  for (const auto& step : cycle) {
    QTest::mouseClick(three, Qt::LeftButton);
    EXPECT_EQ(IsDlgButtonChecked(h, 1008), step.model);
    EXPECT_EQ(three->checkState(), step.widget);
  }
  EXPECT_EQ(dlg->Commands(1008, BN_CLICKED), 3);

  // Radio buttons: the model clears the others of the group.
  QTest::mouseClick(Widget<QRadioButton>(*dlg, 1009), Qt::LeftButton);
  QTest::mouseClick(Widget<QRadioButton>(*dlg, 1010), Qt::LeftButton);
  EXPECT_EQ(IsDlgButtonChecked(h, 1009), static_cast<UINT>(BST_UNCHECKED));
  EXPECT_FALSE(Widget<QRadioButton>(*dlg, 1009)->isChecked());
  EXPECT_TRUE(Widget<QRadioButton>(*dlg, 1010)->isChecked());
  EXPECT_EQ(dlg->Commands(1010, BN_CLICKED), 1);

  // A program's checks show, and raise nothing.
  CheckDlgButton(h, 1007, BST_UNCHECKED);
  CheckRadioButton(h, 1009, 1010, 1009);
  EXPECT_FALSE(check->isChecked());
  EXPECT_TRUE(Widget<QRadioButton>(*dlg, 1009)->isChecked());
  EXPECT_EQ(dlg->Commands(1007, BN_CLICKED), 1);
  EXPECT_EQ(dlg->Commands(1009, BN_CLICKED), 1);
}

TEST_F(QtDialogs, SelectingInListsFollowsTheModel) {
  auto dlg = Open();
  auto* combo = Widget<QComboBox>(*dlg, 1011);
  ASSERT_EQ(combo->count(), 3);
  EXPECT_EQ(combo->itemText(0), QStringLiteral("Alpha"));  // sorted without case
  EXPECT_EQ(combo->itemText(1), QStringLiteral("beta"));
  emit combo->activated(2);  // the user picked "gamma"
  EXPECT_EQ(dlg->Item<qm::ui::ComboBox>(1011)->GetCurSel(), 2);
  EXPECT_EQ(dlg->Commands(1011, CBN_SELCHANGE), 1);
  dlg->Item<qm::ui::ComboBox>(1011)->SetCurSel(0);
  EXPECT_EQ(combo->currentIndex(), 0);
  EXPECT_EQ(dlg->Commands(1011, CBN_SELCHANGE), 1);

  auto* list = Widget<QListWidget>(*dlg, 1012);
  ASSERT_EQ(list->count(), 3);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(1)).center());
  EXPECT_EQ(dlg->Item<qm::ui::ListBox>(1012)->GetCurSel(), 1);
  EXPECT_EQ(dlg->Commands(1012, LBN_SELCHANGE), 1);
  EXPECT_TRUE(list->item(1)->isSelected());

  auto* report = Widget<QTreeView>(*dlg, 1013);
  ASSERT_EQ(report->model()->rowCount(), 3);
  EXPECT_EQ(report->model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Value"));
  EXPECT_EQ(report->model()->index(2, 1).data().toString(), QStringLiteral("200"));
  QTest::mouseClick(report->viewport(), Qt::LeftButton, {}, report->visualRect(report->model()->index(1, 0)).center());
  auto* model = dlg->Item<qm::ui::ListView>(1013);
  EXPECT_EQ(model->GetNextItem(-1, LVNI_SELECTED), 1);
  EXPECT_EQ(dlg->Notifies(1013, NM_CLICK), 1);
  EXPECT_GE(dlg->Notifies(1013, LVN_ITEMCHANGED), 1);
  EXPECT_TRUE(report->selectionModel()->isRowSelected(1, {}));
  // A program's selection shows in the widget.
  model->SetItemState(2, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  EXPECT_TRUE(report->selectionModel()->isRowSelected(2, {}));
  EXPECT_FALSE(report->selectionModel()->isRowSelected(1, {}));
  emit report->header()->sectionClicked(1);
  EXPECT_EQ(dlg->Notifies(1013, LVN_COLUMNCLICK), 1);
}

TEST_F(QtDialogs, AnOwnerDataListAsksOnlyForTheRowsItShows) {
  auto dlg = Open();
  auto* rows = Widget<QTreeView>(*dlg, 1014);
  ASSERT_EQ(rows->model()->rowCount(), 1000000);
  rows->viewport()->repaint();
  EXPECT_EQ(rows->model()->index(5, 1).data().toString(), QStringLiteral("row 5 col 1"));
  EXPECT_GT(dlg->dispInfo, 0);
  EXPECT_LT(dlg->dispInfo, 2000);  // a screenful, never a million
  ASSERT_FALSE(dlg->hints.empty());
  EXPECT_EQ(dlg->hints.front().first, 0);
  rows->scrollTo(rows->model()->index(500000, 0));
  EXPECT_GE(dlg->hints.back().first, 490000);
}

TEST_F(QtDialogs, TheOtherControlsShowTheirModel) {
  auto dlg = Open();
  auto* progress = dlg->Item<qm::ui::ProgressBar>(1015);
  progress->SetRange(0, 50);
  progress->SetPos(20);
  EXPECT_EQ(Widget<QProgressBar>(*dlg, 1015)->maximum(), 50);
  EXPECT_EQ(Widget<QProgressBar>(*dlg, 1015)->value(), 20);

  auto* rich = dlg->Item<qm::ui::RichEdit>(1016);
  rich->SetBackgroundColor(false, 0xFFFF00);  // BGR: cyan
  rich->SetTabStops({1440, 2880});
  rich->SetText("a\tb");
  auto* richWidget = Widget<QTextEdit>(*dlg, 1016);
  EXPECT_EQ(richWidget->palette().color(QPalette::Base), QColor(0, 255, 255));
  const auto tabs = richWidget->document()->defaultTextOption().tabs();
  ASSERT_EQ(tabs.size(), 2);
  EXPECT_DOUBLE_EQ(tabs[0].position, richWidget->logicalDpiX());  // one inch
  EXPECT_EQ(richWidget->toPlainText(), QStringLiteral("a\tb"));

  auto* field = Widget<QWidget>(*dlg, 1017)->findChild<QLineEdit*>(QStringLiteral("field0"));
  ASSERT_NE(field, nullptr);
  QTest::keyClicks(field, "300");
  auto* address = dlg->Item<qm::ui::IpAddress>(1017);
  EXPECT_EQ(address->GetField(0), 255);
  EXPECT_EQ(field->text(), QStringLiteral("255"));
  EXPECT_EQ(dlg->Notifies(1017, IPN_FIELDCHANGED), 3);
  address->SetAddress(MAKEIPADDRESS(10, 0, 0, 1));
  EXPECT_EQ(field->text(), QStringLiteral("10"));
  address->ClearAddress();
  EXPECT_TRUE(field->text().isEmpty());

  // A playing clip turns a busy spinner; a stopped one shows nothing.
  auto* animation = dlg->Item<qm::ui::Animation>(1018);
  auto* spinner = Widget<QLabel>(*dlg, 1018);
  ASSERT_TRUE(animation->Open("busy"));
  EXPECT_TRUE(spinner->text().isEmpty());
  ASSERT_TRUE(animation->Play());
  const QString first = spinner->text();
  EXPECT_FALSE(first.isEmpty());
  EXPECT_TRUE(QTest::qWaitFor([&] { return spinner->text() != first; }, 5000));
  animation->Stop();
  EXPECT_TRUE(spinner->text().isEmpty());
  EXPECT_EQ(spinner->accessibleName(), QStringLiteral("busy"));
}

TEST_F(QtDialogs, EnterEscapeAndTheModalRun) {
  auto dlg = Open();
  QTest::keyClick(Frame(*dlg), Qt::Key_Return);  // the default button
  EXPECT_EQ(dlg->okCount, 1);

  EveryControlDialog modal;
  QTimer::singleShot(0, [&] {
    QWidget* frame = host.WidgetOf(modal.hwnd());
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->windowModality(), Qt::WindowModal);
    QTest::keyClicks(frame->findChild<QLineEdit*>(QStringLiteral("control1001")), "typed");
    EXPECT_EQ(modal.Item<qm::ui::Edit>(1001)->text(), "typed");
    QTest::keyClick(frame, Qt::Key_Escape);
  });
  EXPECT_EQ(modal.DoModal(), IDCANCEL);
  EXPECT_EQ(modal.Commands(1001, EN_CHANGE), 5);
  EXPECT_EQ(host.WidgetOf(modal.hwnd()), nullptr);

  // Modal to its owner: the owner's window is its parent, and the owner
  // takes no input while it runs (the toolkit knows it as the modal window
  // from the moment it shows, not only its flag).
  auto owner = Open();
  EveryControlDialog child(owner->hwnd());
  EXPECT_EQ(qm::ui::GetActiveModalWindow(), nullptr);
  QTimer::singleShot(0, [&] {
    QWidget* frame = host.WidgetOf(child.hwnd());
    EXPECT_EQ(frame->parentWidget(), Frame(*owner));
    EXPECT_EQ(QApplication::activeModalWidget(), frame);
    EXPECT_EQ(qm::ui::GetActiveModalWindow(), child.hwnd());
    // A box its code opens without an owner belongs to it, nested.
    EveryControlDialog nested(qm::ui::GetActiveModalWindow());
    QTimer::singleShot(0, [&] {
      QWidget* inner = host.WidgetOf(nested.hwnd());
      EXPECT_EQ(QApplication::activeModalWidget(), inner);
      EXPECT_EQ(qm::ui::GetActiveModalWindow(), nested.hwnd());
      QTest::keyClick(inner, Qt::Key_Escape);
    });
    EXPECT_EQ(nested.DoModal(), IDCANCEL);
    EXPECT_EQ(QApplication::activeModalWidget(), frame);
    QTest::mouseClick(frame->findChild<QPushButton*>(QStringLiteral("control1")), Qt::LeftButton);
  });
  EXPECT_EQ(child.DoModal(), IDOK);
  EXPECT_EQ(qm::ui::GetActiveModalWindow(), nullptr);
}

// A window that a modal dialog blocks, given the keyboard (a click on it
// without a window manager does that), hands it back to the dialog, and
// has it again once the dialog has gone.
TEST_F(QtDialogs, ABlockedWindowGivesTheKeyboardToItsModalDialogAndGetsItBackAfter) {
  auto owner = Open();
  QWidget* ownerFrame = Frame(*owner);
  ownerFrame->activateWindow();
  EveryControlDialog child(owner->hwnd());
  bool returned = false;
  QTimer::singleShot(0, [&] {
    QWidget* frame = host.WidgetOf(child.hwnd());
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == frame->windowHandle(); }, 2000));
    ownerFrame->activateWindow();
    QCoreApplication::processEvents();  // the owner has the keyboard for a moment
    returned = QTest::qWaitFor(
        [&] {
          return QGuiApplication::focusWindow() == frame->windowHandle() && QApplication::activeWindow() == frame;
        },
        2000);
    // A question it asks in turn gives the keyboard back to it, a modal
    // window itself.
    EveryControlDialog question(child.hwnd());
    QTimer::singleShot(0, [&] {
      QWidget* inner = host.WidgetOf(question.hwnd());
      ASSERT_NE(inner, nullptr);
      QTest::keyClick(inner, Qt::Key_Escape);
    });
    EXPECT_EQ(question.DoModal(), IDCANCEL);
    EXPECT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == frame->windowHandle(); }, 2000))
        << "the keyboard did not come back to the dialog that asked";
    QTest::keyClick(frame, Qt::Key_Escape);
  });
  EXPECT_EQ(child.DoModal(), IDCANCEL);
  EXPECT_TRUE(returned) << "the keyboard stayed with the blocked window";
  // Once it has gone, the keyboard is back with the window that opened it.
  EXPECT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == ownerFrame->windowHandle(); }, 2000));
}

TEST_F(QtDialogs, PostsFromWorkersAndTimersRunOnTheGuiThread) {
  auto dlg = Open();
  const HWND h = dlg->hwnd();
  std::thread([h] {
    for (int i = 0; i < 5; ++i) PostMessage(h, kWorkerDone, i, 0);
  }).join();
  EXPECT_TRUE(QTest::qWaitFor([&] { return dlg->posted.size() == 5; }, 5000));
  EXPECT_EQ(dlg->posted, (std::vector<int>{0, 1, 2, 3, 4}));

  EXPECT_EQ(SetTimer(h, 7, 5), 7u);  // kills itself on its first tick
  EXPECT_EQ(SetTimer(h, 8, 5), 8u);
  EXPECT_TRUE(QTest::qWaitFor([&] { return dlg->ticks[8] >= 3; }, 5000));
  EXPECT_EQ(dlg->ticks[7], 1);

  // The dialog closes: a worker's late post is dropped, never delivered.
  DestroyWindow(h);
  std::thread([h] { PostMessage(h, kWorkerDone, 99, 0); }).join();
  QTest::qWait(50);
  EXPECT_EQ(dlg->posted.size(), 5u);
  const int ticks = dlg->ticks[8];
  QTest::qWait(50);
  EXPECT_EQ(dlg->ticks[8], ticks);
}

// A page that counts what the sheet sends it.
const DialogTemplate kPageA(910, "A", 200, 100, {{2001, ControlKind::Edit, "", WS_VISIBLE, 10, 10, 100, 14}},
                            WS_CHILD);
const DialogTemplate kPageB(911, "B", 200, 120,
                            {{2002, ControlKind::CheckBox, "Check", WS_VISIBLE | BS_AUTOCHECKBOX, 10, 10, 100, 10}},
                            WS_CHILD);

class CountingPage : public qm::ui::PropertyPage {
 public:
  CountingPage(const DialogTemplate& t, std::string title, std::map<int, int>& applied)
      : PropertyPage(t, std::move(title)), m_applied(applied) {
    MapCommand(2001, EN_CHANGE, [this] { SendMessage(GetParent(hwnd()), PSM_CHANGED, reinterpret_cast<WPARAM>(hwnd()), 0); });
  }
  BOOL OnApply() override {
    ++m_applied[Template().id];
    return TRUE;
  }

 private:
  std::map<int, int>& m_applied;
};

TEST_F(QtDialogs, ASheetShowsTabsPagesAndApply) {
  std::map<int, int> applied;
  auto sheet = std::make_unique<qm::ui::PropertySheet>("Settings");
  sheet->AddPage(std::make_unique<CountingPage>(kPageA, "General", applied));
  sheet->AddPage(std::make_unique<CountingPage>(kPageB, "", applied));  // an empty tab title
  bool closed = false;
  sheet->SetClosedHandler([&](qm::ui::PropertySheet&) { closed = true; });
  ASSERT_TRUE(sheet->Create());
  QWidget* frame = host.WidgetOf(sheet->hwnd());
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(frame->isVisible());
  EXPECT_EQ(frame->windowModality(), Qt::NonModal);
  auto* tabs = frame->findChild<QTabBar*>(QStringLiteral("tabs"));
  ASSERT_EQ(tabs->count(), 2);
  EXPECT_EQ(tabs->tabText(0), QStringLiteral("General"));
  EXPECT_TRUE(tabs->tabText(1).isEmpty());
  auto* apply = frame->findChild<QPushButton*>(QStringLiteral("apply"));
  EXPECT_FALSE(apply->isEnabled());
  // The second page has no window until it is first shown.
  EXPECT_FALSE(sheet->GetPage(1)->exists());

  QTest::keyClicks(frame->findChild<QLineEdit*>(QStringLiteral("control2001")), "x");
  EXPECT_TRUE(apply->isEnabled());
  QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(1).center());
  EXPECT_EQ(sheet->GetActiveIndex(), 1);
  EXPECT_NE(frame->findChild<QCheckBox*>(QStringLiteral("control2002")), nullptr);
  QTest::mouseClick(apply, Qt::LeftButton);
  EXPECT_EQ(applied, (std::map<int, int>{{910, 1}, {911, 1}}));
  EXPECT_FALSE(apply->isEnabled());
  EXPECT_TRUE(sheet->IsOpen());

  QPointer<QWidget> gone = frame;
  QTest::mouseClick(frame->findChild<QPushButton*>(QStringLiteral("ok")), Qt::LeftButton);
  EXPECT_FALSE(sheet->IsOpen());
  EXPECT_TRUE(QTest::qWaitFor([&] { return closed && gone.isNull(); }, 5000));
  EXPECT_EQ(applied, (std::map<int, int>{{910, 2}, {911, 2}}));
}

// A sheet from the keyboard: the page's first control has the focus, Tab
// leaves the page for the sheet's buttons, Ctrl+Tab turns the pages, Enter
// is OK.
TEST_F(QtDialogs, ASheetWorksFromTheKeyboard) {
  std::map<int, int> applied;
  auto sheet = std::make_unique<qm::ui::PropertySheet>("Settings");
  sheet->AddPage(std::make_unique<CountingPage>(kPageA, "General", applied));
  sheet->AddPage(std::make_unique<CountingPage>(kPageB, "More", applied));
  bool closed = false;
  sheet->SetClosedHandler([&](qm::ui::PropertySheet&) { closed = true; });
  ASSERT_TRUE(sheet->Create());
  QWidget* frame = host.WidgetOf(sheet->hwnd());
  // It takes the keyboard as it appears (no window manager gives it).
  ASSERT_TRUE(QTest::qWaitForWindowActive(frame));
  auto* edit = frame->findChild<QLineEdit*>(QStringLiteral("control2001"));
  EXPECT_TRUE(edit->hasFocus());
  QTest::keyClick(edit, Qt::Key_Tab);
  EXPECT_FALSE(edit->hasFocus());
  EXPECT_NE(QApplication::focusWidget(), nullptr);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ControlModifier);
  EXPECT_EQ(sheet->GetActiveIndex(), 1);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(sheet->GetActiveIndex(), 0);
  QPointer<QWidget> gone = frame;
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_FALSE(sheet->IsOpen());
  EXPECT_TRUE(QTest::qWaitFor([&] { return closed && gone.isNull(); }, 5000));
  EXPECT_EQ(applied, (std::map<int, int>{{910, 1}, {911, 1}}));
}

// A sheet takes the keyboard when it appears and gives it back to the window
// that opened it when it closes.
TEST_F(QtDialogs, ASheetGivesTheKeyboardBackToItsOwnerWhenItCloses) {
  std::map<int, int> applied;
  auto owner = Open();
  QWidget* ownerFrame = Frame(*owner);
  ownerFrame->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(ownerFrame));
  auto sheet = std::make_unique<qm::ui::PropertySheet>("Settings", owner->hwnd());
  sheet->AddPage(std::make_unique<CountingPage>(kPageA, "General", applied));
  ASSERT_TRUE(sheet->Create());
  QWidget* frame = host.WidgetOf(sheet->hwnd());
  ASSERT_TRUE(QTest::qWaitForWindowActive(frame));
  QTest::keyClick(frame, Qt::Key_Escape);
  EXPECT_FALSE(sheet->IsOpen());
  EXPECT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == ownerFrame->windowHandle(); }, 2000))
      << "the keyboard went nowhere";
}

// A page's mnemonics work while the sheet's own buttons have the keyboard,
// and Tab into a radio group from outside stops at its checked button.
TEST_F(QtDialogs, ASheetsPageTakesItsMnemonicsAndTabStopsAtTheCheckedRadio) {
  static const DialogTemplate kModes(
      912, "Modes", 200, 80,
      {
          {101, ControlKind::Group, "Security &Mode", WS_VISIBLE, 4, 4, 190, 40},
          {102, ControlKind::RadioButton, "&Training", WS_VISIBLE | BS_AUTORADIOBUTTON | WS_GROUP, 8, 14, 80, 10},
          {103, ControlKind::RadioButton, "&Monitoring - Active", WS_VISIBLE | BS_AUTORADIOBUTTON, 8, 26, 90, 10},
          {104, ControlKind::CheckBox, "Use &Engine", WS_VISIBLE | BS_AUTOCHECKBOX | WS_GROUP, 8, 50, 80, 10},
      },
      WS_CHILD);
  class ModesPage final : public qm::ui::PropertyPage {
   public:
    ModesPage() : PropertyPage(kModes, "Modes") {}
    BOOL OnInitDialog() override {
      CheckDlgButton(hwnd(), 103, BST_CHECKED);
      return TRUE;
    }
  };
  auto sheet = std::make_unique<qm::ui::PropertySheet>("Service Properties");
  sheet->AddPage(std::make_unique<ModesPage>());
  ASSERT_TRUE(sheet->Create());
  QWidget* frame = host.WidgetOf(sheet->hwnd());
  frame->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(frame));
  auto* ok = frame->findChild<QPushButton*>(QStringLiteral("ok"));
  ok->setFocus();
  QTest::keyClick(ok, Qt::Key_E, Qt::AltModifier);
  EXPECT_TRUE(QTest::qWaitFor([&] { return IsDlgButtonChecked(GetParent(GetFocus()), 104) == BST_CHECKED; }, 2000));
  ok->setFocus();
  QTest::keyClick(ok, Qt::Key_M, Qt::AltModifier);
  EXPECT_NE(GetDlgCtrlID(GetFocus()), 104) << "the shared letter reached the page";
  // Moved by the keyboard: the window draws where the focus is (a radio
  // button shows none otherwise).
  EXPECT_TRUE(frame->testAttribute(Qt::WA_KeyboardFocusChange));
  EXPECT_EQ(frame->findChild<QWidget*>(QStringLiteral("control%1").arg(GetDlgCtrlID(GetFocus()))),
            QApplication::focusWidget());
  // The toolkit's Tab chain lands on the group's first button: the checked one takes it.
  ok->setFocus();
  frame->findChild<QRadioButton*>(QStringLiteral("control102"))->setFocus(Qt::TabFocusReason);
  EXPECT_TRUE(QTest::qWaitFor([&] { return GetDlgCtrlID(GetFocus()) == 103; }, 2000));
  EXPECT_EQ(frame->findChild<QRadioButton*>(QStringLiteral("control103")), QApplication::focusWidget());
  EXPECT_EQ(IsDlgButtonChecked(GetParent(GetFocus()), 102), BST_UNCHECKED);
  sheet->UserCancel();
}

// A person at the keyboard: the first focus, Tab through the template's
// stops (a radio group is one), arrows inside a group, a label's mnemonic,
// Enter on a focused button and on the default one, Escape.
TEST_F(QtDialogs, TheKeyboardWorksTheDialogAsTheTemplateSays) {
  auto dlg = Open();
  QWidget* frame = Frame(*dlg);
  frame->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(frame));
  auto focusedId = [&] { return GetDlgCtrlID(GetFocus()); };
  EXPECT_EQ(focusedId(), 1001);  // the first Tab stop
  EXPECT_TRUE(Widget<QLineEdit>(*dlg, 1001)->hasFocus());

  std::vector<int> order;
  for (int i = 0; i < 14; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    order.push_back(focusedId());
  }
  // Labels, the icon, the group box, the progress bar and the clip are no
  // stops; the radio group is one stop (its first button, none checked).
  EXPECT_EQ(order, (std::vector<int>{1002, 1003, IDOK, IDCANCEL, 1007, 1008, 1009, 1011, 1012, 1013, 1014, 1016,
                                     1017, 1001}));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
  EXPECT_EQ(focusedId(), 1017);

  // Arrows move inside the radio group and check the button they reach.
  SetFocus(GetDlgItem(dlg->hwnd(), 1009));
  QTest::keyClick(Widget<QRadioButton>(*dlg, 1009), Qt::Key_Right);
  EXPECT_EQ(focusedId(), 1010);
  EXPECT_TRUE(Widget<QRadioButton>(*dlg, 1010)->hasFocus());
  EXPECT_EQ(dlg->Item<qm::ui::Button>(1010)->GetCheck(), BST_CHECKED);
  // Tab now stops at the checked button of the group.
  SetFocus(GetDlgItem(dlg->hwnd(), 1008));
  QTest::keyClick(Widget<QCheckBox>(*dlg, 1008), Qt::Key_Tab);
  EXPECT_EQ(focusedId(), 1010);

  // Alt and the label's letter: the control after the label.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_N, Qt::AltModifier);
  EXPECT_EQ(focusedId(), IDOK);

  // Enter on a focused push button clicks it; elsewhere the default button.
  SetFocus(GetDlgItem(dlg->hwnd(), IDCANCEL));
  QTest::keyClick(Widget<QPushButton>(*dlg, IDCANCEL), Qt::Key_Return);
  EXPECT_TRUE(dlg->IsEnded());
  EXPECT_EQ(dlg->okCount, 0);
}

TEST_F(QtDialogs, EnterInAnEditPressesTheDefaultButton) {
  auto dlg = Open();
  QWidget* frame = Frame(*dlg);
  frame->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(frame));
  QTest::keyClicks(Widget<QLineEdit>(*dlg, 1001), "x");
  QTest::keyClick(Widget<QLineEdit>(*dlg, 1001), Qt::Key_Return);
  EXPECT_EQ(dlg->okCount, 1);
}

// Typing an address as people write it: "." or a third digit moves on.
TEST_F(QtDialogs, AnAddressTypedWithDotsFillsEveryPart) {
  auto dlg = Open();
  QWidget* frame = Frame(*dlg);
  frame->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(frame));
  auto* control = Widget<QWidget>(*dlg, 1017);
  auto* address = dlg->Item<qm::ui::IpAddress>(1017);
  struct Case {
    const char* typed;
    DWORD address;
  };
  for (const Case& c : {Case{"192.168.50.1", MAKEIPADDRESS(192, 168, 50, 1)},
                        Case{"10.0.0.254", MAKEIPADDRESS(10, 0, 0, 254)},
                        Case{"172255101002", MAKEIPADDRESS(172, 255, 101, 2)},
                        Case{"127..0.1.1", MAKEIPADDRESS(127, 0, 1, 1)}}) {
    address->ClearAddress();
    auto* first = control->findChild<QLineEdit*>(QStringLiteral("field0"));
    first->setFocus();
    // Each key goes where the focus is at that moment.
    for (const char* k = c.typed; *k; ++k) QTest::keyClick(QApplication::focusWidget(), *k);
    DWORD value = 0;
    EXPECT_EQ(address->GetAddress(value), 4) << c.typed;
    EXPECT_EQ(value, c.address) << c.typed;
    EXPECT_EQ(control->findChild<QLineEdit*>(QStringLiteral("field1"))->text().contains(QLatin1Char('.')), false);
  }
  // Backspace in an empty part goes back into the part before.
  auto* last = control->findChild<QLineEdit*>(QStringLiteral("field3"));
  last->setFocus();
  last->clear();
  QTest::keyClick(last, Qt::Key_Backspace);
  EXPECT_TRUE(control->findChild<QLineEdit*>(QStringLiteral("field2"))->hasFocus());
}

// A list column of width 0 is hidden; the others take the widths given.
TEST_F(QtDialogs, ListColumnsTakeTheirWidthsAndZeroHides) {
  auto dlg = Open();
  auto* report = dlg->Item<qm::ui::ListView>(1013);
  report->InsertColumn(2, "Weight", LVCFMT_LEFT, 0);
  auto* header = Widget<QTreeView>(*dlg, 1013)->header();
  EXPECT_EQ(header->sectionSize(0), 60);
  EXPECT_EQ(header->sectionSize(1), 40);
  EXPECT_TRUE(header->isSectionHidden(2));
  report->SetColumnWidth(2, 50);
  EXPECT_FALSE(header->isSectionHidden(2));
  EXPECT_EQ(header->sectionSize(2), 50);
}

// An icon control shows the picture its template names, drawn by a module
// without a toolkit; an icon set by the program and drawn likewise replaces it.
TEST_F(QtDialogs, IconControlsShowTheirPictures) {
  qm::ui::ImagePixels green{8, 8, std::vector<std::uint32_t>(64, 0xFF00C000u)};
  qm::ui::ImagePixels red{8, 8, std::vector<std::uint32_t>(64, 0xFFC00000u)};
  ASSERT_TRUE(qm::ui::RegisterImage("QtDialogsTest", "103", green));
  ASSERT_TRUE(qm::ui::RegisterImage("QtDialogsTest", "104", red));
  auto dlg = Open();
  auto* icon = Widget<QLabel>(*dlg, 1005);
  ASSERT_FALSE(icon->pixmap().isNull());
  EXPECT_EQ(icon->pixmap().toImage().pixel(4, 4), 0xFF00C000u);
  dlg->Item<qm::ui::Static>(1005)->SetIcon(qm::ui::LoadIcon("QtDialogsTest", 104));
  EXPECT_EQ(icon->pixmap().toImage().pixel(4, 4), 0xFFC00000u);
}

// A clip a module registered plays its frames in the animation control, as
// many passes as asked, and stops on its last frame.
TEST_F(QtDialogs, AnAnimationPlaysItsRegisteredClip) {
  qm::ui::Clip clip;
  clip.frameMs = 10;
  for (std::uint32_t colour : {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu}) {
    clip.frames.push_back(qm::ui::ImagePixels{4, 4, std::vector<std::uint32_t>(16, colour)});
  }
  ASSERT_TRUE(qm::ui::RegisterClip("QtDialogsTest", "walk", clip));
  EXPECT_FALSE(qm::ui::RegisterClip("QtDialogsTest", "empty", qm::ui::Clip{}));
  auto dlg = Open();
  auto* animation = dlg->Item<qm::ui::Animation>(1018);
  auto* label = Widget<QLabel>(*dlg, 1018);
  auto colour = [&] { return label->pixmap().isNull() ? 0u : label->pixmap().toImage().pixel(1, 1); };
  ASSERT_TRUE(animation->Open("walk"));
  ASSERT_TRUE(animation->Play(1, -1, 1));  // frames 1..2, once
  EXPECT_EQ(colour(), 0xFF00FF00u);
  EXPECT_TRUE(QTest::qWaitFor([&] { return colour() == 0xFF0000FFu; }, 5000));
  QTest::qWait(100);
  EXPECT_EQ(colour(), 0xFF0000FFu);  // it stays on its last frame
  animation->Stop();
  EXPECT_TRUE(label->pixmap().isNull());
}

// Alt and a letter two controls share (a group box's title and a radio
// button) moves the focus between them and clicks nothing.
TEST_F(QtDialogs, ASharedMnemonicOnlyMovesTheFocus) {
  static const DialogTemplate kShared(
      905, "Shared", 200, 80,
      {
          {101, ControlKind::Group, "Security &Mode", WS_VISIBLE, 4, 4, 190, 40},
          {102, ControlKind::RadioButton, "&Training", WS_VISIBLE | BS_AUTORADIOBUTTON | WS_GROUP, 8, 14, 80, 10},
          {103, ControlKind::RadioButton, "&Monitoring", WS_VISIBLE | BS_AUTORADIOBUTTON, 8, 26, 80, 10},
          {IDOK, ControlKind::PushButton, "OK", WS_VISIBLE | BS_DEFPUSHBUTTON | WS_GROUP, 8, 56, 50, 14},
      },
      WS_POPUP | WS_CAPTION | WS_VISIBLE);
  Dialog dlg(kShared);
  ASSERT_TRUE(dlg.Create());
  QWidget* frame = host.WidgetOf(dlg.hwnd());
  frame->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(frame));
  std::vector<int> focus;
  for (int i = 0; i < 3; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_M, Qt::AltModifier);
    QTest::qWait(150);  // an animated click would land by now
    focus.push_back(GetDlgCtrlID(GetFocus()));
  }
  EXPECT_EQ(focus, (std::vector<int>{103, 102, 103}));
  EXPECT_EQ(IsDlgButtonChecked(dlg.hwnd(), 103), BST_UNCHECKED);
  // A letter of one control clicks it.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_T, Qt::AltModifier);
  EXPECT_TRUE(QTest::qWaitFor([&] { return IsDlgButtonChecked(dlg.hwnd(), 102) == BST_CHECKED; }, 2000));
}

}  // namespace
