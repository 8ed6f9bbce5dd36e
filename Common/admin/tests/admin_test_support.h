// What the administration-client tests share: the log of the test process,
// and the registration of Vettor.IDSAdmin in the test's own registry.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Common/foundation/ProLogger.h"
#include "Include/Vettor/Vettor.h"
#include "platform/com/rpc/class_registry.h"

namespace admin_test {

inline const char kAdminAppId[] = "{5A0E4B7C-1D2E-4F30-8A41-9B2C3D4E5F60}";

inline HRESULT RegisterAdminClass() {
  qm::com::ClassScriptInfo info;
  info.clsid = CLSID_CIDSAdmin;
  info.progId = std::string(vettor::kIDSAdminProgIdVersion);
  info.versionIndependentProgId = std::string(vettor::kIDSAdminProgId);
  info.description = std::string(vettor::kIDSAdminDescription);
  info.localServer32 = "RMsvc";
  info.appId = kAdminAppId;
  return qm::com::RegisterScript(qm::com::ClassScript(info));
}

inline std::size_t g_logStart = 0;  // where the running test's lines begin

inline std::string WholeLog() {
  std::ifstream in(g_Logger.getLogPath(), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
// The lines the running test wrote.
inline std::string LogText() {
  const std::string all = WholeLog();
  return all.size() > g_logStart ? all.substr(g_logStart) : std::string();
}

inline int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

// Opens the test's log (debug lines included) for the fixture's life.
class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(g_Logger.open("admin_test.log", "Admin client test", nullptr), S_OK);
    g_Logger.setLevel(1);
    g_logStart = WholeLog().size();
    ASSERT_EQ(RegisterAdminClass(), S_OK);
  }
  void TearDown() override { g_Logger.close(); }
};

}  // namespace admin_test
