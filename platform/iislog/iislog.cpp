/*
 * Reads web server logs in four formats into LogRecord values, and finds a site's binding and log
 * folder in Apache configuration text. For a log, call Open and then ReadLogRecord until it
 * returns false; the first line that can be recognised fixes the format for the rest of the file,
 * and in W3C logs the last #Fields line names the columns. The line parsers fill a local record
 * and hand it out only on success, so a failed line leaves the caller's record alone.
 * Configuration files go line by line through callbacks that keep the first match.
 */
#include "platform/iislog/iislog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <functional>

namespace qm::iislog {
namespace {

// Returns a view into the caller's text, with no copy. The carriage return is dropped only at the
// end, which makes lines from files with CRLF endings parse like the others.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The casts to unsigned char are needed because tolower is undefined for negative values, which
// bytes above 127 are where char is signed.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Runs of blanks count as one separator and yield no empty words: " a  b " gives "a" and "b". The
// words point into s, so its buffer must outlive the result.
std::vector<std::string_view> SplitBlanks(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole text must be the number. from_chars stops at the first character it cannot use, so
// "12x" is caught by the end pointer, and a value too large for T by the error code. Leading
// blanks and a plus sign are refused too.
template <typename T>
bool Number(std::string_view s, T& out) {
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// A 32-bit count: absent for "-" or anything that is not a number; counts
// past 32 bits keep their low word, as a 32-bit log field would.
std::optional<std::int32_t> Int32(std::string_view s) {
  // The signed reading comes first so that negative values work; the unsigned one catches values
  // above the signed 64-bit maximum. Only the low 32 bits are kept: 4294967297 becomes 1.
  std::int64_t v = 0;
  if (!Number(s, v)) {
    std::uint64_t u = 0;
    if (!Number(s, u)) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

// Logs write "-" for a value that is not there, so it becomes an absent value and not a text of
// one dash.
std::optional<std::string> Text(std::string_view s) {
  if (s.empty() || s == "-") return std::nullopt;
  return std::string(s);
}

// W3C logs written by IIS put '+' where a value had a blank, so "a+b" becomes "a b". keepPlus
// leaves the text alone for the query string, where a plus is part of what the client sent.
std::optional<std::string> W3CText(std::string_view s, bool keepPlus) {
  std::optional<std::string> t = Text(s);
  if (t && !keepPlus) std::replace(t->begin(), t->end(), '+', ' ');
  return t;
}

// Calendar fields to a DATE: as UTC (utc true, then shifted by offsetSeconds
// east of UTC) or as local time.
std::optional<DATE> ToDate(int year, int month, int day, int hour, int minute, int second,
                           bool utc, long offsetSeconds = 0) {
  // The ranges are checked before the fields are narrowed to WORD or given to timegm, which would
  // accept month 13 and carry it into the next year. Second 60 is let through for leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60 || year < 1970 || year > 9999)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  if (!utc) {
    // Checked against the calendar (no 31 February).
    SYSTEMTIME st{static_cast<WORD>(year), static_cast<WORD>(month), 0, static_cast<WORD>(day),
                  static_cast<WORD>(hour), static_cast<WORD>(minute),
                  static_cast<WORD>(second > 59 ? 59 : second), 0};
    // SYSTEMTIME has no second 60, which is why it was lowered to 59 above.
    DATE d = 0;
    if (!SystemTimeToVariantTime(&st, &d)) return std::nullopt;
    return d;
  }
  const std::time_t t = timegm(&tm);
  // The year is at least 1970, so no valid time here is negative and -1 can only mean an error.
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  // timegm carries surplus days over instead of failing: 31 February 2026 becomes 3 March.
  // Converting back and comparing the day of the month, 3 against 31, exposes such a date.
  std::tm back{};
  gmtime_r(&t, &back);
  if (back.tm_mday != day) return std::nullopt;
  // A time east of UTC is ahead of it, so the offset is subtracted: 12:00 at +0200 is 10:00 UTC.
  return TimeToLocalDate(t - offsetSeconds);
}

// "yyyy-mm-dd" and "hh:mm:ss[.fff]".
std::optional<DATE> W3CDate(std::string_view date, std::string_view time) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  if (!Number(date.substr(0, 4), y) || !Number(date.substr(5, 2), mo) || !Number(date.substr(8, 2), d))
    return std::nullopt;
  // Eight characters are enough, and what follows them is not read, so a fraction of a second is
  // dropped.
  if (time.size() < 8 || time[2] != ':' || time[5] != ':') return std::nullopt;
  if (!Number(time.substr(0, 2), h) || !Number(time.substr(3, 2), mi) || !Number(time.substr(6, 2), s))
    return std::nullopt;
  return ToDate(y, mo, d, h, mi, s, true);
}

// Gives 1 to 12, or 0 for an unknown name, which the caller must test for.
int MonthOf(std::string_view name) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (EqualNoCase(name, kMonths[i])) return i + 1;
  return 0;
}

// "dd/Mon/yyyy:hh:mm:ss +zzzz" (without brackets).
std::optional<DATE> NCSADate(std::string_view s) {
  // The fixed length makes the index reads below valid. In "15/Jan/2026:09:05:07 +0100" the
  // separators stand at 2, 6, 11, 14, 17 and 20, and the sign at 21.
  if (s.size() != 26 || s[2] != '/' || s[6] != '/' || s[11] != ':' || s[14] != ':' || s[17] != ':' ||
      s[20] != ' ')
    return std::nullopt;
  int d = 0, y = 0, h = 0, mi = 0, sec = 0, zh = 0, zm = 0;
  const int mo = MonthOf(s.substr(3, 3));
  if (mo == 0 || !Number(s.substr(0, 2), d) || !Number(s.substr(7, 4), y) ||
      !Number(s.substr(12, 2), h) || !Number(s.substr(15, 2), mi) || !Number(s.substr(18, 2), sec))
    return std::nullopt;
  const char sign = s[21];
  if ((sign != '+' && sign != '-') || !Number(s.substr(22, 2), zh) || !Number(s.substr(24, 2), zm) ||
      zh > 14 || zm > 59)
    return std::nullopt;
  // For -0530 this is -(5 * 3600 + 30 * 60) = -19800; ToDate subtracts it, which moves the time
  // later, to UTC.
  const long offset = (sign == '-' ? -1 : 1) * (zh * 3600L + zm * 60L);
  return ToDate(y, mo, d, h, mi, sec, true, offset);
}

// IIS format: "mm/dd/yy" and "h:mm:ss", local time.
std::optional<DATE> IISDate(std::string_view date, std::string_view time) {
  const std::size_t a = date.find('/');
  // When there is no first slash the search starts at npos and finds nothing. Adding 1 to npos
  // would wrap to 0 and search from the start again.
  const std::size_t b = date.find('/', a == std::string_view::npos ? a : a + 1);
  if (a == std::string_view::npos || b == std::string_view::npos) return std::nullopt;
  int mo = 0, d = 0, y = 0;
  if (!Number(date.substr(0, a), mo) || !Number(date.substr(a + 1, b - a - 1), d) ||
      !Number(date.substr(b + 1), y))
    return std::nullopt;
  // The length of the text decides, so a four-digit year is kept as it is. With two digits 26
  // becomes 2026, 69 becomes 2069 and 70 becomes 1970.
  if (date.size() - b - 1 <= 2) y += y < 70 ? 2000 : 1900;
  const std::size_t c = time.find(':');
  const std::size_t e = time.find(':', c == std::string_view::npos ? c : c + 1);
  if (c == std::string_view::npos || e == std::string_view::npos) return std::nullopt;
  int h = 0, mi = 0, s = 0;
  if (!Number(time.substr(0, c), h) || !Number(time.substr(c + 1, e - c - 1), mi) ||
      !Number(time.substr(e + 1), s))
    return std::nullopt;
  return ToDate(y, mo, d, h, mi, s, false);
}

// "/a.asp?x=1" gives the stem /a.asp and the query x=1. With nothing after the question mark the
// query stays absent.
void SplitRequestTarget(std::string_view target, LogRecord& out) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) {
    out.URIStem = Text(target);
  } else {
    out.URIStem = Text(target.substr(0, q));
    if (q + 1 < target.size()) out.URIQuery = std::string(target.substr(q + 1));
  }
}

// Accepts what a host name or an IP address can hold, including the colons, brackets and percent
// sign of IPv6 forms. It helps tell an NCSA line from other text that happens to contain a
// bracket.
bool IsToken(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
           c == ':' || c == '[' || c == ']' || c == '%';
  });
}

}  // namespace

