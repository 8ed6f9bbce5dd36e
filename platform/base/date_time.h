// OLE automation dates, SYSTEMTIME and FILETIME.
//
// DATE is a double: the whole part counts days from 30 December 1899 (may be
// negative), the fraction is the time of day. For dates before 1899-12-30 the
// fraction still counts forward from midnight: -1.25 is 29 December 1899,
// 06:00. Dates from year 100 to 9999 are valid; conversions to calendar
// time round to the nearest second, as the system's own conversions do.
//
// The system keeps DATE values in local time; the time_t conversions here go
// through the local time zone (localtime_r / mktime).
#pragma once

#include <ctime>

#include "platform/base/export.h"
#include "platform/base/win_types.h"

using DATE = double;

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;      // 1..12
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

// 100-nanosecond intervals since 1 January 1601 (UTC unless said otherwise).
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

// Both answer TRUE on success, FALSE for a value out of range (years 100..9999).
// SystemTimeToVariantTime ignores wDayOfWeek and wMilliseconds; a day past
// the month's end is refused.
QM_BASE_API BOOL SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* out);
QM_BASE_API BOOL VariantTimeToSystemTime(DATE date, SYSTEMTIME* out);

// Calendar conversion between FILETIME and SYSTEMTIME (no time zone change).
QM_BASE_API BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* out);
QM_BASE_API BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* out);

QM_BASE_API void GetSystemTime(SYSTEMTIME* out);  // now, UTC
QM_BASE_API void GetLocalTime(SYSTEMTIME* out);   // now, local time
QM_BASE_API void GetSystemTimeAsFileTime(FILETIME* out);

namespace qm {

// Local calendar time <-> DATE. DateToTm fills tm_wday and tm_yday and sets
// tm_isdst to -1; both answer false for an out-of-range value.
QM_BASE_API bool TmToDate(const std::tm& tm, DATE& out);
QM_BASE_API bool DateToTm(DATE date, std::tm& out);

// time_t <-> DATE in local time. LocalDateToTime answers -1 when the date
// cannot be represented.
QM_BASE_API DATE TimeToLocalDate(std::time_t t);
QM_BASE_API std::time_t LocalDateToTime(DATE date);

// time_t <-> FILETIME (UTC), with sub-second precision dropped on the way back.
QM_BASE_API FILETIME TimeToFileTime(std::time_t t);
QM_BASE_API std::time_t FileTimeToTime(const FILETIME& ft);

// The FILETIME as one 64-bit count, and back.
inline ULONGLONG FileTimeToInteger(const FILETIME& ft) {
  return (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME IntegerToFileTime(ULONGLONG v) {
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

}  // namespace qm
