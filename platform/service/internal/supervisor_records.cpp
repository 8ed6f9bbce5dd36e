#include "platform/service/internal/supervisor_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/base/paths.h"
#include "platform/base/system_group.h"
#include "platform/base/text.h"
#include "platform/base/trusted_files.h"

namespace qm::service::internal {

namespace {

std::string recordPath(const std::string& service, const char* suffix) {
  return SupervisorRunFolder() + "/" + qm::AsciiToLower(service) + suffix;
}

}  // namespace

std::string SupervisorRunFolder() { return qm::RuntimePath("run"); }
std::string ServicePidFile(const std::string& service) { return recordPath(service, ".pid"); }
std::string SupervisorFile(const std::string& service) { return recordPath(service, ".supervisor"); }
std::string StopMarkerFile(const std::string& service) { return recordPath(service, ".stopping"); }

unsigned long long ProcessStartTime(pid_t pid) {
  // The whole file: the name in parentheses may hold any byte, line feeds
  // and ")" too, so the fields start after the last ")".
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::ostringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X" || state == "x") return 0;
  std::string skip;
  for (int i = 4; i < 22; ++i) fields >> skip;  // fields 4..21
  unsigned long long start = 0;
  fields >> start;
  return start;
}

bool ReadRecord(const std::string& path, PidRecord& record) {
  // Within run/ itself, never through a link in its place or in the file's.
  const std::string folderPath = SupervisorRunFolder();
  const int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return false;
  const std::string name = path.substr(path.rfind('/') + 1);
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // A file and folder that only root or the service's account can have
  // written.
  const bool trusted =
      fd >= 0 && qm::IsTrustedDescriptor(fd, qm::TrustedKind::kFile, name, nullptr) &&
      qm::IsTrustedDescriptor(folder, qm::TrustedKind::kFolder, folderPath, nullptr);
  ::close(folder);
  if (fd < 0) return false;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  std::istringstream in(text);
  long long pid = 0;
  unsigned long long start = 0;
  if (!(in >> pid >> start) || pid <= 0) return false;
  record.pid = static_cast<pid_t>(pid);
  record.startTime = start;
  record.trusted = trusted;
  return true;
}

bool WriteRecord(const std::string& path, const PidRecord& record) {
  // run/ is written by its owner only; one that is a link, another user's or
  // the group's to write is refused.
  std::string why;
  if (!qm::EnsureProtectedRuntimeFolder("run", &why)) {
    std::fprintf(stderr, "supervisor: cannot record a pid: %s\n", why.c_str());
    return false;
  }
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return false;
  ::fchmod(fd, 0640);
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%lld %llu\n", static_cast<long long>(record.pid),
                              record.startTime);
  const bool ok = ::write(fd, text, static_cast<std::size_t>(n)) == n;
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

bool IsAlive(const PidRecord& record) {
  const unsigned long long start = ProcessStartTime(record.pid);
  return start != 0 && start == record.startTime;
}

bool StopRequested(const std::string& service) {
  struct stat st {};
  return ::lstat(StopMarkerFile(service).c_str(), &st) == 0;
}

void RequestStop(const std::string& service) {
  const int fd = ::open(StopMarkerFile(service).c_str(),
                        O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd >= 0) ::close(fd);
}

void RemoveRecord(const std::string& path) {
  // Within the folder itself, never through a link in its place.
  const int folder =
      ::open(SupervisorRunFolder().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;
  ::unlinkat(folder, path.substr(path.rfind('/') + 1).c_str(), 0);
  ::close(folder);
}

void ClearRecords(const std::string& service) {
  RemoveRecord(ServicePidFile(service));
  RemoveRecord(SupervisorFile(service));
  RemoveRecord(StopMarkerFile(service));
}

}  // namespace qm::service::internal