// ---- recognition

LogFormat RecogniseFormat(std::string_view line) {
  line = Trim(line);
  if (line.empty()) return LogFormat::kUnknown;
  if (line.front() == '#') return LogFormat::kW3C;
  // Only a scratch record: the parsers serve as tests here, and ReadLogRecord parses the same line
  // again once the format is known. The two NCSA forms cannot be confused, since one needs three
  // words before the date and the other four.
  LogRecord r;
  if (ParseNCSALine(line, false, r)) return LogFormat::kNCSA;
  if (ParseNCSALine(line, true, r)) return LogFormat::kApacheVhostCombined;
  if (ParseIISLine(line, r)) return LogFormat::kIIS;
  return LogFormat::kUnknown;
}

// ---- IIS format
// client IP, user, date, time, service, server name, server IP, time taken,
// bytes received, bytes sent, status, Win32 status, method, target,
// parameters, and a trailing ",".
bool ParseIISLine(std::string_view line, LogRecord& out) {
  line = Trim(line);
  // The trailing comma is part of the format, so a line cut off in the middle is refused here or
  // by the field count below.
  if (line.empty() || line.back() != ',') return false;
  line.remove_suffix(1);
  std::vector<std::string_view> f;
  std::size_t start = 0;
  for (;;) {
    // Fields are split at a comma followed by a blank, so a comma alone, as in a target /a,b,
    // stays inside its field.
    const std::size_t comma = line.find(", ", start);
    if (comma == std::string_view::npos) {
      f.push_back(Trim(line.substr(start)));
      break;
    }
    f.push_back(Trim(line.substr(start, comma - start)));
    start = comma + 2;
  }
  if (f.size() != 15) return false;
  LogRecord r;
  r.DateTime = IISDate(f[2], f[3]);
  // A line without a valid date is refused, which also keeps other comma-separated text from
  // passing as this format. A number that cannot be read only leaves its own field absent.
  if (!r.DateTime) return false;
  r.ClientIP = Text(f[0]);
  r.UserName = Text(f[1]);
  r.ServerIP = Text(f[6]);
  r.TimeTaken = Int32(f[7]);
  r.BytesReceived = Int32(f[8]);
  r.BytesSent = Int32(f[9]);
  r.ProtocolStatus = Int32(f[10]);
  r.Win32Status = Int32(f[11]);
  r.Method = Text(f[12]);
  r.URIStem = Text(f[13]);
  r.URIQuery = Text(f[14]);
  out = std::move(r);
  return true;
}

