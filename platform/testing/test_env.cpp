#include "platform/testing/test_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/base/paths.h"

namespace qm::testing {
namespace {

struct State {
  std::string root;
  std::string prefix;
  std::string ns;
  pid_t owner = 0;  // the process that made them (a forked child removes nothing)
  bool ready = false;
};

State& state() {
  static State s;
  return s;
}

// Removes a folder of ours with what it holds (never through a link, never
// another user's).
void removeOwnFolder(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void removeAtExit() {
  if (::getpid() != state().owner) return;
  const char* keep = std::getenv("QUILLMARCH_KEEP_TEST_ROOT");
  if (keep && *keep == '1') return;
  std::error_code ec;
  std::filesystem::remove_all(state().root, ec);
  // The namespace's named objects: whatever the tests left open.
  const qm::ObjectFolderChoice objects = qm::ObjectFolders(state().ns);
  removeOwnFolder(objects.preferred);
  removeOwnFolder(objects.fallback);
}

}  // namespace

void InitTestEnvironment() {
  State& s = state();
  if (s.ready) return;
  std::string tmpl = (std::filesystem::temp_directory_path() / "qmtest.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  s.root = tmpl;
  s.prefix = s.root + "/prefix";
  std::filesystem::create_directories(s.prefix);
  // Short and unique per process: kernel-object names carry it.
  s.ns = "qmt" + std::to_string(::getpid()) + "_" +
         std::filesystem::path(s.root).filename().string().substr(7);
  ::setenv("QUILLMARCH_ROOT", s.root.c_str(), 1);
  ::setenv("QUILLMARCH_PREFIX", s.prefix.c_str(), 1);
  ::setenv("QUILLMARCH_NAMESPACE", s.ns.c_str(), 1);
  s.owner = ::getpid();
  s.ready = true;
  std::atexit(removeAtExit);
}

const std::string& TestRoot() {
  InitTestEnvironment();
  return state().root;
}

const std::string& TestPrefix() {
  InitTestEnvironment();
  return state().prefix;
}

const std::string& TestNamespace() {
  InitTestEnvironment();
  return state().ns;
}

}  // namespace qm::testing
