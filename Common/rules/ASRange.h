// File: ASRange.h
//
// ASRange::CRange: one IPv4 address range of an address set, with the text
// forms the console shows. Addresses are unsigned 32-bit numbers with the
// first octet most significant (a.b.c.d = a*2^24 + b*2^16 + c*2^8 + d).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace ASRange {

class CRange {
 public:
  // Start, End, release_hours and notify 0; put_time the current time.
  CRange();

  // "%d.%d.%d.%d", most significant octet first.
  std::string GetStartText() const;
  std::string GetEndText() const;
  // put_time in local time as "%B %d, %H:%M, %Y" (at most 127 characters);
  // empty when the time cannot be converted or the text does not fit.
  std::string GetPutTimeText() const;
  // "yes" when notify is 1, otherwise "no".
  std::string GetNotifyText() const;
  // Empty for 0; "after %d days" for a whole number of days (release_hours
  // a multiple of 24); otherwise "after %d hours".
  std::string GetReleaseText() const;

  static std::string AddressText(uint32_t address);

  uint32_t Start;
  uint32_t End;
  std::time_t put_time;
  int32_t release_hours;  // hours after put_time at which a block ends; <= 0: never
  int32_t notify;         // 1 for yes
};

}  // namespace ASRange
