// Test support: what a test runs as another account (uid 65534 as a member
// of the system's group, a user in no group, www-data for Apache's
// workers), copied where that account can reach it.
//
// The build may lie in a folder only its owner can enter (a checkout in a
// home folder of mode 0700, as Debian makes them, or in root's): another
// account cannot run a program or load a library from there. A test that
// runs something as another account first copies it here: a fresh folder
// below /tmp that everybody may enter (0755, root's or the test's owner's,
// files 0755), removed when the object goes. A file keeps its path below the
// build folder and the build's platform libraries (lib/*.so) are copied
// too, so the run paths relative to a program ($ORIGIN/../../lib) find them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace qm::testing {

class CopiesForOthers {
 public:
  CopiesForOthers() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-copies.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    m_folder = tmpl;
    ::chmod(m_folder.c_str(), 0755);
    m_build = BuildFolder();
    const std::filesystem::path lib = m_build / "lib";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(lib, ec)) {
      if (entry.path().extension() == ".so") Copy(entry.path().string());
    }
  }
  ~CopiesForOthers() {
    std::error_code ec;
    if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ec);
  }
  CopiesForOthers(const CopiesForOthers&) = delete;
  CopiesForOthers& operator=(const CopiesForOthers&) = delete;

  // Whether the folder was made.
  bool Ready() const { return !m_folder.empty(); }
  const std::string& Folder() const { return m_folder; }

  // Copies a file of the build (a program, a module) into the folder at
  // the same path below it (mode 0755, folders on the way 0755); answers the
  // copy's path, or "" when the file does not lie in the build folder or
  // cannot be copied.
  std::string Copy(const std::string& buildFile) {
    const std::filesystem::path file = std::filesystem::weakly_canonical(buildFile);
    const std::filesystem::path relative = file.lexically_relative(m_build);
    if (m_folder.empty() || m_build.empty() || relative.empty() || *relative.begin() == "..") {
      return "";
    }
    const std::filesystem::path copy = std::filesystem::path(m_folder) / relative;
    std::error_code ec;
    std::filesystem::create_directories(copy.parent_path(), ec);
    for (std::filesystem::path p = copy.parent_path(); p.string().size() > m_folder.size();
         p = p.parent_path()) {
      ::chmod(p.c_str(), 0755);
    }
    std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec || ::chmod(copy.c_str(), 0755) != 0) return "";
    return copy.string();
  }

 private:
  // The build folder: the nearest folder above this test program that holds
  // CMakeCache.txt.
  static std::filesystem::path BuildFolder() {
    std::error_code ec;
    std::filesystem::path at = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !at.empty() && at != at.root_path(); at = at.parent_path()) {
      if (std::filesystem::exists(at / "CMakeCache.txt", ec)) return at;
    }
    return {};
  }

  std::string m_folder;
  std::filesystem::path m_build;
};

}  // namespace qm::testing
