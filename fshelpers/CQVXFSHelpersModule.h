// The helper server's module: its class-object table, the registration
// scripts it hands to the registrar, and the object and lock count that
// decides whether it may be unloaded. What happens when the server library
// is loaded and unloaded is in module/attach.cpp.
//
// The scripts are data: script 101 registers the AppID, scripts 102 to 109
// one class each (the versioned and the version-independent ProgID, and the
// class key with ProgID, VersionIndependentProgID, Programmable,
// InprocServer32 with ThreadingModel "Apartment", AppID and TypeLib). The
// class keys are removed whole at unregistration.
#pragma once

#include <atomic>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/guid.h"
#include "platform/base/hresult.h"
#include "platform/com/rpc/class_registry.h"
#include "platform/com/unknown.h"

namespace fshelpers {

// One row of the class-object table.
struct ClassEntry {
  std::string_view className;    // "FSDbUpdater"
  const CLSID* clsid;
  std::string_view progId;       // version-independent
  std::string_view description;  // "FSDbUpdater Class"
  int script;                    // registration script id
  // A new object answering riid (CLASS_E_NOAGGREGATION with an outer object).
  HRESULT (*create)(IUnknown* outer, REFIID riid, void** ppv);
};

// The table, in the module's order (Add2TrainDb, FSDataAccessor,
// FSDbUpdater, Resolver, SMSSender).
std::span<const ClassEntry> ClassTable();

// The script of one id (101 AppID, 102..109 the classes); an id without a
// script gives an empty script.
qm::com::RegistrationScript RegistryScript(int id);

// "%MODULE%" -> modulePath, "%APPID%" -> the AppID's text.
qm::com::ScriptReplacements ScriptReplacementsFor(const std::string& modulePath);

// Registers the AppID and every class (with modulePath as InprocServer32),
// or removes them; the first failure is the result.
HRESULT RegisterServer(const std::string& modulePath);
HRESULT UnregisterServer(const std::string& modulePath);

// The class object of clsid (CLASS_E_CLASSNOTAVAILABLE for another class).
HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv);

// S_OK when no object of the module lives and no lock is held, else S_FALSE.
HRESULT CanUnloadNow();

// Counts one live object of the module for its lifetime (a member of each
// class), or one server lock.
class ModuleLock {
 public:
  ModuleLock();
  ~ModuleLock();
  ModuleLock(const ModuleLock&) = delete;
  ModuleLock& operator=(const ModuleLock&) = delete;
  static long Count();
  static void Lock();
  static void Unlock();
};

}  // namespace fshelpers
