// Root Apache's runtime folder, made by qmapache through descriptors only:
// built in a fresh folder of root's alone and renamed into place, the old
// one closed to everybody before it goes, Apache's logs kept. What a member
// of the system's group made or swaps is never removed, chowned or chmodded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/system_group.h"
#include "platform/testing/fingerprint.h"
#include "platform/testing/other_user.h"
#include "platform/testing/racer.h"
#include "platform/testing/test_env.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string err;
};

// Runs a program as root with the arguments; its status and standard error.
Outcome RunAsRoot(const std::vector<std::string>& argv) {
  int err[2];
  if (::pipe(err) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(err[1], STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(err[0]);
    ::close(err[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(err[1]);
  Outcome out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) out.err.append(buffer, n);
  ::close(err[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return out;
}

Outcome Prepare(const std::string& runtime) {
  return RunAsRoot({QM_QMAPACHE_PATH, "prepare", QM_BUILD_FOLDER, runtime, QM_SITE_FOLDER});
}

class QmApache : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root prepares what root Apache loads";
    // Members pass through the test's folder.
    ::chmod(qm::testing::TestRoot().c_str(), 0711);
    // A folder of root's outside, with contents, that no member's link may
    // get root to change.
    decoy_ = qm::testing::TestRoot() + "/decoy";
    fs::create_directories(decoy_ + "/modules");
    fs::create_directories(decoy_ + "/run");
    std::ofstream(decoy_ + "/modules/keep") << "root's own";
    ::chmod((decoy_ + "/modules/keep").c_str(), 0600);
    ::chmod(decoy_.c_str(), 0700);
    before_ = qm::testing::Fingerprint(decoy_);
  }
  // A parent folder for a runtime, root's, with `mode`.
  std::string Parent(const std::string& name, mode_t mode) {
    const std::string parent = qm::testing::TestRoot() + "/" + name;
    fs::create_directories(parent);
    ::chown(parent.c_str(), 0, qm::SystemGroupId());
    ::chmod(parent.c_str(), mode);
    return parent;
  }

  std::string decoy_, before_;
};

TEST_F(QmApache, BuildsTheRuntimeForRootAloneAndKeepsApachesLogs) {
  const std::string runtime = Parent("fresh", 0755) + "/apache";
  Outcome made = Prepare(runtime);
  ASSERT_EQ(made.status, 0) << made.err;
  for (const char* folder : {"", "/modules", "/lib", "/site", "/run", "/log"}) {
    SCOPED_TRACE(folder);
    struct stat st {};
    ASSERT_EQ(::lstat((runtime + folder).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, qm::SystemGroupId());
    EXPECT_EQ(st.st_mode & 07777, 0750u);
  }
  struct stat module {};
  ASSERT_EQ(::stat((runtime + "/modules/Brackwater.so").c_str(), &module), 0);
  EXPECT_EQ(module.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((runtime + "/site/index.html").c_str(), &module), 0);
  EXPECT_EQ(module.st_mode & 07777, 0640u);
  EXPECT_FALSE(fs::is_empty(runtime + "/lib"));

  // Again: a fresh runtime in its place, Apache's logs moved along, nothing
  // of the old one left beside it.
  std::ofstream(runtime + "/log/error.log") << "kept";
  ::chmod((runtime + "/log/error.log").c_str(), 0640);
  std::ofstream(runtime + "/modules/stale.so") << "old";
  made = Prepare(runtime);
  ASSERT_EQ(made.status, 0) << made.err;
  std::ostringstream log;
  log << std::ifstream(runtime + "/log/error.log").rdbuf();
  EXPECT_EQ(log.str(), "kept");
  EXPECT_FALSE(fs::exists(runtime + "/modules/stale.so"));
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(fs::path(runtime).parent_path())) {
    beside.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"apache"});
}

// What a member may have made before root's first start (while an earlier
// layout let the group write the runtime root) or where root was pointed:
// each is refused with its reason, and nothing outside changes.
TEST_F(QmApache, WhatAMemberMadeIsRefusedAndNothingOutsideChanges) {
  const gid_t group = qm::SystemGroupId();
  struct Case {
    const char* what;
    std::function<std::string()> setUp;  // answers the runtime folder to prepare
    const char* reason;
  } cases[] = {
      {"a parent the group may write (the earlier runtime root, 3770)",
       [&] { return Parent("earlier", 03770) + "/apache"; }, "is writable by its group"},
      {"a parent of another user",
       [&] {
         const std::string parent = Parent("theirs", 0755);
         ::chown(parent.c_str(), qm::testing::kNobody, qm::testing::kNoGroup);
         return parent + "/apache";
       },
       "belongs to user 65534"},
      {"a member's link to a folder of root's",
       [&] {
         const std::string runtime = Parent("linked", 0755) + "/apache";
         ::symlink(decoy_.c_str(), runtime.c_str());
         ::lchown(runtime.c_str(), qm::testing::kNobody, group);
         return runtime;
       },
       "is a link"},
      {"a member's folder",
       [&] {
         const std::string runtime = Parent("folder", 0755) + "/apache";
         ::mkdir(runtime.c_str(), 0770);
         ::chown(runtime.c_str(), qm::testing::kNobody, group);
         return runtime;
       },
       "belongs to user 65534"},
      {"a member's link above",
       [&] {
         const std::string parent = Parent("above", 0755);
         const std::string link = fs::temp_directory_path().string() + "/" +
                                  fs::path(qm::testing::TestRoot()).filename().string() + ".above";
         ::symlink(parent.c_str(), link.c_str());
         ::lchown(link.c_str(), qm::testing::kNobody, group);
         return link + "/apache";
       },
       "is a link of user 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string runtime = c.setUp();
    const Outcome refused = Prepare(runtime);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("qmapache: refusing " + runtime + ": "), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find(c.reason), std::string::npos) << refused.err;
    EXPECT_EQ(qm::testing::Fingerprint(decoy_), before_);
  }
  ::unlink((fs::temp_directory_path().string() + "/" +
            fs::path(qm::testing::TestRoot()).filename().string() + ".above")
               .c_str());
}

// Finding the runtime root of an earlier layout (3770: the group could add
// entries), root's install step and qmapache run while members race to put
// a link to a folder of root's, or a folder of their own, where the runtime
// goes, 10,000 times. Root never changes the folder the link names: every
// run either refuses what a member made, saying so, or builds the runtime
// as root's own. A run takes about half a second (a shell and qmapache), and
// more on a loaded machine: the members race for 12 s, not for a count of
// swaps, so that even there the race meets several runs.
TEST_F(QmApache, ARuntimeSwappedWhileItIsPreparedIsNeverTouched) {
  const gid_t group = qm::SystemGroupId();
  const std::string root = Parent("raced", 03770);
  const std::string runtime = root + "/apache";
  int turn = 0;
  qm::testing::Racer racer(
      [&] {
        const std::string next = root + "/next." + std::to_string(::getpid());
        switch (++turn % 3) {
          case 0:
            return ::symlink(decoy_.c_str(), next.c_str()) == 0 &&
                   ::rename(next.c_str(), runtime.c_str()) == 0;
          case 1:
            return ::unlink(runtime.c_str()) == 0 || ::rmdir(runtime.c_str()) == 0;
          default:
            return ::mkdir(runtime.c_str(), 0777) == 0;
        }
      },
      group, std::numeric_limits<int>::max(), std::chrono::seconds(12));
  int runs = 0, refusedByInstall = 0, built = 0;
  std::string refusals;
  while (racer.Running()) {
    // The runtime root as the earlier layout left it, without root's runtime.
    ::chmod(root.c_str(), 03770);
    std::error_code ec;
    fs::remove_all(runtime, ec);
    const Outcome install =
        RunAsRoot({"/bin/bash", "-c", ". \"$0\" && qm_runtime_folders \"$1\" \"$2\"",
                   QM_RUNTIME_FOLDERS_SCRIPT, root, std::to_string(group)});
    ++runs;
    if (install.status != 0) {
      ++refusedByInstall;
      EXPECT_NE(install.err.find("refusing " + runtime), std::string::npos) << install.err;
      continue;
    }
    const Outcome made = Prepare(runtime);
    if (made.status != 0) {
      refusals += made.err;
      continue;
    }
    ++built;
    struct stat st {};
    ASSERT_EQ(::lstat(runtime.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
  }
  EXPECT_GT(racer.Wait(), 100) << "the members did not race";
  EXPECT_GT(runs, 3);
  EXPECT_EQ(refusals, "");
  EXPECT_EQ(qm::testing::Fingerprint(decoy_), before_)
      << "root changed the folder a member's link named";
  std::cout << runs << " runs: " << refusedByInstall << " refused a member's entry, " << built
            << " built the runtime\n";
}

}  // namespace
