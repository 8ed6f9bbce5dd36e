// Where callers may point the rules document's import, export and NewModel:
// only files inside the folders of the setting `RulesFolders` (REG_MULTI_SZ
// under Configuration; default "$QUILLMARCH_ROOT/rules").
//
// The service runs as root and writes and reads these files for a caller,
// so nothing here is used by name after a check: each rules folder is
// opened with qm::OpenTrusted (a folder only root or the service's account
// can change, reached through no link anyone else could have made), a
// folder below it one level at a time without following links, and the
// file is read or written relative to that folder's descriptor.
#pragma once

#include "platform/base/hresult.h"

#include <string>
#include <vector>

// The configured folders that can be used, each as the path it was reached
// by (links of root's resolved); a folder that is missing or refused is
// left out (a refusal is logged).
std::vector<std::string> RulesFolders();

// Makes the default folder "$QUILLMARCH_ROOT/rules" (root's, mode 2750)
// when the setting names no folders of its own, so that exports and imports
// have a place from the start. A failure is logged.
void EnsureDefaultRulesFolder();

// A file a caller named inside one of the folders: the descriptor of the
// folder that holds it (checked as above; closed when the object goes) and
// its name there.
class RulesFile {
 public:
  RulesFile() = default;
  RulesFile(RulesFile&& other) noexcept;
  RulesFile& operator=(RulesFile&& other) noexcept;
  RulesFile(const RulesFile&) = delete;
  RulesFile& operator=(const RulesFile&) = delete;
  ~RulesFile();

  // False with the reason when `path` (absolute) does not name a file
  // directly in or below one of the folders, a folder on the way is a link
  // or another user's, or its name is empty, "." or "..".
  bool Open(const std::string& path, std::string* why);
  const std::string& Path() const { return m_path; }

  // The file's bytes: a regular file of a trusted owner that nobody else
  // may write, read without following a link. S_OK; E_ACCESSDENIED with the
  // reason for a link or anything else that may not be trusted; E_FAIL
  // with the reason for a file that is missing or cannot be read.
  HRESULT Read(std::string* bytes, std::string* why) const;
  // Replaces (or makes) the file with `text`, mode 0640 and the system's
  // group: written to a new file of its own in the same folder, then
  // renamed into place, so nothing that was at the name before (a link, a
  // file of another user) is ever written through. An existing entry that
  // is not a regular file is refused.
  bool Write(const std::string& text, std::string* why) const;

 private:
  int m_folder = -1;
  std::string m_name;
  std::string m_path;
};
