// qmapache: makes the folder root Apache and its workers read for the
// protected site.
//
//   qmapache prepare BUILD_DIR RUNTIME_DIR SITE_DIR
//
// The workers run as www-data with the system's group and cannot enter a
// build tree below a private folder, so the host module, Brackwater.so with
// bodysieve, the platform libraries (BUILD_DIR/lib/*.so) and the sample site
// (SITE_DIR) are copied into RUNTIME_DIR (modules/, lib/, site/), with run/
// (Apache's pid file) made fresh; log/ (Apache's error and access logs) is
// kept. Everything belongs to root with the system's group: folders 0750,
// files 0640 (0750 when executable), so the workers read and only root
// writes.
//
// Root acts here on nothing anyone else could swap by name. The folder that
// holds RUNTIME_DIR and every folder above it must belong to root (or the
// service's account) and be writable by nobody else (above it a sticky
// folder of root's, such as /tmp, may be on the way); the new runtime is
// built in a fresh folder of root's alone (0700) beside its place, through
// descriptors, then swapped in with one rename; the old one is closed to
// everybody (0700) before it is removed through descriptors, never
// following a link. Every file copied must be one only root (or the
// service's account) can change. Refused, with the reason on standard error
// and nothing changed: a RUNTIME_DIR that is a link, not a folder or not
// root's, a folder above that others may change, a source others may change.
//
// Exit status: 0 done, 1 refused or failed, 2 usage.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/base/system_group.h"
#include "platform/base/trusted_files.h"

namespace {

constexpr mode_t kFolderMode = 0750;
constexpr mode_t kFileMode = 0640;
constexpr mode_t kProgramMode = 0750;
// How deep a copied or removed tree may go.
constexpr int kMaxDepth = 32;

struct Refused {
  std::string what;
};

[[noreturn]] void refuse(const std::string& what) { throw Refused{what}; }

std::string errorText(const std::string& what) { return what + ": " + std::strerror(errno); }

// A descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The names in a folder (not "." and ".."), read from its descriptor.
std::vector<std::string> namesIn(int folder) {
  std::vector<std::string> names;
  const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// Removes everything in the folder, through descriptors and never through
// a link (a link is removed itself). False when something stays.
bool emptyFolder(int folder, int depth = 0) {
  bool all = true;
  for (const std::string& name : namesIn(folder)) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Fd inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (inner.get() < 0 || depth >= kMaxDepth || !emptyFolder(inner.get(), depth + 1) ||
          ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) {
        all = false;
      }
    } else if (::unlinkat(folder, name.c_str(), 0) != 0) {
      all = false;
    }
  }
  return all;
}

// Gives an open folder or file root as owner, the group and `mode`.
void settle(int fd, gid_t group, mode_t mode, const std::string& name) {
  if (::fchown(fd, 0, group) != 0 || ::fchmod(fd, mode) != 0) refuse(errorText(name));
}

// A new folder `name` in `at`, open; only root may enter it until settled.
Fd newFolder(int at, const std::string& name, const std::string& shown) {
  if (::mkdirat(at, name.c_str(), 0700) != 0) refuse(errorText("cannot make " + shown));
  Fd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) refuse(errorText("cannot open " + shown));
  return fd;
}

// Copies the checked file `from` into the new file `name` of `to`.
void copyFile(const qm::TrustedPath& from, int to, const std::string& name, gid_t group) {
  Fd in(from.OpenForReading());
  if (in.get() < 0) refuse(errorText("cannot read " + from.path()));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) refuse(errorText("cannot read " + from.path()));
  Fd out(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) refuse(errorText("cannot make " + name));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refuse(errorText("cannot read " + from.path()));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) refuse(errorText("cannot write " + name));
      done += w;
    }
  }
  settle(out.get(), group, (st.st_mode & S_IXUSR) != 0 ? kProgramMode : kFileMode, name);
}

