// One platform per process, one set of Common globals per module: a module
// loaded into a process (the helper server in the service, the web module in
// the web server) uses the process's one copy of the platform libraries, so
// it shares the kernel-object table and the settings cache, while the Common
// code compiled into it keeps its own globals, such as its log writer.
#include <dlfcn.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Common/foundation/ProLogger.h"
#include "platform/base/module_path.h"
#include "platform/kernel/kernel.h"
#include "platform/registry/registry.h"

namespace {

// The test module (tests/test_module.cpp). It stays mapped after dlclose, as
// the hosts keep their in-process modules for the life of the process: the
// Common code compiled into a module holds process-lifetime caches (the
// time locale of the log writer) that an unload would drop.
class LoadedModule {
 public:
  LoadedModule() : handle_(dlopen(QM_TEST_MODULE, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {}
  ~LoadedModule() {
    if (handle_) dlclose(handle_);
  }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  template <typename F>
  F* entry(const char* name) {
    void* symbol = dlsym(handle_, name);
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<F*>(symbol);
  }

 private:
  void* handle_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr char kTestKey[] = "SOFTWARE\\Helvik\\Quillmarch NX\\ModuleTest";

TEST(OnePlatformPerProcess, ModuleUsesTheProcesssKernelObjectTable) {
  LoadedModule module;
  ASSERT_TRUE(module.loaded()) << dlerror();
  // The module resolves the platform to the very library the host uses.
  EXPECT_EQ(module.entry<const void*()>("qm_test_module_set_event_address")(),
            reinterpret_cast<const void*>(&SetEvent));

  // A handle is an index into the process's one table: the host's handle
  // works inside the module.
  HANDLE unnamed = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(unnamed, nullptr);
  EXPECT_TRUE(module.entry<BOOL(HANDLE)>("qm_test_module_signal")(unnamed));
  EXPECT_EQ(WaitForSingleObject(unnamed, 0), WAIT_OBJECT_0);
  CloseHandle(unnamed);

  // A named event the host created is found by the module.
  const char* name = "Global\\QmModuleTestEvent";
  HANDLE named = CreateEvent(nullptr, TRUE, FALSE, name);
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(module.entry<DWORD(const char*)>("qm_test_module_signal_named")(name), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(named, 0), WAIT_OBJECT_0);
  CloseHandle(named);
}

TEST(OnePlatformPerProcess, ModuleWritesThroughTheProcesssSettingsCache) {
  LoadedModule module;
  ASSERT_TRUE(module.loaded()) << dlerror();
  qm::registry::RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kTestKey, KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("Value", 1), ERROR_SUCCESS);
  qm::registry::CachedValue cached(HKEY_LOCAL_MACHINE, kTestKey, "Value");
  DWORD value = 0;
  ASSERT_EQ(cached.QueryDword(&value), ERROR_SUCCESS);
  ASSERT_EQ(value, 1u);

  // The module writes through the key the host opened (a handle of the
  // process's one registry), and the host's cached read sees the write.
  EXPECT_EQ(module.entry<LONG(HKEY, const char*, DWORD)>("qm_test_module_set_dword")(key.get(),
                                                                                    "Value", 2),
            ERROR_SUCCESS);
  ASSERT_EQ(cached.QueryDword(&value), ERROR_SUCCESS);
  EXPECT_EQ(value, 2u);
}

TEST(OnePlatformPerProcess, ModuleWritesItsOwnLogBesideTheHosts) {
  LoadedModule module;
  ASSERT_TRUE(module.loaded()) << dlerror();
  EXPECT_NE(module.entry<const void*()>("qm_test_module_logger")(), &g_Logger);

  ASSERT_EQ(g_Logger.open("Host.log", "Host", nullptr), S_OK);
  ASSERT_EQ(module.entry<HRESULT(const char*, const char*)>("qm_test_module_open_log")(
                "Module.log", "line of the module"),
            S_OK);
  g_Logger.logEvent(ProLogger::eInformation, "%s", "line of the host");
  // Closing the module's log leaves the host's open.
  ASSERT_EQ(module.entry<HRESULT()>("qm_test_module_close_log")(), S_OK);
  ASSERT_TRUE(g_Logger.isOpen());
  g_Logger.logEvent(ProLogger::eInformation, "%s", "host after the module");
  const std::string hostPath = g_Logger.getLogPath();
  ASSERT_EQ(g_Logger.close(), S_OK);

  const std::string host = readFile(hostPath);
  const std::string mine = readFile(qm::FolderOf(hostPath) + "/Module.log");
  EXPECT_NE(host.find("line of the host"), std::string::npos) << host;
  EXPECT_NE(host.find("host after the module"), std::string::npos) << host;
  EXPECT_EQ(host.find("line of the module"), std::string::npos) << host;
  EXPECT_NE(mine.find("Test Module"), std::string::npos) << mine;
  EXPECT_NE(mine.find("line of the module"), std::string::npos) << mine;
  EXPECT_EQ(mine.find("line of the host"), std::string::npos) << mine;
}

}  // namespace
