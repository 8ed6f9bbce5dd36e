#include "Common/foundation/internal/log_settings.h"

#include <sys/stat.h>

#include "platform/base/paths.h"

namespace ProLogger::internal {

namespace {

void createFolder(const std::string& folder) {
  // Missing parents are created as well; an existing folder or a failure is
  // ignored (the lines are then lost silently).
  for (std::size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos == folder.size() || folder[pos] == '/') {
      const std::string part = folder.substr(0, pos);
      if (!part.empty()) ::mkdir(part.c_str(), 0750);
    }
  }
}

}  // namespace

std::string DefaultLogFolder() { return qm::RuntimePath("log") + "/"; }

LogSettings ReadLogSettings() {
  LogSettings s;
  s.folder = DefaultLogFolder();
  s.log = 1;
  createFolder(s.folder);
  if (s.folder.empty() || s.folder.back() != '/') s.folder += '/';
  return s;
}

std::string NarrowForDump(const char16_t* text) {
  std::string out;
  for (const char16_t* p = text; p && *p; ++p) {
    const char32_t c = *p;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace ProLogger::internal
