#include "platform/base/system_group.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/base/paths.h"
#include "platform/testing/other_user.h"
#include "platform/testing/test_env.h"

namespace {

using qm::testing::ScopedEnv;
using qm::testing::ScopedUmask;

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A fresh folder inside the test root that another user may pass through.
std::string OpenScratch(const std::string& name) {
  ::chmod(qm::testing::TestRoot().c_str(), 0711);
  const std::string dir = qm::testing::TestRoot() + "/" + name;
  ::mkdir(dir.c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  return dir;
}

// The runtime root gets mode 2751 (only its owner writes: no member can put
// an entry of its own there), db/ and the folders below it 3770 (sticky:
// members write, but never rename or remove another user's entry), log/
// 2770, the folders whose contents root acts on (run/, settings/, rules/,
// dumps/) 2750, all with the system's group, even under umask 000; missing
// folders above the root are made 0755 (nobody but their owner can move the
// runtime root away).
TEST(SystemFolders, MadeWithTheirModesAndTheGroupWhateverTheUmask) {
  // As root the group is visible only when it is not root's own: "nogroup".
  std::optional<ScopedEnv> group;
  if (::geteuid() == 0 && ::getgrnam("nogroup") != nullptr)
    group.emplace("QUILLMARCH_GROUP", "nogroup");
  const gid_t expectedGroup = qm::SystemGroupId();
  ScopedUmask umask(0);
  const std::string above = qm::testing::TestRoot() + "/fresh";
  ScopedEnv root("QUILLMARCH_ROOT", above + "/runtime");
  const struct {
    const char* sub;
    bool isProtected;
    mode_t mode;
  } cases[] = {{"", false, 02751},        {"db", false, 03770},      {"db/fleet", false, 03770},
               {"log", false, 02770},     {"log/web", false, 02770}, {"run", true, 02750},
               {"settings", true, 02750}, {"rules", true, 02750},    {"dumps", true, 02750}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub);
    auto ensure = c.isProtected ? qm::EnsureProtectedRuntimeFolder : qm::EnsureRuntimeFolder;
    std::string why;
    ASSERT_TRUE(ensure(c.sub, &why)) << why;
    ASSERT_TRUE(ensure(c.sub, &why)) << why;  // once more: nothing changes
    const struct stat st = StatOf(qm::RuntimePath(c.sub));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_gid, expectedGroup);
  }
  // The levels above a protected folder keep their own modes, and the
  // runtime root keeps its own mode when a plain folder of the system is
  // asked of it; a runtime root of an earlier layout (3770) gets it back.
  EXPECT_EQ(StatOf(qm::RuntimePath("run")).st_mode & 07777, 02750u);
  std::string why;
  ASSERT_TRUE(qm::EnsureSystemFolder(qm::RuntimeRoot(), &why)) << why;
  EXPECT_EQ(StatOf(qm::RuntimeRoot()).st_mode & 07777, 02751u);
  ASSERT_EQ(::chmod(qm::RuntimeRoot().c_str(), 03770), 0);
  ASSERT_TRUE(qm::EnsureRuntimeFolder("log", &why)) << why;
  EXPECT_EQ(StatOf(qm::RuntimeRoot()).st_mode & 07777, 02751u);
  EXPECT_FALSE(qm::EnsureProtectedRuntimeFolder("", &why));
  if (::geteuid() == 0) {
    // The service's account (here nobody, owning run/) under a root-owned
    // runtime root that its group may write: a member could swap run/, so
    // run/ is refused.
    ::chmod(qm::testing::TestRoot().c_str(), 0711);
    ASSERT_EQ(::chmod(qm::RuntimeRoot().c_str(), 02771), 0);
    ASSERT_EQ(::chown(qm::RuntimePath("run").c_str(), qm::testing::kNobody, expectedGroup), 0);
    EXPECT_EQ(qm::testing::RunAsNobody([] {
                std::string reason;
                if (qm::EnsureProtectedRuntimeFolder("run", &reason)) return 1;
                return reason.find("is writable by the group") != std::string::npos ? 0 : 2;
              }),
              0);
    ASSERT_EQ(::chmod(qm::RuntimeRoot().c_str(), 02751), 0);
  }
  EXPECT_EQ(StatOf(above).st_mode & 07777, 0755u);
  EXPECT_EQ(StatOf(qm::RuntimeRoot() + "/log/web").st_gid, expectedGroup);
}

// A folder of ours with the wrong mode is mended; a link, a file and a
// folder of another user are refused and left exactly as they are.
TEST(SystemFolders, LinksFilesAndForeignFoldersAreRefused) {
  ScopedUmask umask(0);
  const std::string base = qm::testing::TestRoot() + "/cases";
  ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
  const std::string target = base + "/target";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);

  ASSERT_EQ(::mkdir((base + "/ours").c_str(), 0777), 0);
  ASSERT_EQ(::symlink(target.c_str(), (base + "/link").c_str()), 0);
  ASSERT_EQ(::mkdir((base + "/shared").c_str(), 01777), 0);
  ASSERT_EQ(::close(::open((base + "/file").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::mkdir((base + "/foreign").c_str(), 0777), 0);
    ASSERT_EQ(::chown((base + "/foreign").c_str(), qm::testing::kNobody, qm::testing::kNoGroup), 0);
  }
  const struct {
    const char* name;
    bool accepted;
    const char* reason;
  } cases[] = {
      {"ours", true, ""},
      {"link", false, "is a link"},
      {"file", false, "is not a folder"},
      {"foreign", false, "belongs to user 65534"},
      {"ours/../link", false, "is a link"},
      {"shared", false, "is a shared folder"},  // such as /tmp: never changed
  };
  for (const auto& c : cases) {
    if (!root && std::string(c.name) == "foreign") continue;
    SCOPED_TRACE(c.name);
    const std::string path = base + "/" + c.name;
    std::string why;
    EXPECT_EQ(qm::EnsureSystemFolder(path, &why), c.accepted) << why;
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
  EXPECT_EQ(StatOf(base + "/ours").st_mode & 07777, 02770u);
  EXPECT_EQ(StatOf(target).st_mode & 07777, 0755u);  // never changed through the link
  EXPECT_EQ(StatOf(base + "/shared").st_mode & 07777, 01777u);
  if (root) {
    EXPECT_EQ(StatOf(base + "/foreign").st_mode & 07777, 0777u);
  }

  ScopedEnv env("QUILLMARCH_ROOT", base + "/ours");
  std::string why;
  EXPECT_FALSE(qm::EnsureRuntimeFolder("../link", &why));
  EXPECT_FALSE(qm::EnsureRuntimeFolder("link/..", &why));
}

// Another user cannot put anything into a folder of the system, and a
// folder that others may write into and we cannot mend is refused.
TEST(SystemFolders, OthersCannotWriteIntoThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ScopedUmask umask(0);
  const std::string scratch = OpenScratch("others");
  const std::string folder = scratch + "/system";
  std::string why;
  ASSERT_TRUE(qm::EnsureSystemFolder(folder, &why)) << why;
  const std::string open = scratch + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  const int rc = qm::testing::RunAsNobody([&] {
    const int fd = ::open((folder + "/planted").c_str(), O_CREAT | O_WRONLY, 0666);
    if (fd >= 0 || errno != EACCES) return 1;
    std::string reason;
    if (qm::EnsureSystemFolder(open, &reason)) return 2;  // root's, writable by all
    if (reason.find("is writable by others") == std::string::npos) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
