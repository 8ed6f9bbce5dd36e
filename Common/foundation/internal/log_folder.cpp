#include "Common/foundation/internal/log_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/base/paths.h"
#include "platform/base/system_group.h"
#include "platform/base/trusted_files.h"

namespace ProLogger::internal {

namespace {

constexpr mode_t kLogFileMode = 0640;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::vector<std::string> levelsOf(const std::string& path) {
  std::vector<std::string> levels;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") levels.push_back(std::move(part));
    start = end + 1;
  }
  return levels;
}

// The folder's levels below the runtime root (none for the root itself);
// false when the folder does not lie below the root by its name.
bool belowRuntimeRoot(const std::string& root, const std::string& folder,
                      std::vector<std::string>* below) {
  if (folder.empty() || root.empty() || (folder[0] == '/') != (root[0] == '/')) return false;
  const std::vector<std::string> rootLevels = levelsOf(root);
  std::vector<std::string> levels = levelsOf(folder);
  if (levels.size() < rootLevels.size()) return false;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] == "..") return false;
    if (i < rootLevels.size() && levels[i] != rootLevels[i]) return false;
  }
  below->assign(levels.begin() + static_cast<long>(rootLevels.size()), levels.end());
  return true;
}

bool refuse(std::string* why, const std::string& path, const std::string& reason) {
  if (why != nullptr) *why = "the folder " + path + " " + reason;
  return false;
}

// One level of a log folder, open: the system's trust check
// (qm::CheckTrusted: a trusted owner, not writable by others), except that
// below the runtime root it may be writable by its group when that is the
// system's group (or this process's own, where the system's group could not
// be given): log/ is where the group's members write their own logs.
bool checkLevel(int fd, const std::string& path, bool belowRoot, gid_t group, std::string* why) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(why, path, "cannot be read");
  const bool systemGroup = st.st_gid == group || st.st_gid == ::getegid();
  if (belowRoot && systemGroup && (st.st_mode & S_IWOTH) == 0) st.st_mode &= ~S_IWGRP;
  std::string reason;
  if (!qm::CheckTrusted(st, qm::TrustedKind::kFolder, false, "", &reason)) {
    return refuse(why, path, reason.substr(reason.find_first_not_of(' ')));
  }
  return true;
}

int openLevel(int at, const std::string& name, const std::string& path, bool belowRoot, gid_t group,
              std::string* why) {
  const int fd = ::openat(at, name.c_str(), kFolderFlags);
  if (fd < 0) {
    const int error = errno;
    refuse(why, path, qm::FolderOpenFailure(at, name, error));
    // A link or a file in the folder's place is refused like a foreign folder.
    errno = error == ELOOP || error == ENOTDIR ? EACCES : error;
    return -1;
  }
  if (!checkLevel(fd, path, belowRoot, group, why)) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

// The folder, open, after the checks; -1 with errno set when refused.
int openFolder(const FolderRules& rules, const std::string& folder, std::string* why) {
  if (folder.empty()) {
    refuse(why, "\"\"", "is not a folder");
    errno = ENOENT;
    return -1;
  }
  std::vector<std::string> below;
  if (!belowRuntimeRoot(rules.root, folder, &below)) {
    // Without "." and trailing "/": either would make the last level follow a link.
    std::string plain = folder[0] == '/' ? "" : ".";
    for (const std::string& level : levelsOf(folder)) plain += "/" + level;
    if (plain.empty()) plain.push_back('/');
    return openLevel(AT_FDCWD, plain, plain, false, rules.group, why);
  }
  std::string path = rules.root;
  int fd = openLevel(AT_FDCWD, path, path, true, rules.group, why);
  for (const std::string& level : below) {
    if (fd < 0) break;
    path += "/" + level;
    const int next = openLevel(fd, level, path, true, rules.group, why);
    const int error = errno;
    ::close(fd);
    errno = error;
    fd = next;
  }
  return fd;
}

}  // namespace

FolderRules CurrentFolderRules() { return FolderRules{qm::RuntimeRoot(), qm::SystemGroupId()}; }

bool UsableLogFolder(const FolderRules& rules, const std::string& folder, std::string* why) {
  const int fd = openFolder(rules, folder, why);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void CreateLogFolder(const std::string& folder) {
  std::vector<std::string> below;
  if (!belowRuntimeRoot(qm::RuntimeRoot(), folder, &below)) {
    ::mkdir(folder.c_str(), 0750);
    return;
  }
  std::string sub;
  for (const std::string& level : below) sub += (sub.empty() ? "" : "/") + level;
  qm::EnsureRuntimeFolder(sub, nullptr);
}

int OpenLogFile(const FolderRules& rules, const std::string& folder, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  const int dir = openFolder(rules, folder, nullptr);
  if (dir < 0) return -1;
  // O_NONBLOCK: a FIFO planted under the file's name fails at once instead
  // of blocking the writer; it has no effect on a regular file. A new file
  // is made here alone (O_EXCL); one that is there already must be a plain
  // file of a trusted owner: the group writes into this folder, so a file a
  // member made under this name before is never written by anyone else.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  bool made = true;
  int fd = ::openat(dir, name.c_str(), kFlags | O_CREAT | O_EXCL, kLogFileMode);
  if (fd < 0 && errno == EEXIST) {
    made = false;
    fd = ::openat(dir, name.c_str(), kFlags);
  }
  const int error = errno;
  ::close(dir);
  if (fd < 0) {
    errno = error;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      (!made && !qm::IsTrustedOwner(st.st_uid))) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  // A new file gets exactly 0640, whatever the umask.
  if (st.st_size == 0 && (st.st_mode & 07777) != kLogFileMode && st.st_uid == ::geteuid()) {
    ::fchmod(fd, kLogFileMode);
  }
  return fd;
}

}  // namespace ProLogger::internal
