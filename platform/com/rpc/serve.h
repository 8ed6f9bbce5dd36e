// A server program's classes, served to its clients: the factory a
// LocalServer (or another transport) calls for an activation makes the
// object through the class object the process registered for that CLSID
// (CoRegisterClassObject), so the transports and CoCreateInstance inside the
// process make objects the same way.
#pragma once

#include <string>

#include "platform/com/rpc/export.h"
#include "platform/com/rpc/local.h"

namespace qm::com::rpc {

// Makes the object of the registered class named by its braced CLSID text;
// REGDB_E_CLASSNOTREG for a text that is no CLSID or a class the process
// did not register.
QM_COM_RPC_API LocalServer::Factory RegisteredClassFactory();

}  // namespace qm::com::rpc
