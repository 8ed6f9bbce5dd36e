// The log writer: one plain-text log file per component.
//
// Every component writes its log through the process-wide g_Logger. The log
// folder and the amount of logging are machine-wide settings under
// HKEY_LOCAL_MACHINE "SOFTWARE\Helvik\Quillmarch NX\Log" (`Path`, `Log`);
// each component opens its log under its own file name and title when it
// starts and closes it when it ends.
//
// A line is "<date>, <time> | <user> (<pid>) | <text>" and ends in CR LF. The
// text is formatted printf-style from the format and its arguments and cut
// at 1,023 characters; it is written as it stands, so a "%" inside a logged
// argument is never interpreted again. Outside text (URLs, names, messages
// of other systems) must always be passed as an argument ("%s"), never as
// the format: the format's own line breaks are kept, while a carriage return
// or line feed inside an argument is written as the two characters "\r" or
// "\n", so logged request text cannot forge a line. Entries are filtered by
// level before anything is formatted; each line is one open, append and
// close of the file, under the object's lock. A line that takes the file
// past the size limit restarts the file, which then begins with that line.
//
// Where lines go (internal/log_folder.h): the configured folder is used only
// when nobody but root or this process's user can change it (group write
// only for the system's folders below the runtime root); otherwise the log
// goes to the default folder "<QUILLMARCH_ROOT>/log/" and its first lines
// say why. The folder is checked again for every line, and the file is
// opened without following links.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <sys/types.h>

#include "Common/foundation/CLockable.h"
#include "platform/base/hresult.h"

#define QM_PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))

namespace ProLogger {

// The kind of an entry.
enum EType : int {
  eInformation = 0,  // progress and state messages
  eWarning = 1,
  eError = 2,  // every checking macro and most error messages
  eCritical = 3,
  eFatal = 4,
};

// 0 derives the severity from the type; 1 is debug.
enum ESeverity : int {
  eSeverityFromType = 0,
  eSeverityDebug = 1,
  eSeverityInformation = 2,
  eSeverityError = 3,
  eSeverityCritical = 4,
};

// Accepted and without effect.
enum EFacility : int {
  eFacilityGeneral = 0,
};

// The severity of an entry of the given type whose severity argument is 0.
int severityFromType(int type);

class CProLogger : public CLockable {
 public:
  static constexpr std::uint64_t kDefaultSizeLimit = 33554432;  // 32 MB
  static constexpr std::size_t kMaxText = 1023;                 // longer texts are cut
  static constexpr std::size_t kMaxName = 259;

  // Cheap: the settings are read from the registry on first use (open,
  // setLevel, getLogPath, debugDump), so the global object can be built
  // before the process has set up its runtime folders.
  CProLogger();
  ~CProLogger() override;

  // Opens the log under fileName with the given title and writes the header
  // lines. module is any address inside the calling module (a function of
  // it), or null. Already open: E_UNEXPECTED. Logging off (`Log` 0): S_OK and
  // stays closed. A log file that cannot be opened or is refused (a link, a
  // folder that fails the checks): E_ACCESSDENIED, or the path error, and
  // the log stays closed.
  virtual HRESULT open(const char* fileName, const char* title, const void* module);
  // Writes the log-end line. Not open: E_UNEXPECTED.
  virtual HRESULT close();
  // Stores the lowest severity that is written (1 or 2); answers 0.
  virtual int setLevel(int level);
  // The writer of every line. Not open: E_UNEXPECTED; below the level:
  // S_FALSE; otherwise S_OK, also when the file could not be written.
  virtual HRESULT addEvent(int type, int facility, int severity, const char* format, va_list args,
                           bool noTimeStamp);
  // An entry of the given type (0 information, 1 warning, 2 error).
  virtual HRESULT logEvent(int type, const char* format, ...) QM_PRINTF_FORMAT(3, 4);
  // The same as logEvent; facility and severity have no effect.
  virtual HRESULT logEventEx(int type, int facility, int severity, const char* format, ...)
      QM_PRINTF_FORMAT(5, 6);
  // A debug entry, written only when `Log` is above 1.
  virtual HRESULT debug(const char* format, ...) QM_PRINTF_FORMAT(2, 3);
  // Writes nothing; answers 0.
  virtual HRESULT debugTrace(const char* format, ...) QM_PRINTF_FORMAT(2, 3);
  // Appends text and wide text, each on a line of its own, without prefix
  // and whatever the level or the open state. Either one null: E_POINTER.
  virtual HRESULT debugDump(const char* text, const char16_t* wideText);

