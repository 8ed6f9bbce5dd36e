#include "Common/foundation/internal/log_settings.h"

#include <sys/stat.h>

#include "platform/base/paths.h"
#include "platform/base/text.h"

namespace ProLogger::internal {

void CreateFolder(const std::string& folder) {
  // Missing parents are created as well; an existing folder or a failure is
  // ignored (the lines are then lost silently).
  for (std::size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos == folder.size() || folder[pos] == '/') {
      const std::string part = folder.substr(0, pos);
      if (!part.empty()) ::mkdir(part.c_str(), 0750);
    }
  }
}

std::string DefaultLogFolder() { return qm::RuntimePath("log") + "/"; }

LogSettings ReadLogSettings() {
  LogSettings s;
  s.folder = DefaultLogFolder();
  s.log = 1;
  CreateFolder(s.folder);
  if (s.folder.empty() || s.folder.back() != '/') s.folder += '/';
  return s;
}

std::string NarrowForDump(const char16_t* text) {
  return text ? qm::Utf16ToUtf8(std::u16string_view(text)) : std::string();
}

}  // namespace ProLogger::internal
