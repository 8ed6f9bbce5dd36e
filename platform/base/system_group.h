// Who may use the system's shared objects and files.
//
// Named kernel objects, mappings, the settings store, the databases and other
// files the processes share are stored for the system's group: owner and
// group read/write, nobody else. The group is the setting QUILLMARCH_GROUP
// (default "quillmarch"); when no such group exists, or the process may not
// hand its files to it, the process's own group is used, so a development
// account still works alone.
#pragma once

#include <sys/types.h>

#include "platform/base/export.h"

namespace qm {

// The group that shared objects are created for (see above). Read on each
// call.
QM_BASE_API gid_t SystemGroupId();

// Gives an open file the system's group and exactly `mode` (default 0660),
// whatever the umask took away at creation. A group change that the process
// may not make is skipped (the file keeps the creator's group); answers false
// only when the mode could not be set.
QM_BASE_API bool ApplyGroupAccess(int fd, mode_t mode = 0660);

}  // namespace qm