  // "File Version: a.b.c.d" of the module containing the address, into the
  // buffer; false (and the failure text in the buffer) when it cannot be read.
  bool getModuleVersionInfo(const void* module, char* buffer, std::size_t size);
  // The log folder followed by the file name.
  std::string getLogPath();
  void getLogPath(char* buffer, std::size_t size);
  std::string getLogFolder();
  bool isOpen() const { return m_opened.load(std::memory_order_acquire); }
  // The log file was refused (a link in its place, a folder that is not the
  // system's...) or could not be written: this run's lines go to syslog
  // (facility daemon) instead. Said once on stderr and in syslog, with the
  // file's path and the reason.
  bool toSyslog() const { return m_toSyslog.load(std::memory_order_acquire); }

  // Reads `Path` and `Log` from the registry (writing back the defaults
  // when missing), creates the folder and sets the level.
  void initSettings();
  // The file restarts when a line takes it past this many bytes.
  void setSizeLimit(std::uint64_t bytes) { m_sizeLimit.store(bytes); }
  std::uint64_t sizeLimit() const { return m_sizeLimit.load(); }
  DWORD logSetting() const { return m_logSetting.load(); }
  int level() const { return m_level.load(); }
  // Whether debug() would write now: a few loads, so that a caller on a hot
  // path skips the call and its arguments when it would not (QM_LOG_DEBUG).
  bool debugEnabled() const {
    return m_level.load(std::memory_order_relaxed) <= eSeverityDebug &&
           m_logSetting.load(std::memory_order_relaxed) != 0 && isOpen();
  }

 private:
  void ensureSettings();
  void appendToFile(const char* data, std::size_t length);
  // Switches this run's lines to syslog and says so (lock held).
  void divertToSyslog(int error);
  HRESULT writeHeader(const void* module);
  HRESULT logf(int type, const char* format, ...) QM_PRINTF_FORMAT(3, 4);

  std::string m_folder;  // ends in "/" once the settings are read
  std::atomic<int> m_level{2};
  std::string m_fileName;
  std::string m_title;
  std::atomic<bool> m_opened{false};
  std::atomic<bool> m_toSyslog{false};
  std::atomic<DWORD> m_logSetting{1};
  std::atomic<std::uint64_t> m_sizeLimit{kDefaultSizeLimit};
  std::string m_folderRefusal;  // why the configured folder is not used, for the log
  // The runtime root and the system's group when the settings were read: what
  // the folder is checked against for every line.
  std::string m_folderRoot;
  gid_t m_folderGroup = 0;
  std::once_flag m_settingsOnce;
};

// Scope trace: writes "START name:text" when built and "END name:text" when
// destroyed, to "<program>.trace.log" in the runtime log folder.
class Entry {
 public:
  Entry(const char* name, const char* text);
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

 private:
  std::string m_name;
  std::string m_text;
};

// The writer of the scope trace: date, time, the formatted text and "\n".
void traceWrite(const char* format, ...) QM_PRINTF_FORMAT(1, 2);
// The file traceWrite appends to.
std::string tracePath();

}  // namespace ProLogger

extern ProLogger::CProLogger g_Logger;

// g_Logger.debug(...) when a debug line would be written, else nothing: the
// arguments are not evaluated and no call is made.
#define QM_LOG_DEBUG(...) \
  (g_Logger.debugEnabled() ? static_cast<void>(g_Logger.debug(__VA_ARGS__)) : static_cast<void>(0))
