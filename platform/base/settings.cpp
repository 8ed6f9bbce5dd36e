#include "platform/base/settings.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace qm {

bool ParseWholeNumber(const char* text, std::uint64_t* out) {
  if (text == nullptr || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  *out = n;
  return true;
}

namespace {

// One line per setting and text, so a setting read on every call does not
// flood the log.
void reportOnce(const std::string& key, const std::string& line) {
  static std::mutex m;
  static auto* reported = new std::set<std::string>();  // lives to the end of the process
  {
    std::lock_guard<std::mutex> guard(m);
    if (reported->size() > 256 || !reported->insert(key).second) return;
  }
  const std::string text = "quillmarch settings: " + line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

std::uint64_t inRange(const std::string& what, const std::string& shown, std::uint64_t value,
                      std::uint64_t low, std::uint64_t high) {
  if (value >= low && value <= high) return value;
  const std::uint64_t used = std::clamp(value, low, high);
  reportOnce(what + "=" + shown, what + "=" + shown + " is outside " + std::to_string(low) +
                                     ".." + std::to_string(high) + "; using " +
                                     std::to_string(used));
  return used;
}

std::uint64_t fromEnvironment(const char* name, std::uint64_t fallback, std::uint64_t low,
                              std::uint64_t high) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  std::uint64_t value = 0;
  if (!ParseWholeNumber(text, &value)) {
    // A negative number is below every range; anything else is no number.
    if (text[0] == '-' && ParseWholeNumber(text + 1, &value)) {
      reportOnce(std::string(name) + "=" + text,
                 std::string(name) + "=" + text + " is outside " + std::to_string(low) + ".." +
                     std::to_string(high) + "; using " + std::to_string(low));
      return low;
    }
    reportOnce(std::string(name) + "=" + text, std::string(name) + "=\"" + text +
                                                   "\" is not a whole number; using " +
                                                   std::to_string(fallback));
    return fallback;
  }
  return inRange(name, text, value, low, high);
}

std::uint64_t count(std::chrono::milliseconds ms) {
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

}  // namespace

std::chrono::milliseconds MillisecondsSetting(const char* name, std::chrono::milliseconds fallback,
                                              MillisecondsRange range) {
  return std::chrono::milliseconds(
      fromEnvironment(name, count(fallback), count(range.low), count(range.high)));
}

std::chrono::milliseconds MillisecondsInRange(const std::string& what, std::uint64_t value,
                                              MillisecondsRange range) {
  return std::chrono::milliseconds(
      inRange(what, std::to_string(value), value, count(range.low), count(range.high)));
}

std::uint64_t NumberSetting(const char* name, std::uint64_t fallback, std::uint64_t low,
                            std::uint64_t high) {
  return fromEnvironment(name, fallback, low, high);
}

}  // namespace qm
