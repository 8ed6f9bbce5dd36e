#include "platform/base/system_group.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace qm {

gid_t SystemGroupId() {
  const char* setting = std::getenv("QUILLMARCH_GROUP");
  std::string name = (setting && *setting) ? setting : "quillmarch";
  std::vector<char> buf(4096);
  struct group entry {};
  struct group* found = nullptr;
  while (::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  return found ? found->gr_gid : ::getegid();
}

bool ApplyGroupAccess(int fd, mode_t mode) {
  struct stat st {};
  gid_t gid = SystemGroupId();
  if (::fstat(fd, &st) == 0 && st.st_gid != gid) {
    (void)::fchown(fd, static_cast<uid_t>(-1), gid);  // not a member: keep the creator's group
  }
  return ::fchmod(fd, mode) == 0;
}

}  // namespace qm
