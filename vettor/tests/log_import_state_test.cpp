// The engine state's log-import requests, directly and through the
// administration class.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/com/bstr.h"
#include "platform/registry/registry.h"
#include "vettor/CIDSAdmin.h"
#include "vettor/CIDSAdminEngine.h"
#include "vettor/CVettorState.h"

namespace {

// Both tests write a registry configuration that lists one of two folders, then ask the engine
// state to import from each: the listed folder must be accepted and the other refused with
// E_ACCESSDENIED. The first test calls CVettorState directly, the second goes through a CIDSAdmin
// object connected to the state by SetIDSAdminEngine. The tests put no logs in the folders, so an
// accepted run ends by itself, and the status is polled until its closing text appears.
constexpr const char* kConfig = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";

// Compared as a whole string, line breaks included. Simulate reads 1 after AddIISLog(1, ...),
// against 0 in the status before a run.
constexpr const char* kIdleStatus =
    "<RunningState>0</RunningState><Simulate>1</Simulate><Processed>0</Processed>"
    "<Status>Events processed: 0\nUnique events added: 0\nStatus: No log files found</Status>";

// The folder the configuration lists for import, and one it does not.
struct ImportFolders {
  std::string allowed, outside;
};

ImportFolders ListImportFolder() {
  // QUILLMARCH_ROOT must be set, since a std::string cannot be built from the null that getenv
  // gives otherwise.
  const std::string root = std::getenv("QUILLMARCH_ROOT");
  ImportFolders f{root + "/weblogs", root + "/elsewhere"};
  mkdir(f.allowed.c_str(), 0700);
  mkdir(f.outside.c_str(), 0700);
  qm::registry::RegKey key;
  EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, kConfig, KEY_ALL_ACCESS), ERROR_SUCCESS);
  // REG_MULTI_SZ ends each string with a null and the list with one more. Both are part of the
  // std::string, so size() counts them.
  const std::string list = f.allowed + '\0' + '\0';
  EXPECT_EQ(key.SetValue("LogImportFolders", REG_MULTI_SZ, list.data(), list.size()), ERROR_SUCCESS);
  EXPECT_EQ(key.SetString("Database", "Database=LogImportState"), ERROR_SUCCESS);
  return f;
}

// Asks for the status until the (empty) run has ended; the last status.
template <typename Status>
std::string WaitForTheRunToEnd(Status status) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    // Sleeping comes first, so the status is read at least once. After 20 seconds the last text is
    // returned and the caller's comparison shows it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = status();
  } while (text.find("No log files found") == std::string::npos && std::chrono::steady_clock::now() < end);
  return text;
}

TEST(VettorLogImport, OnlyListedFoldersAreImported) {
  const auto [allowed, outside] = ListImportFolder();
  CVettorState state;
  std::string status = "x";
  EXPECT_EQ(state.GetStatusAddIISLog(&status), S_OK);
  EXPECT_EQ(status, "");  // no worker yet
  ASSERT_EQ(state.Init(), S_OK);
  EXPECT_EQ(state.GetStatusAddIISLog(&status), S_OK);
  EXPECT_EQ(status, "<RunningState>0</RunningState><Simulate>0</Simulate><Processed>0</Processed><Status></Status>");
  EXPECT_EQ(state.AddIISLog(1, outside), E_ACCESSDENIED);
  // Begins with the listed path but leads to the other folder, so comparing prefixes alone would
  // let it in.
  EXPECT_EQ(state.AddIISLog(1, allowed + "/../elsewhere"), E_ACCESSDENIED);
  EXPECT_EQ(state.AddIISLog(1, "/var/log/apache2"), E_ACCESSDENIED);  // not listed here
  ASSERT_EQ(state.Initialize(), S_OK);
  EXPECT_EQ(state.AddIISLog(1, allowed + "/"), S_OK);
  EXPECT_EQ(WaitForTheRunToEnd([&] {
              state.GetStatusAddIISLog(&status);
              return status;
            }),
            kIdleStatus);
  EXPECT_EQ(state.StopAddIISLog(), S_OK);  // idle: nothing happens
  EXPECT_EQ(state.GetStatusAddIISLog(nullptr), E_POINTER);
}

// The administration class's log-import members reach the engine state.
TEST(VettorLogImport, TheAdministrationClassDrivesTheEngineStatesImport) {
  const auto [allowed, outside] = ListImportFolder();
  auto state = std::make_shared<CVettorState>();
  ASSERT_EQ(state->Init(), S_OK);
  ASSERT_EQ(state->Initialize(), S_OK);
  SetIDSAdminEngine(MakeVettorStateAdminEngine(state));
  {
    CComPtr<CIDSAdmin> admin = qm::MakeComObject<CIDSAdmin>();
    EXPECT_EQ(admin->AddIISLog(1, _bstr_t(outside.c_str())), E_ACCESSDENIED);
    EXPECT_EQ(admin->AddIISLog(1, _bstr_t(allowed.c_str())), S_OK);
    EXPECT_EQ(WaitForTheRunToEnd([&] {
                BSTR text = nullptr;
                EXPECT_EQ(admin->GetStatusAddIISLog(&text), S_OK);
                const std::string status = qm::BstrToUtf8(text);
                SysFreeString(text);
                return status;
              }),
              kIdleStatus);
    EXPECT_EQ(admin->StopAddIISLog(), S_OK);
  }
  // Takes the engine away after the inner scope has released the admin object, so later tests do
  // not reach this state.
  SetIDSAdminEngine(nullptr);
}

}  // namespace
