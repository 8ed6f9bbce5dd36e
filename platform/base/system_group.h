// Who may use the system's shared objects, files and folders.
//
// Named kernel objects, mappings, the settings store, the databases and other
// files the processes share are stored for the system's group: owner and
// group read/write, nobody else. The folders the system makes have the
// system's group and a fixed mode, whatever the umask: the runtime root
// 2751 (only its owner writes), db/ and the folders below it 3770 (the
// group writes; only an entry's owner renames or removes it), log/ 2770,
// and the folders whose contents root acts on (settings/, run/, rules/,
// dumps/) 2750. The group is the setting QUILLMARCH_GROUP
// (default "quillmarch"); when no such group exists, or the process may not
// hand its files to it, the process's own group is used, so a development
// account still works alone.
#pragma once

#include <sys/types.h>

#include <string>
#include "platform/base/export.h"

namespace qm {

// The group that shared objects are created for (see above). Read on each
// call.
QM_BASE_API gid_t SystemGroupId();

// The system's group by name (QUILLMARCH_GROUP, default "quillmarch").
QM_BASE_API std::string SystemGroupName();

// Whether this process runs with the system's group (as its group or one of
// its supplementary groups), as every process that reads the settings or
// calls the service must; root always may.
QM_BASE_API bool InSystemGroup();

// Gives an open file the system's group and exactly `mode` (default 0660),
// whatever the umask took away at creation. A group change that the process
// may not make is skipped (the file keeps the creator's group); answers false
// only when the mode could not be set.
QM_BASE_API bool ApplyGroupAccess(int fd, mode_t mode = 0660);

// Makes `path` a folder of the system. A missing folder is created and
// given mode 2770 and the system's group after mkdir, through a descriptor
// opened without following links, so the umask never decides; any missing
// folder above it is made the same way with mode 0755 (only its owner
// writes, so nobody else can move what lies below it). An existing folder
// that this process owns gets that mode and group back (the runtime root
// always gets its own mode, 2751). Refused (false, the reason in *why when
// why is not null): a path that is a link or not a folder, a folder owned
// by a user other than a trusted owner (qm::IsTrustedOwner), a shared
// folder (sticky and writable by all) such as /tmp, the file system's root,
// and a folder that others may write into and this process cannot fix.
// Nothing is ever followed or changed through a link at the last level.
QM_BASE_API bool EnsureSystemFolder(const std::string& path, std::string* why);

// The runtime root (sub "") or a folder below it ("db", "log", or deeper as
// "log/web"): the root and each level down to the folder are made folders
// of the system as above, so no level below the root is reached through a
// link. The root gets mode 2751, db/ and the levels below it 3770, the
// others 2770. A sub holding "." or ".." is refused.
QM_BASE_API bool EnsureRuntimeFolder(const std::string& sub, std::string* why);

// The same for a folder whose contents root (or the service's account)
// acts on, such as "run", "settings", "rules" or "dumps": its last level
// gets mode 2750, so members of the group may enter it and read, and only
// its owner (root or this process's user) writes; one that its group may
// write and this process cannot mend is refused.
QM_BASE_API bool EnsureProtectedRuntimeFolder(const std::string& sub, std::string* why);

// Why a folder could not be opened without following links (openat on
// `at` and `name` failed with `error`): "is a link", "is not a folder" or
// "cannot be opened: <the system's text>".
QM_BASE_API std::string FolderOpenFailure(int at, const std::string& name, int error);

}  // namespace qm
