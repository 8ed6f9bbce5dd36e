// The settings store's folder (the runtime root) is made for the system's
// group whatever the umask: under umask 000 it used to be open to everyone,
// and any local user could replace registry.sqlite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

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

  const std::string store = root + "/registry.sqlite";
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

}  // namespace
