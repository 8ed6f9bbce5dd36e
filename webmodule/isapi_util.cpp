/*
 * Turns trace calls into bounded debug log lines, measures time since a process-wide start, and
 * converts HTTP dates to and from FILETIME. Setting the trace module name also starts the timer,
 * and the elapsed-time functions depend on that stored start. Time differences are taken on
 * FILETIME integers, while the clock reading and both date directions pass through SYSTEMTIME. The
 * start time and the system version are atomics in which 0 means not set yet; the module name is a
 * plain array, so it must be set before other threads trace.
 */
#include "webmodule/isapi_util.h"

#include <sys/utsname.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Common/foundation/ProLogger.h"
#include "platform/base/hresult.h"
#include "platform/base/text.h"

namespace {

constexpr std::size_t kTraceBuffer = 2048;
constexpr std::size_t kModuleNameMax = 260;

char g_traceModuleName[kModuleNameMax + 1] = "";
std::atomic<ULONGLONG> g_startTime{0};
std::atomic<DWORD> g_osMajorVersion{0};

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Index of the three-letter name at text in names (case ignored), or -1.
int nameIndex(const char* text, const char* const* names, int count) {
  for (int i = 0; i < count; ++i) {
    bool same = true;
    for (int k = 0; k < 3 && same; ++k) {
      // The zero test ends the comparison at a short text's terminator, so nothing beyond it is
      // read.
      same = text[k] != 0 && qm::AsciiToLower(text[k]) == qm::AsciiToLower(names[i][k]);
    }
    if (same) return i;
  }
  return -1;
}

// The leading decimal digits at text (0 without any), bounded.
WORD leadingNumber(const char* text) {
  unsigned v = 0;
  // Six digits at most keep v below 1000000, so it cannot overflow before the cap: "0830" gives
  // 830, "70000" gives 65535.
  for (int i = 0; i < 6 && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + (text[i] - '0');
  return static_cast<WORD>(v > 0xFFFF ? 0xFFFF : v);
}

}  // namespace

void isapiTrace(const char* format, ...) {
  // Formatted only when the log takes debug lines: otherwise the request
  // path would format the line twice for nothing.
  if (g_Logger.logSetting() == 0 || !g_Logger.isOpen() ||
      ProLogger::eSeverityDebug < g_Logger.level())
    return;
  char line[kTraceBuffer];
  const int prefix = std::snprintf(line, sizeof line, "[%s.dll] ", g_traceModuleName);
  if (prefix < 0 || static_cast<std::size_t>(prefix) >= sizeof line) return;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line + prefix, sizeof line - prefix, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the full length wanted, so a sum of 2048 or more means the text was cut; its
  // last three bytes then become the line end and terminator.
  if (static_cast<std::size_t>(prefix) + n >= sizeof line) {
    line[sizeof line - 3] = '\r';
    line[sizeof line - 2] = '\n';
    line[sizeof line - 1] = 0;
  }
  QM_LOG_DEBUG("%s", line);
}

void isapiAssertFailed(const char* expression, const char* file, int line) {
  isapiTrace("ISAPIASSERT Failed:  \"%s\", File=\"%s\", Line=%d.\r\n", expression, file, line);
}

BOOL setTraceModuleName(const char* name) {
  // A null name keeps the earlier one, yet the timer still starts.
  if (name != nullptr) {
    std::snprintf(g_traceModuleName, sizeof g_traceModuleName, "%.260s", name);
  }
  return startTimer();
}

const char* getTraceModuleName() { return g_traceModuleName; }

BOOL startTimer() {
  if (g_startTime.load() == 0) {
    ULONGLONG expected = 0;
    // If two threads both saw 0, the first exchange wins and the other leaves the start unchanged.
    g_startTime.compare_exchange_strong(expected, qm::FileTimeToInteger(getSystemFileTime()));
  }
  return TRUE;
}

FILETIME getSystemFileTime() {
  SYSTEMTIME st;
  GetSystemTime(&st);
  FILETIME ft{0, 0};
  SystemTimeToFileTime(&st, &ft);
  return ft;
}

// A result of 0 can also mean that under a millisecond has passed.
DWORD getElapsedMs() {
  const ULONGLONG start = g_startTime.load();
  if (start == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return diffMs(qm::IntegerToFileTime(start), getSystemFileTime());
}

DWORD getElapsedSeconds() { return getElapsedMs() / 1000; }

DWORD diffMs(const FILETIME& a, const FILETIME& b) {
  const ULONGLONG x = qm::FileTimeToInteger(a);
  const ULONGLONG y = qm::FileTimeToInteger(b);
  // FILETIME counts 100 ns units, so 25000 of them give 2 ms. The result holds for differences
  // below 2^32 ms, about 49.7 days.
  return static_cast<DWORD>((x > y ? x - y : y - x) / 10000);
}

DWORD diffSeconds(const FILETIME& a, const FILETIME& b) { return diffMs(a, b) / 1000; }

BOOL formatHttpDate(const FILETIME& time, ISAPI_STRING& out) {
  SYSTEMTIME st;
  if (!FileTimeToSystemTime(&time, &st)) return FALSE;
  char date[17];
  char clock[9];
  // The remainders keep every index in its table and every field in its width, so 16 and 8
  // characters fit exactly with their terminators. Month 11 gives index 22 % 12 = 10, "Nov".
  std::snprintf(date, sizeof date, "%s, %02u %s %04u", kDays[st.wDayOfWeek % 7],
                unsigned(st.wDay) % 100, kMonths[(st.wMonth + 11) % 12], unsigned(st.wYear) % 10000);
  std::snprintf(clock, sizeof clock, "%02u:%02u:%02u", unsigned(st.wHour) % 100,
                unsigned(st.wMinute) % 100, unsigned(st.wSecond) % 100);
  return out.Format("%s %s GMT", date, clock);
}

BOOL formatCurrentHttpDate(ISAPI_STRING& out) { return formatHttpDate(getSystemFileTime(), out); }

BOOL parseHttpDate(const char* text, FILETIME& out) {
  auto fail = [] {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  };
  if (text == nullptr) return fail();
  SYSTEMTIME st{};
  const int day = nameIndex(text, kDays, 7);
  if (day < 0) return fail();
  st.wDayOfWeek = static_cast<WORD>(day);
  // Each field follows the next separator after the previous one.
  const char* p = text;
  // Leaves p just past the separator, or null, after which the caller must return. Fields need
  // single spaces: a doubled one makes the next field start at a space.
  auto after = [&p](char separator) {
    p = std::strchr(p, separator);
    if (p != nullptr) ++p;
    return p != nullptr;
  };
  if (!after(' ')) return fail();
  st.wDay = leadingNumber(p);
  if (!after(' ')) return fail();
  const int month = nameIndex(p, kMonths, 12);
  if (month < 0) return fail();
  st.wMonth = static_cast<WORD>(month + 1);
  if (!after(' ')) return fail();
  st.wYear = leadingNumber(p);
  if (!after(' ')) return fail();
  st.wHour = leadingNumber(p);
  if (!after(':')) return fail();
  st.wMinute = leadingNumber(p);
  if (!after(':')) return fail();
  st.wSecond = leadingNumber(p);
  // A field without digits arrives here as 0; this conversion decides whether the values form a
  // date. Text after the seconds is not read.
  if (!SystemTimeToFileTime(&st, &out)) return fail();
  return TRUE;
}

DWORD getOsMajorVersion() {
  DWORD v = g_osMajorVersion.load();
  if (v == 0) {
    utsname u{};
    v = 5;
    if (uname(&u) == 0) {
      // strtol stops at the first non-digit, so "6.8.0" gives 6. Threads racing here store the
      // same value.
      const long major = std::strtol(u.release, nullptr, 10);
      if (major > 0) v = static_cast<DWORD>(major);
    }
    g_osMajorVersion.store(v);
  }
  return v;
}
