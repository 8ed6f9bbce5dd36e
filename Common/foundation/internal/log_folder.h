// Where the log writer may write.
//
// The log folder is a setting that members of the system's group may
// change, and the writer often runs as root, so a log line must never land
// in a file or folder that someone else controls:
//   - a folder is used only when it is a real folder (not a link) owned by
//     root or this process's user that nobody else may write into; write
//     access for the group is allowed only below the runtime root, where
//     the system's own folders are group-writable by design, and only when
//     the folder has the system's group (or this process's own group);
//   - below the runtime root every level is reached without following a
//     link, and each level passes the same check;
//   - the folder is checked again for every line, so a folder swapped for a
//     link after start is refused too;
//   - the log file itself is opened without following a link and is used
//     only when it is a regular file with no other name (no hard link).
#pragma once

#include <sys/types.h>

#include <string>

namespace ProLogger::internal {

// What a folder is checked against: the runtime root and the system's group,
// taken once when the settings are read (the group is not looked up again
// for every line).
struct FolderRules {
  std::string root;
  gid_t group = 0;
};

// The rules in force now (qm::RuntimeRoot(), qm::SystemGroupId()).
FolderRules CurrentFolderRules();

// Whether log lines may be written into the folder; false with the reason
// in *why (why may be null).
bool UsableLogFolder(const FolderRules& rules, const std::string& folder, std::string* why);

// Creates a configured log folder when it is missing: below the runtime root
// (qm::RuntimeRoot())
// as a folder of the system (mode 2770, the system's group), elsewhere one
// level with mode 0750. Failures show later, when the folder is checked.
void CreateLogFolder(const std::string& folder);

// Opens `name` in `folder` for appending, creating it with mode 0640, after
// the checks above. -1 with errno set when the folder or the file is
// refused (ELOOP for a link, EACCES for a folder that fails the check, EINVAL for an empty name or
// another kind of file) or cannot be opened.
int OpenLogFile(const FolderRules& rules, const std::string& folder, const std::string& name);

}  // namespace ProLogger::internal
