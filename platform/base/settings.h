// Numeric settings and the deadlines made from them.
//
// A setting given in the environment (QUILLMARCH_APARTMENT_WAIT_MS=...) or
// in the registry is outside input: it may be empty, not a number, negative,
// zero or far larger than any sensible wait. Every numeric setting has a
// range; a value outside it never means "no limit":
//   unset or empty            the default, silently
//   not a whole decimal number the default
//   below or above the range  the nearest end of the range
// The last two are reported on stderr (once per setting and text), naming
// the setting, the value and what is used instead.
//
// A deadline is "now + a wait"; DeadlineAfter saturates at the clock's end
// instead of overflowing, so no wait, however large, turns into one in the
// past.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/base/export.h"

namespace qm {

struct MillisecondsRange {
  std::chrono::milliseconds low;
  std::chrono::milliseconds high;
};

// The environment variable `name` in milliseconds, checked as above
// (fallback lies inside range).
QM_BASE_API std::chrono::milliseconds MillisecondsSetting(const char* name,
                                                          std::chrono::milliseconds fallback,
                                                          MillisecondsRange range);

// A millisecond value read elsewhere (a registry DWORD): `value` inside the
// range, else the nearest end, reported once as "<what>=<value> ...".
QM_BASE_API std::chrono::milliseconds MillisecondsInRange(const std::string& what,
                                                          std::uint64_t value,
                                                          MillisecondsRange range);

// A whole decimal number without sign or spaces; false for anything else
// (also a number too large for 64 bits).
QM_BASE_API bool ParseWholeNumber(const char* text, std::uint64_t* out);

// The environment variable `name` as a whole number, checked as above.
QM_BASE_API std::uint64_t NumberSetting(const char* name, std::uint64_t fallback,
                                        std::uint64_t low, std::uint64_t high);

// now + wait, or the clock's largest time point when that would overflow; a
// negative wait counts as none.
template <typename Clock, typename Rep, typename Period>
typename Clock::time_point DeadlineAfter(typename Clock::time_point now,
                                         std::chrono::duration<Rep, Period> wait) {
  using Duration = typename Clock::duration;
  if (wait <= wait.zero()) return now;
  const Duration left = Clock::time_point::max() - now;
  // Compared in the wait's own unit first, so converting a huge wait to the
  // clock's finer unit cannot overflow either.
  if (wait >= std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(left)) {
    return Clock::time_point::max();
  }
  const Duration step = std::chrono::duration_cast<Duration>(wait);
  return step >= left ? Clock::time_point::max() : now + step;
}

template <typename Rep, typename Period>
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::duration<Rep, Period> wait) {
  return DeadlineAfter<std::chrono::steady_clock>(std::chrono::steady_clock::now(), wait);
}

}  // namespace qm
