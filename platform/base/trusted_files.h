// What a privileged process of the system may load, run, read as a key or
// take its settings from: files and folders that only root or the service's
// account can change. This is the one check every such place makes.
//
// The trusted owners are root, this process's own user and the owner of the
// runtime root (the service's account when the service does not run as
// root). What is used (the file or folder itself) belongs to one of them
// and is writable by nobody else (no group or other write bit). A folder on
// the way to it is the same, or sticky and root's (like /tmp): there only
// an entry's owner may rename or remove that entry.
//
// Nothing is checked by name and then used by name: OpenTrusted walks the
// path from "/" one level at a time with openat(O_PATH | O_NOFOLLOW),
// checks each level on its descriptor, and hands out descriptors of what it
// checked, for the caller to load, run or read. A link on the way is
// followed only when it belongs to a trusted owner and lies in a folder
// nobody else may write into at all (not even a sticky one), such as
// Debian's /lib -> usr/lib.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/base/export.h"

namespace qm {

// Whether `uid` is one of the trusted owners above.
QM_BASE_API bool IsTrustedOwner(uid_t uid);

enum class TrustedKind { kFile, kFolder };

// The check of one level, from what fstat said about it: the kind wanted
// (a regular file or a folder), a trusted owner, no group or other write
// bit, except that a folder `onTheWay` (above what is used) may be writable
// by others when it is sticky and root's. On refusal *why (when not null)
// says which and how: "<name> belongs to user 65534", "<name> is writable
// by its group", "<name> is not a regular file".
QM_BASE_API bool CheckTrusted(const struct stat& st, TrustedKind kind, bool onTheWay,
                              const std::string& name, std::string* why);

// The same on an open descriptor (fstat).
QM_BASE_API bool IsTrustedDescriptor(int fd, TrustedKind kind, const std::string& name,
                                     std::string* why);

// What OpenTrusted checked: an O_PATH descriptor of it, an O_PATH descriptor
// of the folder it lies in with its name there, and the path it was
// reached by (links resolved). Closes its descriptors when it goes.
class QM_BASE_API TrustedPath {
 public:
  TrustedPath() = default;
  TrustedPath(int fd, int folder, std::string name, std::string path);
  TrustedPath(TrustedPath&& other) noexcept;
  TrustedPath& operator=(TrustedPath&& other) noexcept;
  TrustedPath(const TrustedPath&) = delete;
  TrustedPath& operator=(const TrustedPath&) = delete;
  ~TrustedPath();

  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int folder() const { return folder_; }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

  // The checked file opened again for reading: the very file the check saw,
  // never another one put in its place since. -1 with errno on failure.
  int OpenForReading() const;
  // A name that reaches the checked file through its checked folder's
  // descriptor ("/proc/self/fd/<folder>/<name>"), for what can only be
  // given a name (the dynamic loader, which also finds the file's own
  // neighbours from it). Valid while this object holds its descriptors.
  std::string NameThroughFolder() const;
  // Gives up the folder's descriptor (the caller closes it).
  int ReleaseFolder();

 private:
  void reset();
  int fd_ = -1;
  int folder_ = -1;
  std::string name_;
  std::string path_;
};

// Opens `path` (absolute) as described above; an empty TrustedPath with the
// reason in *why when any level is refused, missing or unreadable (errno
// ENOENT when a level does not exist, EACCES otherwise).
QM_BASE_API TrustedPath OpenTrusted(const std::string& path, TrustedKind kind, std::string* why);

// Reads what is left of an open file, at most `limit` bytes: false (errno
// EFBIG) when it holds more, or when a read fails (its errno).
QM_BASE_API bool ReadWhole(int fd, std::string* bytes, std::size_t limit);

// Reads the whole of a trusted file, at most `limit` bytes (a longer file is
// refused): for certificates, keys and authorities, whose contents are then
// handed to the library that needs them.
QM_BASE_API bool ReadTrustedFile(const std::string& path, std::string* bytes, std::string* why,
                                 std::size_t limit = std::size_t{16} << 20);

// Loads the shared library at `path` (dlopen with `flags`) when OpenTrusted
// accepts it, giving the loader the library's name in its checked folder's
// descriptor, which stays open for the process's life (a library is never
// unloaded here): what is loaded is what was checked, and the library finds
// its own neighbours ($ORIGIN) where it lies. nullptr with the reason in
// *why when refused (errno EACCES), missing (ENOENT) or not loadable (the
// loader's text, errno ENOEXEC).
QM_BASE_API void* LoadTrustedLibrary(const std::string& path, int flags, std::string* why);

// Whether OpenTrusted accepts `path` as a file / as a folder.
QM_BASE_API bool IsTrustedFile(const std::string& path, std::string* why);
QM_BASE_API bool IsTrustedFolder(const std::string& path, std::string* why);

}  // namespace qm
