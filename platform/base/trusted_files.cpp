/*
 * Opens files and folders by walking an absolute path from "/" on descriptors, checking owner,
 * kind and write bits at each level before going on. The walk keeps one current folder and a queue
 * of names still to visit; a link's target is put at the front of that queue, so its levels are
 * checked like the rest. CheckTrusted holds the rules, and the level finally used gets a stricter
 * check than those above it. The result is a TrustedPath owning two descriptors, through which the
 * reading and library-loading functions reach what was checked. Failures give a reason in *why,
 * and OpenTrusted sets errno last.
 */
#include "platform/base/trusted_files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include "platform/base/paths.h"

namespace qm {
namespace {

// How many links one walk follows before it gives up (as the kernel does).
constexpr int kMaxLinks = 40;

// Returns false in every case, so a check can refuse and return in one statement. A null `why`
// drops the reason.
bool refuse(std::string* why, const std::string& name, const std::string& reason) {
  if (why != nullptr) *why = name + " " + reason;
  return false;
}

std::string failure(const std::string& name, const char* what, int error) {
  return name + " " + what + ": " + std::strerror(error);
}

// Splits a path into its names ("", "." and ".." kept for the walk to
// handle, empty names dropped).
void appendNames(const std::string& path, std::deque<std::string>* names, bool atFront) {
  // "/a//b" gives "a" and "b": the empty pieces before the first slash and between the double ones
  // have end == start and are skipped.
  std::deque<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  // The front is for a link's target, which must be walked before the names that followed the
  // link; inserting the whole range keeps its order.
  if (atFront) {
    names->insert(names->begin(), parts.begin(), parts.end());
  } else {
    names->insert(names->end(), parts.begin(), parts.end());
  }
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string parentOf(const std::string& path) {
  // "/a/b" gives "/a"; "/a" and "/" both give "/", so going up from the root stays there.
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

bool IsTrustedOwner(uid_t uid) {
  // These two need no look at the file system, so they hold even when the runtime root does not
  // exist.
  if (uid == 0 || uid == ::geteuid()) return true;
  struct stat root {};
  // lstat, so a runtime root that is itself a link makes nobody trusted. It is read anew on each
  // call, so a change of owner counts at once.
  return ::lstat(RuntimeRoot().c_str(), &root) == 0 && S_ISDIR(root.st_mode) && root.st_uid == uid;
}

bool CheckTrusted(const struct stat& st, TrustedKind kind, bool onTheWay, const std::string& name,
                  std::string* why) {
  // The kind comes first, so a descriptor of a link is refused as a link whatever its owner and
  // mode.
  if (kind == TrustedKind::kFolder && !S_ISDIR(st.st_mode)) {
    return refuse(why, name, S_ISLNK(st.st_mode) ? "is a link" : "is not a folder");
  }
  if (kind == TrustedKind::kFile && !S_ISREG(st.st_mode)) {
    return refuse(why, name, S_ISLNK(st.st_mode) ? "is a link" : "is not a regular file");
  }
  if (!IsTrustedOwner(st.st_uid)) {
    return refuse(why, name, "belongs to user " + std::to_string(st.st_uid));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  // Above what is used, a sticky folder of root's (such as /tmp) lets
  // nobody but an entry's owner replace that entry.
  if (onTheWay && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0) {
    return true;
  }
  // When both bits are set, as in mode 0777, the reason names the others, the wider group.
  return refuse(why, name,
                (st.st_mode & S_IWOTH) != 0 ? "is writable by others" : "is writable by its group");
}

bool IsTrustedDescriptor(int fd, TrustedKind kind, const std::string& name, std::string* why) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    if (why != nullptr) *why = failure(name, "cannot be read", errno);
    return false;
  }
  // `onTheWay` is false: the descriptor is what gets used, so a sticky folder of root's that
  // others may write into is refused.
  return CheckTrusted(st, kind, false, name, why);
}

// ---------------------------------------------------------------- TrustedPath

TrustedPath::TrustedPath(int fd, int folder, std::string name, std::string path)
    : fd_(fd), folder_(folder), name_(std::move(name)), path_(std::move(path)) {}

// The source is left with -1 in both descriptors, so its destructor closes nothing and each
// descriptor has one owner.
TrustedPath::TrustedPath(TrustedPath&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      folder_(std::exchange(other.folder_, -1)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)) {}

TrustedPath& TrustedPath::operator=(TrustedPath&& other) noexcept {
  // Without this test, assigning an object to itself would close its descriptors in reset().
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    folder_ = std::exchange(other.folder_, -1);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
  }
  return *this;
}

TrustedPath::~TrustedPath() { reset(); }

void TrustedPath::reset() {
  if (fd_ >= 0) ::close(fd_);
  if (folder_ >= 0) ::close(folder_);
  // Marks both as closed, so a later reset or the destructor cannot close numbers that have since
  // been reused.
  fd_ = folder_ = -1;
}

int TrustedPath::OpenForReading() const {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  // Through the descriptor's own entry in /proc: the inode the check saw.
  // O_NONBLOCK: a checked file is regular, but never wait on anything else.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  const int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat opened {};
  struct stat checked {};
  // Both values are compared because an inode number is unique only within its device. A mismatch
  // is reported as ESTALE.
  if (::fstat(fd, &opened) != 0 || ::fstat(fd_, &checked) != 0 || opened.st_ino != checked.st_ino ||
      opened.st_dev != checked.st_dev) {
    ::close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

std::string TrustedPath::NameThroughFolder() const {
  return "/proc/self/fd/" + std::to_string(folder_) + "/" + name_;
}

int TrustedPath::ReleaseFolder() { return std::exchange(folder_, -1); }

// ---------------------------------------------------------------- the walk

namespace {

TrustedPath walk(const std::string& path, TrustedKind kind, std::string* why, bool* missing) {
  if (path.empty() || path[0] != '/') {
    refuse(why, "\"" + path + "\"", "is not absolute");
    return {};
  }
  // The system calls stop at a NUL, so they would open a shorter name than the one checked and
  // reported here.
  if (path.find('\0') != std::string::npos) {
    refuse(why, "the path", "holds a NUL");
    return {};
  }
  std::deque<std::string> names;
  appendNames(path, &names, false);
  // The folder reached so far: its descriptor and its path.
  int folder = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string at = "/";
  // Whether the folder reached so far may hold links to follow: nobody
  // but trusted owners may write into it, sticky or not.
  bool linksAllowed = false;
  const auto closeFolder = [&] {
    if (folder >= 0) ::close(folder);
    folder = -1;
  };
  // Besides checking a folder the walk is about to stand in, this sets linksAllowed for it. /tmp
  // with mode 1777 passes when root owns it, but sets linksAllowed to false, so names in it can be
  // opened while links in it are refused.
  const auto checkFolder = [&](int fd, const std::string& name) -> bool {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(why, name, "cannot be read");
    if (!CheckTrusted(st, TrustedKind::kFolder, true, name, why)) return false;
    linksAllowed = (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    return true;
  };
  if (folder < 0 || !checkFolder(folder, "/")) {
    if (folder < 0) refuse(why, "/", "cannot be opened");
    closeFolder();
    return {};
  }
  if (names.empty()) {
    // "/" itself: as a folder it is used, so the stricter check applies.
    struct stat st {};
    if (kind != TrustedKind::kFolder || ::fstat(folder, &st) != 0 ||
        !CheckTrusted(st, kind, false, "/", why)) {
      if (kind != TrustedKind::kFolder) refuse(why, "/", "is not a regular file");
      closeFolder();
      return {};
    }
    // A second descriptor for "/", because TrustedPath closes its two separately and they must not
    // be the same number.
    const int self = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return TrustedPath(self, folder, ".", "/");
  }
  int links = 0;
  // On each round `folder` is an open descriptor that passed checkFolder, and `at` is its path
  // with links resolved. Every exit either closes `folder` or hands it to the TrustedPath.
  while (!names.empty()) {
    const std::string name = names.front();
    names.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // ".." is resolved by the kernel from the current descriptor and checked like any other
      // level, which also sets linksAllowed for the folder gone up to.
      const std::string upPath = parentOf(at);
      const int up = ::openat(folder, "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (up < 0 || !checkFolder(up, upPath)) {
        if (up < 0) refuse(why, upPath, "cannot be opened");
        if (up >= 0) ::close(up);
        closeFolder();
        return {};
      }
      ::close(folder);
      folder = up;
      at = upPath;
      continue;
    }
    // The last name, unless only "." follow: then the folder is what is used.
    bool last = true;
    for (const std::string& rest : names) last = last && rest == ".";
    const std::string here = joined(at, name);
    // With O_PATH and O_NOFOLLOW a link is opened itself instead of being followed, so the checks
    // below see the link's own owner.
    const int fd = ::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      *missing = errno == ENOENT;
      if (why != nullptr) {
        *why =
            errno == ENOENT ? here + " does not exist" : failure(here, "cannot be opened", errno);
      }
      closeFolder();
      return {};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      if (why != nullptr) *why = failure(here, "cannot be read", errno);
      ::close(fd);
      closeFolder();
      return {};
    }
    if (S_ISLNK(st.st_mode)) {
      // Followed only when it and the folder it lies in are trusted owners'
      // alone: then nobody else can have made it or can change it.
      bool ok = true;
      if (!IsTrustedOwner(st.st_uid)) {
        ok = refuse(why, here, "is a link of user " + std::to_string(st.st_uid));
      } else if (!linksAllowed) {
        // Up to 40 links are followed and the 41st is refused; the count covers the whole walk,
        // not one level.
        ok = refuse(why, here, "is a link in a folder others may write into");
      } else if (++links > kMaxLinks) {
        ok = refuse(why, here, "is one link too many (a loop?)");
      }
      char target[PATH_MAX];
      // The empty name reads the link behind `fd`, the one whose owner was just checked, rather
      // than looking its name up again.
      const ssize_t n = ok ? ::readlinkat(fd, "", target, sizeof target) : -1;
      ::close(fd);
      // readlinkat cuts a long target without an error, so a full buffer counts as unreadable. An
      // empty target is refused too, which makes to[0] below valid.
      if (ok && (n <= 0 || n >= static_cast<ssize_t>(sizeof target))) {
        ok = refuse(why, here, "is a link that cannot be read");
      }
      if (!ok) {
        closeFolder();
        return {};
      }
      const std::string to(target, static_cast<std::size_t>(n));
      // For /lib/x.so with /lib -> usr/lib, the queue holding "x.so" becomes "usr", "lib", "x.so".
      // A relative target goes on from the current folder, where the link lies; an absolute one
      // starts again from "/".
      appendNames(to, &names, true);
      if (to[0] == '/') {
        const int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(folder);
        folder = top;
        at = "/";
        if (folder < 0 || !checkFolder(folder, "/")) {
          closeFolder();
          return {};
        }
      }
      continue;
    }
    // A wanted folder followed by "." is entered here as a level on the way; the stricter check
    // then comes after the loop.
    if (!last || (kind == TrustedKind::kFolder && !names.empty())) {
      if (!checkFolder(fd, here)) {
        ::close(fd);
        closeFolder();
        return {};
      }
      ::close(folder);
      // The new level becomes the current folder and its descriptor changes hands, so `fd` must
      // not be closed after this.
      folder = fd;
      at = here;
      continue;
    }
    if (!CheckTrusted(st, kind, false, here, why)) {
      ::close(fd);
      closeFolder();
      return {};
    }
    // Both descriptors now belong to the result: the checked file or folder, and the folder it was
    // found in.
    return TrustedPath(fd, folder, name, here);
  }
  // The path ended in the folder reached ("x/.", "..", a link to a
  // folder): that folder is what is used.
  struct stat st {};
  if (kind != TrustedKind::kFolder) {
    refuse(why, at, "is not a regular file");
    closeFolder();
    return {};
  }
  // The walk checked this folder only as one on the way. Now it is the thing used, so /tmp,
  // accepted before, is refused here.
  if (::fstat(folder, &st) != 0 || !CheckTrusted(st, kind, false, at, why)) {
    closeFolder();
    return {};
  }
  const int up = ::openat(folder, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
  const std::size_t slash = at.rfind('/');
  // The root has no name in a parent, so "." stands for it; otherwise the name is the last part of
  // `at`.
  return TrustedPath(folder, up, at == "/" ? "." : at.substr(slash + 1), at);
}

}  // namespace

TrustedPath OpenTrusted(const std::string& path, TrustedKind kind, std::string* why) {
  bool missing = false;
  TrustedPath found = walk(path, kind, why, &missing);
  // Set after the walk has ended, because the calls it makes to close descriptors may change
  // errno.
  if (!found) errno = missing ? ENOENT : EACCES;
  return found;
}

bool ReadWhole(int fd, std::string* bytes, std::size_t limit) {
  bytes->clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is tried again and does not count as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // Checked before appending, so *bytes never grows past the limit. With a limit of 10, ten
    // bytes pass and an eleventh empties *bytes and gives EFBIG.
    if (bytes->size() + static_cast<std::size_t>(n) > limit) {
      bytes->clear();
      errno = EFBIG;
      return false;
    }
    bytes->append(buffer, static_cast<std::size_t>(n));
  }
}

bool ReadTrustedFile(const std::string& path, std::string* bytes, std::string* why,
                     std::size_t limit) {
  bytes->clear();
  // Lives until the function returns, so the checked descriptor is still open when OpenForReading
  // compares against it.
  const TrustedPath file = OpenTrusted(path, TrustedKind::kFile, why);
  if (!file) return false;
  const int fd = file.OpenForReading();
  if (fd < 0)
    return refuse(why, file.path(), std::string("cannot be read: ") + std::strerror(errno));
  const bool ok = ReadWhole(fd, bytes, limit);
  // Saved first, since close may overwrite the errno that tells a file too long from a failed
  // read.
  const int error = errno;
  ::close(fd);
  if (ok) return true;
  return refuse(why, file.path(),
                error == EFBIG ? "is larger than " + std::to_string(limit) + " bytes"
                               : std::string("cannot be read: ") + std::strerror(error));
}

void* LoadTrustedLibrary(const std::string& path, int flags, std::string* why) {
  TrustedPath checked = OpenTrusted(path, TrustedKind::kFile, why);
  if (!checked) return nullptr;
  // The loader takes only a name, so it gets one that starts at the checked folder's descriptor
  // and does not walk the original path again.
  void* library = ::dlopen(checked.NameThroughFolder().c_str(), flags);
  if (library == nullptr) {
    const char* text = ::dlerror();
    refuse(why, path, std::string("cannot be loaded: ") + (text != nullptr ? text : "?"));
    // Set after the reason is built, as the calls before it may change errno. The folder's
    // descriptor is closed on this path, since `checked` still owns it.
    errno = ENOEXEC;
    return nullptr;
  }
  // The returned number is dropped on purpose: the folder stays open, while the descriptor of the
  // file itself is closed on return.
  checked.ReleaseFolder();  // the loader's name for it stays valid
  return library;
}

// The opened path is a temporary whose descriptors close at once, so the answer holds for this
// moment; a caller that goes on to use the file needs OpenTrusted.
bool IsTrustedFile(const std::string& path, std::string* why) {
  return static_cast<bool>(OpenTrusted(path, TrustedKind::kFile, why));
}

bool IsTrustedFolder(const std::string& path, std::string* why) {
  return static_cast<bool>(OpenTrusted(path, TrustedKind::kFolder, why));
}

}  // namespace qm