// A source file or folder that only root or the service's account can
// change (qm::OpenTrusted), or a refusal saying why.
qm::TrustedPath source(const std::string& path, qm::TrustedKind kind) {
  std::string why;
  qm::TrustedPath found = qm::OpenTrusted(path, kind, &why);
  if (!found) refuse("the source " + why);
  return found;
}

// Copies the checked folder `from` (its path `fromPath`) into `to`, which is
// new and empty: regular files and folders only, each checked.
void copyTree(const std::string& fromPath, int to, gid_t group, int depth) {
  if (depth > kMaxDepth) refuse(fromPath + " is too deep");
  const qm::TrustedPath from = source(fromPath, qm::TrustedKind::kFolder);
  Fd folder(::openat(from.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) refuse(errorText("cannot read " + from.path()));
  for (const std::string& name : namesIn(folder.get())) {
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string inner = from.path() + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      Fd made = newFolder(to, name, name);
      copyTree(inner, made.get(), group, depth + 1);
      settle(made.get(), group, kFolderMode, name);
    } else if (S_ISREG(st.st_mode)) {
      copyFile(source(inner, qm::TrustedKind::kFile), to, name, group);
    } else {
      refuse("the source " + inner + " is not a regular file or folder");
    }
  }
}

std::string randomName() {
  std::random_device random;
  char text[32];
  std::snprintf(text, sizeof text, ".apache.%08x%08x", random(), random());
  return text;
}

