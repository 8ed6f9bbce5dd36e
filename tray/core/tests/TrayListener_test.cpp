#include "tray/core/TrayListener.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tray/core/tests/tray_fakes.h"

namespace {

struct FakeViews : tray::TrayViews {
  std::vector<std::string> seen;
  bool importOpen = false;
  void OpenAlertDialog() override { seen.push_back("108"); }
  void OpenRecentAlerts(const std::string& line) override { seen.push_back("209 " + line); }
  void OpenAttention() override { seen.push_back("218"); }
  void RaiseAttention() override { seen.push_back("raise 218"); }
  bool ImportStatusOpen() override { return importOpen; }
  void AddImportStatus(const std::string& s) override { seen.push_back("add " + s); }
  void OpenImportStatus(const std::string& s) override {
    seen.push_back("220 " + s);
    importOpen = true;
  }
  void OpenAbout() override { seen.push_back("10001"); }
  void ActivateAbout() override { seen.push_back("activate 10001"); }
  void LaunchConsole() override { seen.push_back("console"); }
  void ShowTheLog() override { seen.push_back("210"); }
  void ShowIcon() override { seen.push_back("icon only"); }
  void RefreshIcon(bool balloon) override { seen.push_back(balloon ? "icon+balloon" : "icon"); }
  tray::LRESULT OnTrayNotification(tray::WPARAM id, tray::LPARAM mouse) override {
    seen.push_back("icon " + std::to_string(id) + " " + std::to_string(mouse));
    return 1;
  }
  void Shutdown() override { seen.push_back("shutdown"); }
};

struct ListenerFixture : ::testing::Test {
  FakeSystem system;
  FakeRemote remote;
  FakePoster poster;
  CTrayIconManager manager{"BOX1", system, remote, poster};
  FakeViews views;
  tray::TrayListener listener{manager, views, system};

  tray::LRESULT Send(UINT message, tray::WPARAM w = 0, tray::LPARAM l = 0, std::string text = std::string()) {
    return listener.HandleMessage({message, w, l, std::move(text)});
  }
  std::vector<std::string> Seen() { return std::exchange(views.seen, {}); }
};

TEST_F(ListenerFixture, MessageTable) {
  struct Case {
    tray::TrayMessage message;
    std::vector<std::string> seen;
    tray::LRESULT result;
  };
  const Case cases[] = {
      {{tray::kOpenAlertDialog, 0, 0, ""}, {"108"}, 0},
      {{tray::kOpenRecentAlerts, 0, 0, "line"}, {"209 line"}, 0},
      {{tray::kOpenAttention, 0, 0, ""}, {"218"}, 0},
      {{tray::kRaiseAttention, 0, 0, ""}, {"raise 218"}, 0},
      {{tray::kImportStatus, 0, 0, ""}, {}, 0},  // no payload: nothing opens
      {{tray::kImportStatus, 0, 0, "web1:a"}, {"220 web1:a"}, 0},
      {{tray::kImportStatus, 0, 0, "web1:b"}, {"add web1:b"}, 0},
      {{tray::kRefreshIcon, 1, 0, ""}, {"icon+balloon"}, 0},
      {{tray::kIconCallback, 103, tray::kRButtonUp, ""}, {"icon 103 517"}, 1},
      {{tray::kCommand, tray::kCmdSettings, 0, ""}, {"console"}, 0},
      {{tray::kCommand, tray::kCmdShowLog, 0, ""}, {"210"}, 0},
      {{tray::kCommand, 999, 0, ""}, {}, 0},
      {{tray::kCommand, tray::kCmdClose, 0, ""}, {"shutdown"}, 0},
      {{tray::kQuitTray, 0, 0, ""}, {"shutdown"}, 0},
      {{4242, 0, 0, ""}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.message);
    EXPECT_EQ(listener.HandleMessage(c.message), c.result);
    EXPECT_EQ(Seen(), c.seen);
  }
  EXPECT_EQ(system.configurationKeys, 0);
  Send(tray::kCreateConfiguration);
  EXPECT_EQ(system.configurationKeys, 1);
}

TEST_F(ListenerFixture, AboutOpensOnceThenIsActivated) {
  Send(tray::kCommand, tray::kCmdAbout);
  Send(tray::kCommand, tray::kCmdAbout);
  EXPECT_EQ(Seen(), (std::vector<std::string>{"10001", "activate 10001"}));
  manager.SetAboutOpen(false);
  Send(tray::kCommand, tray::kCmdAbout);
  EXPECT_EQ(Seen(), (std::vector<std::string>{"10001"}));
}

TEST_F(ListenerFixture, ShellRestartAddsTheIconWithTheBalloonAfterAnAlert) {
  listener.OnShellRestarted();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"icon only"}));
  manager.DispatchNotice({"BOX1", 6, "<Time>1</Time>", false, 0, ""});
  listener.OnShellRestarted();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"icon+balloon"}));
}

// A kind-255 notice ends up in the one stop path, through the listener.
TEST_F(ListenerFixture, QuitNoticeReachesShutdown) {
  manager.DispatchNotice({"BOX1", 255, "", false, 0, ""});
  for (const auto& p : poster.Take()) listener.HandleMessage({p.message, p.wParam, 0, p.text});
  EXPECT_EQ(Seen(), (std::vector<std::string>{"shutdown"}));
}

}  // namespace
