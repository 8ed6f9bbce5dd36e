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
#include "platform/testing/stderr_capture.h"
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
  EXPECT_EQ(st.st_mode & 07777, 02751u);  // only root writes: nobody adds or moves entries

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

// A store in place of root's that someone else could have written: a
// member's folder where root's was (a member cannot move root's aside, the
// runtime root being root's alone, but a root of an older layout let it), a
// file of the store or its folder belongs to another user, is a link, or is
// writable by the group (as an earlier layout made it). Root reads nothing
// from it and never mends it: its writes fail too, and the modes stay.
TEST_F(MachineStore, AStoreOthersCouldWriteIsNotUsed) {
  struct Case {
    const char* what;
    std::function<int(const std::string& folder)> spoil;  // 0 when done
    bool asMember;
  } cases[] = {
      {"a member's folder in place of root's",
       [](const std::string& folder) {
         const int moved = qm::testing::RunAsNobody(
             [&] { return ::rename(folder.c_str(), (folder + ".old").c_str()) == 0 ? 1 : 0; },
             qm::SystemGroupId());
         if (moved != 0) return 5;  // the sticky runtime root lets no member move it
         if (::rename(folder.c_str(), (folder + ".old").c_str()) != 0) return 1;
         if (::mkdir(folder.c_str(), 0755) != 0) return 2;
         if (::chown(folder.c_str(), qm::testing::kNobody, qm::SystemGroupId()) != 0) return 6;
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
         ::chown((folder + "/registry.sqlite").c_str(), qm::testing::kNobody, qm::SystemGroupId());
         return !copied ? 3 : rc == SQLITE_OK ? 0 : 4;
       },
       false},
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
      {"the store is writable by its group",
       [](const std::string& folder) {
         return ::chmod((folder + "/registry.sqlite").c_str(), 0660);
       },
       false},
      {"the counter is writable by its group",
       [](const std::string& folder) {
         return ::chmod((folder + "/registry.sqlite-seq").c_str(), 0660);
       },
       false},
      {"the folder is writable by its group",
       [](const std::string& folder) { return ::chmod(folder.c_str(), 02770); }, false},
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
    struct stat before {};
    ASSERT_EQ(::stat((folder + "/registry.sqlite").c_str(), &before), 0);
    qm::testing::StderrCapture err;
    EXPECT_EQ(InFreshProcess([] {
                DWORD value = 0;
                if (mode(&value) != ERROR_ACCESS_DENIED) return 1;
                RegKey key;
                if (key.Create(HKEY_LOCAL_MACHINE, kConfig, KEY_ALL_ACCESS) != ERROR_ACCESS_DENIED)
                  return 2;
                return 0;
              }),
              0);
    EXPECT_NE(err.Text().find("settings store refused: "), std::string::npos) << err.Text();
    struct stat after {};
    ASSERT_EQ(::stat((folder + "/registry.sqlite").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
}

// The single store of an older version, in the runtime root, is moved into
// the machine store by root's first use, with what it held (also what was
// still in its write-ahead log), when nobody but root could have written
// it. While the runtime root was the group's to write, a member could have
// made any of it: a store of its own (with a service whose program is its
// own), a link to one of root's stores elsewhere, a companion file beside
// root's. Each is refused with a clear message and left as it is, and root
// starts a fresh store instead of taking anything from it.
TEST_F(MachineStore, AnOlderStoreIsMovedInOnlyWhenNobodyElseCouldHaveWrittenIt) {
  // The older store: a store made elsewhere, in WAL mode with its last
  // change still in the log, copied to the old place.
  const std::string scratch = root_ + ".scratch";
  ASSERT_EQ(InFreshProcess([&] {
              ::setenv("QUILLMARCH_ROOT", scratch.c_str(), 1);
              store(7);
              return ::testing::Test::HasFailure() ? 1 : 0;
            }),
            0);
  const std::string made = scratch + "/settings/registry.sqlite";
  const auto plant = [&](const std::string& at) {
    std::filesystem::remove(at);
    std::filesystem::copy_file(made, at);
    if (std::filesystem::exists(made + "-wal"))
      std::filesystem::copy_file(made + "-wal", at + "-wal");
    return ::chmod(at.c_str(), 0640) == 0;
  };
  // The old store's place in the runtime root of the case at hand.
  const auto oldStore = [&] { return root_ + "/registry.sqlite"; };
  const gid_t group = qm::SystemGroupId();
  struct Case {
    const char* what;
    std::function<bool()> make;
    const char* reason;  // "" when it is moved in
  } cases[] = {
      {"root's store, closed to others", [&] { return plant(oldStore()); }, ""},
      {"root's store, writable by the group (an earlier layout)",
       [&] { return plant(oldStore()) && ::chmod(oldStore().c_str(), 0660) == 0; },
       "is writable by its group"},
      {"a member's store",
       [&] {
         return plant(oldStore()) && ::chown(oldStore().c_str(), qm::testing::kNobody, group) == 0;
       },
       "belongs to user 65534"},
      {"a member's link to a store of root's elsewhere",
       [&] {
         return plant(root_ + ".elsewhere") &&
                ::symlink((root_ + ".elsewhere").c_str(), oldStore().c_str()) == 0 &&
                ::lchown(oldStore().c_str(), qm::testing::kNobody, group) == 0;
       },
       "is a link"},
      {"a member's write-ahead log beside root's store",
       [&] {
         return plant(oldStore()) &&
                ::chown((oldStore() + "-wal").c_str(), qm::testing::kNobody, group) == 0;
       },
       "registry.sqlite-wal belongs to user 65534"},
      {"a member's shared-memory file beside root's store",
       [&] {
         const int fd = ::open((oldStore() + "-shm").c_str(), O_CREAT | O_WRONLY, 0660);
         return plant(oldStore()) && fd >= 0 && ::fchown(fd, qm::testing::kNobody, group) == 0 &&
                ::close(fd) == 0;
       },
       "registry.sqlite-shm belongs to user 65534"},
      {"a link as the counter beside root's store",
       [&] {
         return plant(oldStore()) && ::symlink("/etc/passwd", (oldStore() + "-seq").c_str()) == 0;
       },
       "registry.sqlite-seq is a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // The runtime root as an earlier layout made it: the group could write.
    ASSERT_TRUE(qm::EnsureSystemFolder(root_, nullptr));
    ASSERT_EQ(::chmod(root_.c_str(), 03770), 0);
    const std::string old = oldStore();
    ASSERT_TRUE(c.make());
    struct stat before {};
    ASSERT_EQ(::lstat(old.c_str(), &before), 0);
    const bool moves = *c.reason == '\0';

    qm::testing::StderrCapture err;
    DWORD value = 0;
    const LONG read = mode(&value);
    if (moves) {
      ASSERT_EQ(read, ERROR_SUCCESS);
      EXPECT_EQ(value, 7u);
      struct stat st {};
      ASSERT_EQ(::stat((settings() + "/registry.sqlite").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_FALSE(std::filesystem::exists(old));
      EXPECT_TRUE(std::filesystem::exists(old + ".moved"));
      store(3);
      ASSERT_EQ(mode(&value), ERROR_SUCCESS);
      EXPECT_EQ(value, 3u);
      continue;
    }
    // Nothing of it is taken, and it stays as it was.
    EXPECT_NE(read, ERROR_SUCCESS);
    EXPECT_NE(err.Text().find("is not moved"), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find(c.reason), std::string::npos) << err.Text();
    struct stat after {};
    ASSERT_EQ(::lstat(old.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_FALSE(std::filesystem::exists(old + ".moved"));
    // Root's store is a fresh one of its own.
    store(3);
    ASSERT_EQ(mode(&value), ERROR_SUCCESS);
    EXPECT_EQ(value, 3u);
  }
}

}  // namespace
