#include "tray/core/TrayIconBinding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/paths.h"
#include "platform/registry/registry.h"
#include "platform/shell/popup_menu.h"
#include "platform/shell/recording_menu_host.h"
#include "platform/shell/recording_notification_area.h"
#include "platform/shell/shell_open.h"
#include "platform/testing/test_env.h"
#include "platform/ui/message_loop.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

struct Commands {
  std::vector<std::pair<UINT, WPARAM>> seen;
};

struct IconFixture : ::testing::Test {
  qm::ui::testing::UiTestEnvironment ui;
  qm::shell::RecordingNotificationArea area;
  Commands commands;
  qm::ui::MessageWindow listener{[this](UINT m, WPARAM w, LPARAM) -> LRESULT {
    commands.seen.emplace_back(m, w);
    return 0;
  }};
  int beeps = 0;
  tray::TrayIconBinding icon{listener.hwnd(), [this] { ++beeps; }};
};

TEST_F(IconFixture, IconBalloonAndRemoval) {
  EXPECT_EQ(icon.ShowIcon(), TRUE);
  EXPECT_TRUE(icon.RefreshIcon(true));
  EXPECT_EQ(beeps, 1);
  const auto calls = area.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, qm::shell::RecordingNotificationArea::Call::Show);
  EXPECT_EQ(calls[0].tip, "Quillmarch NX");
  EXPECT_EQ(calls[2].kind, qm::shell::RecordingNotificationArea::Call::Balloon);
  EXPECT_EQ(calls[2].balloon.title, "Quillmarch NX");
  EXPECT_EQ(calls[2].balloon.text, "Security Alert");
  EXPECT_EQ(calls[2].balloon.infoFlags, NIIF_WARNING);
  EXPECT_TRUE(icon.RemoveIcon());
  EXPECT_EQ(area.Calls().back().kind, qm::shell::RecordingNotificationArea::Call::Hide);
}

TEST_F(IconFixture, NoNotificationAreaThenOneAppears) {
  area.SetAvailable(false);
  EXPECT_EQ(icon.ShowIcon(), FALSE);
  area.SetAvailable(true);
  EXPECT_EQ(icon.ShowIcon(), TRUE);  // added again, not modified
}

TEST_F(IconFixture, DoubleClickOpensTheLogRightClickTheMenu) {
  icon.ShowIcon();
  ASSERT_EQ(area.Click(listener.hwnd(), 103, tray::kLButtonDblClk), TRUE);
  ui.loop.RunPending();
  // The callback message reaches the listener, which hands it to the icon.
  ASSERT_EQ(commands.seen.size(), 1u);
  EXPECT_EQ(commands.seen[0], (std::pair<UINT, WPARAM>{tray::kIconCallback, 103}));
  commands.seen.clear();
  EXPECT_EQ(icon.OnTrayNotification(103, tray::kLButtonDblClk), 1);
  ui.loop.RunPending();
  ASSERT_EQ(commands.seen.size(), 1u);
  EXPECT_EQ(commands.seen[0], (std::pair<UINT, WPARAM>{WM_COMMAND, tray::kCmdShowLog}));

  qm::shell::RecordingMenuHost menus;
  menus.Choose(tray::kCmdAbout);
  commands.seen.clear();
  EXPECT_EQ(icon.OnTrayNotification(103, tray::kRButtonUp), 1);
  ui.loop.RunPending();
  ASSERT_EQ(menus.Menus().size(), 1u);
  const auto& items = menus.Menus()[0].items;
  ASSERT_EQ(items.size(), 7u);
  EXPECT_TRUE(items[0].isDefault);
  EXPECT_EQ(items[0].text, "Show Security &Log");
  EXPECT_TRUE(items[1].separator);
  EXPECT_EQ(menus.Menus()[0].owner, listener.hwnd());
  ASSERT_EQ(commands.seen.size(), 1u);
  EXPECT_EQ(commands.seen[0], (std::pair<UINT, WPARAM>{WM_COMMAND, tray::kCmdAbout}));
}

struct RecordingStarter : qm::shell::ProgramStarter {
  std::vector<std::vector<std::string>> started;
  int answer = 0;
  int Start(const std::vector<std::string>& argv) override {
    started.push_back(argv);
    return answer;
  }
};

// Settings… opens the module folder's console document in the console host
// registered for it (which need not live beside rmapp), making the document
// for the snap-in the first time; without a host, the error box.
TEST_F(IconFixture, SettingsOpensTheConsoleAsTheConsoleCommandDoes) {
  const std::string host = qm::testing::TestRoot() + "/console-host";
  std::ofstream(host) << "#!/bin/sh\n";
  ::chmod(host.c_str(), 0755);
  const std::string document = qm::ModuleFolder() + "/Quillmarch Nexus.msc";
  std::remove(document.c_str());
  std::remove((qm::ModuleFolder() + "/mmchost").c_str());
  RecordingStarter starter;
  qm::shell::ProgramStarter* previous = qm::shell::BindProgramStarter(&starter);

  // No host for console documents.
  EXPECT_FALSE(tray::TrayIconBinding::LaunchConsole(listener.hwnd()));
  ASSERT_EQ(ui.pickers.messageBoxes.size(), 1u);
  EXPECT_EQ(ui.pickers.messageBoxes[0].caption, "Quillmarch NX Error");
  EXPECT_EQ(ui.pickers.messageBoxes[0].text,
            "Can't launch application: \"\"" + document + "\"\"!\nError Code: 31 (0x1F)");

  ASSERT_EQ(qm::shell::RegisterConsoleHost(host), static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_TRUE(tray::TrayIconBinding::LaunchConsole(listener.hwnd()));
  std::ofstream(document) << "<console/>";
  EXPECT_TRUE(tray::TrayIconBinding::LaunchConsole(listener.hwnd()));
  EXPECT_EQ(starter.started, (std::vector<std::vector<std::string>>{
                                 {host, "--new", "{5773AF16-74C4-40A9-BA63-9E82DC711899}", document},
                                 {host, document}}));
  EXPECT_EQ(ui.pickers.messageBoxes.size(), 1u);

  qm::shell::BindProgramStarter(previous);
  std::remove(document.c_str());
  qm::registry::DeleteKey(HKEY_CLASSES_ROOT, ".msc");
  qm::registry::DeleteKey(HKEY_CLASSES_ROOT, "MSCFile");
}

}  // namespace
