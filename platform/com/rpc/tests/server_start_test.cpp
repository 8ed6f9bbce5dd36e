/*
 * Activates a class registered as a local server and checks when its service gets started, by
 * whom, and how long a caller waits when no server answers. Each test writes the class, AppID and
 * service keys, calls Create, and judges by the HRESULT, the service state, the marker file or a
 * count of connections. One CLSID, AppID and service name serve every test, so a later
 * registration writes over an earlier one. The fixture installs the supervisor backend first,
 * since the service calls run against it.
 */
#include "platform/com/rpc/server_start.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/paths.h"
#include "platform/base/system_group.h"
#include "platform/com/rpc/activation.h"
#include "platform/com/rpc/class_registry.h"
#include "platform/com/rpc/local.h"
#include "platform/com/rpc/runtime_log.h"
#include "platform/com/rpc/tests/rpc_test_support.h"
#include "platform/registry/registry.h"
#include "platform/service/service_manager.h"
#include "platform/testing/other_user.h"
#include "platform/testing/test_env.h"

namespace {

using namespace std::chrono_literals;
using qm::registry::RegKey;

constexpr char kService[] = "QmTestServer";
constexpr char kAppId[] = "{4C1D7E20-9A3B-4D56-8E71-0B2F6A9C3D18}";
constexpr CLSID kClsid = {
    0x4C1D7E21, 0x9A3B, 0x4D56, {0x8E, 0x71, 0x0B, 0x2F, 0x6A, 0x9C, 0x3D, 0x18}};

// The class as a local server whose AppID names kService (or no service),
// and the service's program with its arguments for the supervisor.
void RegisterServer(const std::string& program, const std::vector<std::string>& arguments,
                    const char* service = kService) {
  // A failed ASSERT in here returns from this helper only; the calling test goes on.
  qm::com::ClassScriptInfo info;
  info.clsid = kClsid;
  info.progId = "QmTest.Started.1";
  info.localServer32 = program;
  info.appId = kAppId;
  ASSERT_EQ(qm::com::RegisterScript(qm::com::ClassScript(info)), S_OK);
  RegKey appId;
  ASSERT_EQ(appId.Create(HKEY_CLASSES_ROOT, std::string("AppID\\") + kAppId, KEY_ALL_ACCESS),
            ERROR_SUCCESS);
  // Only this value follows the parameter; the service key below is always written for kService.
  // Passing "QmNoSuchService" therefore gives an AppID that names a service this helper did not
  // register.
  appId.SetString("LocalService", service);
  RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, qm::service::ServiceKeyPath(kService), KEY_ALL_ACCESS),
            ERROR_SUCCESS);
  key.SetString("ImagePath", program);
  // REG_MULTI_SZ ends each string with a NUL and the list with one more: {"3"} becomes '3', NUL,
  // NUL, 3 bytes. The size must come from multi.size(), as a C string length would stop at the
  // first NUL.
  std::string multi;
  for (const std::string& a : arguments) multi += a + '\0';
  multi += '\0';
  key.SetValue("Arguments", REG_MULTI_SZ, multi.data(), multi.size());
}

HRESULT Create(IDispatch** object) {
  return CoCreateInstance(kClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                          reinterpret_cast<void**>(object));
}

DWORD ServiceState() {
  qm::service::ServiceManager manager;
  qm::service::ServiceManager::Open(manager);
  qm::service::ServiceHandle handle;
  qm::service::ServiceStatus status;
  // A service that cannot be opened or queried answers 0, which equals neither SERVICE_STOPPED nor
  // SERVICE_RUNNING, so comparisons with either fail.
  if (manager.OpenService(kService, handle) != ERROR_SUCCESS ||
      handle.QueryStatus(status) != ERROR_SUCCESS)
    return 0;
  return status.currentState;
}

// Stops the service and waits (bounded) until it has ended.
void StopService() {
  qm::service::ServiceManager manager;
  qm::service::ServiceManager::Open(manager);
  qm::service::ServiceHandle handle;
  if (manager.OpenService(kService, handle) != ERROR_SUCCESS) return;
  handle.Stop();
  // At most 500 sleeps of 10 ms, about 5 s; after that it returns without reporting that the
  // service still runs.
  for (int i = 0; i < 500 && ServiceState() != SERVICE_STOPPED; ++i) std::this_thread::sleep_for(10ms);
}

class ServerStart : public ::testing::Test {
 protected:
  void SetUp() override { qm::service::SetBackend(qm::service::MakeSupervisorBackend()); }
  // The stop comes first because it needs the backend that the next line takes away.
  void TearDown() override {
    StopService();
    qm::service::SetBackend(nullptr);
  }
};

