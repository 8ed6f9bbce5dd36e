// The folder the databases live in: db/ below the runtime root is a folder
// of the system, made for the system's group whatever the umask, and never
// reached through a link or taken from another user.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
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

TEST(DatabaseFolder, MadeWithMode3770AndTheGroupWhateverTheUmask) {
  std::optional<ScopedEnv> group;
  if (::geteuid() == 0 && ::getgrnam("nogroup") != nullptr) {
    group.emplace("QUILLMARCH_GROUP", "nogroup");
  }
  qm::testing::ScopedUmask umask(0);
  ScopedEnv root("QUILLMARCH_ROOT", qm::testing::TestRoot() + "/fresh");
  ASSERT_EQ(OpenError("Database=RMDB"), S_OK);
  // The runtime root is root's alone; db/ is sticky besides (members never
  // rename or remove another's entry).
  for (const auto& [folder, mode] :
       {std::pair{qm::RuntimeRoot(), 02751u}, std::pair{qm::RuntimePath("db"), 03770u}}) {
    SCOPED_TRACE(folder);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_gid, qm::SystemGroupId());
  }
}

// A link in place of db/ (as a member could put there while the runtime root
// was the group's to write): the database is not opened through it. Nor is
// a db/ that another user made.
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

// The group writes into db/: a member may have made a folder, a database or
// a companion file there under a name the service uses before the service
// did. Root opens none of them: each is refused with its reason, and
// nothing outside db/ is touched.
TEST(DatabaseFolder, WhatAMemberMadeInTheDatabaseFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a member of the group";
  const gid_t group = qm::SystemGroupId();
  struct Case {
    const char* what;
    const char* connection;                           // with %DB% for the db folder
    std::function<int(const std::string& db)> plant;  // as the member; 0 when done
  } cases[] = {
      {"a folder of its own for a Data Source", "Data Source=%DB%/mine/RMDB.sqlite",
       [](const std::string& db) { return ::mkdir((db + "/mine").c_str(), 0770); }},
      {"a link as a folder for a Data Source", "Data Source=%DB%/mine/RMDB.sqlite",
       [](const std::string& db) { return ::symlink("/etc", (db + "/mine").c_str()); }},
      {"the database itself", "Database=RMDB",
       [](const std::string& db) {
         const int fd = ::open((db + "/RMDB.sqlite").c_str(), O_CREAT | O_WRONLY, 0660);
         return fd >= 0 ? ::close(fd) : 1;
       }},
      {"the write-ahead log", "Database=RMDB",
       [](const std::string& db) {
         const int fd = ::open((db + "/RMDB.sqlite-wal").c_str(), O_CREAT | O_WRONLY, 0660);
         return fd >= 0 ? ::close(fd) : 1;
       }},
      {"a link as the shared-memory file", "Database=RMDB",
       [](const std::string& db) {
         return ::symlink("/etc/passwd", (db + "/RMDB.sqlite-shm").c_str());
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv root("QUILLMARCH_ROOT", qm::testing::TestRoot() + "/member" + std::to_string(n++));
    std::string why;
    ASSERT_TRUE(qm::EnsureRuntimeFolder("db", &why)) << why;
    ::chmod(qm::testing::TestRoot().c_str(), 0711);
    const std::string db = qm::RuntimePath("db");
    ASSERT_EQ(qm::testing::RunAsNobody([&] { return c.plant(db); }, group), 0);
    std::string connection = c.connection;
    if (connection.find("%DB%") != std::string::npos) {
      connection.replace(connection.find("%DB%"), 4, db);
    }
    EXPECT_EQ(OpenError(connection), E_ACCESSDENIED);
  }
  // A folder root makes below db/ is used, and made 3770 like db/.
  ScopedEnv root("QUILLMARCH_ROOT", qm::testing::TestRoot() + "/roots");
  EXPECT_EQ(OpenError("Data Source=" + qm::RuntimePath("db") + "/fleet/RMDB.sqlite"), S_OK);
  struct stat st {};
  ASSERT_EQ(::stat((qm::RuntimePath("db") + "/fleet").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 03770u);
}

}  // namespace