// The old runtime's log folder, when it can be kept: root's alone, holding
// only plain files of root's.
bool keepableLog(int old, std::string* why) {
  Fd log(::openat(old, "log", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (log.get() < 0) {
    *why = errno == ENOENT ? "" : "log/ " + qm::FolderOpenFailure(old, "log", errno);
    return false;
  }
  struct stat st {};
  if (::fstat(log.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = "log/ is not root's alone";
    return false;
  }
  for (const std::string& name : namesIn(log.get())) {
    if (::fstatat(log.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != 0 || st.st_nlink != 1 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      *why = "log/" + name + " is not a plain file of root's alone";
      return false;
    }
  }
  return true;
}

int prepare(const std::string& build, std::string runtime, const std::string& site) {
  while (runtime.size() > 1 && runtime.back() == '/') runtime.pop_back();
  if (runtime.empty() || runtime[0] != '/') refuse(runtime + " is not an absolute path");
  const std::size_t slash = runtime.rfind('/');
  const std::string name = runtime.substr(slash + 1);
  const std::string parentPath = slash == 0 ? "/" : runtime.substr(0, slash);
  if (name.empty() || name == "." || name == "..") refuse(runtime + " is not a plain folder name");
  if (::geteuid() != 0) refuse("only root may prepare what root Apache loads");
  const gid_t group = qm::SystemGroupId();

  // The folder it lies in, and every folder above: root's (or the
  // service's account's), writable by nobody else.
  std::string why;
  const qm::TrustedPath parent = qm::OpenTrusted(parentPath, qm::TrustedKind::kFolder, &why);
  if (!parent) refuse(why + " (the folders above " + runtime + " must be root's alone)");
  Fd at(::openat(parent.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) refuse(errorText("cannot open " + parentPath));

  // The runtime there now, if any: a folder of root's, never a link.
  Fd old(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (old.get() < 0 && errno != ENOENT)
    refuse(runtime + " " + qm::FolderOpenFailure(at.get(), name, errno));
  if (old.get() >= 0) {
    struct stat st {};
    if (::fstat(old.get(), &st) != 0) refuse(errorText("cannot read " + runtime));
    if (st.st_uid != 0) refuse(runtime + " belongs to user " + std::to_string(st.st_uid));
  }

  // The sources, checked before anything is made.
  const std::vector<std::pair<std::string, std::string>> modules = {
      {build + "/apache/mod_isapihost.so", "mod_isapihost.so"},
      {build + "/webmodule/Brackwater.so", "Brackwater.so"},
      {build + "/webmodule/bodysieve", "bodysieve"}};
  for (const auto& [path, copy] : modules) source(path, qm::TrustedKind::kFile);
  const qm::TrustedPath libraries = source(build + "/lib", qm::TrustedKind::kFolder);
  source(site, qm::TrustedKind::kFolder);

  // The new runtime, in a fresh folder of root's alone beside its place.
  std::string temp;
  Fd fresh;
  for (int attempt = 0; attempt < 16 && fresh.get() < 0; ++attempt) {
    temp = randomName();
    if (::mkdirat(at.get(), temp.c_str(), 0700) == 0) {
      fresh.reset(
          ::openat(at.get(), temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    } else if (errno != EEXIST) {
      refuse(errorText("cannot make a folder in " + parentPath));
    }
  }
  if (fresh.get() < 0) refuse(errorText("cannot make a folder in " + parentPath));
  try {
    Fd modulesFolder = newFolder(fresh.get(), "modules", "modules");
    for (const auto& [path, copy] : modules) {
      copyFile(source(path, qm::TrustedKind::kFile), modulesFolder.get(), copy, group);
    }
    settle(modulesFolder.get(), group, kFolderMode, "modules");
    Fd libFolder = newFolder(fresh.get(), "lib", "lib");
    Fd libList(::openat(libraries.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& library : namesIn(libList.get())) {
      if (library.size() < 4 || library.compare(library.size() - 3, 3, ".so") != 0) continue;
      copyFile(source(libraries.path() + "/" + library, qm::TrustedKind::kFile), libFolder.get(),
               library, group);
    }
    settle(libFolder.get(), group, kFolderMode, "lib");
    Fd siteFolder = newFolder(fresh.get(), "site", "site");
    copyTree(site, siteFolder.get(), group, 0);
    settle(siteFolder.get(), group, kFolderMode, "site");
    Fd runFolder = newFolder(fresh.get(), "run", "run");
    settle(runFolder.get(), group, kFolderMode, "run");
    // Apache's logs move along when nobody but root can have written them.
    bool moved = false;
    if (old.get() >= 0) {
      std::string logWhy;
      if (keepableLog(old.get(), &logWhy)) {
        moved = ::renameat(old.get(), "log", fresh.get(), "log") == 0;
      } else if (!logWhy.empty()) {
        std::fprintf(stderr, "qmapache: the old %s/%s is not kept: %s\n", runtime.c_str(), "log",
                     logWhy.c_str());
      }
    }
    if (!moved) {
      Fd logFolder = newFolder(fresh.get(), "log", "log");
      settle(logFolder.get(), group, kFolderMode, "log");
    }
    settle(fresh.get(), group, kFolderMode, runtime);
    // One rename puts it in place; the old one takes the fresh folder's name.
    const unsigned flags = old.get() >= 0 ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (::syscall(SYS_renameat2, at.get(), temp.c_str(), at.get(), name.c_str(), flags) != 0) {
      refuse(errorText("cannot put the new " + runtime + " in place"));
    }
  } catch (const Refused&) {
    emptyFolder(fresh.get());
    ::unlinkat(at.get(), temp.c_str(), AT_REMOVEDIR);
    throw;
  }
  if (old.get() >= 0) {
    // The old one, now under the fresh folder's name: closed to everybody
    // first, then removed through descriptors.
    ::fchmod(old.get(), 0700);
    bool gone = false;
    for (int attempt = 0; attempt < 3 && !gone; ++attempt) {
      gone = emptyFolder(old.get()) && ::unlinkat(at.get(), temp.c_str(), AT_REMOVEDIR) == 0;
    }
    if (!gone) {
      std::fprintf(stderr, "qmapache: the old runtime could not be removed whole: %s/%s is left\n",
                   parentPath.c_str(), temp.c_str());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::string(argv[1]) != "prepare") {
    std::fprintf(stderr, "usage: qmapache prepare BUILD_DIR RUNTIME_DIR SITE_DIR\n");
    return 2;
  }
  try {
    return prepare(argv[2], argv[3], argv[4]);
  } catch (const Refused& r) {
    std::fprintf(stderr, "qmapache: refusing %s: %s\n", argv[3], r.what.c_str());
    return 1;
  }
}
