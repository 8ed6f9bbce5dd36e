// What a privileged process of the system may load, run, open or take its
// settings from: files and folders that only root or the service's account
// can change.
//
// The trusted owners are root, this process's own user and the owner of the
// runtime root (the service's account when the service does not run as
// root). A trusted folder belongs to one of them and is writable by nobody
// else (no group or other write bit); a trusted file is a regular file
// owned likewise, not writable by group or others, and every folder above it
// up to "/" is trusted too. A folder above that others may write into is
// accepted only when it is sticky and owned by root (like /tmp): there only
// an entry's owner may rename or remove it.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/base/export.h"

namespace qm {

// Whether `uid` is one of the trusted owners above.
QM_BASE_API bool IsTrustedOwner(uid_t uid);

// Whether `path` (a file, links followed) may be loaded, run or trusted as
// described above. On refusal *why (when not null) says which file or folder
// failed and how, e.g. "/opt/x/lib.so is writable by its group".
QM_BASE_API bool IsTrustedFile(const std::string& path, std::string* why);

// Whether `path` (links followed) is a regular file of a trusted owner that
// neither its group nor others may write; the folders above are not checked.
// For data a privileged process reads (certificates, keys, authorities): a
// file put in its place by anyone else belongs to them and is refused.
QM_BASE_API bool IsProtectedFile(const std::string& path, std::string* why);

// Whether `path` is a folder (links followed) that only trusted owners can
// change, with every folder above it trusted as for IsTrustedFile.
QM_BASE_API bool IsTrustedFolder(const std::string& path, std::string* why);

}  // namespace qm
