// Brackwater.so: the web module's load and unload, its crash filter and the
// module-wide pool.
//
// The library's constructor and destructor play the part of the process
// attach and detach: the attach installs the crash filter, opens the log and
// starts the pool's kernel objects and worker thread; it neither waits nor
// lets an exception out, so loading the module never fails because of it.
// The engine itself (settings, address sets, rules, event processor) is set
// up by the pool's worker, which the attach asks for it at once; the host's
// start of the extension and filter waits for it a bounded time.
//
// g_Logger is constructed before every other static object of the module
// (Common/foundation), so it is ready here; the pool is built here, after the
// logger, and torn down at detach.
#include <atomic>
#include <exception>
#include <optional>

#include "Common/foundation/ProLogger.h"
#include "platform/isapi/module_entry.h"
#include "platform/service/crash_handler.h"
#include "webmodule/CIDSThreadPool.h"
#include "webmodule/module_settings.h"

std::optional<CIDSThreadPool> g_Tpool;

namespace {
std::atomic<bool> g_finished{false};
}  // namespace

void FinishModule() {
  if (g_finished.exchange(true)) return;
  if (g_Tpool) g_Tpool->Term();
  g_Logger.close();
}

namespace {

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;

// The crash filter of the whole process: the platform's handlers write
// "brackwater.dmp" into the runtime folder's dumps/ and hand the signal on
// to the host's own handlers. Answers whether the dump folder is usable.
bool CrashDumpFilter() {
  const qm::service::CrashHandlerInstall result = qm::service::InstallCrashHandler("brackwater");
  return result == qm::service::CrashHandlerInstall::kInstalled ||
         result == qm::service::CrashHandlerInstall::kAlreadyInstalled;
}

BOOL DllMain(const void* module, DWORD reason, void*) {
  try {
    if (reason == DLL_PROCESS_ATTACH) {
      const bool dumps = CrashDumpFilter();
      g_hModule = module;
      g_Logger.open("Brackwater.log", "Quillmarch NX ISAPI Module", module);
      if (!dumps) {
        g_Logger.logEvent(ProLogger::eWarning, "DllMain: crash dumps cannot be written");
      }
      g_Logger.debug("g_Tpool.Init()");
      g_Tpool.emplace();
      if (!g_Tpool->Init()) {
        g_Logger.logEvent(ProLogger::eInformation, "DllMain::g_Tpool.Init(), init postponed");
        g_Tpool->TermEP();
      }
      // The worker makes the engine ready now, not at the first request;
      // the host's start of the extension or filter waits for it.
      g_Tpool->RequestReInit();
    } else if (reason == DLL_PROCESS_DETACH) {
      FinishModule();
      g_Tpool.reset();
    }
  } catch (...) {
    g_Logger.logEvent(ProLogger::eError, "DllMain error!");
  }
  return TRUE;
}

__attribute__((constructor)) void ModuleAttach() {
  DllMain(reinterpret_cast<const void*>(&ModuleAttach), DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void ModuleDetach() {
  DllMain(reinterpret_cast<const void*>(&ModuleAttach), DLL_PROCESS_DETACH, nullptr);
}

}  // namespace

namespace qm::isapi::module {

void ReportEntryPointException(const char* entryPoint, const char* what) noexcept {
  g_Logger.logEvent(ProLogger::eError, "%s: unexpected error %s", entryPoint, what);
}

}  // namespace qm::isapi::module
