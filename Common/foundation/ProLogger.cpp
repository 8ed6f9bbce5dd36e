/*
 * Writes a component's log lines to a text file, or to syslog once that file cannot be opened, and
 * keeps a separate scope trace. Settings are read once, on first use; open then probes the file,
 * marks the log open and writes the header lines. Formatted entries go through addEvent, which
 * filters by severity, builds the whole line on the stack and passes it to appendToFile, where the
 * object's lock is taken. Entries outside open and close are dropped, except those of debugDump.
 */
#include "Common/foundation/ProLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "Common/foundation/internal/log_folder.h"
#include "Common/foundation/internal/log_format.h"
#include "Common/foundation/internal/log_settings.h"
#include "Common/foundation/product_version.h"
#include "Common/foundation/internal/system_info.h"
#include "platform/base/machine_names.h"
#include "platform/base/module_path.h"
#include "platform/base/paths.h"

#if defined(__x86_64__)
#define QM_BUILD_PLATFORM "x64"
#elif defined(__aarch64__)
#define QM_BUILD_PLATFORM "arm64"
#else
#define QM_BUILD_PLATFORM "unknown"
#endif

// Constructed before every other static object of the module that holds it,
// so a library constructor of that module may already log (a web module
// opens its log from its load-time constructor).
ProLogger::CProLogger g_Logger __attribute__((init_priority(101)));

namespace ProLogger {

namespace sys = foundation::internal;

namespace {

constexpr std::size_t kLineBuffer = 4096;

// A write may take only part of the data, so the loop goes on from where it stopped. An error
// other than an interrupting signal drops the rest without a report.
void writeAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
}

// Appends text to out (bounded by size, always NUL-terminated) and turns
// every line feed that is not preceded by a carriage return into CR LF.
std::size_t appendWithCrLf(char* out, std::size_t used, std::size_t size, const char* text) {
  char prev = used > 0 ? out[used - 1] : '\0';
  // One step can add two bytes, and the NUL needs a third. With size 4096 the last step starts at
  // 4093: CR there, LF at 4094, NUL at 4095.
  for (const char* p = text; *p != '\0' && used + 2 < size; ++p) {
    if (*p == '\n' && prev != '\r') out[used++] = '\r';
    out[used++] = *p;
    prev = *p;
  }
  out[used] = '\0';
  return used;
}

// The answer of open for a log file that cannot be opened.
HRESULT openFailure(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case EINVAL:
      return E_INVALIDARG;
    case ENOSPC:
    case EDQUOT:
      return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    default:  // EACCES, EPERM, ELOOP, EROFS: a refused folder or file
      return E_ACCESSDENIED;
  }
}

std::string capName(const char* text) {
  std::string s = text ? text : "";
  if (s.size() > CProLogger::kMaxName) s.resize(CProLogger::kMaxName);
  return s;
}

// The header prints addresses with %#x, which takes an unsigned int, so 0x7f1234567000 is shown as
// 0x34567000.
unsigned low32(const void* p) {
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p) & 0xFFFFFFFFu);
}

}  // namespace

// Types without a case here, eWarning among them, count as information (2): level 2 lets warnings
// through, level 3 stops them.
int severityFromType(int type) {
  if (type == eError) return eSeverityError;
  if (type == eCritical || type == eFatal) return eSeverityCritical;
  return eSeverityInformation;
}

CProLogger::CProLogger() = default;

CProLogger::~CProLogger() {
  if (isOpen()) close();
}

// Callers run this before they take the object's lock, because initSettings takes it inside the
// call_once. In the other order, one thread could hold the lock while waiting for another that is
// inside the call_once and wants it.
void CProLogger::ensureSettings() {
  std::call_once(m_settingsOnce, [this] { initSettings(); });
}

void CProLogger::initSettings() {
  const internal::LogSettings settings = internal::ReadLogSettings();
  CLockableGuard guard(this);
  m_folder = settings.folder;
  if (m_folder.size() > kMaxName) m_folder.resize(kMaxName);
  m_logSetting.store(settings.log);
  // A `Log` of 2 gives level 1, which lets debug entries (severity 1) through; a `Log` of 1 gives
  // level 2, which stops them.
  m_level.store(settings.log > 1 ? 1 : 2);
  m_folderRefusal = settings.refusal;
  m_folderRoot = settings.rules.root;
  m_folderGroup = settings.rules.group;
}

int CProLogger::setLevel(int level) {
  // Reading the settings also stores a level, so it has to happen first, or a later first use
  // would overwrite this one.
  ensureSettings();
  m_level.store(level);
  return 0;
}

