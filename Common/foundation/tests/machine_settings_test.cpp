#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Common/foundation/CServiceDependencies.h"
#include "Common/foundation/util.h"
#include "platform/base/machine_names.h"
#include "platform/registry/registry.h"

namespace {

const char* const kConfiguration = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";
const char* const kW3svc = "SYSTEM\\CurrentControlSet\\Services\\W3SVC";

qm::registry::RegKey createKey(const char* path) {
  qm::registry::RegKey key;
  EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS), ERROR_SUCCESS);
  return key;
}

void deleteKey(const char* path) { RegDeleteKey(HKEY_LOCAL_MACHINE, path); }

std::string multi(const std::vector<std::string>& names) {
  std::string v;
  for (const auto& n : names) v += n + '\0';
  return v + '\0';
}

std::string rawDependOn() {
  qm::registry::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kW3svc, KEY_READ) != ERROR_SUCCESS) return "<no key>";
  DWORD type = 0;
  std::vector<BYTE> data;
  if (key.QueryValue("DependOnService", &type, &data) != ERROR_SUCCESS) return "<no value>";
  EXPECT_EQ(type, REG_MULTI_SZ);
  return std::string(data.begin(), data.end());
}

void setDependOn(const std::string& raw) {
  createKey(kW3svc).SetValue("DependOnService", REG_MULTI_SZ, raw.data(), raw.size());
}

