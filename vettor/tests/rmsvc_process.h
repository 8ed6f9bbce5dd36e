// The program RMsvc run by its tests: registered and started in the test's
// own root, its clients in processes of their own, its log read back, and
// the packet filter's table of the test's namespace dropped afterwards.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Common/admin/CIDSAdminConfig.h"
#include "platform/base/paths.h"
#include "platform/kernel/kernel.h"
#include "platform/pfdriver/pfdriver.h"
#include "platform/service/service_manager.h"
#include "vettor/CVettor.h"

namespace rmsvc_test {

using namespace std::chrono_literals;

// Runs the program with the arguments; its exit status (or 128 + signal).
inline int RunProgram(const std::vector<std::string>& args) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> argv{const_cast<char*>(QM_RMSVC_PATH)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(QM_RMSVC_PATH, argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline pid_t SpawnDaemon() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(QM_RMSVC_PATH, QM_RMSVC_PATH, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

inline int WaitExit(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The exit status of the child within the bound (-1 when it runs on: it is
// then killed).
inline int WaitExitWithin(pid_t child, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// A client process of the running service: body's answer is its exit status.
template <typename Body>
inline pid_t Client(Body body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  return child;
}

// A caller's filter that never ends on its own.
inline constexpr const char* kRunawayFilter =
    "EntryID IN (WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM r) SELECT x FROM r)";

// GetIntrusionRS with the runaway filter: 0 when it failed (no recordset).
inline int RunawayQuery() {
  CIDSAdminConfig admin;
  if (admin.GetAdminConfig(nullptr) != S_OK) return 2;
  return admin.GetIntrusionRS(_bstr_t(kRunawayFilter)) == nullptr ? 0 : 1;
}


// Waits (bounded) until the service's class objects are registered.
inline bool WaitRunning(std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    HANDLE ready = OpenEvent(EVENT_ALL_ACCESS, FALSE, CVettor::kClassObjectsEvent);
    if (ready != nullptr) {
      const bool set = WaitForSingleObject(ready, 100) == WAIT_OBJECT_0;
      CloseHandle(ready);
      if (set) return true;
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  return false;
}

inline std::string ReadLog() {
  std::ifstream in(qm::RuntimePath("log") + "/RMsvc.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}


// nft VERB table inet <the test namespace's table>, quietly; its exit status.
inline int NftOnFilterTable(const char* verb) {
  const std::string table = qm::pfdriver::NftablesTableName();
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execlp("nft", "nft", verb, "table", "inet", table.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return WaitExit(child);
}

// The daemon drives the packet filter of this machine: the table of the
// test's namespace goes when the test ends.
inline void DropFilterTable() { NftOnFilterTable("delete"); }


class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUILLMARCH_SERVICE_BACKEND", "supervisor", 1);
    qm::service::SetBackend(qm::service::MakeSupervisorBackend());
  }
  void TearDown() override {
    qm::service::ServiceManager manager;
    qm::service::ServiceManager::Open(manager);
    qm::service::ServiceHandle svc;
    if (manager.OpenService(CVettor::kServiceName, svc) == ERROR_SUCCESS) svc.Stop();
    qm::service::SetBackend(nullptr);
    DropFilterTable();
  }
};


}  // namespace rmsvc_test
