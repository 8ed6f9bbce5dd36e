#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base/hresult.h"
#include "platform/base/machine_names.h"
#include "platform/base/module_path.h"
#include "platform/base/text.h"

namespace {

std::string RealPath(const char* p) {
  char buf[PATH_MAX];
  return realpath(p, buf) ? buf : "";
}

TEST(ModulePath, ProgramAndLibrary) {
  const std::string exe = qm::ProgramPath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe, RealPath("/proc/self/exe"));
  EXPECT_EQ(qm::ThisModulePath(), exe);
  EXPECT_EQ(qm::ModulePathOf(reinterpret_cast<const void*>(&RealPath)), exe);
  // The platform library is a module of its own, loaded beside the program.
  const std::string platformLib = qm::ModulePathOf(reinterpret_cast<const void*>(&qm::ProgramPath));
  EXPECT_EQ(qm::FolderOf(platformLib).substr(qm::FolderOf(platformLib).rfind('/')), "/lib");
  EXPECT_NE(platformLib.find("libplatform_base.so"), std::string::npos) << platformLib;
  EXPECT_EQ(qm::FolderOf(exe) + "/platform_base_tests", exe);

  void* lib = dlopen(QM_MODULE_PROBE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  const void* probe = dlsym(lib, "qm_module_probe");
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(qm::ModulePathOf(probe), RealPath(QM_MODULE_PROBE));
  // libc's own file for one of its functions
  EXPECT_NE(qm::ModulePathOf(reinterpret_cast<const void*>(&::getpid)).find("libc"),
            std::string::npos);
  dlclose(lib);
  int onStack = 0;
  EXPECT_EQ(qm::ModulePathOf(&onStack), "");
}

TEST(ModulePath, FolderOf) {
  EXPECT_EQ(qm::FolderOf("/usr/lib/x.so"), "/usr/lib");
  EXPECT_EQ(qm::FolderOf("/x"), "/");
  EXPECT_EQ(qm::FolderOf("x"), "");
}

TEST(MachineNames, NetBiosName) {
  struct Case {
    const char* host;
    const char* name;
  };
  const Case cases[] = {
      {"web01.corp.example.com", "WEB01"},
      {"Web-Server-Number-Twenty", "WEB-SERVER-NUMB"},
      {"a.b", "A"},
      {"plain", "PLAIN"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qm::NetBiosNameFromHost(c.host), c.name) << c.host;
  EXPECT_EQ(qm::ComputerName(), qm::NetBiosNameFromHost(qm::DnsHostName()));
}

TEST(MachineNames, SameInEveryProcess) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string name = qm::ComputerName();
    const ssize_t w = write(fds[1], name.data(), name.size());
    _exit(w == static_cast<ssize_t>(name.size()) ? 0 : 1);
  }
  close(fds[1]);
  char buf[64];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), qm::ComputerName());
}

TEST(MachineNames, Win32Buffers) {
  const std::string name = qm::ComputerName();
  char buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof buf;
  ASSERT_TRUE(GetComputerNameA(buf, &size));
  EXPECT_EQ(size, name.size());
  EXPECT_EQ(std::string(buf), name);
  char16_t wbuf[16];
  size = 16;
  ASSERT_TRUE(GetComputerNameW(wbuf, &size));
  EXPECT_EQ(std::u16string(wbuf), qm::Utf8ToUtf16(name));
  if (!name.empty()) {
    size = static_cast<DWORD>(name.size());  // no room for the NUL
    EXPECT_FALSE(GetComputerNameA(buf, &size));
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, name.size() + 1);
  }

  const std::string user = qm::UserName();
  ASSERT_FALSE(user.empty());
  char ubuf[256];
  size = sizeof ubuf;
  ASSERT_TRUE(GetUserNameA(ubuf, &size));
  EXPECT_EQ(size, user.size() + 1);
  EXPECT_EQ(std::string(ubuf), user);
  size = 1;
  EXPECT_FALSE(GetUserNameA(ubuf, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, user.size() + 1);
}

}  // namespace
