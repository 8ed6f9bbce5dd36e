#include "platform/base/system_group.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/paths.h"
#include "platform/base/trusted_files.h"

namespace qm {

std::string SystemGroupName() {
  const char* setting = std::getenv("QUILLMARCH_GROUP");
  return (setting && *setting) ? setting : "quillmarch";
}

bool InSystemGroup() {
  if (::geteuid() == 0) return true;
  const gid_t group = SystemGroupId();
  if (::getegid() == group) return true;
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<std::size_t>(count > 0 ? count : 0));
  const int got = count > 0 ? ::getgroups(count, groups.data()) : 0;
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<std::size_t>(i)] == group) return true;
  return false;
}

gid_t SystemGroupId() {
  const std::string name = SystemGroupName();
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

namespace {

// Folders the group writes into (log/ and the folders the system makes
// elsewhere for it).
constexpr mode_t kFolderMode = 02770;
// The runtime root: only its owner writes; the group enters and lists it,
// others may only pass through. So nobody in the group can put an entry of
// its own into it (a store, run/, apache/, rules/) before root makes it.
constexpr mode_t kRootFolderMode = 02751;
// The databases' folder and the folders below it: the group writes, and the
// sticky bit keeps anyone but an entry's owner from renaming or removing
// that entry, so a folder or file root checked stays the one it opens by
// name (the database library takes names only).
constexpr mode_t kDataFolderMode = 03770;
// Folders whose contents root acts on (settings, sockets, pid files, rules,
// dumps): the group may enter and read, only the owner writes.
constexpr mode_t kProtectedFolderMode = 02750;
// Missing folders above a folder of the system, made on the way: only their
// owner writes, everybody passes through. A folder above the runtime root
// that the group could write would let a member move the runtime root away
// and put a folder of its own in its place.
constexpr mode_t kAboveFolderMode = 0755;

bool refuse(std::string* why, const std::string& path, const std::string& reason) {
  if (why != nullptr) *why = "the folder " + path + " " + reason;
  return false;
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Checks the folder behind an open descriptor and, when this process owns
// it, gives it the system's group and `mode`.
bool settleOpenFolder(int fd, const std::string& path, std::string* why,
                      mode_t mode = kFolderMode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return refuse(why, path, std::string("cannot be read: ") + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return refuse(why, path, "is not a folder");
  // A shared folder such as /tmp (sticky, writable by all) is never ours to
  // change, even as root.
  if ((st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0) {
    return refuse(why, path, "is a shared folder (sticky)");
  }
  if (!IsTrustedOwner(st.st_uid)) {
    return refuse(why, path, "belongs to user " + std::to_string(st.st_uid));
  }
  if (st.st_uid == ::geteuid()) {
    const gid_t gid = SystemGroupId();
    if (st.st_gid != gid) {
      (void)::fchown(fd, static_cast<uid_t>(-1), gid);  // not a member: keep ours
    }
    if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
      char text[8];
      std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
      return refuse(why, path,
                    std::string("cannot be given mode ") + text + ": " + std::strerror(errno));
    }
    if (::fstat(fd, &st) != 0) return refuse(why, path, "cannot be read");
  }
  if ((st.st_mode & S_IWOTH) != 0) return refuse(why, path, "is writable by others");
  if ((mode & S_IWGRP) == 0 && (st.st_mode & S_IWGRP) != 0) {
    return refuse(why, path, "is writable by the group (only its owner may write it)");
  }
  return true;
}

bool settleFolder(const std::string& path, std::string* why, mode_t mode = kFolderMode) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return refuse(why, path, FolderOpenFailure(AT_FDCWD, path, errno));
  const bool ok = settleOpenFolder(fd, path, why, mode);
  ::close(fd);
  return ok;
}

// Creates the folder when it is missing, with the missing folders above it;
// each folder above that is made here is settled at once, mode 0755 (the
// folder itself is settled by the caller). Made with mode 0700, so no
// folder is open to others before its mode is set.
bool createFolder(const std::string& path, std::string* why) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  if (errno != ENOENT) {
    return refuse(why, path, std::string("cannot be created: ") + std::strerror(errno));
  }
  const std::string parent = parentOf(path);
  if (parent.empty() || parent == path) return refuse(why, path, "cannot be created");
  if (!createFolder(parent, why) || !settleFolder(parent, why, kAboveFolderMode)) return false;
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  return refuse(why, path, std::string("cannot be created: ") + std::strerror(errno));
}

}  // namespace

std::string FolderOpenFailure(int at, const std::string& name, int error) {
  struct stat st {};
  if ((error == ELOOP || error == ENOTDIR) &&
      ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return "is a link";
    if (!S_ISDIR(st.st_mode)) return "is not a folder";
  }
  return std::string("cannot be opened: ") + std::strerror(error);
}

namespace {

bool ensureFolder(const std::string& path, mode_t mode, std::string* why) {
  if (path.empty()) return refuse(why, "\"\"", "is not a folder");
  const std::string folder = withoutTrailingSlashes(path);
  if (folder == "/") return refuse(why, folder, "is the file system's root");
  // The runtime root keeps its own mode, whoever asks for it.
  if (folder == withoutTrailingSlashes(RuntimeRoot())) mode = kRootFolderMode;
  return createFolder(folder, why) && settleFolder(folder, why, mode);
}

// The mode of a folder below the runtime root whose first level is `top`.
mode_t modeBelowRoot(const std::string& top) { return top == "db" ? kDataFolderMode : kFolderMode; }

bool ensureRuntimeFolder(const std::string& sub, bool isProtected, std::string* why) {
  std::string folder = RuntimeRoot();
  if (!ensureFolder(folder, kRootFolderMode, why)) return false;
  std::size_t start = 0;
  std::string top;
  while (start < sub.size()) {
    std::size_t end = sub.find('/', start);
    if (end == std::string::npos) end = sub.size();
    const std::string part = sub.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") {
      return refuse(why, folder + "/" + sub, "is not below the runtime root");
    }
    if (top.empty()) top = part;
    folder += "/" + part;
    const bool last = sub.find_first_not_of('/', start) == std::string::npos;
    const mode_t mode = last && isProtected ? kProtectedFolderMode : modeBelowRoot(top);
    if (!ensureFolder(folder, mode, why)) return false;
  }
  return true;
}

}  // namespace

bool EnsureSystemFolder(const std::string& path, std::string* why) {
  return ensureFolder(path, kFolderMode, why);
}

bool EnsureRuntimeFolder(const std::string& sub, std::string* why) {
  return ensureRuntimeFolder(sub, false, why);
}

bool EnsureProtectedRuntimeFolder(const std::string& sub, std::string* why) {
  if (sub.empty()) return refuse(why, RuntimeRoot(), "is the runtime root");
  // The runtime root above it is checked on the way: one its group may
  // write (and this process cannot mend) is refused, as a member could put
  // a folder of its own in place of this one.
  return ensureRuntimeFolder(sub, true, why);
}

}  // namespace qm