TEST(MachineSettings, GettersAnswerThisComputer) {
  deleteKey(kConfiguration);
  EXPECT_EQ(setManagementMachine("ELSEWHERE"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(setNotificationMachine("ELSEWHERE"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  qm::registry::RegKey probe;
  EXPECT_NE(probe.Open(HKEY_LOCAL_MACHINE, kConfiguration, KEY_READ), ERROR_SUCCESS);

  createKey(kConfiguration);
  EXPECT_EQ(setManagementMachine("ELSEWHERE"), ERROR_SUCCESS);
  EXPECT_EQ(setNotificationMachine("THERE"), ERROR_SUCCESS);
  EXPECT_EQ(getManagementMachine(), qm::ComputerName());
  EXPECT_EQ(getNotificationMachine(), qm::ComputerName());
  std::string stored;
  ASSERT_EQ(probe.Open(HKEY_LOCAL_MACHINE, kConfiguration, KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(probe.QueryString("ManagementMachine", &stored), ERROR_SUCCESS);
  EXPECT_EQ(stored, "ELSEWHERE");
  EXPECT_EQ(probe.QueryString("NotificationMachine", &stored), ERROR_SUCCESS);
  EXPECT_EQ(stored, "THERE");
}

TEST(MachineSettings, WebServerVersion) {
  deleteKey("SOFTWARE\\Microsoft\\InetStp");
  deleteKey("SOFTWARE\\Microsoft\\InetMgr\\Parameters");
  EXPECT_EQ(getIISMajorVersion(), 0u);
  createKey("SOFTWARE\\Microsoft\\InetMgr\\Parameters").SetDword("MajorVersion", 5);
  EXPECT_EQ(getIISMajorVersion(), 5u);
  createKey("SOFTWARE\\Microsoft\\InetStp").SetDword("MajorVersion", 7);
  EXPECT_EQ(getIISMajorVersion(), 7u);
}

// isNotAdminMode keeps its first answer for the process: each case runs in a
// child process of its own.
TEST(MachineSettings, AdminModeDecidesTheEngineName) {
  const struct {
    long adminMode;  // -1: no value
    const char* shown;
  } cases[] = {{-1, "Behavioral engine"}, {0, "Behavioral engine"}, {1, "RM engine 0x1234"}};
  for (const auto& c : cases) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      qm::registry::RegKey key;
      key.Create(HKEY_LOCAL_MACHINE, kConfiguration, KEY_ALL_ACCESS);
      key.DeleteValue("AdminMode");
      if (c.adminMode >= 0) key.SetDword("AdminMode", static_cast<DWORD>(c.adminMode));
      std::string text = "RM engine 0x1234";
      engineDisplayName(text);
      std::string column;
      formatIntrusionField(column, "RM engine 0x1234", 1);
      key.SetDword("AdminMode", c.adminMode > 0 ? 0 : 1);  // later changes are not seen
      std::string again = "RM engine 0x1234";
      engineDisplayName(again);
      _exit(text == c.shown && column == c.shown && again == c.shown ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.adminMode;
  }
}

TEST(MachineSettings, IntrusionFieldColumns) {
  std::string out = "old";
  const struct {
    const char* value;
    int column;
    const char* shown;
  } cases[] = {{"3", 14, "Training"},   {"5", 14, "Monitoring, inactive"},
               {"2", 15, "IIS filter"}, {"x", 15, "Unknown"},
               {"abc", 0, "abc"},       {"abc", 13, "abc"},
               {"abc", 16, ""},         {"abc", -1, ""},
               // request bytes that are no text, as the alert dialog shows them
               {"/scripts/..\xC0\xAF../cmd.exe", 2, "/scripts/..%C0%AF../cmd.exe"},
               {"x=\xFF&y=\xC3\xA9", 3, "x=%FF&y=\xC3\xA9"}};
  for (const auto& c : cases) {
    formatIntrusionField(out, c.value, c.column);
    EXPECT_EQ(out, c.shown) << c.column;
  }
}

TEST(ServiceDependencies, ReadAddRemove) {
  deleteKey(kW3svc);
  CServiceDependencies deps("W3SVC");
  EXPECT_EQ(deps.Read(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(deps.Remove("RMSVC"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

  createKey(kW3svc);
  EXPECT_EQ(deps.Read(), S_OK);  // no value: empty list
  EXPECT_TRUE(deps.Names().empty());
  EXPECT_EQ(deps.Remove("RMSVC"), S_OK);
  EXPECT_EQ(rawDependOn(), "<no value>");

  // An unsorted list with a duplicate stays as it is while nothing changes.
  const std::string unsorted = multi({"RMSVC", "IISADMIN", "HTTP", "IISADMIN"});
  setDependOn(unsorted);
  EXPECT_EQ(deps.Remove("NotListed"), S_OK);
  EXPECT_EQ(deps.Remove("rmsvc"), S_OK);  // names compare with case
  EXPECT_EQ(deps.Add("RMSVC"), S_OK);
  EXPECT_EQ(rawDependOn(), unsorted);

  EXPECT_EQ(deps.Remove("RMSVC"), S_OK);
  EXPECT_EQ(rawDependOn(), multi({"HTTP", "IISADMIN"}));
  EXPECT_EQ(deps.Add("Zeta"), S_OK);
  EXPECT_EQ(deps.Add("Alpha"), S_OK);
  EXPECT_EQ(rawDependOn(), multi({"Alpha", "HTTP", "IISADMIN", "Zeta"}));
  for (const char* n : {"Alpha", "HTTP", "IISADMIN", "Zeta"}) EXPECT_EQ(deps.Remove(n), S_OK);
  EXPECT_EQ(rawDependOn(), std::string(1, '\0'));  // an empty list is a single NUL
}

TEST(ServiceDependencies, ValuesOver2048BytesAreRefused) {
  CServiceDependencies deps("W3SVC");
  // 2,048 bytes exactly are accepted; one more byte is refused everywhere.
  const std::string fits = multi({std::string(2046, 'a')});
  ASSERT_EQ(fits.size(), 2048u);
  setDependOn(fits);
  EXPECT_EQ(deps.Read(), S_OK);
  EXPECT_EQ(deps.Add("b"), E_OUTOFMEMORY);  // would grow past the limit: nothing written
  EXPECT_EQ(rawDependOn(), fits);

  const std::string tooLong = multi({std::string(2047, 'a')});
  setDependOn(tooLong);
  EXPECT_EQ(deps.Read(), E_OUTOFMEMORY);
  EXPECT_EQ(deps.Add("b"), E_OUTOFMEMORY);
  EXPECT_EQ(deps.Remove(std::string(2047, 'a').c_str()), E_OUTOFMEMORY);
  EXPECT_EQ(rawDependOn(), tooLong);
}

}  // namespace
