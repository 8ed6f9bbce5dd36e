// The settings store's folders are made whatever the umask: under umask 000
// the runtime root used to be open to everyone, and any local user could
// replace registry.sqlite. The store itself is root's: members of the
// system's group read it and change nothing, and a store someone else could
// have written is not used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "platform/base/system_group.h"
#include "platform/registry/registry.h"
#include "platform/testing/other_user.h"
#include "platform/testing/test_env.h"

namespace {

using qm::registry::RegKey;

TEST(RegistryFolder, AnotherUserCannotReplaceTheStore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  qm::testing::ScopedUmask umask(0);
  // Others may pass through the folders above the runtime root.
  ::chmod(qm::testing::TestRoot().c_str(), 0711);
  const std::string above = qm::testing::TestRoot() + "/open";
  ASSERT_EQ(::mkdir(above.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(above.c_str(), 0755), 0);
  const std::string root = above + "/root";
  qm::testing::ScopedEnv env("QUILLMARCH_ROOT", root);

  RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration",
                       KEY_ALL_ACCESS),
            ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("Mode", 2), ERROR_SUCCESS);
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02770u);

  const std::string store = root + "/settings/registry.sqlite";
  const int rc = qm::testing::RunAsNobody([&] {
    const std::string forged = root + "/forged.sqlite";
    const int fd = ::open(forged.c_str(), O_CREAT | O_WRONLY, 0666);
    if (fd >= 0 || errno != EACCES) return 1;
    if (::rename(store.c_str(), (root + "/old.sqlite").c_str()) == 0) return 2;
    if (::unlink(store.c_str()) == 0) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  DWORD mode = 0;
  EXPECT_EQ(key.QueryDword("Mode", &mode), ERROR_SUCCESS);
  EXPECT_EQ(mode, 2u);
}

const char* const kConfig = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";

// A runtime root of its own for one test, with the Mode value stored by root.
class MachineStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a member of the group";
    // Others may pass through the folders above the runtime root.
    ::chmod(qm::testing::TestRoot().c_str(), 0711);
    std::string tmpl = qm::testing::TestRoot() + "/machine.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    ASSERT_EQ(::chmod(tmpl.c_str(), 0711), 0);
    root_ = tmpl + "/root";
    env_.emplace("QUILLMARCH_ROOT", root_);
  }
  static void store(DWORD mode) {
    RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kConfig, KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword("Mode", mode), ERROR_SUCCESS);
  }
  // Mode as this process reads it now, or the registry's error.
  static LONG mode(DWORD* value) {
    RegKey key;
    const LONG rc = key.Open(HKEY_LOCAL_MACHINE, kConfig, KEY_READ);
    return rc != ERROR_SUCCESS ? rc : key.QueryDword("Mode", value);
  }
  std::string settings() const { return root_ + "/settings"; }

  std::string root_;
  std::optional<qm::testing::ScopedEnv> env_;
};