std::string CProLogger::getLogFolder() {
  ensureSettings();
  CLockableGuard guard(this);
  return m_folder;
}

std::string CProLogger::getLogPath() {
  ensureSettings();
  CLockableGuard guard(this);
  return m_folder + m_fileName;
}

void CProLogger::getLogPath(char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return;
  std::snprintf(buffer, size, "%s", getLogPath().c_str());
}

HRESULT CProLogger::logf(int type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const HRESULT hr = addEvent(type, eFacilityGeneral, eSeverityFromType, format, args, false);
  va_end(args);
  return hr;
}

// Turns on the open flag even when the probe of the file failed: the lines then go to syslog, and
// the caller still gets the failure code. With `Log` 0 nothing is opened. A null fileName or title
// keeps the stored one.
HRESULT CProLogger::open(const char* fileName, const char* title, const void* module) {
  ensureSettings();
  if (isOpen()) {
    logf(eError, "check_NE_error: return hr=0x%x, file %s, line %d, func %s", E_UNEXPECTED,
         __FILE__, __LINE__, __PRETTY_FUNCTION__);
    return E_UNEXPECTED;
  }
  if (m_logSetting.load() == 0) return S_OK;
  HRESULT failure = S_OK;
  try {
    {
      CLockableGuard guard(this);
      if (fileName != nullptr) m_fileName = capName(fileName);
      if (title != nullptr) m_title = capName(title);
      // A log whose lines would all be lost is an error, not a success.
      const int fd = internal::OpenLogFile({m_folderRoot, m_folderGroup}, m_folder, m_fileName);
      if (fd < 0) {
        // Not silently lost: the run's lines go to syslog, and it says so.
        const int error = errno;
        divertToSyslog(error);
        failure = openFailure(error);
      } else {
        ::close(fd);
      }
    }
    // Set before the header is written, since addEvent refuses entries while the flag is off.
    m_opened.store(true, std::memory_order_release);
    writeHeader(module);
    if (!m_folderRefusal.empty()) logf(eWarning, "%s", m_folderRefusal.c_str());
  } catch (...) {
    // Logged before the flag is cleared, or addEvent would refuse it. The setting of 0 then
    // silences logEvent and debug and makes a later open return early.
    logf(eError, "%s", "CProLogger::open");
    m_opened.store(false, std::memory_order_release);
    m_logSetting.store(0);
  }
  return failure;
}

void CProLogger::divertToSyslog(int error) {
  // The exchange lets only the first failure report itself. Nothing sets the flag back, so
  // appendToFile does not try the file again.
  if (m_toSyslog.exchange(true)) return;
  const std::string program = qm::ProgramPath();
  const std::size_t slash = program.rfind('/');
  const std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  char text[2048];
  std::snprintf(text, sizeof text,
                "%s: the log file %s%s cannot be written (%s); this run's log goes to syslog "
                "(facility daemon, identity %s)",
                name.c_str(), m_folder.c_str(), m_fileName.c_str(), std::strerror(error),
                name.c_str());
  std::fprintf(stderr, "%s\n", text);
  ::syslog(LOG_DAEMON | LOG_WARNING, "%s", text);
}

HRESULT CProLogger::writeHeader(const void* module) {
  const std::string program = qm::ProgramPath();
  logf(eInformation,
       ">>>%s (Build %s: %s %s), log start (module=%#x/instance=%#x, process=%#x, '%s')",
       m_title.c_str(), QM_BUILD_PLATFORM, __DATE__, __TIME__, low32(sys::ProgramBase()),
       low32(sys::ModuleBaseOf(module)), static_cast<unsigned>(getpid()), program.c_str());

  if (module != nullptr) {
    char version[256];
    if (getModuleVersionInfo(module, version, sizeof version)) logf(eInformation, "%s", version);
  }

  // The operating-system line: the distribution (or the kernel's name) and
  // the kernel version in the format of the original version line.
  const sys::KernelVersion v = sys::ReadKernelVersion();
  if (v.valid) {
    const std::string name = v.distribution.empty() ? v.sysname : v.distribution;
    logf(eInformation, "Operating environment: %s ( %s Version: %d.%d.%d %s )", name.c_str(),
         v.sysname.c_str(), v.major, v.minor, v.patch, v.version.c_str());
  } else {
    logf(eInformation, "%s", "Unknown OS?");
  }

  // User web on computer srv1 with four processors gives "Operating user: web (srv1\web)
  // Computer: srv1 cpu_count=4".
  std::string user = "Operating user: ";
  const std::string userName = sys::ThreadUserName();
  const std::string computer = qm::ComputerName();
  user += userName;
  if (!userName.empty()) user += " (" + computer + "\\" + userName + ")";
  if (!computer.empty()) user += "  Computer: " + computer;
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus < 1) cpus = 1;
  logf(eInformation, "%s cpu_count=%d", user.c_str(), static_cast<int>(cpus));
  return S_OK;
}

