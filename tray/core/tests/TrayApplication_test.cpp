#include "tray/core/TrayApplication.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "Common/foundation/ProLogger.h"
#include "tray/core/tests/tray_fakes.h"

namespace {

// A notice posted into the channel in this process reaches the manager's
// handler; the stop path ends the threads promptly and closes the log.
TEST(TrayApplication, StartDispatchStop) {
  FakeSystem system;
  FakeRemote remote;
  FakePoster poster;
  TrayApplication app(system, remote, poster, "BOX1");
  app.Open();
  ASSERT_TRUE(app.Listen());
  app.Channel().PushNotice({"BOX1", 255, "", false, 0, ""});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<FakePoster::Posted> posted;
  while (posted.empty() && std::chrono::steady_clock::now() < deadline) {
    posted = poster.Take();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].message, tray::kQuitTray);
  const std::string logPath = g_Logger.getLogPath();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(app.Stop(std::chrono::milliseconds(3000)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(g_Logger.isOpen());
  std::ifstream in(logPath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_NE(s.str().find("Quillmarch NX Tray Dialog application"), std::string::npos);
  EXPECT_TRUE(app.Stop());  // once is enough
}

}  // namespace
