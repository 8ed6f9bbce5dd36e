// The real service for the tests of this folder: RMsvc registered and
// started under the supervisor in the test's own root, programs run as
// separate processes, and the values the service stored read back from the
// settings store.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/paths.h"
#include "platform/pfdriver/pfdriver.h"
#include "platform/registry/registry.h"
#include "platform/service/service_manager.h"

namespace {

using namespace std::chrono_literals;
using qm::registry::RegKey;

const char* const kServiceName = "RMSVC";
const char* const kConfig = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";
const char* const kPolicy = "SOFTWARE\\Helvik\\Quillmarch NX\\Policy\\";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program with the arguments; its exit status and both outputs.
// `becomeOther`, when given, runs in the child before the program starts
// (to change its identity); a failure there ends the child with 126.
inline Outcome RunProgram(const char* program, const std::vector<std::string>& args,
                   const std::function<bool()>& becomeOther = {}) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
    if (becomeOther && !becomeOther()) ::_exit(126);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program, argv.data());
    ::_exit(127);
  }
  ::close(out[1]), ::close(err[1]);
  Outcome result;
  // The outputs are small: the pipes hold them until the child ends.
  int status = 0;
  ::waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) result.out.append(buffer, n);
  for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) result.err.append(buffer, n);
  ::close(out[0]), ::close(err[0]);
  return result;
}

inline Outcome Qmadmin(const std::vector<std::string>& args) { return RunProgram(QM_QMADMIN_PATH, args); }

// A DWORD of the settings store, or -1 when it is missing.
inline long Dword(const std::string& key, const char* value) {
  RegKey k;
  DWORD number = 0;
  if (k.Open(HKEY_LOCAL_MACHINE, key, KEY_READ) != ERROR_SUCCESS) return -1;
  return k.QueryDword(value, &number) == ERROR_SUCCESS ? static_cast<long>(number) : -1;
}
inline long Config(const char* name) { return Dword(kConfig, name); }
inline long Policy(const char* name) { return Dword(std::string(kPolicy) + name, "Value"); }

inline std::string ServiceLog() {
  std::ifstream in(qm::RuntimePath("log") + "/RMsvc.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void DropFilterTable() {
  const std::string table = qm::pfdriver::NftablesTableName();
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execlp("nft", "nft", "delete", "table", "inet", table.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
}

class AgainstTheService : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUILLMARCH_SERVICE_BACKEND", "supervisor", 1);
    qm::service::SetBackend(qm::service::MakeSupervisorBackend());
    ASSERT_EQ(RunProgram(QM_QMREGSVR_PATH, {QM_FSHELPERS_PATH}).status, 0);
    ASSERT_EQ(RunProgram(QM_RMSVC_PATH, {"RegServer"}).status, 0);
    ASSERT_EQ(qm::service::ServiceManager::Open(m_manager), ERROR_SUCCESS);
    ASSERT_EQ(m_manager.OpenService(kServiceName, m_service), ERROR_SUCCESS);
    ASSERT_EQ(m_service.Start(), ERROR_SUCCESS);
    // Running once the program reaches it.
    const auto end = std::chrono::steady_clock::now() + 60s;
    Outcome status;
    while ((status = Qmadmin({"status"})).status != 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(status.status, 0) << status.err;
  }
  void TearDown() override {
    StopService();
    qm::service::SetBackend(nullptr);
    DropFilterTable();
  }
  void StopService() {
    qm::service::ServiceStatus status;
    if (m_service.Stop(&status) != ERROR_SUCCESS) return;
    for (int i = 0; i < 600 && status.currentState != SERVICE_STOPPED; ++i) {
      std::this_thread::sleep_for(50ms);
      m_service.QueryStatus(status);
    }
  }

  qm::service::ServiceManager m_manager;
  qm::service::ServiceHandle m_service;
};

}  // namespace
