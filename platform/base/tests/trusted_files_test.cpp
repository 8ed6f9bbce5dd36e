// What a privileged process may load, run or trust: files and folders only
// root, this process's user or the runtime root's owner can change, opened
// level by level and used through the descriptors that were checked.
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

// A folder below /tmp (sticky, root's) that is this test's own, mode 0755.
std::string OwnTop(const char* name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / name).string() + ".XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  ::chmod(tmpl.c_str(), 0755);
  return tmpl;
}

TEST(TrustedFiles, OwnerModesAndFoldersDecide) {
  const std::string top = OwnTop("qmtrust");
  ASSERT_FALSE(top.empty());
  struct Case {
    const char* what;
    mode_t folderMode, fileMode;
    bool otherOwner, link;
    bool trusted;
    const char* why;
  } cases[] = {
      {"own file in own folder", 0755, 0755, false, false, true, ""},
      {"reached through an own link in an own folder", 0755, 0644, false, true, true, ""},
      {"file writable by its group", 0755, 0664, false, false, false, "is writable by its group"},
      {"file writable by others", 0755, 0646, false, false, false, "is writable by others"},
      {"folder writable by its group", 0775, 0644, false, false, false, "is writable by its group"},
      {"folder writable by all", 0777, 0644, false, false, false, "is writable by others"},
      {"link in a folder its group may write", 0775, 0644, false, true, false,
       "is writable by its group"},
      {"file of another user", 0755, 0644, true, false, false, "belongs to user 65534"},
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
    const qm::TrustedPath opened = qm::OpenTrusted(path, qm::TrustedKind::kFile, &why);
    EXPECT_EQ(static_cast<bool>(opened), c.trusted) << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_EQ(qm::IsTrustedFolder(folder, nullptr), c.folderMode == 0755);
    if (opened) {
      // What was checked: its real place, its folder and its name there.
      EXPECT_EQ(opened.path(), folder + "/file");
      EXPECT_EQ(opened.name(), "file");
      std::string bytes;
      EXPECT_TRUE(qm::ReadTrustedFile(path, &bytes, &why)) << why;
      EXPECT_EQ(bytes, "x");
    }
  }
  std::string why;
  EXPECT_FALSE(qm::IsTrustedFile("relative/file", &why));
  EXPECT_NE(why.find("is not absolute"), std::string::npos) << why;
  EXPECT_FALSE(qm::OpenTrusted(top + "/missing", qm::TrustedKind::kFile, &why));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_NE(why.find("does not exist"), std::string::npos) << why;
  EXPECT_FALSE(qm::IsTrustedFile(top, &why));
  EXPECT_NE(why.find("is not a regular file"), std::string::npos) << why;
  EXPECT_FALSE(qm::IsTrustedFolder(top + "/0/file", nullptr));
  EXPECT_TRUE(qm::IsTrustedFolder(top + "/0/../0/.", &why)) << why;
  std::string bytes;
  EXPECT_FALSE(qm::ReadTrustedFile(top + "/0/file", &bytes, &why, 0));
  EXPECT_NE(why.find("is larger than 0 bytes"), std::string::npos) << why;
  std::filesystem::remove_all(top);
}

// Links are followed only where nobody else could have made them: a link of
// root's in a folder of root's (Debian's /lib -> usr/lib) is fine; a link in
// a sticky folder anyone may write into (/tmp), or one another user owns,
// is refused even when it points at a trusted file.
TEST(TrustedFiles, LinksOnTheWayMustBeTrustedOnesInTrustedFolders) {
  std::string why;
  struct stat lib {};
  if (::lstat("/lib", &lib) == 0 && S_ISLNK(lib.st_mode)) {
    EXPECT_TRUE(qm::IsTrustedFolder("/lib", &why)) << why;
  }
  EXPECT_TRUE(qm::IsTrustedFile("/bin/sh", &why)) << why;
  const std::string top = OwnTop("qmtrustlinks");
  ASSERT_FALSE(top.empty());
  std::ofstream(top + "/file") << "x";
  ASSERT_EQ(::chmod((top + "/file").c_str(), 0644), 0);
  const std::string inTmp = std::filesystem::temp_directory_path().string() + "/" +
                            std::filesystem::path(top).filename().string() + ".link";
  ASSERT_EQ(::symlink((top + "/file").c_str(), inTmp.c_str()), 0);
  EXPECT_FALSE(qm::IsTrustedFile(inTmp, &why));
  EXPECT_NE(why.find("is a link in a folder others may write into"), std::string::npos) << why;
  ::unlink(inTmp.c_str());
  // A link that loops is refused, not followed for ever.
  ASSERT_EQ(::symlink("loop", (top + "/loop").c_str()), 0);
  EXPECT_FALSE(qm::IsTrustedFile(top + "/loop", &why));
  EXPECT_NE(why.find("one link too many"), std::string::npos) << why;
  if (::geteuid() == 0) {
    ASSERT_EQ(::symlink("file", (top + "/theirs").c_str()), 0);
    ASSERT_EQ(::lchown((top + "/theirs").c_str(), qm::testing::kNobody, qm::testing::kNoGroup), 0);
    EXPECT_FALSE(qm::IsTrustedFile(top + "/theirs", &why));
    EXPECT_NE(why.find("is a link of user 65534"), std::string::npos) << why;
  }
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
