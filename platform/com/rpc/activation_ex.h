// Activation on a named computer: CoCreateInstanceEx with COSERVERINFO,
// the account it names, and several interfaces at once.
//
// A server name that is empty, this computer's NetBIOS or DNS name,
// "localhost", "127.0.0.1" or "::1" (case aside) means this computer: the
// activation goes the local way (CoCreateInstance, activation.h; a remote
// server asked for here is the local server) and the credentials are not
// used. Any other name is activated over TLS (remote.h)
// when CLSCTX_REMOTE_SERVER is asked, as the COAUTHIDENTITY's user with its
// password, or without one as this machine (its client certificate). The
// domain is ignored. Authentication services, levels and impersonation
// levels are accepted and ignored: the TLS transport always authenticates
// the server and encrypts.
#pragma once

#include <string>

#include "platform/com/bstr.h"
#include "platform/com/rpc/activation.h"
#include "platform/com/rpc/export.h"

// Authentication services, levels and impersonation levels (accepted, see
// above).
inline constexpr DWORD RPC_C_AUTHN_NONE = 0;
inline constexpr DWORD RPC_C_AUTHN_WINNT = 10;
inline constexpr DWORD RPC_C_AUTHN_DEFAULT = 0xFFFFFFFFu;
inline constexpr DWORD RPC_C_AUTHZ_NONE = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_NONE = 1;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CONNECT = 2;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT = 4;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_INTEGRITY = 5;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
inline constexpr DWORD RPC_C_IMP_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_IMP_LEVEL_ANONYMOUS = 1;
inline constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
inline constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr DWORD RPC_C_IMP_LEVEL_DELEGATE = 4;
inline constexpr DWORD EOAC_NONE = 0;

// COAUTHIDENTITY.Flags: how User, Domain and Password are held. With
// SEC_WINNT_AUTH_IDENTITY_UNICODE they are UTF-16 (lengths in code units),
// with SEC_WINNT_AUTH_IDENTITY_ANSI 8-bit UTF-8 text (lengths in bytes)
// behind the same pointers.
inline constexpr ULONG SEC_WINNT_AUTH_IDENTITY_ANSI = 1;
inline constexpr ULONG SEC_WINNT_AUTH_IDENTITY_UNICODE = 2;

struct COAUTHIDENTITY {
  OLECHAR* User;
  ULONG UserLength;
  OLECHAR* Domain;
  ULONG DomainLength;
  OLECHAR* Password;
  ULONG PasswordLength;
  ULONG Flags;
};

struct COAUTHINFO {
  DWORD dwAuthnSvc;
  DWORD dwAuthzSvc;
  LPOLESTR pwszServerPrincName;
  DWORD dwAuthnLevel;
  DWORD dwImpersonationLevel;
  COAUTHIDENTITY* pAuthIdentityData;
  DWORD dwCapabilities;
};

struct COSERVERINFO {
  DWORD dwReserved1;
  LPOLESTR pwszName;
  COAUTHINFO* pAuthInfo;
  DWORD dwReserved2;
};

struct MULTI_QI {
  const IID* pIID;
  IUnknown* pItf;
  HRESULT hr;
};

// A new object of clsid on the computer serverInfo names (null: this
// computer), asked for count interfaces. Each results[i] gets its pointer
// (pItf, an added reference) and its result (hr). Returns S_OK when every
// interface was answered, CO_S_NOTALLINTERFACES when some were,
// E_NOINTERFACE when none was; a failed activation's code with every pItf
// null and every hr that code. E_INVALIDARG for count 0 or null results.
// A remote name without CLSCTX_REMOTE_SERVER is REGDB_E_CLASSNOTREG;
// remote results as for qm::com::rpc::ActivateRemote (0x800706BA
// unreachable within the ConnectTimeout setting, E_ACCESSDENIED, the
// certificate codes). The password is copied for the call and wiped after.
QM_COM_RPC_API HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown* outer, DWORD clsContext,
                                          COSERVERINFO* serverInfo, DWORD count,
                                          MULTI_QI* results);

// Accepted for any proxy (S_OK; E_INVALIDARG for a null one) and changes
// nothing: the credentials act at activation.
QM_COM_RPC_API HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authnSvc, DWORD authzSvc,
                                         OLECHAR* serverPrincName, DWORD authnLevel,
                                         DWORD impLevel, void* authInfo, DWORD capabilities);

namespace qm::com {

// True when name means this computer (see above).
QM_COM_RPC_API bool IsLocalMachineName(const std::string& name);

// A new object of clsid on the named computer, answering IDispatch, through
// CoCreateInstanceEx with auth (null: as this machine, by its certificate).
// A name of this computer goes to the local server.
QM_COM_RPC_API HRESULT CreateDispatchOn(REFCLSID clsid, const std::string& machine,
                                        COAUTHINFO* auth, IDispatch** object);

}  // namespace qm::com
