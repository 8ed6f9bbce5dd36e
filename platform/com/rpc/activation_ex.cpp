/*
 * Creates an object locally or on a named machine, then queries it for a list of interfaces.
 * CreateDispatchOn wraps CoCreateInstanceEx with a single IDispatch entry; CoCreateInstanceEx
 * picks the path by machine name, obtains one IUnknown through CoCreateInstance or ActivateOn, and
 * lets FillResults write the caller's entries. Credentials are read on the remote path only.
 */
#include "platform/com/rpc/activation_ex.h"

#include <string>

#include "platform/base/guid.h"
#include "platform/base/machine_names.h"
#include "platform/base/text.h"
#include "platform/com/rpc/class_registry.h"
#include "platform/com/rpc/pam_auth.h"
#include "platform/com/rpc/remote.h"

namespace {

// One of the identity's texts as UTF-8.
std::string IdentityText(const OLECHAR* text, ULONG length, ULONG flags) {
  // The length counts bytes for ANSI and UTF-16 units otherwise, and it bounds the read, so the
  // text needs no terminator.
  if (!text || length == 0) return {};
  if (flags == SEC_WINNT_AUTH_IDENTITY_ANSI) return std::string(reinterpret_cast<const char*>(text), length);
  return qm::Utf16ToUtf8(std::u16string_view(text, length));
}

// With an object, each entry's code comes from its own query, or is E_POINTER without an IID;
// failure remains only when object is null.
void FillResults(DWORD count, MULTI_QI* results, IUnknown* object, HRESULT failure) {
  for (DWORD i = 0; i < count; ++i) {
    results[i].pItf = nullptr;
    results[i].hr = failure;
    if (object && results[i].pIID)
      results[i].hr = object->QueryInterface(*results[i].pIID,
                                             reinterpret_cast<void**>(&results[i].pItf));
    else if (object)
      results[i].hr = E_POINTER;
  }
}

HRESULT ActivateOn(const std::string& machine, REFCLSID clsid, const COAUTHIDENTITY* identity,
                   IUnknown** object) {
  std::string user;
  std::string password;
  if (identity) {
    user = IdentityText(identity->User, identity->UserLength, identity->Flags);
    password = IdentityText(identity->Password, identity->PasswordLength, identity->Flags);
  }
  // A password without a user is not used: the machine speaks for itself.
  if (user.empty()) qm::com::rpc::WipeText(&password);
  const std::string clsidText = qm::GuidToString(clsid);
  qm::com::ClassRegistration reg;
  // A class unknown on this machine can still be requested remotely: its CLSID text then serves as
  // the AppID.
  const bool known = SUCCEEDED(qm::com::LookupClass(clsid, &reg)) && !reg.appId.empty();
  IDispatch* dispatch = nullptr;
  const HRESULT hr = qm::com::rpc::ActivateRemote(machine, known ? reg.appId : clsidText,
                                                 clsidText, user, &password, &dispatch);
  // Runs before the result is looked at, so the copy is wiped after a failed activation too.
  qm::com::rpc::WipeText(&password);
  *object = dispatch;
  return hr;
}

}  // namespace

namespace qm::com {

bool IsLocalMachineName(const std::string& name) {
  if (name.empty()) return true;
  for (const std::string& local :
       {qm::ComputerName(), qm::DnsHostName(), std::string("localhost"), std::string("127.0.0.1"),
        std::string("::1")})
    if (!local.empty() && qm::EqualsNoCase(name, local)) return true;
  return false;
}

HRESULT CreateDispatchOn(REFCLSID clsid, const std::string& machine, COAUTHINFO* auth,
                         IDispatch** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  std::u16string name = qm::Utf8ToUtf16(machine);
  COSERVERINFO server{0, name.data(), auth, 0};
  // The cast to IDispatch below relies on this IID; the two must change together.
  MULTI_QI qi{&IID_IDispatch, nullptr, S_OK};
  const HRESULT hr = CoCreateInstanceEx(clsid, nullptr, CLSCTX_REMOTE_SERVER, &server, 1, &qi);
  if (FAILED(hr)) return hr;
  if (FAILED(qi.hr)) return qi.hr;
  *object = static_cast<IDispatch*>(qi.pItf);
  return S_OK;
}

}  // namespace qm::com

HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown* outer, DWORD clsContext,
                           COSERVERINFO* serverInfo, DWORD count, MULTI_QI* results) {
  if (count == 0 || !results) return E_INVALIDARG;
  const std::string machine =
      serverInfo && serverInfo->pwszName ? qm::Utf16ToUtf8(serverInfo->pwszName) : std::string();
  CComPtr<IUnknown> object;
  HRESULT hr;
  if (qm::com::IsLocalMachineName(machine)) {
    // A server asked for on this computer is its local server.
    const DWORD local = (clsContext & CLSCTX_REMOTE_SERVER)
                            ? (clsContext & ~CLSCTX_REMOTE_SERVER) | CLSCTX_LOCAL_SERVER
                            : clsContext;
    // A context of 0x11 arrives here as 0x5: the in-process bit stays and the local server bit
    // replaces the remote one.
    hr = CoCreateInstance(clsid, outer, local, IID_IUnknown, reinterpret_cast<void**>(&object));
  } else if (!(clsContext & CLSCTX_REMOTE_SERVER)) {
    hr = REGDB_E_CLASSNOTREG;
  } else if (outer) {
    hr = CLASS_E_NOAGGREGATION;
  } else {
    // serverInfo can't be null here, since a null one gives an empty name, which counts as local.
    const COAUTHIDENTITY* identity =
        serverInfo->pAuthInfo ? serverInfo->pAuthInfo->pAuthIdentityData : nullptr;
    hr = ActivateOn(machine, clsid, identity, &object);
  }
  if (FAILED(hr)) {
    FillResults(count, results, nullptr, hr);
    return hr;
  }
  FillResults(count, results, object, E_NOINTERFACE);
  DWORD answered = 0;
  for (DWORD i = 0; i < count; ++i)
    if (SUCCEEDED(results[i].hr)) ++answered;
  // Asked for three interfaces and given two, the caller gets a success code, so it must check
  // each hr before using pItf.
  if (answered == count) return S_OK;
  return answered ? CO_S_NOTALLINTERFACES : E_NOINTERFACE;
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD, DWORD, OLECHAR*, DWORD, DWORD, void*, DWORD) {
  return proxy ? S_OK : E_INVALIDARG;
}
