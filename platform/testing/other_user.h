// Test support: another identity and a hostile umask, for tests of who may
// change the system's files and folders.
//
// CI runs as root, and root passes every permission check, so a test that
// asks "can someone else replace this file?" runs the attempt in a forked
// child that first becomes uid and gid 65534 ("nobody"), with no
// supplementary groups unless asked. Such tests skip when not run as root.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace qm::testing {

inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNoGroup = 65534;

// Runs body in a forked child as uid kNobody and gid kNoGroup, with the
// given supplementary group (none when -1). Answers the body's exit code;
// 200 when the child did not exit normally, 201 when it could not change
// its identity.
inline int RunAsNobody(const std::function<int()>& body,
                       gid_t extraGroup = static_cast<gid_t>(-1)) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const gid_t groups[1] = {extraGroup};
    const int count = extraGroup == static_cast<gid_t>(-1) ? 0 : 1;
    if (::setgroups(count, groups) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(201);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// Makes the folder `folder` (missing until now) holding the file `name`,
// which `write` fills, then gives the file `fileMode` (and uid and gid 65534
// when otherOwner) and the folder `folderMode`: a file whose owner and modes
// decide whether it may be trusted. Answers the file's path, "" on failure.
inline std::string PlantFile(const std::string& folder, const std::string& name, mode_t folderMode,
                             mode_t fileMode, bool otherOwner,
                             const std::function<bool(const std::string& path)>& write) {
  const std::string path = folder + "/" + name;
  if (::mkdir(folder.c_str(), 0700) != 0 || !write(path) || ::chmod(path.c_str(), fileMode) != 0 ||
      (otherOwner && ::chown(path.c_str(), kNobody, kNoGroup) != 0) ||
      ::chmod(folder.c_str(), folderMode) != 0) {
    return "";
  }
  return path;
}

// Sets the process's umask for a scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(m_old); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t m_old;
};

// Sets (or, with nullopt, removes) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (m_old) {
      ::setenv(m_name.c_str(), m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

}  // namespace qm::testing
