#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/base/paths.h"
#include "platform/registry/registry.h"
#include "platform/service/service_manager.h"

namespace {

using qm::service::ServiceHandle;
using qm::service::ServiceManager;
using qm::service::ServiceStatus;

// A stand-in for systemctl: unit states are files under the test root, and
// every call is recorded with its arguments.
const char* const kFakeSystemctl = R"SH(#!/bin/sh
dir="$QUILLMARCH_ROOT/fake-systemd"
echo "$*" >> "$dir/calls"
cmd="$1"
for a; do unit="$a"; done
case "$cmd" in
show)
  if [ -f "$dir/$unit" ]; then
    echo "LoadState=loaded"; echo "ActiveState=$(cat "$dir/$unit")"; echo "ExecMainStatus=0"
  else
    echo "LoadState=not-found"; echo "ActiveState=inactive"
  fi ;;
start) [ -f "$dir/$unit" ] || exit 5; echo activating > "$dir/$unit" ;;
stop) echo deactivating > "$dir/$unit" ;;
esac
)SH";

class Systemd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = qm::RuntimePath("fake-systemd");
    ::mkdir(dir.c_str(), 0700);
    const std::string script = qm::RuntimePath("systemctl");
    std::ofstream(script) << kFakeSystemctl;
    ::chmod(script.c_str(), 0700);
    qm::service::SetBackend(qm::service::MakeSystemdBackend(script));
    ASSERT_EQ(ServiceManager::Open(manager), ERROR_SUCCESS);
  }
  void TearDown() override { qm::service::SetBackend(nullptr); }
  void setUnit(const std::string& unit, const char* state) {
    std::ofstream(dir + "/" + unit) << state;
  }
  std::string calls() {
    std::ifstream in(dir + "/calls");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  DWORD stateOf(const ServiceHandle& s) {
    ServiceStatus st;
    EXPECT_EQ(s.QueryStatus(st), ERROR_SUCCESS);
    return st.currentState;
  }

  std::string dir;
  ServiceManager manager;
};

TEST_F(Systemd, StatesAndControlsOfTheWebServer) {
  setUnit("apache2.service", "inactive");
  ServiceHandle w3;
  ASSERT_EQ(manager.OpenService("w3svc", w3), ERROR_SUCCESS);
  EXPECT_EQ(stateOf(w3), SERVICE_STOPPED);
  EXPECT_EQ(w3.Stop(), ERROR_SERVICE_NOT_ACTIVE);
  ASSERT_EQ(w3.Start(), ERROR_SUCCESS);
  EXPECT_NE(calls().find("start --no-block -- apache2.service"), std::string::npos) << calls();
  ServiceStatus st;
  ASSERT_EQ(w3.QueryStatus(st), ERROR_SUCCESS);
  EXPECT_EQ(st.currentState, SERVICE_START_PENDING);
  EXPECT_GT(st.waitHint, 0u);
  EXPECT_EQ(w3.Start(), ERROR_SERVICE_ALREADY_RUNNING);
  EXPECT_EQ(w3.Stop(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  setUnit("apache2.service", "active");
  EXPECT_EQ(stateOf(w3), SERVICE_RUNNING);
  ASSERT_EQ(w3.Stop(), ERROR_SUCCESS);
  EXPECT_EQ(stateOf(w3), SERVICE_STOP_PENDING);
  setUnit("apache2.service", "failed");
  EXPECT_EQ(stateOf(w3), SERVICE_STOPPED);
}

TEST_F(Systemd, UnitNamesAndMissingUnits) {
  ServiceHandle svc;
  EXPECT_EQ(manager.OpenService("RMsvc", svc), ERROR_SERVICE_DOES_NOT_EXIST);
  setUnit("rmsvc.service", "active");
  ASSERT_EQ(manager.OpenService("RMsvc", svc), ERROR_SUCCESS);
  EXPECT_EQ(stateOf(svc), SERVICE_RUNNING);

  qm::registry::RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, qm::service::ServiceKeyPath("RMSVC"), KEY_ALL_ACCESS),
            ERROR_SUCCESS);
  key.SetString("UnitName", "quillmarch-rmsvc.service");
  EXPECT_EQ(manager.OpenService("RMsvc", svc), ERROR_SERVICE_DOES_NOT_EXIST);
  setUnit("quillmarch-rmsvc.service", "reloading");
  ASSERT_EQ(manager.OpenService("RMsvc", svc), ERROR_SUCCESS);
  EXPECT_EQ(stateOf(svc), SERVICE_RUNNING);
  EXPECT_NE(calls().find("-- quillmarch-rmsvc.service"), std::string::npos);
}

}  // namespace
