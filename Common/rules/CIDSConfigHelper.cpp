#include "Common/rules/CIDSConfigHelper.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"

namespace {

const char* const kConfigKey = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";
const char* const kPolicyKey = "SOFTWARE\\Helvik\\Quillmarch NX\\Policy";
const char* const kPolicyValue = "Value";

std::u16string_view bstrView(BSTR s) {
  return s ? std::u16string_view(s, SysStringLen(s)) : std::u16string_view();
}

// The text of a BSTR up to its first NUL, as UTF-8.
std::string narrow(BSTR s) {
  std::u16string_view v = bstrView(s);
  const size_t nul = v.find(u'\0');
  if (nul != std::u16string_view::npos) v = v.substr(0, nul);
  return qm::Utf16ToUtf8(v);
}

bool isConfigurationNamespace(BSTR nameSpace) {
  const std::u16string_view v = bstrView(nameSpace);
  const std::u16string_view want = u"Configuration";
  if (v.size() != want.size()) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    char16_t a = v[i], b = want[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a + 32);
    if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b + 32);
    if (a != b) return false;
  }
  return true;
}

// A value or policy name becomes part of a key path and may come from a
// remote caller: refuse what could leave the intended key.
bool isSafeName(BSTR name) {
  const std::u16string_view v = bstrView(name);
  return !v.empty() && v.find(u'\0') == std::u16string_view::npos &&
         v.find(u'\\') == std::u16string_view::npos && v.find(u'/') == std::u16string_view::npos &&
         v.find(u"..") == std::u16string_view::npos;
}

// Opens the key: with full access, else created (or opened) read/write, and
// for a read at last read-only. `writable` tells which one succeeded.
LONG openKey(const std::string& path, bool forRead, qm::registry::RegKey* key, bool* writable) {
  HKEY k = nullptr;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &k);
  if (rc != ERROR_SUCCESS) {
    DWORD disposition = 0;
    rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_READ | KEY_WRITE, nullptr, &k, &disposition);
  }
  *writable = rc == ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS && forRead) {
    rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k);
  }
  if (rc == ERROR_SUCCESS) key->reset(k);
  return rc;
}

LONG writeValue(HKEY key, const std::string& name, const VARIANT& value) {
  if (value.vt == VT_I4) {
    const DWORD number = static_cast<DWORD>(value.lVal);
    return RegSetValueEx(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                         sizeof number);
  }
  const std::string text = narrow(value.bstrVal);  // a null BSTR stores the empty text
  return RegSetValueEx(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
}

void setI4(VARIANT* out, LONG number) {
  out->vt = VT_I4;
  out->lVal = number;
}

void setText(VARIANT* out, std::u16string_view text) {
  out->vt = VT_BSTR;
  out->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

enum class Kind { Config, Policy };

// The shared body of GetConfigParam and GetPolicyValue, after the argument
// checks.
HRESULT getValue(Kind kind, const std::string& path, const std::string& name,
                 const VARIANT& defaultValue, VARIANT* out) {
  qm::registry::RegKey key;
  bool writable = false;
  const LONG opened = openKey(path, true, &key, &writable);
  if (opened != ERROR_SUCCESS) {
    const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(opened));
    if (kind == Kind::Config) {
      g_Logger.logEvent(ProLogger::eError,
                        "*CIDSConfigHelper::GetConfigParam unable to open config, 0x%x",
                        static_cast<unsigned>(hr));
    }
    check_NE_error(false, hr);
  }

  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  const LONG readRc = key.QueryValue(name, &type, &data);
  if (readRc != ERROR_SUCCESS && kind == Kind::Config) {
    g_Logger.debug("CIDSConfigHelper::GetConfigParam warning, unable to read '%s', 0x%x",
                   name.c_str(),
                   static_cast<unsigned>(HRESULT_FROM_WIN32(static_cast<DWORD>(readRc))));
  }
  const HRESULT readHr = HRESULT_FROM_WIN32(static_cast<DWORD>(readRc));

  if (readRc == ERROR_SUCCESS) {
    if (type == REG_SZ) {
      const std::string text(data.begin(), data.end());
      setText(out, qm::Utf8ToUtf16(std::string_view(text.c_str())));  // up to the first NUL
      return S_OK;
    }
    if (type == REG_DWORD) {
      DWORD number = 0;
      if (!data.empty()) {
        std::memcpy(&number, data.data(), std::min<size_t>(data.size(), sizeof number));
      }
      setI4(out, static_cast<LONG>(number));
      return S_OK;
    }
    return E_NOTIMPL;
  }
  // Only a value that does not exist is created from the default; any other
  // failure leaves the stored value alone.
  if (defaultValue.vt == VT_EMPTY || readRc != ERROR_FILE_NOT_FOUND) return readHr;
  if (!writable) return E_ACCESSDENIED;

  if (defaultValue.vt != VT_I4 && defaultValue.vt != VT_BSTR) {
    if (kind == Kind::Policy) {
      VariantInit(out);
      VariantCopy(out, &defaultValue);
    }
    return readHr;
  }
  const LONG writeRc = writeValue(key.get(), name, defaultValue);
  if (defaultValue.vt == VT_I4) {
    setI4(out, defaultValue.lVal);
  } else {
    setText(out, bstrView(defaultValue.bstrVal));
  }
  return writeRc == ERROR_SUCCESS ? S_FALSE : HRESULT_FROM_WIN32(static_cast<DWORD>(writeRc));
}

HRESULT setValue(const std::string& path, const std::string& name, const VARIANT& value) {
  qm::registry::RegKey key;
  bool writable = false;
  const LONG opened = openKey(path, false, &key, &writable);
  check_NE_error(opened == ERROR_SUCCESS, HRESULT_FROM_WIN32(static_cast<DWORD>(opened)));
  if (value.vt == VT_EMPTY) return S_OK;
  check_NE_error(value.vt == VT_I4 || value.vt == VT_BSTR, E_NOTIMPL);
  const LONG rc = writeValue(key.get(), name, value);
  return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
}

}  // namespace

HRESULT CIDSConfigHelper::GetConfigParam(BSTR nameSpace, BSTR name, VARIANT defaultValue,
                                         VARIANT* out) {
  check_NE_error(isConfigurationNamespace(nameSpace), E_NOTIMPL);
  check_NE_error(out != nullptr, E_POINTER);
  check_NE_error(isSafeName(name), E_INVALIDARG);
  return getValue(Kind::Config, kConfigKey, narrow(name), defaultValue, out);
}

HRESULT CIDSConfigHelper::SetConfigParam(BSTR nameSpace, BSTR name, VARIANT value) {
  check_NE_error(isConfigurationNamespace(nameSpace), E_NOTIMPL);
  check_NE_error(isSafeName(name), E_INVALIDARG);
  return setValue(kConfigKey, narrow(name), value);
}

HRESULT CIDSConfigHelper::GetPolicyValue(BSTR name, VARIANT defaultValue, VARIANT* out) {
  check_NE_error(out != nullptr, E_POINTER);
  check_NE_error(isSafeName(name), E_INVALIDARG);
  return getValue(Kind::Policy, std::string(kPolicyKey) + "\\" + narrow(name), kPolicyValue,
                  defaultValue, out);
}

HRESULT CIDSConfigHelper::SetPolicyValue(BSTR name, VARIANT value) {
  check_NE_error(isSafeName(name), E_INVALIDARG);
  return setValue(std::string(kPolicyKey) + "\\" + narrow(name), kPolicyValue, value);
}
