/*
 * Keeps, per thread, a pointer to the caller of the running call and its impersonation mark, and
 * builds the Caller records it points to. CallScope sets both for a call and restores the outer
 * call's values at its end; the impersonation functions only change the mark and need a caller.
 * Callers are filled in by MakeCaller, which has RoleOf set the role last.
 */
#include "platform/com/rpc/call_context.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/com/rpc/authorization.h"

namespace qm::com {

namespace {
// Borrowed, not owned: the Caller must outlive the CallScope that set it.
thread_local const Caller* t_caller = nullptr;
thread_local bool t_impersonating = false;
// Shared by all threads, unlike the two above, hence atomic.
std::atomic<HRESULT> g_impersonationFailure{S_OK};
}  // namespace

const Caller* CurrentCaller() { return t_caller; }
bool IsImpersonating() { return t_caller && t_impersonating; }

// The outer values are saved before they are overwritten. The mark starts cleared, so a nested
// call with its own caller does not inherit impersonation.
CallScope::CallScope(const Caller* caller)
    : previousCaller_(t_caller), previousImpersonating_(t_impersonating), active_(caller != nullptr) {
  if (!active_) return;
  t_caller = caller;
  t_impersonating = false;
}

// Scopes must end in reverse order on the thread that made them, or an older context would be put
// back.
CallScope::~CallScope() {
  if (!active_) return;
  t_caller = previousCaller_;
  t_impersonating = previousImpersonating_;
}

namespace {

// The account's name ("" when the uid has none).
std::string AccountName(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  // For an unknown uid getpwuid_r returns 0 and leaves found null, so both are tested.
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
  return {};
}

// Every group of the account from the user database.
std::vector<gid_t> AccountGroups(const std::string& name, gid_t gid) {
  if (name.empty()) return {};
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the array is too small, getgrouplist returns -1 and puts the needed size in count: with
  // 100 groups, 64 becomes 100 and the second call fits. If that fails too, the list ends up
  // empty.
  if (getgrouplist(name.c_str(), gid, groups.data(), &count) < 0 && count > 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  return groups;
}

Caller MakeCaller(std::string user, uid_t uid, gid_t gid, pid_t pid,
                  const std::vector<gid_t>& groups, std::string origin) {
  Caller c;
  c.user = std::move(user);
  c.uid = uid;
  c.gid = gid;
  c.pid = pid;
  c.origin = std::move(origin);
  c.groups.push_back(gid);
  // Skips duplicates: gid 100 with groups 100, 27, 27 gives 100, 27.
  for (gid_t g : groups)
    if (std::find(c.groups.begin(), c.groups.end(), g) == c.groups.end()) c.groups.push_back(g);
  // Must come last, since RoleOf reads the origin, uid and groups set above.
  c.role = RoleOf(c);
  return c;
}

}  // namespace

Caller CallerFromCredentials(uid_t uid, gid_t gid, pid_t pid, std::string origin) {
  std::string user = AccountName(uid);
  const std::vector<gid_t> groups = AccountGroups(user, gid);
  return MakeCaller(std::move(user), uid, gid, pid, groups, std::move(origin));
}

Caller CallerFromProcess(uid_t uid, gid_t gid, pid_t pid, const std::vector<gid_t>& groups,
                         std::string origin) {
  // Only the name is looked up; the groups are those passed in, so they are kept even for a uid
  // without an account name.
  return MakeCaller(AccountName(uid), uid, gid, pid, groups, std::move(origin));
}

const Caller& InProcessCaller() {
  static const Caller* self = [] {
    // Built once and never freed, so the reference stays valid through process exit.
    auto* c = new Caller(CallerFromCredentials(::geteuid(), ::getegid(), 0, "inproc"));
    c->role = Role::Admin;
    return c;
  }();
  return *self;
}

void SetImpersonationFailure(HRESULT hr) { g_impersonationFailure = hr; }

}  // namespace qm::com

HRESULT CoImpersonateClient() {
  if (!qm::com::t_caller) return RPC_E_NO_CONTEXT;
  // Read once, so the value tested is the value returned even if another thread changes it.
  const HRESULT forced = qm::com::g_impersonationFailure.load();
  if (FAILED(forced)) return forced;
  qm::com::t_impersonating = true;
  return S_OK;
}

HRESULT CoRevertToSelf() {
  if (!qm::com::t_caller) return RPC_E_NO_CONTEXT;
  qm::com::t_impersonating = false;
  return S_OK;
}
