// Class objects of this process and activation of classes by CLSID.
//
// CoCreateInstance looks, in this order:
// 1. at the class objects this process registered (CoRegisterClassObject):
//    such a class answers its object directly, whatever the context asked
//    (its calls enter the process's apartment, in_process.h);
// 2. with CLSCTX_INPROC_SERVER, at CLSID\{...}\InprocServer32: the library
//    is loaded once (dlopen, never unloaded) and asked through its exported
//    DllGetClassObject;
// 3. with CLSCTX_LOCAL_SERVER, at CLSID\{...}\LocalServer32: the object is
//    made by the running server behind the socket named by the class's AppID
//    (the CLSID's own text when the class names no AppID), see local.h; a
//    server that is not running is started as the AppID's service and
//    awaited (server_start.h).
// A class missing from the registry, or registered for none of the asked
// contexts, is REGDB_E_CLASSNOTREG.
//
// Not done here yet: activation on another machine (COSERVERINFO). The role
// an activation needs is checked by the server (authorization.h).
#pragma once

#include "platform/base/guid.h"
#include "platform/base/hresult.h"
#include "platform/com/rpc/export.h"
#include "platform/com/unknown.h"

// Contexts a class may be activated in.
using CLSCTX = DWORD;
inline constexpr CLSCTX CLSCTX_INPROC_SERVER = 0x1;
inline constexpr CLSCTX CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr CLSCTX CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr CLSCTX CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr CLSCTX CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
inline constexpr CLSCTX CLSCTX_SERVER =
    CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
inline constexpr CLSCTX CLSCTX_ALL = CLSCTX_INPROC | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// CoRegisterClassObject's flags (kept for the callers' sake: a registered
// class object serves any number of activations).
inline constexpr DWORD REGCLS_SINGLEUSE = 0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;
inline constexpr DWORD REGCLS_MULTI_SEPARATE = 2;
inline constexpr DWORD REGCLS_SUSPENDED = 4;
inline constexpr DWORD REGCLS_SURROGATE = 8;

// The entry point an in-process server library exports (extern "C",
// visibility default).
using PFN_DllGetClassObject = HRESULT (*)(REFCLSID clsid, REFIID riid, void** ppv);

// Makes classObject (an IClassFactory) answer activations of clsid in this
// process until revoked. *cookie names the registration. E_INVALIDARG for
// null arguments; CO_E_OBJISREG when the class is registered already.
QM_COM_RPC_API HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject,
                                             DWORD clsContext, DWORD flags, DWORD* cookie);
// Ends a registration (releases its class object); CO_E_OBJNOTREG for a
// cookie that names none.
QM_COM_RPC_API HRESULT CoRevokeClassObject(DWORD cookie);

// The class object of clsid from this process's registrations or an
// in-process server library (steps 1 and 2 above).
QM_COM_RPC_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, void* serverInfo,
                                        REFIID riid, void** ppv);

// A new object of clsid answering riid in *ppv (null on failure). Aggregation
// is not offered across processes (CLASS_E_NOAGGREGATION).
QM_COM_RPC_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsContext,
                                        REFIID riid, void** ppv);

namespace qm::com::rpc {

// While one lives on a thread, that thread's activations only reach local
// servers that run already: a server that is not running is answered
// RPC_S_SERVER_UNAVAILABLE and its service is not started. For callers that
// only look (a status shown on a timer), so that looking never brings back
// a service an administrator stopped. Nests.
class QM_COM_RPC_API NoServerStart {
 public:
  NoServerStart();
  ~NoServerStart();
  NoServerStart(const NoServerStart&) = delete;
  NoServerStart& operator=(const NoServerStart&) = delete;
  // Whether the calling thread may start servers now.
  static bool Allowed();
};

}  // namespace qm::com::rpc

