/*
 * Turns an absolute path named by a caller into an open folder descriptor plus one plain file
 * name, and reads or replaces the file through that pair. The folder list comes from the registry
 * on each call, so a changed setting takes effect without a restart, and each listed folder is
 * opened and checked again before use. RulesFile::Open has to succeed before Read or Write, which
 * use the stored descriptor as it is.
 */
#include "vettor/rules_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "Common/foundation/ProLogger.h"
#include "platform/base/paths.h"
#include "platform/base/system_group.h"
#include "platform/base/trusted_files.h"
#include "platform/registry/registry.h"

namespace {

constexpr const char* kConfigKey = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";
// How large a rules file the service reads for a caller.
constexpr std::size_t kRulesFileLimit = std::size_t{16} << 20;

// A value of the right type counts even when its list is empty, so an administrator can switch the
// default folder off by naming none.
bool HasConfiguredFolders() {
  qm::registry::RegKey key;
  DWORD type = 0;
  std::vector<BYTE> data;
  return key.Open(HKEY_LOCAL_MACHINE, kConfigKey, KEY_QUERY_VALUE) == ERROR_SUCCESS &&
         key.QueryValue("RulesFolders", &type, &data) == ERROR_SUCCESS && type == REG_MULTI_SZ;
}

// Splits the value at its NULs and ends at the first empty string: the bytes "/a", NUL, "/b", NUL,
// NUL give pos 0, 3 and 6, and the NUL at 6 ends the loop.
std::vector<std::string> ConfiguredFolders() {
  qm::registry::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kConfigKey, KEY_QUERY_VALUE) == ERROR_SUCCESS) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (key.QueryValue("RulesFolders", &type, &data) == ERROR_SUCCESS && type == REG_MULTI_SZ) {
      std::vector<std::string> folders;
      std::size_t pos = 0;
      while (pos < data.size() && data[pos] != 0) {
        const char* start = reinterpret_cast<const char*>(&data[pos]);
        // The length is bounded by the bytes left, so a value without its closing NUL is not read
        // past its end.
        const std::size_t len = strnlen(start, data.size() - pos);
        folders.emplace_back(start, len);
        pos += len + 1;
      }
      return folders;
    }
  }
  return {qm::RuntimeRoot() + "/rules"};
}

// Below expects a folder without a trailing slash; the root itself keeps its only one.
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The rules folder opened as qm::OpenTrusted checks it; empty when it is
// missing, or refused (logged).
qm::TrustedPath OpenRulesFolder(const std::string& folder) {
  std::string why;
  qm::TrustedPath opened = qm::OpenTrusted(folder, qm::TrustedKind::kFolder, &why);
  // A missing folder is an ordinary state and stays silent. errno must be read before any other
  // call can change it.
  if (!opened && errno != ENOENT) {
    g_Logger.logEvent(ProLogger::eError, "the rules folder %s is not used: %s", folder.c_str(),
                      why.c_str());
  }
  return opened;
}

// The rest of `path` below `folder` ("" when path does not lie below it).
std::string Below(const std::string& path, const std::string& folder) {
  // The root already ends in the separator, so the general test below, which looks for a '/' after
  // the folder's name, would refuse "/etc".
  if (folder == "/") return path.size() > 1 ? path.substr(1) : std::string();
  // The length test comes first and keeps the index in range. The separator test keeps neighbours
  // apart: "/srv/rules2/x" is not below "/srv/rules", while "/srv/rules/a/x" gives "a/x".
  if (path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 ||
      path[folder.size()] != '/') {
    return {};
  }
  return path.substr(folder.size() + 1);
}

}  // namespace

std::vector<std::string> RulesFolders() {
  std::vector<std::string> usable;
  for (const std::string& folder : ConfiguredFolders()) {
    const qm::TrustedPath opened = OpenRulesFolder(folder);
    if (opened) usable.push_back(opened.path());
  }
  return usable;
}

void EnsureDefaultRulesFolder() {
  if (HasConfiguredFolders()) return;
  std::string why;
  if (!qm::EnsureProtectedRuntimeFolder("rules", &why))
    g_Logger.logEvent(ProLogger::eError, "the rules folder %s/rules cannot be made: %s",
                      qm::RuntimeRoot().c_str(), why.c_str());
}

// ---------------------------------------------------------------- RulesFile

RulesFile::RulesFile(RulesFile&& other) noexcept
    : m_folder(std::exchange(other.m_folder, -1)),
      m_name(std::move(other.m_name)),
      m_path(std::move(other.m_path)) {}

RulesFile& RulesFile::operator=(RulesFile&& other) noexcept {
  // Without this test a move onto itself would close the descriptor and then keep its number.
  if (this != &other) {
    if (m_folder >= 0) ::close(m_folder);
    m_folder = std::exchange(other.m_folder, -1);
    m_name = std::move(other.m_name);
    m_path = std::move(other.m_path);
  }
  return *this;
}

RulesFile::~RulesFile() {
  if (m_folder >= 0) ::close(m_folder);
}

