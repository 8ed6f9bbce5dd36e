// The helper server's load and unload (the process attach and detach of
// its entry point): the crash handler for the host program, and the
// module's own log "QVXFSHelpers.log" titled "Quillmarch NX Mapper Utility".
//
// This object is linked after the Common libraries (module.cmake): static
// initialisers run in link order, so the module's g_Logger exists when the
// log is opened here, and is still there when it is closed.
#include "Common/foundation/ProLogger.h"
#include "platform/base/module_path.h"
#include "platform/service/crash_handler.h"

namespace {

struct ModuleAttachment {
  ModuleAttachment() {
    // Dumps are named after the host program; a host that installed the
    // handler itself keeps its own.
    std::string program = qm::ProgramPath();
    const auto slash = program.rfind('/');
    if (slash != std::string::npos) program.erase(0, slash + 1);
    qm::service::InstallCrashHandler(program.empty() ? "QVXFSHelpers" : program);
    g_Logger.open("QVXFSHelpers.log", "Quillmarch NX Mapper Utility",
                  reinterpret_cast<const void*>(&Anchor));
  }
  ~ModuleAttachment() {
    if (g_Logger.isOpen()) g_Logger.close();
  }
  static void Anchor() {}
};

ModuleAttachment g_attachment;

}  // namespace
