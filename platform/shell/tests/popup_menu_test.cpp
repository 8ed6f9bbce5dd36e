/*
 * Checks menus from their making to the user's choice: loading from a registered resource, lookup
 * by position and by command, and tracking through a recording menu host. The host stands in for
 * the user: a test sets the answer with Choose, then TrackPopupMenu shows the menu and either
 * posts WM_COMMAND to the owner or returns the command. Posted commands wait in the headless loop
 * until RunPending.
 */
#include "platform/shell/popup_menu.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/shell/recording_menu_host.h"
#include "platform/ui/message_loop.h"

namespace {

// The test thread plays the GUI thread: a headless loop bound for the test.
struct LoopBinding {
  qm::ui::HeadlessLoop loop;
  // Bound after the loop is built and restored before it is destroyed, which the order of the
  // members ensures.
  qm::ui::MessageLoop* previous = qm::ui::BindMessageLoop(&loop);
  ~LoopBinding() { qm::ui::BindMessageLoop(previous); }
};

using Posted = std::tuple<UINT, WPARAM, LPARAM>;

// A menu resource as the tray's: one popup with commands and separators.
void registerTrayMenu() {
  // Separators take up positions too: commands sit at 0, 2, 4 and 6 with separators at 1, 3 and 5,
  // so the popup counts seven items and 105 is found at position 6.
  qm::shell::RegisterMenu("rmapp", 103,
                          {{0, "&Tray",
                            {{107, "Show Security &Log", {}},
                             {0, "", {}},
                             {106, "&Settings...", {}},
                             {0, "", {}},
                             {104, "&About Quillmarch NX", {}},
                             {0, "", {}},
                             {105, "&Close", {}}}}});
}

class PopupMenu : public ::testing::Test {
 protected:
  void SetUp() override { registerTrayMenu(); }
  LoopBinding ui;
  qm::shell::RecordingMenuHost host;
  // Has to precede the owner, whose handler appends to it.
  std::vector<Posted> posted;
  qm::ui::MessageWindow owner{[this](UINT m, WPARAM w, LPARAM l) -> LRESULT {
    posted.emplace_back(m, w, l);
    return 0;
  }};
};

TEST_F(PopupMenu, ItemsPositionsAndTheDefault) {
  EXPECT_EQ(LoadMenu("RMAPP", 999), nullptr);
  HMENU bar = LoadMenu("RMAPP", 103);  // module names without case
  ASSERT_NE(bar, nullptr);
  HMENU tray = GetSubMenu(bar, 0);
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(GetMenuItemCount(tray), 7);
  const struct {
    int position;
    UINT id;
  } ids[] = {{0, 107}, {1, 0}, {2, 106}, {6, 105}, {7, 0xFFFFFFFFu}, {-1, 0xFFFFFFFFu}};
  // A separator answers 0, while a position outside 0 to 6 answers 0xFFFFFFFF.
  for (const auto& c : ids) EXPECT_EQ(GetMenuItemID(tray, c.position), c.id) << c.position;
  EXPECT_EQ(GetMenuItemID(bar, 0), 0xFFFFFFFFu);  // a submenu
  EXPECT_EQ(GetSubMenu(tray, 0), nullptr);

  // The last argument decides how the number is read: TRUE takes it as a position, FALSE as a
  // command id.
  EXPECT_TRUE(SetMenuDefaultItem(tray, 0, TRUE));
  auto items = qm::shell::MenuItems(tray);
  ASSERT_EQ(items.size(), 7u);
  EXPECT_TRUE(items[0].isDefault);
  EXPECT_TRUE(items[1].separator);
  EXPECT_EQ(items[2].text, "&Settings...");
  // A menu has one default at most, so naming 105 moves the mark from position 0 to position 6.
  EXPECT_TRUE(SetMenuDefaultItem(tray, 105, FALSE));  // by command
  EXPECT_TRUE(qm::shell::MenuItems(tray)[6].isDefault);
  EXPECT_FALSE(qm::shell::MenuItems(tray)[0].isDefault);
  // Seven is one past the last position and is refused; 0xFFFFFFFF is accepted, as it stands for
  // "no default".
  EXPECT_FALSE(SetMenuDefaultItem(tray, 7, TRUE));
  EXPECT_TRUE(SetMenuDefaultItem(tray, 0xFFFFFFFFu, TRUE));

  // Destroying the bar destroys its popup: both handles are refused.
  EXPECT_TRUE(DestroyMenu(bar));
  EXPECT_FALSE(DestroyMenu(bar));
  EXPECT_EQ(GetMenuItemCount(tray), -1);
  EXPECT_EQ(GetLastError(), 1401u);
  EXPECT_FALSE(AppendMenuItem(tray, 1, "x"));
  // Each load is a menu of its own.
  HMENU again = LoadMenu("rmapp", 103);
  EXPECT_NE(again, bar);
  DestroyMenu(again);
}

TEST_F(PopupMenu, TheChosenCommandIsPostedToTheOwner) {
  HMENU bar = LoadMenu("rmapp", 103);
  HMENU tray = GetSubMenu(bar, 0);
  SetMenuDefaultItem(tray, 0, TRUE);
  POINT at;
  ASSERT_TRUE(GetCursorPos(&at));
  EXPECT_EQ(at, (POINT{100, 200}));

  // The answer has to be set before the call that shows the menu.
  host.Choose(106);
  EXPECT_TRUE(TrackPopupMenu(tray, TPM_LEFTBUTTON, at.x, at.y, 0, owner.hwnd(), nullptr));
  host.Choose(0);  // dismissed
  EXPECT_TRUE(TrackPopupMenu(tray, TPM_LEFTBUTTON, at.x, at.y, 0, owner.hwnd(), nullptr));
  host.Choose(104);
  EXPECT_EQ(TrackPopupMenu(tray, TPM_RETURNCMD | TPM_NONOTIFY, 5, 6, 0, owner.hwnd(), nullptr), 104);
  ui.loop.RunPending();
  // Three menus leave one message. The dismissed one succeeds but posts nothing, and TPM_RETURNCMD
  // with TPM_NONOTIFY hands 104 back as the result instead of posting it.
  EXPECT_EQ(posted, (std::vector<Posted>{{WM_COMMAND, 106, 0}}));

  ASSERT_EQ(host.Menus().size(), 3u);
  EXPECT_EQ(host.Menus()[0].owner, owner.hwnd());
  EXPECT_EQ(host.Menus()[0].at, (POINT{100, 200}));
  EXPECT_TRUE(host.Menus()[0].items[0].isDefault);
  EXPECT_EQ(host.Menus()[2].at, (POINT{5, 6}));

  // A menu for a window that is gone is not shown.
  const HWND gone = owner.hwnd();
  // The handle was saved first because the calls below need it after the window is gone.
  owner.DestroyWindowModel();
  EXPECT_FALSE(TrackPopupMenu(tray, TPM_LEFTBUTTON, 0, 0, 0, gone, nullptr));
  // Still three: the refused menu never reached the host.
  EXPECT_EQ(host.Menus().size(), 3u);
  DestroyMenu(bar);
  EXPECT_FALSE(TrackPopupMenu(tray, TPM_LEFTBUTTON, 0, 0, 0, gone, nullptr));
}

TEST_F(PopupMenu, MenusMadeByTheProgram) {
  HMENU menu = CreatePopupMenu();
  EXPECT_TRUE(AppendMenuItem(menu, 11, "Copy"));
  // Id 0 with no text makes a separator, as in the registered resource.
  EXPECT_TRUE(AppendMenuItem(menu, 0, nullptr));
  EXPECT_TRUE(AppendMenuItem(menu, 12, "Paste"));
  const auto items = qm::shell::MenuItems(menu);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_FALSE(items[0].separator);
  EXPECT_TRUE(items[1].separator);
  EXPECT_EQ(GetMenuItemID(menu, 2), 12u);
  // Both the showing of a menu and the cursor position come from the host, so both calls fail
  // while none is bound.
  qm::shell::BindMenuHost(nullptr);
  EXPECT_FALSE(TrackPopupMenu(menu, 0, 0, 0, 0, owner.hwnd(), nullptr));
  POINT p;
  EXPECT_FALSE(GetCursorPos(&p));
  qm::shell::BindMenuHost(&host);
  EXPECT_TRUE(DestroyMenu(menu));
}

}  // namespace
