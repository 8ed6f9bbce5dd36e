// The snap-in library's module: its two classes, their registration
// scripts, the class objects and the count of live objects that decides
// whether the library may be unloaded. Load and unload (the log) are in
// module/attach.cpp, the exported entry points in module/Pilotdeck.cpp.
#pragma once

#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/hresult.h"
#include "platform/com/rpc/class_registry.h"
#include "platform/com/unknown.h"

namespace console {

// The scripts of a registration resource (108: the snap-in, under
// HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT; 109: the about class); keys
// marked keep are the shared parents that stay on unregistration.
std::vector<qm::com::RegistrationScript> RegistryScripts(int id);

// Writes both classes (modulePath as InprocServer32) and the type library;
// a registration first removes what an earlier one left. The first failure.
HRESULT RegisterServer(const std::string& modulePath);
HRESULT UnregisterServer(const std::string& modulePath);

// The class object of CIDS or CIDSAbout (CLASS_E_CLASSNOTAVAILABLE else).
HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv);

// S_OK when no object of the library lives and no lock is held.
HRESULT CanUnloadNow();

// One live object of the library (a member of each class), or one lock.
class ModuleLock {
 public:
  ModuleLock();
  ~ModuleLock();
  ModuleLock(const ModuleLock&) = delete;
  ModuleLock& operator=(const ModuleLock&) = delete;
  static long Count();
};

}  // namespace console
