// The engine state's log-import requests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/registry/registry.h"
#include "vettor/CVettorState.h"

namespace {

constexpr const char* kConfig = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";

TEST(VettorLogImport, OnlyListedFoldersAreImported) {
  const std::string root = std::getenv("QUILLMARCH_ROOT");
  const std::string allowed = root + "/weblogs", outside = root + "/elsewhere";
  mkdir(allowed.c_str(), 0700);
  mkdir(outside.c_str(), 0700);
  {
    qm::registry::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kConfig, KEY_ALL_ACCESS), ERROR_SUCCESS);
    const std::string list = allowed + '\0' + '\0';
    ASSERT_EQ(key.SetValue("LogImportFolders", REG_MULTI_SZ, list.data(), list.size()), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString("Database", "Database=LogImportState"), ERROR_SUCCESS);
  }
  CVettorState state;
  std::string status = "x";
  EXPECT_EQ(state.GetStatusAddIISLog(&status), S_OK);
  EXPECT_EQ(status, "");  // no worker yet
  ASSERT_EQ(state.Init(), S_OK);
  EXPECT_EQ(state.GetStatusAddIISLog(&status), S_OK);
  EXPECT_EQ(status, "<RunningState>0</RunningState><Simulate>0</Simulate><Processed>0</Processed><Status></Status>");
  EXPECT_EQ(state.AddIISLog(1, outside), E_ACCESSDENIED);
  EXPECT_EQ(state.AddIISLog(1, allowed + "/../elsewhere"), E_ACCESSDENIED);
  EXPECT_EQ(state.AddIISLog(1, "/var/log/apache2"), E_ACCESSDENIED);  // not listed here
  ASSERT_EQ(state.Initialize(), S_OK);
  EXPECT_EQ(state.AddIISLog(1, allowed + "/"), S_OK);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.GetStatusAddIISLog(&status);
  } while (status.find("No log files found") == std::string::npos && std::chrono::steady_clock::now() < end);
  EXPECT_EQ(status,
            "<RunningState>0</RunningState><Simulate>1</Simulate><Processed>0</Processed>"
            "<Status>Events processed: 0\nUnique events added: 0\nStatus: No log files found</Status>");
  EXPECT_EQ(state.StopAddIISLog(), S_OK);  // idle: nothing happens
  EXPECT_EQ(state.GetStatusAddIISLog(nullptr), E_POINTER);
}

}  // namespace
