// Who made the call the current thread is running: set by the RPC runtime
// around every incoming call, so a method can ask for its caller.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/com/rpc/export.h"

namespace qm::com {

struct Caller {
  std::string user;           // the account name ("" when the uid has none)
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;              // 0 when unknown (remote callers)
  std::vector<gid_t> groups;  // every group of the account, gid included
  std::string origin;         // "local" for the Unix socket, else the peer's address
  // The role the transport vouches for: "member" or "admin" for a remote
  // machine authenticated by its client certificate (no account: uid and
  // gid are -1, no groups); "" when the role follows from the account.
  std::string role;
};

// The caller of the call running on this thread; null outside a call.
QM_COM_RPC_API const Caller* CurrentCaller();

// Makes `caller` the current caller for its lifetime (the runtime's use;
// nests: the previous caller comes back at the end).
class QM_COM_RPC_API CallScope {
 public:
  explicit CallScope(const Caller* caller);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  const Caller* previous_;
};

// The caller of a local peer: uid, gid, pid from its socket credentials, its
// account name and groups from the user database.
QM_COM_RPC_API Caller CallerFromCredentials(uid_t uid, gid_t gid, pid_t pid, std::string origin);

}  // namespace qm::com