// Any folder held from an earlier call is released first, so after a failure the object holds
// none. The file itself is not looked at, so a name that does not exist yet succeeds and Write can
// make it.
bool RulesFile::Open(const std::string& path, std::string* why) {
  if (m_folder >= 0) ::close(m_folder);
  m_folder = -1;
  // A NUL inside the path would cut the name short at c_str(), and the name opened would differ
  // from the one checked.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
    *why = "'" + path + "' is not an absolute path";
    return false;
  }
  // The first usable folder that contains the path decides; a failure below it is final and later
  // folders are not tried.
  for (const std::string& configured : ConfiguredFolders()) {
    qm::TrustedPath folder = OpenRulesFolder(configured);
    if (!folder) continue;
    // The caller may name the folder as configured or as it really is.
    std::string rest = Below(path, WithoutTrailingSlashes(configured));
    if (rest.empty()) rest = Below(path, folder.path());
    if (rest.empty()) continue;
    std::vector<std::string> names;
    std::size_t start = 0;
    // The bound includes rest.size() so that a trailing slash yields a last empty name: "a/" gives
    // "a" and "", which is refused below.
    while (start <= rest.size()) {
      std::size_t end = rest.find('/', start);
      if (end == std::string::npos) end = rest.size();
      names.push_back(rest.substr(start, end - start));
      start = end + 1;
    }
    for (const std::string& name : names) {
      if (name.empty() || name == "." || name == "..") {
        *why = "'" + path + "' is not a plain name below " + folder.path();
        return false;
      }
    }
    // Each folder below, one level at a time, never through a link.
    int at = ::dup(folder.fd());
    std::string reached = folder.path();
    for (std::size_t i = 0; i + 1 < names.size() && at >= 0; ++i) {
      reached += "/" + names[i];
      // O_DIRECTORY matters beside O_NOFOLLOW: with O_PATH alone, a link would be opened as itself
      // instead of failing.
      const int next =
          ::openat(at, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // Saved before close, which may change errno.
      const int error = errno;
      ::close(at);
      at = -1;
      if (next < 0) {
        *why = reached + " " + qm::FolderOpenFailure(AT_FDCWD, reached, error);
        return false;
      }
      // The check is made on the descriptor just opened, so renaming the folder meanwhile cannot
      // swap what was checked.
      if (!qm::IsTrustedDescriptor(next, qm::TrustedKind::kFolder, reached, why)) {
        ::close(next);
        return false;
      }
      at = next;
    }
    if (at < 0) {
      *why = folder.path() + " cannot be opened";
      return false;
    }
    m_folder = at;
    m_name = names.back();
    m_path = reached + "/" + m_name;
    return true;
  }
  *why = "'" + path + "' is outside the rules folders";
  return false;
}

HRESULT RulesFile::Read(std::string* bytes, std::string* why) const {
  bytes->clear();
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the kind of file
  // is only checked afterwards, on the descriptor.
  const int fd =
      ::openat(m_folder, m_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const bool link = errno == ELOOP;
    *why =
        m_path + (link ? " is a link" : std::string(" cannot be opened: ") + std::strerror(errno));
    return link ? E_ACCESSDENIED : E_FAIL;
  }
  HRESULT hr =
      qm::IsTrustedDescriptor(fd, qm::TrustedKind::kFile, m_path, why) ? S_OK : E_ACCESSDENIED;
  if (hr == S_OK && !qm::ReadWhole(fd, bytes, kRulesFileLimit)) {
    *why = errno == EFBIG ? m_path + " is larger than " + std::to_string(kRulesFileLimit) + " bytes"
                          : m_path + " cannot be read: " + std::strerror(errno);
    hr = E_FAIL;
  }
  ::close(fd);
  // After a failure the caller gets no partly read content.
  if (hr != S_OK) bytes->clear();
  return hr;
}

bool RulesFile::Write(const std::string& text, std::string* why) const {
  struct stat st {};
  // Only an existing entry of another kind is refused here; when there is none, the rename below
  // makes it.
  if (::fstatat(m_folder, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    *why = m_path + (S_ISLNK(st.st_mode) ? " is a link" : " is not a regular file");
    return false;
  }
  // A new file of its own beside the target, never one that was there.
  std::random_device random;
  std::string temp;
  int fd = -1;
  // Only a name already taken is worth another try; other errors end the loop at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = "." + m_name + "." + std::to_string(random()) + ".new";
    fd = ::openat(m_folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0640);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *why = "cannot write " + m_path + ": " + std::strerror(errno);
    return false;
  }
  // Done before the rename, so the file already has its access when it appears under its real
  // name.
  qm::ApplyGroupAccess(fd, 0640);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // close stands first so that it runs even after a short write; it can also report a write error
  // that came late.
  const bool written = ::close(fd) == 0 && done == text.size();
  if (!written || ::renameat(m_folder, temp.c_str(), m_folder, m_name.c_str()) != 0) {
    *why = "cannot write " + m_path + ": " + std::strerror(errno);
    ::unlinkat(m_folder, temp.c_str(), 0);
    return false;
  }
  return true;
}
