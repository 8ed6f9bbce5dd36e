// Pilotdeck.so: the console snap-in's entry points. The library exports
// these four functions and nothing else (exports.map); the work is in the
// library console, compiled in. Load and unload are in attach.cpp.
#include "console/module.h"
#include "platform/base/export.h"
#include "platform/base/module_path.h"

namespace {

std::string ThisModulePath() {
  return qm::ModulePathOf(reinterpret_cast<const void*>(&ThisModulePath));
}

}  // namespace

QM_MODULE_ENTRY HRESULT DllCanUnloadNow() { return console::CanUnloadNow(); }

QM_MODULE_ENTRY HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  return console::GetClassObject(clsid, riid, ppv);
}

QM_MODULE_ENTRY HRESULT DllRegisterServer() {
  try {
    return console::RegisterServer(ThisModulePath());
  } catch (...) {
    return E_FAIL;
  }
}

QM_MODULE_ENTRY HRESULT DllUnregisterServer() {
  try {
    return console::UnregisterServer(ThisModulePath());
  } catch (...) {
    return E_FAIL;
  }
}
