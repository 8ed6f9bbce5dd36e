// CIDSConfigHelper: the typed access to the configuration and policy values
// under HKEY_LOCAL_MACHINE "SOFTWARE\Helvik\Quillmarch NX":
//   Configuration\<name>       a configuration value
//   Policy\<name>\Value        a policy value
// Values travel as VARIANTs: REG_DWORD as VT_I4, REG_SZ as VT_BSTR, VT_EMPTY
// for "no value"; no other type is supported (E_NOTIMPL).
//
// Every call opens the key anew (full access, else created read/write, and
// for reads at last read-only), so a value changed by another process is seen
// by the next call; the registry's read cache keeps that cheap.
//
// Results: S_OK when a stored value was read or a value written; S_FALSE when
// a missing value was created from the default (the default is also
// returned); otherwise an error:
//   E_NOTIMPL       a namespace other than "Configuration" (any case), or an
//                   unsupported stored or given type
//   E_POINTER       a null out pointer
//   E_INVALIDARG    a name that is empty or holds "\", "/", ".." or NUL
//   E_ACCESSDENIED  a missing value with a default, on a key this process
//                   may only read
//   HRESULT_FROM_WIN32(error) when the key cannot be opened, the value
//                   cannot be read for another reason than not existing (the
//                   stored value is then left alone), or cannot be written.
// `out` receives a new value only on S_OK and S_FALSE (and with a failed
// write of the default); its previous content is not freed. A missing value
// read with a VT_EMPTY default answers HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
// and leaves `out` alone. A null BSTR is the empty text.
//
// The class holds no data; make one wherever a value is needed. Thread-safe.
#pragma once

#include "platform/base/hresult.h"
#include "platform/com/variant.h"

class CIDSConfigHelper {
 public:
  CIDSConfigHelper() = default;

  virtual HRESULT GetConfigParam(BSTR nameSpace, BSTR name, VARIANT defaultValue, VARIANT* out);
  virtual HRESULT SetConfigParam(BSTR nameSpace, BSTR name, VARIANT value);
  virtual HRESULT GetPolicyValue(BSTR name, VARIANT defaultValue, VARIANT* out);
  virtual HRESULT SetPolicyValue(BSTR name, VARIANT value);
};
