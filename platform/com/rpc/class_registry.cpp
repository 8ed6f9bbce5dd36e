/*
 * Finds classes by ProgID or CLSID under HKEY_CLASSES_ROOT, and builds, applies and undoes the
 * scripts that register them. A script is a tree of keys: Check walks all of it first, and only
 * when that passes does Write or Remove walk it again, which is why those two ignore what Expand
 * returns. ClassScript only builds such a tree in memory; RegisterScript puts it in the registry.
 * Nothing is rolled back: the first registry error ends the walk, and keys written or removed
 * before it stay that way.
 */
#include "platform/com/rpc/class_registry.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/base/system_group.h"
#include "platform/base/text.h"
#include "platform/com/error_info.h"

namespace qm::com {
namespace {

// A Win32 code is a small positive number, which FAILED would take for success. Error 5, access
// denied, becomes 0x80070005, the value of E_ACCESSDENIED.
HRESULT FromRegistry(LONG rc) {
  return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
}

std::string ClassKey(REFCLSID clsid) { return "CLSID\\" + qm::GuidToString(clsid); }

// The default (or named) text value of a key under HKCR; "" when missing.
bool ReadText(const std::string& key, std::string_view value, std::string* out) {
  qm::registry::RegKey k;
  if (k.Open(HKEY_CLASSES_ROOT, key, KEY_READ) != ERROR_SUCCESS) return false;
  return k.QueryString(value, out) == ERROR_SUCCESS;
}

// After a failed look-up: E_ACCESSDENIED, with a description saying why,
// when this process may not read the class registrations at all (an account
// outside the system's group, which cannot even see the settings); S_OK
// when the class is simply not registered.
HRESULT SettingsRefused() {
  if (qm::InSystemGroup()) return S_OK;
  qm::SetThreadErrorInfo("this account (uid " + std::to_string(::geteuid()) +
                         ") is not in the system's group " + qm::SystemGroupName() +
                         ": only its members may read the settings and call the service (an "
                         "administrator adds the account to the group)");
  return E_ACCESSDENIED;
}

// Replaces every "%NAME%"; false for a name the map does not hold.
bool Expand(std::string_view text, const ScriptReplacements& map, std::string* out) {
  out->clear();
  // With "%X%" mapped to "1", "a%%b%X%" goes in two rounds: "a" and "%", then "b" and "1", giving
  // "a%b1". Mapped text is appended as it stands and not searched for further names.
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find('%', at);
    if (open == std::string_view::npos) break;
    const size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) return false;
    out->append(text.substr(at, open - at));
    at = close + 1;
    if (close == open + 1) {  // "%%" is one "%"
      out->push_back('%');
      continue;
    }
    // The map's keys include both percent signs.
    const auto found = map.find(std::string(text.substr(open, close - open + 1)));
    if (found == map.end()) return false;
    out->append(found->second);
  }
  out->append(text.substr(at));
  return true;
}