HRESULT CProLogger::close() {
  if (!isOpen()) return E_UNEXPECTED;
  logf(eInformation, ">>>%s, log end (module=%#x, process=%#x)", m_title.c_str(),
       low32(sys::ProgramBase()), static_cast<unsigned>(getpid()));
  m_opened.store(false, std::memory_order_release);
  return S_OK;
}

HRESULT CProLogger::addEvent(int type, int facility, int severity, const char* format, va_list args,
                             bool noTimeStamp) {
  (void)facility;
  if (!isOpen()) return E_UNEXPECTED;
  // An eError entry becomes 3 here, while debug passes 1 and skips this step. At level 2 the debug
  // entry then ends in S_FALSE before any formatting.
  if (severity == eSeverityFromType) severity = severityFromType(type);
  if (severity < m_level.load()) return S_FALSE;

  // Everything is formatted before the lock is taken.
  char line[kLineBuffer];
  std::size_t used = 0;
  if (!noTimeStamp) {
    used = sys::FormatLocalDateTime(line, sizeof line, ", ");
    used += std::snprintf(line + used, sizeof line - used, " | ");
  }
  int n = std::snprintf(line + used, sizeof line - used, "%s (%#x) | ", sys::ThreadUserName(),
                        static_cast<unsigned>(getpid()));
  // snprintf returns the length it wanted, not what it wrote. Without the cap a long prefix would
  // make the next append index past the buffer.
  if (n > 0) used = std::min(used + static_cast<std::size_t>(n), sizeof line - 1);

  char text[kMaxText + 1];
  internal::FormatEntryText(text, sizeof text, format, args);
  used = appendWithCrLf(line, used, sizeof line, text);
  // The CR given here keeps appendWithCrLf from adding another. A format that ends in its own line
  // feed gets a blank line after it.
  used = appendWithCrLf(line, used, sizeof line, "\r\n");

  appendToFile(line, used);
  return S_OK;
}

void CProLogger::appendToFile(const char* data, std::size_t length) {
  CLockableGuard guard(this);
  int fd = -1;
  if (!m_toSyslog.load()) {
    fd = internal::OpenLogFile({m_folderRoot, m_folderGroup}, m_folder, m_fileName);
    if (fd < 0) divertToSyslog(errno);
  }
  if (fd < 0) {
    // A syslog entry needs no line ending, so the trailing CR LF is left out by passing a shorter
    // length as the precision.
    std::size_t n = length;
    while (n > 0 && (data[n - 1] == '\n' || data[n - 1] == '\r')) --n;
    ::syslog(LOG_DAEMON | LOG_INFO, "%.*s", static_cast<int>(n), data);
    return;
  }
  writeAll(fd, data, length);
  const off_t position = lseek(fd, 0, SEEK_CUR);
  // With the default limit a line ending at byte 33554432 stays, while one ending at 33554433
  // empties the file and is written again. ftruncate does not move the offset, so the rewrite
  // lands at the start only on a descriptor opened for appending.
  if (position > 0 && static_cast<std::uint64_t>(position) > m_sizeLimit.load()) {
    // Restart the file; the line that took it past the limit comes first.
    if (ftruncate(fd, 0) == 0) writeAll(fd, data, length);
  }
  ::close(fd);
}

// Answers 0 while logging is off or the log is closed, where addEvent itself would answer
// E_UNEXPECTED.
HRESULT CProLogger::logEvent(int type, const char* format, ...) {
  if (m_logSetting.load() == 0 || !isOpen()) return 0;
  va_list args;
  va_start(args, format);
  const HRESULT hr = addEvent(type, eFacilityGeneral, eSeverityFromType, format, args, false);
  va_end(args);
  return hr;
}

HRESULT CProLogger::logEventEx(int type, int facility, int severity, const char* format, ...) {
  (void)facility;
  (void)severity;
  if (m_logSetting.load() == 0 || !isOpen()) return 0;
  va_list args;
  va_start(args, format);
  const HRESULT hr = addEvent(type, eFacilityGeneral, eSeverityFromType, format, args, false);
  va_end(args);
  return hr;
}

