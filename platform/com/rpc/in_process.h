// Objects of the process's own classes, called from any of its threads.
//
// CoCreateInstance answers an object of a class this process registered
// (CoRegisterClassObject) through a thin stand-in for IDispatch, so every
// call of its objects enters the apartment (apartment.h):
//   - made from inside a call (the apartment thread running a method, which
//     activates and calls its own class), it goes straight in and keeps the
//     outer call's context (its caller, its impersonation);
//   - made outside any call (a worker thread of the service), it waits for
//     the apartment, bounded (RPC_E_TIMEOUT, logged), and runs as an
//     in-process call: CurrentCaller() is InProcessCaller(), role admin.
// Objects the calls answer (VT_DISPATCH results) are handed out the same
// way. The last release of the stand-in releases the object inside the
// apartment too (or, when the apartment stays busy past the bound, on the
// apartment thread later). Each stand-in counts as an object handed out.
#pragma once

#include "platform/base/guid.h"
#include "platform/com/rpc/export.h"
#include "platform/com/unknown.h"

namespace qm::com::rpc {

// *ppv answers riid of object: IDispatch and IUnknown through the stand-in,
// any other interface directly (E_NOINTERFACE when the object lacks it).
QM_COM_RPC_API HRESULT InProcessInterface(IUnknown* object, REFIID riid, void** ppv);

}  // namespace qm::com::rpc