// ---- NCSA common, combined, vhost_combined

bool ParseNCSALine(std::string_view line, bool vhost, LogRecord& out) {
  line = Trim(line);
  const std::size_t open = line.find(" [");
  if (open == std::string_view::npos) return false;
  const std::size_t close = line.find(']', open);
  if (close == std::string_view::npos) return false;
  const std::vector<std::string_view> head = SplitBlanks(line.substr(0, open));
  if (head.size() != (vhost ? 4u : 3u)) return false;
  for (std::string_view t : head)
    if (t.find('"') != std::string_view::npos) return false;
  // With a virtual host in front, the other words move by one: the client is head[1] and the user
  // head[3], instead of head[0] and head[2].
  const std::size_t h = vhost ? 1 : 0;
  if (!IsToken(head[h])) return false;
  // The leading word has to be host:port; without a colon it is some other line that happens to
  // have four words.
  if (vhost && head[0].find(':') == std::string_view::npos) return false;
  LogRecord r;
  r.DateTime = NCSADate(line.substr(open + 2, close - open - 2));
  if (!r.DateTime) return false;
  std::string_view rest = Trim(line.substr(close + 1));
  if (rest.size() < 2 || rest.front() != '"') return false;
  // The request line ends at the next quote not escaped by a backslash.
  std::size_t end = 1;
  while (end < rest.size() && rest[end] != '"') end += rest[end] == '\\' ? 2 : 1;
  // A backslash makes the scan jump two characters, so it can pass the end by one when the line
  // stops right after it. The test is therefore >= and not ==.
  if (end >= rest.size()) return false;
  const std::string_view request = rest.substr(1, end - 1);
  // Only the status and the size are used. The referrer and agent of the combined format are left
  // unread, so common and combined lines share this path.
  const std::vector<std::string_view> after = SplitBlanks(rest.substr(end + 1));
  if (after.size() < 2) return false;
  r.ProtocolStatus = Int32(after[0]);
  // The status must be a number, while a size of "-" just leaves BytesSent absent.
  if (!r.ProtocolStatus) return false;
  r.BytesSent = Int32(after[1]);
  r.ClientIP = Text(head[h]);
  r.UserName = Text(head[h + 2]);
  const std::vector<std::string_view> parts = SplitBlanks(request);
  // The protocol version, when it is there, is a third word and is not used.
  if (parts.size() >= 2) {
    r.Method = Text(parts[0]);
    SplitRequestTarget(parts[1], r);
  } else if (parts.size() == 1) {
    // A request line without method ("-" or a bare target).
    if (parts[0] != "-") SplitRequestTarget(parts[0], r);
  }
  out = std::move(r);
  return true;
}

