// Runtime folders and the kernel-object namespace.
//
//   QUILLMARCH_ROOT       (default /var/lib/quillmarch): registry.sqlite, db/,
//                         log/, run/, dumps/
//   QUILLMARCH_PREFIX     (default: the build's install folder): the module
//                         folder with the programs, Brackwater.so and Sms.ini
//   QUILLMARCH_NAMESPACE  (default empty): prefix of every named kernel object
//                         and socket
//
// Named kernel objects live in /run/quillmarch[.<namespace>] (see
// ObjectFolders).
//
// The variables are read on every call, so a test that changes them sees the
// change at once. Folder results never end in "/".
#pragma once

#include <string>

#include "platform/base/export.h"

namespace qm {

QM_BASE_API std::string RuntimeRoot();
QM_BASE_API std::string ModuleFolder();
QM_BASE_API std::string ObjectNamespace();

// The folders that may hold the named kernel objects of namespace ns, in
// the order they are tried: /run/quillmarch[.<ns>] (made by root for the
// system's group; root uses nothing else), then /dev/shm/quillmarch[.<ns>]
// for unprivileged processes that find no folder under /run (an ordinary
// user running tests). Characters of ns other than
// letters, digits, "_" and "-" are written as %XX.
struct ObjectFolderChoice {
  std::string preferred;
  std::string fallback;
};
QM_BASE_API ObjectFolderChoice ObjectFolders(const std::string& ns);

// RuntimeRoot() + "/" + sub, e.g. RuntimePath("log") -> "/var/lib/quillmarch/log".
QM_BASE_API std::string RuntimePath(const std::string& sub);

}  // namespace qm
