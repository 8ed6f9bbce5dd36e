#include "platform/base/trusted_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/paths.h"

namespace qm {
namespace {

bool refuse(std::string* why, const std::string& path, const std::string& reason) {
  if (why != nullptr) *why = path + " " + reason;
  return false;
}

// The owner and write bits of one level; `last` is the file or folder
// itself, the others are folders above it.
bool trustedLevel(const std::string& path, const struct stat& st, bool last, std::string* why) {
  if (!IsTrustedOwner(st.st_uid)) {
    return refuse(why, path, "belongs to user " + std::to_string(st.st_uid));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  // Above the file, a sticky folder of root's (such as /tmp) lets nobody but
  // an entry's owner replace that entry.
  if (!last && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0) return true;
  return refuse(why, path,
                (st.st_mode & S_IWOTH) != 0 ? "is writable by others" : "is writable by its group");
}

// Checks the real path `real` (no links left) and each folder above it.
bool trustedChain(const std::string& real, bool wantFolder, std::string* why) {
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) {
    return refuse(why, real, std::string("cannot be read: ") + std::strerror(errno));
  }
  if (wantFolder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return refuse(why, real, wantFolder ? "is not a folder" : "is not a regular file");
  }
  if (!trustedLevel(real, st, true, why)) return false;
  std::string folder = real;
  while (folder.size() > 1) {
    const std::size_t slash = folder.rfind('/');
    folder = slash == 0 ? "/" : folder.substr(0, slash);
    if (::stat(folder.c_str(), &st) != 0) {
      return refuse(why, folder, std::string("cannot be read: ") + std::strerror(errno));
    }
    if (!trustedLevel(folder, st, false, why)) return false;
  }
  return true;
}

bool trustedPath(const std::string& path, bool wantFolder, std::string* why) {
  if (path.empty() || path[0] != '/') return refuse(why, "\"" + path + "\"", "is not absolute");
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) {
    return refuse(why, path, std::string("cannot be resolved: ") + std::strerror(errno));
  }
  return trustedChain(real, wantFolder, why);
}

}  // namespace

bool IsTrustedOwner(uid_t uid) {
  if (uid == 0 || uid == ::geteuid()) return true;
  struct stat root {};
  return ::stat(RuntimeRoot().c_str(), &root) == 0 && root.st_uid == uid;
}

bool IsTrustedFile(const std::string& path, std::string* why) {
  return trustedPath(path, false, why);
}

bool IsProtectedFile(const std::string& path, std::string* why) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    return refuse(why, path.empty() ? "\"\"" : path,
                  std::string("cannot be read: ") + std::strerror(path.empty() ? ENOENT : errno));
  }
  if (!S_ISREG(st.st_mode)) return refuse(why, path, "is not a regular file");
  return trustedLevel(path, st, true, why);
}

bool IsTrustedFolder(const std::string& path, std::string* why) {
  return trustedPath(path, true, why);
}

}  // namespace qm