// ---- reader

LogFileReader::~LogFileReader() { Close(); }

bool LogFileReader::Open(const std::string& path) {
  Close();
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the check
  // below then refuses. O_NOFOLLOW makes the open fail when the last part of the path is a
  // symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  // The open descriptor is examined and not the path, so the file that is checked is the one that
  // will be read. errno is set by hand because a directory or device makes no call fail here.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return false;
  }
  m_file = fdopen(fd, "rb");
  if (m_file == nullptr) {
    // When fdopen fails the descriptor still has to be closed here, and close may change errno, so
    // the cause is kept across it. After success fclose closes both.
    const int e = errno;
    ::close(fd);
    errno = e;
    return false;
  }
  // A reader can be used for one file after another, so nothing learnt from the last file may
  // carry over.
  m_format = LogFormat::kUnknown;
  m_fields.clear();
  return true;
}

// Calling it again does nothing, since the pointer is null by then; Open and the destructor both
// rely on that.
void LogFileReader::Close() {
  if (m_file) std::fclose(m_file);
  m_file = nullptr;
}

// Gives the next line without its line feed, and false at the end of the file. A line over
// kMaxLineBytes is read to its end but not stored, then dropped whole, so memory stays bounded and
// no half line reaches a parser.
bool LogFileReader::NextLine(std::string& line) {
  for (;;) {
    line.clear();
    bool tooLong = false;
    int c = 0;
    // Tells an empty line, which has at least its line feed, from the end of the file. A last line
    // without a line feed still counts.
    bool any = false;
    while ((c = std::fgetc(m_file)) != EOF) {
      any = true;
      if (c == '\n') break;
      if (line.size() < kMaxLineBytes) {
        line.push_back(static_cast<char>(c));
      } else {
        tooLong = true;
      }
    }
    if (!any) return false;
    if (!tooLong) return true;
    if (c == EOF) return false;
  }
}

