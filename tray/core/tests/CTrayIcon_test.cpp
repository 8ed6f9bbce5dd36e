/*
 * Drives the tray icon against a recording shell. The icon is handed three callbacks, for shell
 * operations, the menu and chosen commands, and each test compares what they recorded with what
 * was asked. Make ties the callbacks to the Shell object it is called on, so that object must stay
 * in place for as long as the icon is used. The replies are set in answer and chosen before the
 * icon is called.
 */
#include "tray/core/CTrayIcon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tray::CTrayIcon;
using tray::NotifyIconData;

struct Shell {
  std::vector<std::pair<DWORD, NotifyIconData>> calls;
  BOOL answer = TRUE;
  std::vector<UINT> commands;
  UINT chosen = 0;
  int menus = 0;
  // Starts at -1 so that a check for position 0 passes only after a menu was really shown.
  int defaultPosition = -1;

  CTrayIcon Make() {
    return CTrayIcon(
        103, "Security Alert",
        [this](DWORD op, const NotifyIconData& d) {
          calls.emplace_back(op, d);
          return answer;
        },
        [this](const std::vector<tray::TrayMenuItem>&, int def) {
          ++menus;
          defaultPosition = def;
          return chosen;
        },
        [this](UINT c) { commands.push_back(c); });
  }
  std::vector<DWORD> Ops() const {
    std::vector<DWORD> out;
    for (const auto& c : calls) out.push_back(c.first);
    return out;
  }
};

TEST(CTrayIcon, AddModifyDeleteAndReAddAfterAFailure) {
  Shell shell;
  CTrayIcon icon = shell.Make();
  icon.SetNotificationWnd(0x42, tray::kIconCallback);
  EXPECT_EQ(icon.SetIconById(0), TRUE);  // nothing shown: no shell call
  EXPECT_TRUE(shell.calls.empty());
  EXPECT_EQ(icon.SetIconByName(103, "Quillmarch NX"), TRUE);
  // A null text keeps the earlier one: this modify is calls[1], and it still carries "Quillmarch
  // NX".
  EXPECT_EQ(icon.SetIconByName(103, nullptr), TRUE);
  ASSERT_EQ(shell.Ops(), (std::vector<DWORD>{tray::NIM_ADD, tray::NIM_MODIFY}));
  EXPECT_EQ(shell.calls[0].second.flags, tray::NIF_ICON | tray::NIF_TIP | tray::NIF_MESSAGE);
  EXPECT_EQ(shell.calls[1].second.tip, "Quillmarch NX");
  // The notification area went away: the modify fails, the next call adds.
  shell.answer = FALSE;
  EXPECT_EQ(icon.SetIconByName(103, nullptr), FALSE);
  EXPECT_FALSE(icon.Shown());
  shell.answer = TRUE;
  EXPECT_EQ(icon.SetIconByName(103, nullptr), TRUE);
  EXPECT_EQ(shell.Ops().back(), tray::NIM_ADD);
  // Id 0 removes a shown icon. The same call at the top reached no shell because nothing was shown
  // yet.
  EXPECT_EQ(icon.SetIconById(0), TRUE);
  EXPECT_EQ(shell.Ops().back(), tray::NIM_DELETE);
  EXPECT_FALSE(icon.Shown());
}

TEST(CTrayIcon, TextsAreCutToTheShellsFields) {
  Shell shell;
  CTrayIcon icon = shell.Make();
  icon.SetIconByName(103, std::string(300, 't').c_str());
  // The shell's tip, info and title fields hold 128, 256 and 64 characters with the terminator, so
  // 300, 400 and 100 characters come out as 127, 255 and 63.
  EXPECT_EQ(shell.calls.back().second.tip.size(), 127u);
  EXPECT_TRUE(icon.ShowBalloon(std::string(100, 'h').c_str(), std::string(400, 'b').c_str()));
  const NotifyIconData& d = shell.calls.back().second;
  EXPECT_EQ(shell.calls.back().first, tray::NIM_MODIFY);
  EXPECT_EQ(d.flags, tray::NIF_INFO);
  EXPECT_EQ(d.infoFlags, tray::NIIF_WARNING);
  EXPECT_EQ(d.timeout, 2000u);
  EXPECT_EQ(d.info.size(), 255u);
  EXPECT_EQ(d.infoTitle.size(), 63u);
  EXPECT_FALSE(icon.ShowBalloon(nullptr, "x"));
  // A balloon on a hidden icon: the shell fails, the answer stays true.
  shell.answer = FALSE;
  EXPECT_TRUE(icon.ShowBalloon("Quillmarch NX", "Security Alert"));
}

TEST(CTrayIcon, MouseMessagesRouteToTheMenu) {
  struct Case {
    tray::WPARAM id;
    // Result 1 means the message was acted on. The icon's id is 103, so the same right click under
    // 104 gives 0 and opens no menu, even with a command ready to be chosen.
    tray::LPARAM message;
    UINT chosen;
    tray::LRESULT result;
    std::vector<UINT> commands;
    int menus;
  };
  const Case cases[] = {
      {103, tray::kRButtonUp, tray::kCmdAbout, 1, {tray::kCmdAbout}, 1},
      {103, tray::kRButtonUp, 0, 1, {}, 1},  // menu dismissed
      {103, tray::kLButtonDblClk, 0, 1, {tray::kCmdShowLog}, 0},
      {103, tray::kLButtonUp, 0, 0, {}, 0},
      {103, tray::kRButtonDown, 0, 0, {}, 0},
      {104, tray::kRButtonUp, tray::kCmdClose, 0, {}, 0},
  };
  for (const Case& c : cases) {
    Shell shell;
    shell.chosen = c.chosen;
    CTrayIcon icon = shell.Make();
    EXPECT_EQ(icon.OnTrayNotification(c.id, c.message), c.result);
    EXPECT_EQ(shell.commands, c.commands);
    EXPECT_EQ(shell.menus, c.menus);
    if (c.menus) {
      // Entry 0 is the show-log command, the same one a double click sends.
      EXPECT_EQ(shell.defaultPosition, 0);
    }
  }
  EXPECT_EQ(CTrayIcon::Menu()[0].command, tray::kCmdShowLog);
  EXPECT_EQ(CTrayIcon::Menu()[6].command, tray::kCmdClose);
}

}  // namespace
