#include "platform/base/paths.h"

#include <cstdio>
#include <cstdlib>

#ifndef QM_INSTALL_PREFIX
#define QM_INSTALL_PREFIX "/usr/local/lib/quillmarch"
#endif

namespace qm {
namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  std::string s = (v && *v) ? v : fallback;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string RuntimeRoot() { return envOr("QUILLMARCH_ROOT", "/var/lib/quillmarch"); }

std::string ModuleFolder() { return envOr("QUILLMARCH_PREFIX", QM_INSTALL_PREFIX); }

std::string ObjectNamespace() {
  const char* v = std::getenv("QUILLMARCH_NAMESPACE");
  return v ? v : "";
}

ObjectFolderChoice ObjectFolders(const std::string& ns) {
  ObjectFolderChoice out{"/run/quillmarch", "/dev/shm/quillmarch"};
  if (ns.empty()) return out;
  std::string suffix(1, '.');
  for (unsigned char c : ns) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      suffix.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      suffix.append(hex, 3);
    }
  }
  out.preferred.append(suffix);
  out.fallback.append(suffix);
  return out;
}

std::string RuntimePath(const std::string& sub) { return RuntimeRoot() + "/" + sub; }

}  // namespace qm