// A directive gives no record, so the result is false even when it did its work. A new #Fields
// line replaces the column list, and the lines after it are read by the new list.
bool LogFileReader::ParseW3C(std::string_view line, LogRecord& out) {
  if (!line.empty() && line.front() == '#') {
    constexpr std::string_view kFields = "#Fields:";
    if (line.substr(0, kFields.size()) == kFields) {
      m_fields.clear();
      // The names are copied into m_fields because the line they point into is overwritten by the
      // next read.
      for (std::string_view f : SplitBlanks(line.substr(kFields.size()))) m_fields.emplace_back(f);
    }
    return false;
  }
  // Values have no meaning until a #Fields line has named them, and a different number of values
  // would shift them into the wrong columns. Both kinds of line are skipped.
  if (m_fields.empty()) return false;
  const std::vector<std::string_view> values = SplitBlanks(line);
  if (values.size() != m_fields.size()) return false;
  LogRecord r;
  // Date and time are separate columns in whatever order the log lists them, so they are kept and
  // joined after the loop.
  std::string_view date, time;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string& name = m_fields[i];
    const std::string_view v = values[i];
    if (EqualNoCase(name, "date")) date = v;
    else if (EqualNoCase(name, "time")) time = v;
    else if (EqualNoCase(name, "cs-uri-stem")) r.URIStem = W3CText(v, false);
    else if (EqualNoCase(name, "cs-uri-query")) r.URIQuery = W3CText(v, true);
    else if (EqualNoCase(name, "c-ip")) r.ClientIP = Text(v);
    else if (EqualNoCase(name, "s-ip")) r.ServerIP = Text(v);
    else if (EqualNoCase(name, "cs-method")) r.Method = Text(v);
    else if (EqualNoCase(name, "cs-username")) r.UserName = W3CText(v, false);
    else if (EqualNoCase(name, "cs-bytes")) r.BytesReceived = Int32(v);
    else if (EqualNoCase(name, "sc-bytes")) r.BytesSent = Int32(v);
    else if (EqualNoCase(name, "sc-status")) r.ProtocolStatus = Int32(v);
    else if (EqualNoCase(name, "sc-win32-status")) r.Win32Status = Int32(v);
    else if (EqualNoCase(name, "time-taken")) r.TimeTaken = Int32(v);
  }
  // Unlike the other formats, a W3C line without a usable date still gives a record, with DateTime
  // absent.
  if (!date.empty() && !time.empty()) r.DateTime = W3CDate(date, time);
  out = std::move(r);
  return true;
}

// Lines that cannot be parsed are passed over, so false means that no file is open or no further
// record was found, not that a line was bad.
bool LogFileReader::ReadLogRecord(LogRecord& out) {
  if (m_file == nullptr) return false;
  std::string raw;
  while (NextLine(raw)) {
    const std::string_view line = Trim(raw);
    if (line.empty()) continue;
    if (m_format == LogFormat::kUnknown) {
      m_format = RecogniseFormat(line);
      // Unrecognised lines at the start are skipped until one fits. That line is then parsed like
      // the rest, so its record is not lost.
      if (m_format == LogFormat::kUnknown) continue;
    }
    LogRecord r;
    bool ok = false;
    switch (m_format) {
      case LogFormat::kW3C: ok = ParseW3C(line, r); break;
      case LogFormat::kIIS: ok = ParseIISLine(line, r); break;
      case LogFormat::kNCSA: ok = ParseNCSALine(line, false, r); break;
      case LogFormat::kApacheVhostCombined: ok = ParseNCSALine(line, true, r); break;
      case LogFormat::kUnknown: break;
    }
    if (ok) {
      out = std::move(r);
      return true;
    }
  }
  return false;
}

// ---- site binding

std::vector<std::string> DefaultApacheConfigFiles(const std::string& configFolder) {
  // The order counts, because the first Listen found is the one that is kept and ports.conf is
  // read before the sites.
  return {configFolder + "/ports.conf", configFolder + "/sites-enabled/"};
}

SiteBinding SplitBinding(std::string_view binding) {
  SiteBinding b;
  const std::size_t first = binding.find(':');
  if (first == std::string_view::npos) return b;
  b.address = std::string(binding.substr(0, first));
  const std::size_t second = binding.find(':', first + 1);
  if (second == std::string_view::npos) return b;
  b.port = std::string(binding.substr(first + 1, second - first - 1));
  b.host = std::string(binding.substr(second + 1));
  return b;
}

namespace {

// "addr:port", "[v6]:port", "port" or "addr" into address and port.
void AddressPort(std::string_view endpoint, std::string& address, std::string& port) {
  address.clear();
  port.clear();
  // Brackets mark an IPv6 address, whose own colons must not be taken for the port separator:
  // "[::1]:443" gives ::1 and 443.
  if (!endpoint.empty() && endpoint.front() == '[') {
    const std::size_t close = endpoint.find(']');
    if (close != std::string_view::npos) {
      address = std::string(endpoint.substr(1, close - 1));
      if (close + 1 < endpoint.size() && endpoint[close + 1] == ':') port = std::string(endpoint.substr(close + 2));
      return;
    }
  }
  const std::size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) {
    // A word of digits alone is a port, as in "Listen 8080".
    if (!endpoint.empty() && std::all_of(endpoint.begin(), endpoint.end(), [](char c) { return c >= '0' && c <= '9'; }))
      port = std::string(endpoint);
    else
      address = std::string(endpoint);
  } else {
    address = std::string(endpoint.substr(0, colon));
    port = std::string(endpoint.substr(colon + 1));
  }
  // An empty address stands for all addresses, so "*:80" gives only the port 80.
  if (address == "*" || EqualNoCase(address, "_default_")) address.clear();
}

