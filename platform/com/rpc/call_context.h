// Who made the call the current thread is running: set by the RPC runtime
// around every incoming call, so a method can ask for its caller.
//
// Impersonation: CoImpersonateClient marks the running call as run for its
// caller (the process keeps its own identity on Linux: what a caller may do
// is decided by the role checks, not by the kernel). It succeeds
//   - in a call that came through the runtime (a local or remote client),
//   - in an in-process call that came through the runtime's in-process
//     path, whose caller is the service itself (InProcessCaller()),
//   - in a direct call made from inside a call (the object of a class of
//     this process, called by a method): the outer call's context counts,
// and fails with RPC_E_NO_CONTEXT outside any call. The mark ends with
// CoRevertToSelf or with the call.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/com/dispatch_contract.h"
#include "platform/com/rpc/export.h"

namespace qm::com {

struct Caller {
  std::string user;           // the account name ("" when the uid has none)
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;              // 0 when unknown (remote callers)
  std::vector<gid_t> groups;  // every group of the account, gid included
  std::string origin;         // "local" for the Unix socket, "inproc" in process, else the peer's address
  // What the caller may call (authorization.h). A remote machine
  // authenticated by its client certificate has no account (uid and gid
  // are -1, no groups): the transport sets its role from the certificate.
  Role role = Role::None;
};

// The caller of the call running on this thread; null outside a call.
QM_COM_RPC_API const Caller* CurrentCaller();

// True while the running call is marked as run for its caller.
QM_COM_RPC_API bool IsImpersonating();

// Makes `caller` the current caller for its lifetime (the runtime's use;
// nests: the previous caller and its impersonation mark come back at the
// end). A null caller leaves the current context as it is.
class QM_COM_RPC_API CallScope {
 public:
  explicit CallScope(const Caller* caller);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  const Caller* previousCaller_;
  bool previousImpersonating_;
  bool active_;
};

// The caller of an account: its name and groups from the user database,
// its role from them.
QM_COM_RPC_API Caller CallerFromCredentials(uid_t uid, gid_t gid, pid_t pid, std::string origin);

// The caller of a local peer process: uid, gid, pid and the groups it runs
// with (SO_PEERCRED, SO_PEERGROUPS), its account name from the user
// database, its role from them.
QM_COM_RPC_API Caller CallerFromProcess(uid_t uid, gid_t gid, pid_t pid,
                                        const std::vector<gid_t>& groups, std::string origin);

// The caller of in-process calls: this process's own account, origin
// "inproc", role Admin.
QM_COM_RPC_API const Caller& InProcessCaller();

// Tests: CoImpersonateClient fails with `hr` from now on (S_OK: works again).
QM_COM_RPC_API void SetImpersonationFailure(HRESULT hr);

}  // namespace qm::com

QM_COM_RPC_API HRESULT CoImpersonateClient();
// Ends the mark; S_OK also when there was none (RPC_E_NO_CONTEXT outside a call).
QM_COM_RPC_API HRESULT CoRevertToSelf();
