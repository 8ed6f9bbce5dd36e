/*
 * Keeps one throttle per kind of log line, shared by both functions: a call writes its line with
 * the number held back before it, or only raises that count, which the second function reports
 * later.
 */
#include "webmodule/throttled_lines.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "Common/foundation/log_throttle.h"

namespace {

constexpr int kKinds = static_cast<int>(ThrottledLine::kCount);

// Indexed by the enum's value, so the order must follow ThrottledLine; a kind added without a name
// leaves a null pointer for %s.
constexpr const char* kNames[kKinds] = {
    "Request bodies above the bound",
    "Request bodies that could not be read",
    "Failed reads of request bodies",
    "Request bodies that did not fit their buffer",
    "Requests of blocked clients",
    "Events that could not be queued",
    "Child requests the server refused",
};

LogThrottle g_throttles[kKinds];

}  // namespace

void LogThrottled(ThrottledLine kind, int type, const char* format, ...) {
  const int index = static_cast<int>(kind);
  if (index < 0 || index >= kKinds) return;
  const std::uint64_t n = g_throttles[index].Add();
  // Zero skips the formatting too. Otherwise n includes this line, so 5 reports 4 more.
  if (n == 0) return;
  char line[ProLogger::CProLogger::kMaxText + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 1) {
    g_Logger.logEvent(type, "%s (%llu more not written since the last line)", line,
                      static_cast<unsigned long long>(n - 1));
  } else {
    g_Logger.logEvent(type, "%s", line);
  }
}

void LogThrottledCounts(bool force) {
  for (int i = 0; i < kKinds; ++i) {
    // No current line is included here, so n is printed without subtracting one.
    if (const std::uint64_t n = force ? g_throttles[i].TakePending() : g_throttles[i].Flush()) {
      g_Logger.logEvent(ProLogger::eWarning, "%s: %llu more not written since the last line",
                        kNames[i], static_cast<unsigned long long>(n));
    }
  }
}
