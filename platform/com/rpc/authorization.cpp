/*
 * Decides whether the caller of the current thread may run a member, by comparing the role stored
 * in its Caller with the role the member needs. A gate installed during static initialization
 * passes each BeforeCall to Authorize, which logs a refusal and sets the thread's error text.
 * RoleOf works out a role from origin, uid and groups; Authorize reads only the stored result, so
 * group lookups are not repeated per call.
 */
#include "platform/com/rpc/authorization.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/system_group.h"
#include "platform/com/dispatch.h"
#include "platform/com/error_info.h"
#include "platform/com/rpc/call_context.h"
#include "platform/com/rpc/runtime_log.h"

namespace qm::com {

namespace {

std::optional<gid_t> GroupId(const std::string& name) {
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  // The buffer doubles while the entry does not fit, from 4096 bytes up to 1 MiB, where the search
  // gives up. An unknown group and a failed lookup both leave found null and give nullopt.
  while (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (!found) return std::nullopt;
  return found->gr_gid;
}

bool InGroup(const Caller& caller, gid_t gid) {
  return std::find(caller.groups.begin(), caller.groups.end(), gid) != caller.groups.end();
}

const char* RoleName(Role role) {
  switch (role) {
    case Role::Admin: return "admin";
    case Role::Member: return "member";
    case Role::None: break;
  }
  return "none";
}

// Checks every member call against its row before it runs.
class AuthorizationGate final : public DispatchGate {
 public:
  HRESULT BeforeCall(const DispatchContract& member, REFIID iid) override {
    const Caller* caller = CurrentCaller();
    // Leaves before the description is built: a thread without a caller is not checked.
    if (!caller) return S_OK;
    std::string what = "method ";
    what.append(member.name);
    // A null interface id is left out of the text.
    if (iid != GUID_NULL) what += " of " + GuidToString(iid);
    // RequiredRole turns a row without a role into Admin, so a forgotten role denies rather than
    // admits.
    return Authorize(caller, RequiredRole(member.role), what);
  }
};

// Installed when the runtime is loaded: a process that can take calls
// checks them.
const bool g_installed = [] {
  // Static, so the pointer stays valid after this lambda returns.
  static AuthorizationGate gate;
  SetDispatchGate(&gate);
  return true;
}();

}  // namespace

std::string AdminGroupName() {
  const char* setting = std::getenv("QUILLMARCH_ADMIN_GROUP");
  // A variable set to nothing counts as unset.
  return setting && *setting ? setting : "quillmarch-admin";
}

// The group database is consulted only when origin and uid have not settled it. If the
// administrators' group does not exist, nobody becomes Admin through it, and membership of the
// system's group is still tried.
Role RoleOf(const Caller& caller) {
  if (caller.origin == "inproc" || caller.uid == 0 || caller.uid == ::geteuid()) return Role::Admin;
  if (const auto admins = GroupId(AdminGroupName()); admins && InGroup(caller, *admins))
    return Role::Admin;
  if (InGroup(caller, SystemGroupId())) return Role::Member;
  return Role::None;
}

HRESULT Authorize(const Caller* caller, Role needed, const std::string& what) {
  // Depends on the enumerators rising from None through Member to Admin: a Member passes a Member
  // row, but on an Admin row the comparison fails and the call is refused.
  if (!caller || caller->role >= needed) return S_OK;
  const std::string user = caller->user.empty() ? "?" : caller->user;
  rpc::RuntimeLog("access denied: user %s (uid %u), origin %s, %s (needs %s)", user.c_str(),
                  static_cast<unsigned>(caller->uid), caller->origin.c_str(), what.c_str(),
                  RoleName(needed));
  // The caller learns the same, without the details of the server.
  const std::string who = needed == Role::Admin
                              ? "an administrator (a member of " + AdminGroupName() + ")"
                              : "a member of the system's group " + SystemGroupName();
  SetThreadErrorInfo("access denied: " + what + " needs " + who + "; " + user + " is not one");
  return E_ACCESSDENIED;
}

}  // namespace qm::com
