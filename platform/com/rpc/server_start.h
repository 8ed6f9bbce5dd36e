// Starting a local server that is not running, for an activation.
//
// A class's server is started only as the service its AppID names
// (HKEY_CLASSES_ROOT\AppID\<AppID>, value "LocalService"), through
// platform/service, never as a program under the caller's account:
//   - under systemd the unit runs as its own account, and systemd decides
//     whether the caller may start it (a refusal is E_ACCESSDENIED);
//   - our supervisor starts the program as the calling process's account,
//     so it is asked only by the service's own account: root, or the owner
//     of the runtime root (QUILLMARCH_ROOT); anyone else gets E_ACCESSDENIED
//     and nothing is started.
// The start is awaited, at most QUILLMARCH_SERVER_START_MS (default
// 30,000 ms), until the server takes the activation; the socket is tried
// again after 20 ms, then ever less often (every 500 ms at most), so a
// server that stays silent is not hammered. A service that ends
// before that, or does not come up in time, is CO_E_SERVER_EXEC_FAILURE; a
// service that does not exist too. Without a "LocalService" nothing may be
// started: the server stays unreachable (0x800706BA). Refusals and failures
// are logged (runtime_log.h).
#pragma once

#include <chrono>
#include <string>

#include "platform/com/rpc/export.h"
#include "platform/com/unknown.h"

namespace qm::com::rpc {

// The setting QUILLMARCH_SERVER_START_MS.
QM_COM_RPC_API std::chrono::milliseconds ServerStartBound();

// Starts appId's service as above and then activates clsid there.
QM_COM_RPC_API HRESULT StartServerAndActivate(const std::string& appId, const std::string& clsid,
                                              IDispatch** object);

}  // namespace qm::com::rpc
