/*
 * Runs the tray area and the menu host against a real message window and Qt's own widgets. The
 * fixture's window records each message it gets, and the tests compare that list with what a
 * click, a returning tray or a menu choice should post. Delivery goes through the message loop, so
 * the tests wait with qWaitFor before they compare. User input is imitated by emitting the icon's
 * signals or by clicking in the open menu.
 */
#include "platform/shell/qt/qt_notification_area.h"

#include <gtest/gtest.h>

#include <QMenu>
#include <QTest>
#include <QTimer>
#include <cstring>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/shell/qt/qt_menu_host.h"
#include "platform/testing/qt_application.h"
#include "platform/ui/message_loop.h"
#include "platform/ui/qt/qt_message_loop.h"
#include "platform/ui/qt/qt_resources.h"
#include "platform/ui/resources.h"

namespace {

using Posted = std::tuple<UINT, WPARAM, LPARAM>;

// Member order matters here: area's constructor already calls the probe, which reads trayShown,
// and owner's callback writes to posted, so each is declared after what it uses. The one-hour
// interval keeps the timer out of the way, leaving the tests to call Poll themselves.
class QtShell : public ::testing::Test {
 protected:
  QtShell() { qm::testing::TestApplication(); }

  NOTIFYICONDATAA Record(UINT flags) {
    NOTIFYICONDATAA d;
    d.hWnd = owner.hwnd();
    d.uID = 103;
    d.uFlags = flags;
    d.uCallbackMessage = WM_USER;
    d.hIcon = qm::ui::LoadIcon("rmapp", 103);
    std::strcpy(d.szTip, "Quillmarch NX");
    return d;
  }

  qm::ui::qt::QtMessageLoop loop;
  bool trayShown = true;
  // The offscreen platform has no tray: the test says when there is one.
  qm::shell::qt::QtNotificationArea area{[this] { return trayShown; }, std::chrono::hours(1)};
  std::vector<Posted> posted;
  qm::ui::MessageWindow owner{[this](UINT m, WPARAM w, LPARAM l) -> LRESULT {
    posted.emplace_back(m, w, l);
    return 0;
  }};
};

TEST_F(QtShell, AnIconShowsItsTipAndImageAndReportsClicks) {
  QPixmap red(16, 16);
  red.fill(Qt::red);
  qm::ui::qt::RegisterIconImage("rmapp", 103, QIcon(red));
  auto d = Record(NIF_ICON | NIF_TIP | NIF_MESSAGE);
  ASSERT_TRUE(Shell_NotifyIcon(NIM_ADD, &d));
  // The add was made on the GUI thread, so the widget exists without waiting.
  QSystemTrayIcon* icon = area.IconFor(owner.hwnd(), 103);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->toolTip(), QStringLiteral("Quillmarch NX"));
  EXPECT_FALSE(icon->icon().isNull());

  emit icon->activated(QSystemTrayIcon::Context);
  emit icon->activated(QSystemTrayIcon::DoubleClick);
  // Context gives a button down and a button up, DoubleClick a single message: three in all.
  EXPECT_TRUE(QTest::qWaitFor([&] { return posted.size() == 3; }, 5000));
  EXPECT_EQ(posted, (std::vector<Posted>{{WM_USER, 103, WM_RBUTTONDOWN},
                                         {WM_USER, 103, WM_RBUTTONUP},
                                         {WM_USER, 103, WM_LBUTTONDBLCLK}}));

  // From a worker: the widget changes on the GUI thread.
  std::thread([&d] {
    // A copy, so that d keeps its flags and tip for the delete below.
    auto tip = d;
    tip.uFlags = NIF_TIP | NIF_INFO;
    std::strcpy(tip.szTip, "Security Alert");
    std::strcpy(tip.szInfo, "Security Alert");
    std::strcpy(tip.szInfoTitle, "Quillmarch NX");
    tip.dwInfoFlags = NIIF_WARNING;
    tip.uTimeout = 2000;
    EXPECT_TRUE(Shell_NotifyIcon(NIM_MODIFY, &tip));
  }).join();
  // The worker's change is only queued when the thread ends; waiting here lets it run.
  EXPECT_TRUE(QTest::qWaitFor([&] { return icon->toolTip() == QStringLiteral("Security Alert"); }, 5000));

  ASSERT_TRUE(Shell_NotifyIcon(NIM_DELETE, &d));
  EXPECT_EQ(area.IconFor(owner.hwnd(), 103), nullptr);
}

TEST_F(QtShell, ATrayThatGoesAndComesBack) {
  auto d = Record(NIF_ICON | NIF_MESSAGE);
  ASSERT_TRUE(Shell_NotifyIcon(NIM_ADD, &d));
  trayShown = false;
  // The probe now answers false, which differs from the stored state, so the icon is dropped at
  // once.
  area.Poll();
  EXPECT_EQ(area.IconFor(owner.hwnd(), 103), nullptr);
  EXPECT_FALSE(Shell_NotifyIcon(NIM_MODIFY, &d));
  EXPECT_FALSE(Shell_NotifyIcon(NIM_ADD, &d));
  trayShown = true;
  area.Poll();
  const UINT created = RegisterWindowMessage("TaskbarCreated");
  EXPECT_TRUE(QTest::qWaitFor([&] { return !posted.empty(); }, 5000));
  // Just the return is announced, by a single message with both parameters 0; the disappearance
  // posted nothing to the owner.
  EXPECT_EQ(posted, (std::vector<Posted>{{created, 0, 0}}));
  // The area does not bring icons back by itself: the owner has to add its own again.
  EXPECT_TRUE(Shell_NotifyIcon(NIM_ADD, &d));
  EXPECT_NE(area.IconFor(owner.hwnd(), 103), nullptr);
  Shell_NotifyIcon(NIM_DELETE, &d);
}

TEST_F(QtShell, APopupMenuPostsTheChosenCommand) {
  qm::shell::qt::QtMenuHost host;
  qm::shell::RegisterMenu("rmapp", 103,
                          {{0, "&Tray", {{107, "Show Security &Log", {}}, {0, "", {}}, {105, "&Close", {}}}}});
  HMENU bar = LoadMenu("rmapp", 103);
  HMENU tray = GetSubMenu(bar, 0);
  // TRUE makes 0 a position, so the first command becomes the default one.
  SetMenuDefaultItem(tray, 0, TRUE);
  // Queued beforehand because TrackPopupMenu blocks until the menu closes; the lambda runs inside
  // the menu's own event loop.
  QTimer::singleShot(0, [] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 3);
    EXPECT_EQ(menu->defaultAction(), menu->actions()[0]);
    EXPECT_TRUE(menu->actions()[1]->isSeparator());
    // Position 2 is the command after the separator, the one with id 105.
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(menu->actions()[2]).center());
  });
  EXPECT_TRUE(TrackPopupMenu(tray, TPM_LEFTBUTTON, 10, 10, 0, owner.hwnd(), nullptr));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !posted.empty(); }, 5000));
  EXPECT_EQ(posted, (std::vector<Posted>{{WM_COMMAND, 105, 0}}));

  QTimer::singleShot(0, [] { QApplication::activePopupWidget()->close(); });  // dismissed
  // With TPM_RETURNCMD the result is the command itself, so 0 here means that nothing was chosen.
  EXPECT_EQ(TrackPopupMenu(tray, TPM_RETURNCMD, 10, 10, 0, owner.hwnd(), nullptr), 0);
  DestroyMenu(bar);
}

}  // namespace
