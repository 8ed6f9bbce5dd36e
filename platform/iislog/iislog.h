// Web-server log files as records, and the site binding of the web server.
//
// LogFileReader reads one log file and gives each request line as a
// LogRecord whose fields are present or absent under the names the log
// import uses. The format is recognised per file, from its first line that
// is not empty:
//   W3C extended  "#" directives; "#Fields:" binds the columns and may bind
//                 them again anywhere in the file; "-" is an absent value,
//                 "+" stands for a blank (kept in cs-uri-query, where it is
//                 the query's own encoding); date and time are UTC;
//   IIS format    ", "-separated fixed columns with a trailing ","; times
//                 are local;
//   NCSA common   host ident user [dd/Mon/yyyy:hh:mm:ss +zzzz] "request"
//                 status bytes; Apache's combined form adds referrer and
//                 agent; vhost_combined starts with "vhost:port";
//                 the request line is split at "?" into stem and query.
// A line that does not fit the file's format (an error-log line, a torn
// line, a line over kMaxLineBytes) is skipped. Every time becomes a local
// OLE DATE.
//
// The files are read with plain reads of a regular file opened without
// following a final symbolic link, so a link placed in a log folder is
// never read through.
//
// Site binding: ReadApacheBinding reads Apache configuration files (a folder
// among them stands for its files in name order) and answers the first
// binding "address:port:host": the first <VirtualHost addr:port> with its
// ServerName, else the first Listen. "*" and "_default_" give an empty
// address (all addresses).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/date_time.h"
#include "platform/iislog/export.h"

namespace qm::iislog {

enum class LogFormat {
  kUnknown,
  kW3C,
  kIIS,
  kNCSA,                 // common or combined
  kApacheVhostCombined,  // "vhost:port" first
};

struct LogRecord {
  std::optional<DATE> DateTime;  // local time
  std::optional<std::string> URIStem;
  std::optional<std::string> ClientIP;
  std::optional<std::string> Method;
  std::optional<std::string> ServerIP;
  std::optional<std::string> URIQuery;
  std::optional<std::int32_t> BytesReceived;
  std::optional<std::int32_t> BytesSent;
  std::optional<std::int32_t> ProtocolStatus;
  std::optional<std::int32_t> Win32Status;
  std::optional<std::int32_t> TimeTaken;
  std::optional<std::string> UserName;
};

class QM_IISLOG_API LogFileReader {
 public:
  static constexpr std::size_t kMaxLineBytes = 65536;

  LogFileReader() = default;
  ~LogFileReader();
  LogFileReader(const LogFileReader&) = delete;
  LogFileReader& operator=(const LogFileReader&) = delete;

  // Opens a regular file; false with errno set otherwise (ELOOP for a link).
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return m_file != nullptr; }
  // The next request line of the file; false at its end.
  bool ReadLogRecord(LogRecord& out);
  // The format recognised so far (kUnknown before the first line).
  LogFormat Format() const { return m_format; }

 private:
  bool NextLine(std::string& line);
  bool ParseW3C(std::string_view line, LogRecord& out);

  std::FILE* m_file = nullptr;
  LogFormat m_format = LogFormat::kUnknown;
  std::vector<std::string> m_fields;  // W3C: the current #Fields
};

// One line of a known format; false when it is not a request line of it.
// (W3C needs its #Fields: use LogFileReader.)
QM_IISLOG_API bool ParseIISLine(std::string_view line, LogRecord& out);
QM_IISLOG_API bool ParseNCSALine(std::string_view line, bool vhost, LogRecord& out);
// The format a first line suggests.
QM_IISLOG_API LogFormat RecogniseFormat(std::string_view line);

struct SiteBinding {
  std::string address;
  std::string port;
  std::string host;
  std::string Text() const { return address + ":" + port + ":" + host; }
};

// The Debian layout's files: ports.conf and the sites-enabled folder under
// the Apache configuration folder.
QM_IISLOG_API std::vector<std::string> DefaultApacheConfigFiles(
    const std::string& configFolder = "/etc/apache2");
// nullopt when no file names a Listen or a VirtualHost. Unreadable files are
// passed over.
QM_IISLOG_API std::optional<SiteBinding> ReadApacheBinding(const std::vector<std::string>& files);
// The folder of the first CustomLog of the files (read as ReadApacheBinding
// reads them), "${APACHE_LOG_DIR}" taken from the server's start-up
// environment file; nullopt when no file names a log file by an absolute
// path (a piped log, a relative path or an unknown variable names none).
QM_IISLOG_API std::optional<std::string> ReadApacheLogFolder(
    const std::vector<std::string>& files, const std::string& envvarsFile = "/etc/apache2/envvars");
// Splits "address:port:host" at its first two colons (missing parts empty).
QM_IISLOG_API SiteBinding SplitBinding(std::string_view binding);

}  // namespace qm::iislog