std::string Unquote(std::string_view s) {
  // The size test keeps a single quote character from counting as both the opening and the closing
  // one.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

// Each line of a regular configuration file of at most 4 MiB, without its
// line feed; anything else is passed over.
void ReadConfigLines(const std::string& path, const std::function<void(std::string_view)>& line) {
  // Links are followed here, unlike for log files, because the entries of sites-enabled are
  // commonly symbolic links.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4 * 1024 * 1024) {
    ::close(fd);
    return;
  }
  std::FILE* f = fdopen(fd, "rb");
  if (f == nullptr) {
    ::close(fd);
    return;
  }
  std::string text;
  int c = 0;
  while ((c = std::fgetc(f)) != EOF) {
    if (c == '\n') {
      line(text);
      text.clear();
    } else {
      text.push_back(static_cast<char>(c));
    }
  }
  // A last line without a line feed would otherwise be lost.
  if (!text.empty()) line(text);
  std::fclose(f);
}

// The configuration files in reading order: a folder among them stands for
// its files in name order.
void ForEachConfigFile(const std::vector<std::string>& files,
                       const std::function<void(const std::string&)>& file) {
  for (const std::string& entry : files) {
    struct stat st {};
    // An entry that does not exist is skipped without an error, so a server lacking one of the
    // usual files can still be read.
    if (::stat(entry.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      file(entry);
      continue;
    }
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(entry.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(name);
      }
      ::closedir(dir);
    }
    // readdir returns names in no fixed order. Sorting by bytes makes "the first" virtual host the
    // same on each run, with 000-default.conf ahead of names that start with a letter.
    std::sort(names.begin(), names.end());
    std::string folder = entry;
    // The entry cannot be empty here, since stat fails on an empty path, so back() is valid.
    if (folder.back() != '/') folder.push_back('/');
    for (const std::string& name : names) file(folder + name);
  }
}

// Keeps the first Listen and the first VirtualHost seen across the files, so one scan object must
// serve them in reading order. Later ones are ignored.
struct BindingScan {
  std::optional<SiteBinding> listen;
  std::optional<SiteBinding> vhost;
  bool inFirstVhost = false;
  bool vhostDone = false;

  void Line(std::string_view raw) {
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#') return;
    const std::vector<std::string_view> words = SplitBlanks(line);
    if (words.empty()) return;
    // While the first block is open only its end and its first ServerName matter. The return below
    // keeps its other lines from being taken as directives outside it.
    if (inFirstVhost) {
      if (EqualNoCase(words[0], "</VirtualHost>")) {
        inFirstVhost = false;
        vhostDone = true;
      } else if (EqualNoCase(words[0], "ServerName") && words.size() >= 2 && vhost->host.empty()) {
        std::string name = Unquote(words[1]);
        // "ServerName host:port": the host part.
        const std::size_t scheme = name.find("://");
        if (scheme != std::string::npos) name.erase(0, scheme + 3);
        const std::size_t colon = name.rfind(':');
        if (colon != std::string::npos && name.find(']') == std::string::npos) name.erase(colon);
        vhost->host = name;
      }
      return;
    }
    if (EqualNoCase(words[0], "Listen") && words.size() >= 2 && !listen) {
      SiteBinding b;
      AddressPort(words[1], b.address, b.port);
      listen = b;
    } else if (!vhostDone && !vhost && words[0].size() > 1 &&
               EqualNoCase(words[0], "<VirtualHost") && words.size() >= 2) {
      // Splitting "<VirtualHost *:80>" leaves the closing bracket on the last word, so it is taken
      // off. When several addresses are listed only the first is used.
      std::string_view endpoint = words[1];
      if (!endpoint.empty() && endpoint.back() == '>') endpoint.remove_suffix(1);
      SiteBinding b;
      AddressPort(endpoint, b.address, b.port);
      vhost = b;
      inFirstVhost = true;
    }
  }

