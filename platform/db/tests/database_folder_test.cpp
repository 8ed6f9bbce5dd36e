// The folder the databases live in: db/ below the runtime root is a folder
// of the system, made for the system's group whatever the umask, and never
// reached through a link or taken from another user.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/base/paths.h"
#include "platform/base/system_group.h"
#include "platform/com/com_error.h"
#include "platform/db/connection.h"
#include "platform/testing/other_user.h"
#include "platform/testing/test_env.h"

namespace {

using qm::db::Connection;
using qm::testing::ScopedEnv;

HRESULT OpenError(const std::string& connectionString) {
  try {
    Connection conn;
    conn.Open(connectionString);
  } catch (const _com_error& e) {
    return e.Error();
  }
  return S_OK;
}

TEST(DatabaseFolder, MadeWithMode2770AndTheGroupWhateverTheUmask) {
  std::optional<ScopedEnv> group;
  if (::geteuid() == 0 && ::getgrnam("nogroup") != nullptr) {
    group.emplace("QUILLMARCH_GROUP", "nogroup");
  }
  qm::testing::ScopedUmask umask(0);
  ScopedEnv root("QUILLMARCH_ROOT", qm::testing::TestRoot() + "/fresh");
  ASSERT_EQ(OpenError("Database=RMDB"), S_OK);
  // The runtime root is sticky besides (members never remove another's).
  for (const auto& [folder, mode] :
       {std::pair{qm::RuntimeRoot(), 03770u}, std::pair{qm::RuntimePath("db"), 02770u}}) {
    SCOPED_TRACE(folder);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_gid, qm::SystemGroupId());
  }
}

// A member of the group can put a link in place of db/ (the runtime root is
// group-writable): the database is not opened through it. Nor is a db/ that
// another user made.
TEST(DatabaseFolder, LinkOrForeignFolderIsRefused) {
  ScopedEnv root("QUILLMARCH_ROOT", qm::testing::TestRoot() + "/planted");
  std::string why;
  ASSERT_TRUE(qm::EnsureRuntimeFolder("", &why)) << why;
  const std::string elsewhere = qm::testing::TestRoot() + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), qm::RuntimePath("db").c_str()), 0);
  EXPECT_EQ(OpenError("Database=RMDB"), E_ACCESSDENIED);
  struct stat st {};
  EXPECT_NE(::stat((elsewhere + "/RMDB.sqlite").c_str(), &st), 0);

  if (::geteuid() != 0) return;
  ASSERT_EQ(::unlink(qm::RuntimePath("db").c_str()), 0);
  ASSERT_EQ(::mkdir(qm::RuntimePath("db").c_str(), 0770), 0);
  ASSERT_EQ(::chown(qm::RuntimePath("db").c_str(), qm::testing::kNobody, qm::testing::kNoGroup), 0);
  EXPECT_EQ(OpenError("Database=RMDB"), E_ACCESSDENIED);
}

}  // namespace