// Passes severity 1 explicitly; with 0 the type would raise it to 2, and the entry would be
// written at level 2 as well.
HRESULT CProLogger::debug(const char* format, ...) {
  if (m_logSetting.load() == 0 || !isOpen()) return 0;
  va_list args;
  va_start(args, format);
  const HRESULT hr = addEvent(eInformation, eFacilityGeneral, eSeverityDebug, format, args, false);
  va_end(args);
  return hr;
}

HRESULT CProLogger::debugTrace(const char* format, ...) {
  (void)format;
  return 0;
}

// Skips addEvent, so a `Log` of 0 does not hold it back and the text is not cut at 1,023
// characters. It loads the settings itself, because the log may never have been opened.
HRESULT CProLogger::debugDump(const char* text, const char16_t* wideText) {
  if (text == nullptr || wideText == nullptr) {
    logf(eError, "check_NE_error: return hr=0x%x, file %s, line %d, func %s", E_POINTER, __FILE__,
         __LINE__, __PRETTY_FUNCTION__);
    return E_POINTER;
  }
  ensureSettings();
  std::string out = text;
  out += "\r\n";
  out += internal::NarrowForDump(wideText);
  out += "\r\n";
  appendToFile(out.data(), out.size());
  return S_OK;
}

// The module's path only decides between success and failure; the version text comes from
// qm::productVersion(). With a null buffer or size 0 the answer is still given, without text.
bool CProLogger::getModuleVersionInfo(const void* module, char* buffer, std::size_t size) {
  const std::string path = qm::ModulePathOf(module);
  if (path.empty()) {
    const HRESULT hr = E_FAIL;
    logf(eError, "check_error: throw com_error hr=0x%x, file %s, line %d, func %s", hr, __FILE__,
         __LINE__, __PRETTY_FUNCTION__);
    if (buffer != nullptr && size > 0) {
      std::snprintf(buffer, size, "Failed to get version information, error\t= 0x%x", hr);
    }
    return false;
  }
  if (buffer != nullptr && size > 0) {
    std::snprintf(buffer, size, "File Version: %s", qm::productVersion().c_str());
  }
  return true;
}

// ---- scope trace ----------------------------------------------------------

namespace {

std::atomic<bool> g_traceStarted{false};

std::string traceFileName() {
  std::string program = qm::ProgramPath();
  const std::size_t slash = program.rfind('/');
  if (slash != std::string::npos) program = program.substr(slash + 1);
  if (program.empty()) program = "program";
  return program + ".trace.log";
}

}  // namespace

std::string tracePath() { return internal::DefaultLogFolder() + traceFileName(); }

void traceWrite(const char* format, ...) {
  // The exchange sets the flag before the nested call, which therefore finds it set and does not
  // recurse again. Among several threads only one writes the system line.
  if (!g_traceStarted.exchange(true)) {
    const sys::KernelVersion v = sys::ReadKernelVersion();
    if (v.valid) {
      traceWrite("OS: %s %d.%d Build %d %s\n", v.sysname.c_str(), v.major, v.minor, v.patch,
                 v.version.c_str());
    } else {
      traceWrite("OS: Unknown\n");
    }
  }
  char line[2048];
  std::size_t used = sys::FormatLocalDateTime(line, sizeof line, " ");
  if (used + 1 < sizeof line) line[used++] = ' ';
  line[used] = '\0';
  va_list args;
  va_start(args, format);
  used += internal::FormatEntryText(line + used, sizeof line - used, format, args);
  va_end(args);
  // Ends the line even when the text filled the buffer: at used 2047 it steps back to 2046, puts
  // the line feed over the last character and the NUL at 2047.
  if (used == 0 || line[used - 1] != '\n') {
    if (used + 1 >= sizeof line) used = sizeof line - 2;
    line[used++] = '\n';
    line[used] = '\0';
  }
  internal::CreateDefaultLogFolder();
  // Takes the default folder, not the one g_Logger holds, so a trace needs no open log. A line
  // whose file cannot be opened is dropped, without the syslog fallback.
  const int fd = internal::OpenLogFile(internal::CurrentFolderRules(), internal::DefaultLogFolder(),
                                       traceFileName());
  if (fd < 0) return;
  writeAll(fd, line, used);
  ::close(fd);
}

// Keeps copies, because the destructor prints both again when the caller's strings may be gone.
// Null becomes an empty string.
Entry::Entry(const char* name, const char* text)
    : m_name(name ? name : ""), m_text(text ? text : "") {
  traceWrite("START %s:%s\n", m_name.c_str(), m_text.c_str());
}

Entry::~Entry() { traceWrite("END %s:%s\n", m_name.c_str(), m_text.c_str()); }

}  // namespace ProLogger
