// What a privileged process may load, run or trust: files and folders only
// root, this process's user or the runtime root's owner can change.
#include "platform/base/trusted_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/other_user.h"
#include "platform/testing/test_env.h"

namespace {

TEST(TrustedFiles, OwnerModesAndFoldersDecide) {
  // Below /tmp (sticky, root's): the folders here are this test's own.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qmtrust.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string top = tmpl;
  ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
  struct Case {
    const char* what;
    mode_t folderMode, fileMode;
    bool otherOwner, link;
    bool trusted, isProtected;
    const char* why;
  } cases[] = {
      {"own file in own folder", 0755, 0755, false, false, true, true, ""},
      {"reached through a link", 0755, 0644, false, true, true, true, ""},
      {"file writable by its group", 0755, 0664, false, false, false, false, "writable by its group"},
      {"file writable by others", 0755, 0646, false, false, false, false, "writable by others"},
      {"folder writable by its group", 0775, 0644, false, false, false, true, "writable by its group"},
      {"folder writable by all", 0777, 0644, false, false, false, true, "writable by others"},
      {"file of another user", 0755, 0644, true, false, false, false, "belongs to user 65534"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.otherOwner && ::geteuid() != 0) continue;
    const std::string folder = top + "/" + std::to_string(n++);
    std::string path = qm::testing::PlantFile(
        folder, "file", c.folderMode, c.fileMode, c.otherOwner, [&](const std::string& file) {
          std::ofstream(file) << "x";
          return !c.link || ::symlink("file", (folder + "/link").c_str()) == 0;
        });
    ASSERT_FALSE(path.empty());
    if (c.link) path = folder + "/link";
    std::string why;
    EXPECT_EQ(qm::IsTrustedFile(path, &why), c.trusted) << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_EQ(qm::IsProtectedFile(path, nullptr), c.isProtected);
    EXPECT_EQ(qm::IsTrustedFolder(folder, nullptr), c.folderMode == 0755);
  }
  std::string why;
  EXPECT_FALSE(qm::IsTrustedFile("relative/file", &why));
  EXPECT_NE(why.find("is not absolute"), std::string::npos) << why;
  EXPECT_FALSE(qm::IsTrustedFile(top + "/missing", &why));
  EXPECT_FALSE(qm::IsTrustedFile(top, &why));
  EXPECT_NE(why.find("is not a regular file"), std::string::npos) << why;
  EXPECT_FALSE(qm::IsTrustedFolder(top + "/0/file", nullptr));
  std::filesystem::remove_all(top);
}

TEST(TrustedFiles, TheRuntimeRootsOwnerIsTrusted) {
  EXPECT_TRUE(qm::IsTrustedOwner(0));
  EXPECT_TRUE(qm::IsTrustedOwner(::geteuid()));
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the runtime root to another user";
  const std::string root = qm::testing::TestRoot() + "/svcroot";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  qm::testing::ScopedEnv env("QUILLMARCH_ROOT", root);
  EXPECT_FALSE(qm::IsTrustedOwner(qm::testing::kNobody));
  ASSERT_EQ(::chown(root.c_str(), qm::testing::kNobody, qm::testing::kNoGroup), 0);
  EXPECT_TRUE(qm::IsTrustedOwner(qm::testing::kNobody));
}

}  // namespace