// Checks the whole script before anything is written: names expand, and no
// key is named twice under one parent.
HRESULT Check(const std::vector<ScriptKey>& keys, const ScriptReplacements& map) {
  // Names are compared as expanded, and without regard to case as the registry does. The list
  // belongs to one call, so the same name may appear again under another parent.
  std::vector<std::string> seen;
  for (const ScriptKey& key : keys) {
    std::string name;
    if (!Expand(key.name, map, &name) || name.empty()) return E_INVALIDARG;
    for (const std::string& other : seen)
      if (qm::EqualsNoCase(other, name)) return E_INVALIDARG;
    seen.push_back(name);
    // The expanded text is thrown away, as only success counts here. Numbers need no check, and
    // value names are not expanded, in Write either.
    for (const ScriptValue& value : key.values) {
      std::string text;
      if (const auto* s = std::get_if<std::string>(&value.data); s && !Expand(*s, map, &text))
        return E_INVALIDARG;
    }
    if (HRESULT hr = Check(key.keys, map); FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT Write(HKEY parent, const std::vector<ScriptKey>& keys, const ScriptReplacements& map) {
  for (const ScriptKey& key : keys) {
    std::string name;
    Expand(key.name, map, &name);
    qm::registry::RegKey k;
    // k stays open through the recursion below, since the sub-keys are created under its handle.
    if (HRESULT hr = FromRegistry(k.Create(parent, name, KEY_ALL_ACCESS)); FAILED(hr)) return hr;
    for (const ScriptValue& value : key.values) {
      LONG rc;
      if (const auto* s = std::get_if<std::string>(&value.data)) {
        std::string text;
        Expand(*s, map, &text);
        rc = k.SetString(value.name, text);
      } else {
        rc = k.SetDword(value.name, std::get<DWORD>(value.data));
      }
      if (HRESULT hr = FromRegistry(rc); FAILED(hr)) return hr;
    }
    if (HRESULT hr = Write(k.get(), key.keys, map); FAILED(hr)) return hr;
  }
  return S_OK;
}

// Removes parent\name and everything under it.
LONG DeleteTree(HKEY parent, const std::string& name) {
  {
    // The inner block ends k's life before the key itself is deleted.
    qm::registry::RegKey k;
    LONG rc = k.Open(parent, name, KEY_ALL_ACCESS);
    if (rc != ERROR_SUCCESS) return rc;
    // Names are gathered before any is deleted, because deleting shifts the indexes: with a, b and
    // c, removing a at index 0 moves b there, and index 1 would then give c.
    std::vector<std::string> children;
    for (DWORD i = 0;; ++i) {
      char child[REG_MAX_KEY_NAME + 1];
      // Set anew each time: it goes in as the buffer's size and comes back as the length of the
      // name.
      DWORD chars = sizeof child;
      rc = RegEnumKeyEx(k.get(), i, child, &chars, nullptr, nullptr, nullptr, nullptr);
      if (rc != ERROR_SUCCESS) break;
      children.emplace_back(child, chars);
    }
    for (const std::string& child : children) {
      rc = DeleteTree(k.get(), child);
      if (rc != ERROR_SUCCESS && rc != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return rc;
    }
  }
  return qm::registry::DeleteKey(parent, name);
}

HRESULT Remove(HKEY parent, const std::vector<ScriptKey>& keys, const ScriptReplacements& map) {
  for (const ScriptKey& key : keys) {
    std::string name;
    Expand(key.name, map, &name);
    LONG rc;
    // A kept key is only opened to reach the script's sub-keys. Its other sub-keys stay, and so do
    // any values the script gave it.
    if (key.keep) {
      qm::registry::RegKey k;
      rc = k.Open(parent, name, KEY_ALL_ACCESS);
      if (rc == ERROR_SUCCESS) {
        if (HRESULT hr = Remove(k.get(), key.keys, map); FAILED(hr)) return hr;
      }
    } else {
      rc = DeleteTree(parent, name);
    }
    // A missing key counts as removed, so unregistering twice, or after a registration that
    // stopped halfway, does not fail for that.
    if (rc != ERROR_SUCCESS && rc != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return FromRegistry(rc);
  }
  return S_OK;
}

}  // namespace

HRESULT ClsidFromProgId(std::string_view progId, CLSID* clsid) {
  if (!clsid) return E_INVALIDARG;
  // The text becomes part of a key path, so a backslash would reach into some deeper key.
  if (progId.empty() || progId.find('\\') != std::string_view::npos) return CO_E_CLASSSTRING;
  std::string text;
  if (!ReadText(std::string(progId) + "\\CLSID", "", &text)) {
    if (HRESULT refused = SettingsRefused(); FAILED(refused)) return refused;
    return CO_E_CLASSSTRING;
  }
  // Parsed into a local so that *clsid is left alone on failure.
  CLSID found;
  if (!qm::ParseGuid(text, found)) return CO_E_CLASSSTRING;
  *clsid = found;
  return S_OK;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, std::string* progId) {
  if (!progId) return E_INVALIDARG;
  std::string text;
  if (!ReadText(ClassKey(clsid) + "\\ProgID", "", &text) || text.empty()) return REGDB_E_CLASSNOTREG;
  *progId = std::move(text);
  return S_OK;
}

HRESULT LookupClass(REFCLSID clsid, ClassRegistration* out) {
  if (!out) return E_INVALIDARG;
  const std::string key = ClassKey(clsid);
  qm::registry::RegKey k;
  if (k.Open(HKEY_CLASSES_ROOT, key, KEY_READ) != ERROR_SUCCESS) return REGDB_E_CLASSNOTREG;
  ClassRegistration r;
  // Missing parts are no error: the results are ignored and the field stays empty, as
  // inprocServer32 does for a class with only a LocalServer32.
  k.QueryString("AppID", &r.appId);
  ReadText(key + "\\ProgID", "", &r.progId);
  ReadText(key + "\\InprocServer32", "", &r.inprocServer32);
  ReadText(key + "\\LocalServer32", "", &r.localServer32);
  *out = std::move(r);
  return S_OK;
}

HRESULT RegisterScript(const RegistrationScript& script, const ScriptReplacements& replacements) {
  if (HRESULT hr = Check(script.keys, replacements); FAILED(hr)) return hr;
  return Write(script.root, script.keys, replacements);
}

HRESULT UnregisterScript(const RegistrationScript& script, const ScriptReplacements& replacements) {
  // "Foo%BAD%" with an unknown name would leave Expand's output at "Foo", and Remove would delete
  // that key with everything under it; this check stops it first. The replacements must give the
  // same key names as at registration.
  if (HRESULT hr = Check(script.keys, replacements); FAILED(hr)) return hr;
  return Remove(script.root, script.keys, replacements);
}

RegistrationScript ClassScript(const ClassScriptInfo& info) {
  const std::string clsid = qm::GuidToString(info.clsid);
  RegistrationScript script;
  auto progIdKey = [&](const std::string& name, bool withCurVer) {
    ScriptKey key{name, {{"", info.description}}, {{"CLSID", {{"", clsid}}, {}, false}}, false};
    if (withCurVer && !info.progId.empty())
      key.keys.push_back({"CurVer", {{"", info.progId}}, {}, false});
    return key;
  };
  if (!info.progId.empty()) script.keys.push_back(progIdKey(info.progId, false));
  // Equal names would put one key twice under the root, which Check refuses.
  if (!info.versionIndependentProgId.empty() && info.versionIndependentProgId != info.progId)
    script.keys.push_back(progIdKey(info.versionIndependentProgId, true));

  ScriptKey cls{clsid, {{"", info.description}}, {}, false};
  if (!info.appId.empty()) cls.values.push_back({"AppID", info.appId});
  if (!info.progId.empty()) cls.keys.push_back({"ProgID", {{"", info.progId}}, {}, false});
  if (!info.versionIndependentProgId.empty())
    cls.keys.push_back(
        {"VersionIndependentProgID", {{"", info.versionIndependentProgId}}, {}, false});
  if (!info.inprocServer32.empty())
    cls.keys.push_back({"InprocServer32",
                        {{"", info.inprocServer32}, {"ThreadingModel", info.threadingModel}},
                        {},
                        false});
  if (!info.localServer32.empty())
    cls.keys.push_back({"LocalServer32", {{"", info.localServer32}}, {}, false});
  script.keys.push_back({"CLSID", {}, {std::move(cls)}, true});
  if (!info.appId.empty())
    script.keys.push_back(
        {"AppID", {}, {{info.appId, {{"", info.description}}, {}, false}}, true});
  return script;
}

}  // namespace qm::com

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
  if (!progId || !clsid) return E_INVALIDARG;
  return qm::com::ClsidFromProgId(qm::Utf16ToUtf8(progId), clsid);
}