TEST_F(ServerStart, AStoppedServerIsStartedAsItsServiceOnlyForThoseWhoMay) {
  const std::string marker = qm::testing::TestRoot() + "/started";
  RegisterServer(QM_TEST_LOCAL_SERVER, {kAppId, qm::GuidToString(kClsid), marker});
  ASSERT_EQ(ServiceState(), SERVICE_STOPPED);

  // Only root can take on another identity through setgroups, setgid and setuid, so other users
  // skip this part.
  if (::geteuid() == 0) {
    // A member of the system's group that is not the service's account.
    struct stat registry {}, root {};
    ASSERT_EQ(::stat(qm::registry::StorePath().c_str(), &registry), 0);
    ASSERT_EQ(::stat(qm::RuntimeRoot().c_str(), &root), 0);
    // The child's memory is its own and only int32 values come back through the pipe, so the log
    // is searched in the child and reduced to 0 or 1. A child that fails yields an empty vector,
    // which fails the comparison too.
    const std::vector<std::int32_t> refused =
        qm::test::RunAs({"member", true, {registry.st_gid, root.st_gid}}, [] {
          std::string logged;
          qm::com::rpc::SetRuntimeLog([&logged](const std::string& line) { logged += line; });
          CComPtr<IDispatch> object;
          const HRESULT hr = Create(&object);
          const bool said = logged.find("QmTestServer for a local server is not started: the "
                                        "caller may not start it") != std::string::npos;
          return std::vector<std::int32_t>{hr, said};
        });
    EXPECT_EQ(refused, (std::vector<std::int32_t>{E_ACCESSDENIED, 1}));
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "nothing was started";
    EXPECT_EQ(ServiceState(), SERVICE_STOPPED);
  }

  {
    // A caller that only looks reaches running servers only: nothing starts.
    qm::com::rpc::NoServerStart looking;
    CComPtr<IDispatch> object;
    EXPECT_EQ(Create(&object), RPC_S_SERVER_UNAVAILABLE_HR);
    EXPECT_EQ(ServiceState(), SERVICE_STOPPED);
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
  }
  // The guard ended with its block, so this activation may start the service.
  CComPtr<IDispatch> object;
  ASSERT_EQ(Create(&object), S_OK);
  EXPECT_EQ(ServiceState(), SERVICE_RUNNING);
  {
    qm::com::rpc::NoServerStart looking;  // a running one it reaches
    CComPtr<IDispatch> again;
    EXPECT_EQ(Create(&again), S_OK);
  }
  // The started server leaves its pid in the marker; pid stays 0 if the file cannot be opened.
  long pid = 0;
  std::ifstream(marker) >> pid;
  _variant_t answer;
  ASSERT_EQ(qm::test::CallByName(object, "Answer", {}, &answer), S_OK);
  EXPECT_EQ(answer.lVal, pid) << "made by the started server";
  EXPECT_NE(pid, ::getpid());

  // Running now: a second activation reaches the same server.
  CComPtr<IDispatch> again;
  ASSERT_EQ(Create(&again), S_OK);
  ASSERT_EQ(qm::test::CallByName(again, "Answer", {}, &answer), S_OK);
  EXPECT_EQ(answer.lVal, pid);
}

TEST_F(ServerStart, AServerThatDoesNotComeUpIsAnExecFailure) {
  qm::testing::ScopedEnv bound("QUILLMARCH_SERVER_START_MS", "300");
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> arguments;
    const char* service;
    HRESULT expected;
  } cases[] = {
      {"ends at once", "/bin/true", {}, kService, CO_E_SERVER_EXEC_FAILURE},
      {"never listens", "/bin/sleep", {"3"}, kService, CO_E_SERVER_EXEC_FAILURE},
      {"no such service", "/bin/true", {}, "QmNoSuchService", CO_E_SERVER_EXEC_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegisterServer(c.program, c.arguments, c.service);
    const auto begun = std::chrono::steady_clock::now();
    CComPtr<IDispatch> object;
    EXPECT_EQ(Create(&object), c.expected);
    // The limit lies well above the 300 ms bound but below the 3 s that sleep runs, so waiting for
    // that process to end would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2500ms) << "bounded";
    // Without this, the sleep of one case could still be running when the next case registers its
    // own program.
    StopService();
  }
  // An AppID without a service: nothing may be started.
  qm::com::ClassScriptInfo info;
  info.clsid = kClsid;
  info.localServer32 = "/bin/true";
  info.appId = kAppId;
  ASSERT_EQ(qm::com::RegisterScript(qm::com::ClassScript(info)), S_OK);
  RegKey appId;
  ASSERT_EQ(appId.Open(HKEY_CLASSES_ROOT, std::string("AppID\\") + kAppId, KEY_ALL_ACCESS),
            ERROR_SUCCESS);
  // The last case of the loop wrote QmNoSuchService here. With no service named, the expected
  // result is "unavailable" instead of an exec failure.
  appId.DeleteValue("LocalService");
  CComPtr<IDispatch> object;
  EXPECT_EQ(Create(&object), RPC_S_SERVER_UNAVAILABLE_HR);
}

TEST_F(ServerStart, ASilentServerIsAskedLessAndLessOften) {
  qm::testing::ScopedEnv bound("QUILLMARCH_SERVER_START_MS", "2000");
  // Sleeping 5 s outlasts the 2 s bound, so the service does not end during the attempts.
  RegisterServer("/bin/sleep", {"5"});
  // The service runs, but its socket closes every connection unanswered.
  std::string why;
  ASSERT_TRUE(qm::EnsureRuntimeFolder("run", &why)) << why;
  const std::string path = qm::com::rpc::LocalSocketPath(kAppId);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  // bind fails on a path that already exists, hence the unlink before it.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 64), 0);
  std::atomic<int> attempts{0};
  std::atomic<bool> stop{false};
  std::thread silent([&] {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      // The 20 ms timeout lets the loop notice stop even when nobody connects; a plain accept
      // would block and hang the join.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      ++attempts;
      ::close(fd);
    }
  });

  CComPtr<IDispatch> object;
  EXPECT_EQ(Create(&object), CO_E_SERVER_EXEC_FAILURE);
  // The thread must be joined before the listener is closed, since it polls and accepts on that
  // descriptor.
  stop = true;
  silent.join();
  ::close(listener);
  ::unlink(path.c_str());
  // Every 20 ms would be about 100 attempts in the 2 s.
  EXPECT_GE(attempts.load(), 3);
  // Fifteen attempts in 2 s mean gaps of some 133 ms on average, so a steady short interval fails.
  // Gaps doubling from 20 ms, for example, would put attempts at 0, 20, 60, 140, 300, 620 and 1260
  // ms: seven in all.
  EXPECT_LE(attempts.load(), 15);
}

}  // namespace
