// The helper server's load and unload (DllMain's process attach and
// detach): the crash handler and the module's log.
//
// This object is linked after the Common libraries (module.cmake), so its
// static initialiser runs after theirs (the module's g_Logger exists when
// the log is opened) and its destructor before theirs.
#include "fshelpers/CQVXFSHelpersModule.h"

namespace {

struct ModuleAttachment {
  ModuleAttachment() { fshelpers::AttachProcess(reinterpret_cast<const void*>(&Anchor)); }
  ~ModuleAttachment() { fshelpers::DetachProcess(); }
  static void Anchor() {}
};

ModuleAttachment g_attachment;

}  // namespace
