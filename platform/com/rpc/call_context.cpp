#include "platform/com/rpc/call_context.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

namespace qm::com {

namespace {
thread_local const Caller* t_caller = nullptr;
}

const Caller* CurrentCaller() { return t_caller; }

CallScope::CallScope(const Caller* caller) : previous_(t_caller) { t_caller = caller; }
CallScope::~CallScope() { t_caller = previous_; }

Caller CallerFromCredentials(uid_t uid, gid_t gid, pid_t pid, std::string origin) {
  Caller c;
  c.uid = uid;
  c.gid = gid;
  c.pid = pid;
  c.origin = std::move(origin);
  c.groups.push_back(gid);
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
    c.user = found->pw_name;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (getgrouplist(found->pw_name, gid, groups.data(), &count) < 0 && count > 0) {
      groups.resize(static_cast<std::size_t>(count));
      if (getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    for (gid_t g : groups)
      if (std::find(c.groups.begin(), c.groups.end(), g) == c.groups.end()) c.groups.push_back(g);
  }
  return c;
}

}  // namespace qm::com
