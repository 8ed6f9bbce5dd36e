// The rmapp program itself, on Qt's offscreen platform: it takes the
// service's notices from the service's own sender, shows an alert, and a
// quit notice ends it through the stop path with exit code 0.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/machine_names.h"
#include "platform/testing/child_process.h"

namespace {

int Send(const std::string& computer, int kind, const std::string& text) {
  qm_test::ChildProcess writer;
  if (!writer.Start({QM_TRAY_NOTICE_WRITER, computer, std::to_string(kind), text, "0", "", "3000"})) return -1;
  std::string line;
  if (!writer.ReadLine(&line, std::chrono::seconds(15))) return -1;
  return std::atoi(line.c_str());
}

pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

// The exit status within the wait, or -1 (the program is then killed).
int WaitExit(pid_t pid, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST(rmapp, ShowsAnAlertAndEndsOnAQuitNotice) {
  const pid_t tray = Spawn({QM_RMAPP});
  ASSERT_GT(tray, 0);
  const std::string computer = qm::ComputerName();
  // Ready once its channel answers.
  int answer = 1;
  for (int i = 0; i < 100 && answer != 0; ++i) {
    answer = Send(computer, 5, "");
    if (answer != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(answer, 0);
  EXPECT_EQ(Send(computer, 6, "<Time>12:00</Time><ClientHost>203.0.113.9</ClientHost><Target>/x.asp</Target>"), 0);
  EXPECT_EQ(Send(computer, 3, "<Time>12:01</Time><Target>/y.asp</Target>"), 0);
  EXPECT_EQ(Send(computer, 4, computer + ":imported"), 0);
  EXPECT_EQ(Send(computer, 255, ""), 0);
  EXPECT_EQ(WaitExit(tray, std::chrono::seconds(10)), 0);
  std::ifstream log(std::string(std::getenv("QUILLMARCH_ROOT")) + "/log/rmapp.log", std::ios::binary);
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("Quillmarch NX Tray Dialog application"), std::string::npos);
  EXPECT_NE(text.str().find("CTrayIconManager::lstnWndProc notify Quit"), std::string::npos);
  EXPECT_NE(text.str().find("log end"), std::string::npos);
}

TEST(rmapp, RegistersItsClass) {
  const pid_t reg = Spawn({QM_RMAPP, "RegServer"});
  ASSERT_GT(reg, 0);
  EXPECT_EQ(WaitExit(reg, std::chrono::seconds(10)), 0);
  const pid_t unreg = Spawn({QM_RMAPP, "UnregServer"});
  ASSERT_GT(unreg, 0);
  EXPECT_EQ(WaitExit(unreg, std::chrono::seconds(10)), 0);
}

}  // namespace
