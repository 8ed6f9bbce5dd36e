// The class registry: how ProgIDs and CLSIDs are found under
// HKEY_CLASSES_ROOT, and the registrar that writes and removes the keys a
// server declares in its registration script.
//
// Layout read here (names compare without regard to case):
//   <ProgID>\CLSID                (default) "{CLSID}"
//   CLSID\{CLSID}\ProgID          (default) "<ProgID>"
//   CLSID\{CLSID}\InprocServer32  (default) path of the .so server
//   CLSID\{CLSID}\LocalServer32   (default) the server program
//   CLSID\{CLSID}                 AppID     "{AppID}" (names the local socket)
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/hresult.h"
#include "platform/com/bstr.h"
#include "platform/com/rpc/export.h"
#include "platform/registry/registry.h"

// The CLSID that progId names; CO_E_CLASSSTRING for an unknown ProgID (or
// one whose CLSID value is not a GUID), E_INVALIDARG for null arguments.
QM_COM_RPC_API HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid);

namespace qm::com {

// As CLSIDFromProgID, with the ProgID as UTF-8.
QM_COM_RPC_API HRESULT ClsidFromProgId(std::string_view progId, CLSID* clsid);

// The ProgID registered for clsid; REGDB_E_CLASSNOTREG when the class or its
// ProgID key is not registered.
QM_COM_RPC_API HRESULT ProgIDFromCLSID(REFCLSID clsid, std::string* progId);

// What the registry says about one class. Empty texts were not registered.
struct ClassRegistration {
  std::string progId;
  std::string inprocServer32;
  std::string localServer32;
  std::string appId;
};

// The registration of clsid; REGDB_E_CLASSNOTREG when CLSID\{clsid} is
// missing.
QM_COM_RPC_API HRESULT LookupClass(REFCLSID clsid, ClassRegistration* out);

// --- Registration scripts ------------------------------------------------

// One value of a script key: a text (REG_SZ) or a number (REG_DWORD). The
// name "" is the key's default value.
struct ScriptValue {
  std::string name;
  std::variant<std::string, DWORD> data;
};

// One key of a script, with its values and sub-keys. A key marked keep
// (shared keys such as "CLSID" or "AppID") is created when missing but never
// removed; every other key is removed whole, with everything under it, on
// unregistration.
struct ScriptKey {
  std::string name;
  std::vector<ScriptValue> values;
  std::vector<ScriptKey> keys;
  bool keep = false;
};

// A script: its keys under one root.
struct RegistrationScript {
  HKEY root = HKEY_CLASSES_ROOT;
  std::vector<ScriptKey> keys;
};

// Texts "%NAME%" in key names and text values are replaced by the mapped
// text ("%MODULE%" -> the server's path), "%%" by "%"; an unknown "%NAME%" fails with
// E_INVALIDARG before anything is written.
using ScriptReplacements = std::map<std::string, std::string>;

// Writes every key and value of the script. S_OK, E_INVALIDARG for a script
// that names a key twice or an unknown replacement, or the registry's error
// as an HRESULT (E_ACCESSDENIED for a reader without write rights).
QM_COM_RPC_API HRESULT RegisterScript(const RegistrationScript& script,
                                      const ScriptReplacements& replacements = {});
// Removes the script's keys whole (keys marked keep stay, their script
// sub-keys go). Keys already missing are not an error.
QM_COM_RPC_API HRESULT UnregisterScript(const RegistrationScript& script,
                                        const ScriptReplacements& replacements = {});

// The usual script of a class: ProgID, version-independent ProgID (may be
// empty), description, and either an InprocServer32 (threading model) or a
// LocalServer32 with its AppID.
struct ClassScriptInfo {
  CLSID clsid{};
  std::string progId;
  std::string versionIndependentProgId;
  std::string description;
  std::string inprocServer32;  // e.g. "%MODULE%"
  std::string threadingModel = "Apartment";
  std::string localServer32;
  std::string appId;  // "{...}"
};
QM_COM_RPC_API RegistrationScript ClassScript(const ClassScriptInfo& info);

}  // namespace qm::com