TEST_F(MachineStore, IsRootsAndTheGroupReadsIt) {
  store(2);
  struct stat st {};
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02750u);
  ASSERT_EQ(::stat((settings() + "/registry.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A member of the group: reads every value; every way to change one is
  // refused, through the registry and around it.
  const int rc = qm::testing::RunAsNobody([&] {
    DWORD value = 0;
    if (mode(&value) != ERROR_SUCCESS || value != 2) return 1;
    RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kConfig, KEY_SET_VALUE) != ERROR_ACCESS_DENIED) return 2;
    if (key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Other", KEY_ALL_ACCESS) != ERROR_ACCESS_DENIED)
      return 3;
    sqlite3* db = nullptr;
    sqlite3_open_v2((settings() + "/registry.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    const int write = sqlite3_exec(db, "UPDATE vals SET data = x'01000000'", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    if (write == SQLITE_OK) return 4;
    const int fd = ::open((settings() + "/registry.sqlite-wal2").c_str(), O_CREAT | O_WRONLY, 0666);
    if (fd >= 0 || errno != EACCES) return 5;
    return 0;
  }, qm::SystemGroupId());
  EXPECT_EQ(rc, 0);
  DWORD value = 0;
  EXPECT_EQ(mode(&value), ERROR_SUCCESS);
  EXPECT_EQ(value, 2u);
}

// Runs body in a forked child of this process (root): a fresh process that
// opens the store anew. Answers its exit code.
int InFreshProcess(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// A store in place of root's that someone else could have written: a member
// moves the folder aside (the runtime root is the group's) and puts its own
// there, or a file of the store belongs to another user, or is a link. Root
// reads nothing from it, and its writes fail too.
TEST_F(MachineStore, AStoreOthersCouldWriteIsNotUsed) {
  struct Case {
    const char* what;
    std::function<int(const std::string& folder)> spoil;  // 0 when done
    bool asMember;
  } cases[] = {
      {"a member's folder in place of root's",
       [](const std::string& folder) {
         if (::rename(folder.c_str(), (folder + ".old").c_str()) != 0) return 1;
         if (::mkdir(folder.c_str(), 0755) != 0) return 2;
         // A copy of root's store (the group reads it), with a value of its own.
         sqlite3* from = nullptr;
         sqlite3* db = nullptr;
         sqlite3_open_v2((folder + ".old/registry.sqlite").c_str(), &from, SQLITE_OPEN_READONLY,
                         nullptr);
         sqlite3_open((folder + "/registry.sqlite").c_str(), &db);
         sqlite3_backup* b = sqlite3_backup_init(db, "main", from, "main");
         const bool copied = b && sqlite3_backup_step(b, -1) == SQLITE_DONE;
         sqlite3_backup_finish(b);
         const int rc = sqlite3_exec(db, "UPDATE vals SET data = x'09000000'", nullptr, nullptr, nullptr);
         sqlite3_close(db);
         sqlite3_close(from);
         return !copied ? 3 : rc == SQLITE_OK ? 0 : 4;
       },
       true},
      {"the store belongs to another user",
       [](const std::string& folder) {
         return ::chown((folder + "/registry.sqlite").c_str(), qm::testing::kNobody, -1);
       },
       false},
      {"the write-ahead log belongs to another user",
       [](const std::string& folder) {
         return ::chown((folder + "/registry.sqlite-wal").c_str(), qm::testing::kNobody, -1);
       },
       false},
      {"the folder belongs to another user",
       [](const std::string& folder) { return ::chown(folder.c_str(), qm::testing::kNobody, -1); },
       false},
      {"the store is a link",
       [](const std::string& folder) {
         if (::rename((folder + "/registry.sqlite").c_str(), (folder + "/elsewhere").c_str()) != 0)
           return 1;
         return ::symlink("elsewhere", (folder + "/registry.sqlite").c_str());
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    store(2);
    const std::string folder = settings();
    ASSERT_EQ(c.asMember ? qm::testing::RunAsNobody([&] { return c.spoil(folder); },
                                                    qm::SystemGroupId())
                         : c.spoil(folder),
              0);
    EXPECT_EQ(InFreshProcess([] {
                DWORD value = 0;
                if (mode(&value) != ERROR_ACCESS_DENIED) return 1;
                RegKey key;
                if (key.Create(HKEY_LOCAL_MACHINE, kConfig, KEY_ALL_ACCESS) != ERROR_ACCESS_DENIED)
                  return 2;
                return 0;
              }),
              0);
  }
}

// The single store of an older version, in the runtime root and writable by
// the group, is moved into the machine store by root's first use, with what
// it held.
TEST_F(MachineStore, AnOlderStoreIsMovedIn) {
  // The older store: a store made elsewhere, copied to the old place.
  const std::string scratch = root_ + ".scratch";
  ASSERT_EQ(InFreshProcess([&] {
              ::setenv("QUILLMARCH_ROOT", scratch.c_str(), 1);
              store(7);
              return ::testing::Test::HasFailure() ? 1 : 0;
            }),
            0);
  ASSERT_TRUE(qm::EnsureSystemFolder(root_, nullptr));
  const std::string old = root_ + "/registry.sqlite";
  {
    sqlite3* from = nullptr;
    sqlite3* to = nullptr;
    ASSERT_EQ(sqlite3_open((scratch + "/settings/registry.sqlite").c_str(), &from), SQLITE_OK);
    ASSERT_EQ(sqlite3_open(old.c_str(), &to), SQLITE_OK);
    sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sqlite3_backup_step(b, -1), SQLITE_DONE);
    EXPECT_EQ(sqlite3_backup_finish(b), SQLITE_OK);
    sqlite3_close(to);
    sqlite3_close(from);
  }
  ASSERT_EQ(::chmod(old.c_str(), 0660), 0);

  DWORD value = 0;
  ASSERT_EQ(mode(&value), ERROR_SUCCESS);
  EXPECT_EQ(value, 7u);
  struct stat st {};
  ASSERT_EQ(::stat((settings() + "/registry.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(old + ".moved"));
  store(3);
  ASSERT_EQ(mode(&value), ERROR_SUCCESS);
  EXPECT_EQ(value, 3u);
}

}  // namespace
