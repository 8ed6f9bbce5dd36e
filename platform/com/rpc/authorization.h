// Who may call what. Every member of a contract table names the least role
// its caller needs (platform/com/dispatch_contract.h); the runtime checks it
// before the member runs, through the dispatch gate this library installs
// when it is loaded.
//
//   admin   uid 0, this process's own account, in-process calls, and the
//           members of the administrators' group: the setting
//           QUILLMARCH_ADMIN_GROUP (default "quillmarch-admin");
//   member  the members of the system's group (QUILLMARCH_GROUP, see
//           platform/base/system_group.h): the web server's account, the
//           users of the tray application;
//   none    everyone else.
//
// A row without a role needs admin; an activation needs member. A refused
// call answers E_ACCESSDENIED, does not run, and is logged (runtime_log.h)
// as "access denied: user <name> (uid <n>), origin <origin>, <what>".
// A thread that runs no call (a direct call of the process's own code) is
// not checked: it is the process itself.
#pragma once

#include <string>

#include "platform/base/hresult.h"
#include "platform/com/dispatch_contract.h"
#include "platform/com/rpc/export.h"

namespace qm::com {

struct Caller;

// The administrators' group name (the setting, read on each call).
QM_COM_RPC_API std::string AdminGroupName();

// The role of a caller from its uid, groups and origin.
QM_COM_RPC_API Role RoleOf(const Caller& caller);

// The role a contract row needs (a row without one needs admin).
constexpr Role RequiredRole(Role rowRole) { return rowRole == Role::None ? Role::Admin : rowRole; }

// S_OK when the caller (null: the process itself) has at least `needed`;
// otherwise logs the refusal of `what` and answers E_ACCESSDENIED.
QM_COM_RPC_API HRESULT Authorize(const Caller* caller, Role needed, const std::string& what);

}  // namespace qm::com