  void File(const std::string& path) {
    ReadConfigLines(path, [this](std::string_view line) { Line(line); });
    if (inFirstVhost) {  // a file ends the block it opened
      inFirstVhost = false;
      vhostDone = true;
    }
  }
};

}  // namespace

// A virtual host wins over a plain Listen because it can also name the host. The result is empty
// when the files hold neither.
std::optional<SiteBinding> ReadApacheBinding(const std::vector<std::string>& files) {
  BindingScan scan;
  ForEachConfigFile(files, [&scan](const std::string& path) { scan.File(path); });
  if (scan.vhost) {
    // A VirtualHost without a port listens where Listen says.
    if (scan.vhost->port.empty() && scan.listen) scan.vhost->port = scan.listen->port;
    return scan.vhost;
  }
  return scan.listen;
}

std::optional<std::string> ReadApacheLogFolder(const std::vector<std::string>& files,
                                               const std::string& envvarsFile) {
  // The log folder the server's start-up environment sets, "$SUFFIX" (empty
  // for the default instance) dropped.
  std::optional<std::string> logDir;
  ReadConfigLines(envvarsFile, [&logDir](std::string_view raw) {
    std::string_view line = Trim(raw);
    if (line.substr(0, 7) == "export ") line = Trim(line.substr(7));
    constexpr std::string_view kName = "APACHE_LOG_DIR=";
    // The first assignment is kept. The name must be followed directly by '=', as the shell
    // requires.
    if (logDir || line.substr(0, kName.size()) != kName) return;
    std::string value = Unquote(Trim(line.substr(kName.size())));
    for (std::string_view suffix : {"${SUFFIX}", "$SUFFIX"})
      for (std::size_t at = value.find(suffix); at != std::string::npos; at = value.find(suffix))
        value.erase(at, suffix.size());
    logDir = value;
  });
  std::optional<std::string> folder;
  ForEachConfigFile(files, [&](const std::string& path) {
    ReadConfigLines(path, [&](std::string_view raw) {
      // The callbacks cannot stop the reading, so once a folder is known the remaining lines are
      // passed over here.
      if (folder) return;
      const std::string_view line = Trim(raw);
      if (line.empty() || line.front() == '#') return;
      const std::vector<std::string_view> words = SplitBlanks(line);
      if (words.size() < 2 || !EqualNoCase(words[0], "CustomLog")) return;
      // The file is the first argument, quoted when it holds blanks.
      const std::string_view rest = Trim(line.substr(words[0].size()));
      std::string target;
      // Two words were found above, so rest is not empty and front() is valid.
      if (rest.front() == '"') {
        const std::size_t close = rest.find('"', 1);
        if (close == std::string_view::npos) return;
        target = std::string(rest.substr(1, close - 1));
      } else {
        target = std::string(words[1]);
      }
      if (target.empty() || target.front() == '|') return;  // a piped log names no folder
      // The variable is replaced only at the start of the path. With /var/log/apache2 as its
      // value, "${APACHE_LOG_DIR}/access.log" becomes /var/log/apache2/access.log, and the folder
      // is /var/log/apache2.
      for (std::string_view name : {"${APACHE_LOG_DIR}", "$APACHE_LOG_DIR"}) {
        if (target.compare(0, name.size(), name) != 0) continue;
        // Without a known value this line is given up, and a later CustomLog can still supply the
        // folder.
        if (!logDir) return;
        target = *logDir + target.substr(name.size());
      }
      // Relative to a server root not known here; any other variable is
      // not resolved.
      if (target.front() != '/' || target.find('$') != std::string::npos) return;
      const std::size_t slash = target.rfind('/');
      // For a file directly under the root, cutting at the slash would leave an empty text, so "/"
      // is given instead.
      folder = slash == 0 ? std::string("/") : target.substr(0, slash);
    });
  });
  return folder;
}

}  // namespace qm::iislog
