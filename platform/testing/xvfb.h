// Runs programs from tests, and tests of this test program again on an X
// display of their own (xvfb-run -a picks a free one), where fonts, window
// frames and pictures are those a person sees. Header only.
//
//   if (!qm::testing::HaveXvfb()) GTEST_SKIP() << "xvfb-run is not installed";
//   EXPECT_EQ(qm::testing::RunUnderXvfb("Suite.Picture", {"QM_PICTURE=/tmp/a.png"}), 0);
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace qm::testing {

inline bool HaveXvfb() { return ::access("/usr/bin/xvfb-run", X_OK) == 0; }

// Runs a program (found on PATH) to its end; its exit status, or -1 when it
// could not be run or did not exit.
inline int RunProgram(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Runs this program with --gtest_filter=`filter` under xvfb-run on Qt's X
// platform, with `env` ("NAME=value") added; answers its exit status, or -1
// when it could not be run or did not exit.
inline int RunUnderXvfb(const std::string& filter, const std::vector<std::string>& env) {
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  std::vector<std::string> argv = {"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "env", "QT_QPA_PLATFORM=xcb"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(std::string(self, static_cast<std::size_t>(n)));
  argv.push_back("--gtest_filter=" + filter);
  return RunProgram(std::move(argv));
}

}  // namespace qm::testing
