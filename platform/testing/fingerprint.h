// Test support: what must stay as it was. Owner, group, mode, size and
// contents of a file or folder and of everything below it (links as links,
// never followed), one line each, for a test to compare before and after
// root acted near it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qm::testing {

inline std::string Fingerprint(const std::string& top) {
  std::ostringstream out;
  std::error_code ec;
  std::vector<std::filesystem::path> paths{top};
  for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
       !ec && it != std::filesystem::end(it); it.increment(ec)) {
    paths.push_back(it->path());
  }
  for (const std::filesystem::path& p : paths) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    out << p.string() << ' ' << st.st_uid << ' ' << st.st_gid << ' ' << std::oct << st.st_mode
        << std::dec << ' ' << st.st_size;
    if (S_ISREG(st.st_mode)) out << ' ' << std::ifstream(p).rdbuf();
    out << '\n';
  }
  return out.str();
}

}  // namespace qm::testing
