// The snap-in library's load and unload: its own log "Pilotdeck.log"
// titled "Quillmarch NX MMC Snap-In". The console host installs the crash
// handler of the process; the library installs none of its own.
//
// This object is linked after the Common libraries (module.cmake): static
// initialisers run in link order, so the module's g_Logger exists when the
// log is opened here, and is still there when it is closed.
#include "Common/foundation/ProLogger.h"

namespace {

struct ModuleAttachment {
  ModuleAttachment() {
    g_Logger.open("Pilotdeck.log", "Quillmarch NX MMC Snap-In",
                  reinterpret_cast<const void*>(&Anchor));
  }
  ~ModuleAttachment() {
    if (g_Logger.isOpen()) g_Logger.close();
  }
  static void Anchor() {}
};

ModuleAttachment g_attachment;

}  // namespace
