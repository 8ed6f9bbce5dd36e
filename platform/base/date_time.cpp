#include "platform/base/date_time.h"

#include <chrono>
#include <cmath>

namespace {

using namespace std::chrono;

constexpr long long kSecondsPerDay = 86400;
constexpr double kMinDate = -657434.0;         // 0100-01-01 00:00:00
constexpr double kMaxDate = 2958465.99999999;  // 9999-12-31 23:59:59
constexpr sys_days kDateEpoch = sys_days{year{1899} / December / 30};
constexpr sys_days kFileTimeEpoch = sys_days{year{1601} / January / 1};
constexpr long long kTicksPerSecond = 10'000'000;

bool validCalendar(int y, unsigned m, unsigned d) {
  if (y < 100 || y > 9999) return false;
  return year_month_day{year{y}, month{m}, day{d}}.ok();
}

// Days from the DATE epoch and seconds into that day -> DATE.
DATE makeDate(long long days, long long secondOfDay) {
  const double frac = static_cast<double>(secondOfDay) / kSecondsPerDay;
  return days >= 0 ? static_cast<double>(days) + frac : static_cast<double>(days) - frac;
}

// DATE -> days from the epoch and second of the day, rounded to the second.
bool splitDate(DATE date, long long& days, long long& secondOfDay) {
  if (!(date >= kMinDate && date <= kMaxDate + 1.0 / kSecondsPerDay)) return false;
  days = static_cast<long long>(date);  // toward zero
  const double frac = std::fabs(date - static_cast<double>(days));
  secondOfDay = std::llround(frac * kSecondsPerDay);
  if (secondOfDay >= kSecondsPerDay) {
    // A time that rounds up to midnight belongs to the next calendar day
    // (for negative dates the day with the next higher number).
    secondOfDay = 0;
    days += 1;
  }
  return true;
}

void fillSystemTime(sys_days d, long long secondOfDay, WORD ms, SYSTEMTIME* out) {
  const year_month_day ymd{d};
  const weekday wd{d};
  out->wYear = static_cast<WORD>(static_cast<int>(ymd.year()));
  out->wMonth = static_cast<WORD>(static_cast<unsigned>(ymd.month()));
  out->wDay = static_cast<WORD>(static_cast<unsigned>(ymd.day()));
  out->wDayOfWeek = static_cast<WORD>(wd.c_encoding());
  out->wHour = static_cast<WORD>(secondOfDay / 3600);
  out->wMinute = static_cast<WORD>(secondOfDay / 60 % 60);
  out->wSecond = static_cast<WORD>(secondOfDay % 60);
  out->wMilliseconds = ms;
}

std::tm systemTimeToTm(const SYSTEMTIME& st) {
  std::tm tm{};
  tm.tm_year = st.wYear - 1900;
  tm.tm_mon = st.wMonth - 1;
  tm.tm_mday = st.wDay;
  tm.tm_hour = st.wHour;
  tm.tm_min = st.wMinute;
  tm.tm_sec = st.wSecond;
  tm.tm_wday = st.wDayOfWeek;
  tm.tm_isdst = -1;
  return tm;
}

SYSTEMTIME tmToSystemTime(const std::tm& tm) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(tm.tm_year + 1900);
  st.wMonth = static_cast<WORD>(tm.tm_mon + 1);
  st.wDay = static_cast<WORD>(tm.tm_mday);
  st.wHour = static_cast<WORD>(tm.tm_hour);
  st.wMinute = static_cast<WORD>(tm.tm_min);
  st.wSecond = static_cast<WORD>(tm.tm_sec);
  st.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  return st;
}

}  // namespace

BOOL SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* out) {
  if (!st || !out) return FALSE;
  if (!validCalendar(st->wYear, st->wMonth, st->wDay) || st->wHour > 23 || st->wMinute > 59 ||
      st->wSecond > 59)
    return FALSE;
  const sys_days d{year{st->wYear} / month{st->wMonth} / day{st->wDay}};
  const long long days = (d - kDateEpoch).count();
  *out = makeDate(days, st->wHour * 3600LL + st->wMinute * 60LL + st->wSecond);
  return TRUE;
}

BOOL VariantTimeToSystemTime(DATE date, SYSTEMTIME* out) {
  if (!out) return FALSE;
  long long days, sec;
  if (!splitDate(date, days, sec)) return FALSE;
  const sys_days d = kDateEpoch + std::chrono::days{days};
  if (static_cast<int>(year_month_day{d}.year()) > 9999) return FALSE;
  fillSystemTime(d, sec, 0, out);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* out) {
  if (!ft || !out) return FALSE;
  const ULONGLONG ticks = qm::FileTimeToInteger(*ft);
  if (ticks >= 0x8000000000000000ull) return FALSE;
  const long long secs = static_cast<long long>(ticks / kTicksPerSecond);
  const auto ms = static_cast<WORD>(ticks % kTicksPerSecond / 10000);
  const sys_days d = kFileTimeEpoch + std::chrono::days{secs / kSecondsPerDay};
  if (static_cast<int>(year_month_day{d}.year()) > 30827) return FALSE;
  fillSystemTime(d, secs % kSecondsPerDay, ms, out);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* out) {
  if (!st || !out) return FALSE;
  if (st->wYear < 1601 || st->wYear > 30827 ||
      !year_month_day{year{st->wYear}, month{st->wMonth}, day{st->wDay}}.ok() || st->wHour > 23 ||
      st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999)
    return FALSE;
  const sys_days d{year{st->wYear} / month{st->wMonth} / day{st->wDay}};
  const long long secs = (d - kFileTimeEpoch).count() * kSecondsPerDay + st->wHour * 3600LL +
                         st->wMinute * 60LL + st->wSecond;
  *out = qm::IntegerToFileTime(static_cast<ULONGLONG>(secs) * kTicksPerSecond +
                               st->wMilliseconds * 10000ULL);
  return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME* out) {
  const auto now = system_clock::now();
  const auto ticks = duration_cast<nanoseconds>(now.time_since_epoch()).count() / 100 +
                     (sys_days{year{1970} / January / 1} - kFileTimeEpoch).count() *
                         kSecondsPerDay * kTicksPerSecond;
  *out = qm::IntegerToFileTime(static_cast<ULONGLONG>(ticks));
}

void GetSystemTime(SYSTEMTIME* out) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  FileTimeToSystemTime(&ft, out);
}

void GetLocalTime(SYSTEMTIME* out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  *out = tmToSystemTime(tm);
  out->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1'000'000);
}

namespace qm {

bool TmToDate(const std::tm& tm, DATE& out) {
  if (tm.tm_year < 100 - 1900 || tm.tm_year > 9999 - 1900 || tm.tm_mon < 0 || tm.tm_mon > 11 ||
      tm.tm_mday < 1 || tm.tm_hour < 0 || tm.tm_min < 0 || tm.tm_sec < 0)
    return false;
  const SYSTEMTIME st = tmToSystemTime(tm);
  return SystemTimeToVariantTime(&st, &out) == TRUE;
}

bool DateToTm(DATE date, std::tm& out) {
  SYSTEMTIME st;
  if (!VariantTimeToSystemTime(date, &st)) return false;
  out = systemTimeToTm(st);
  const year_month_day ymd{year{st.wYear} / month{st.wMonth} / day{st.wDay}};
  out.tm_yday = (sys_days{ymd} - sys_days{ymd.year() / January / 1}).count();
  return true;
}

DATE TimeToLocalDate(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  DATE d = 0;
  TmToDate(tm, d);
  return d;
}

std::time_t LocalDateToTime(DATE date) {
  std::tm tm{};
  if (!DateToTm(date, tm)) return -1;
  return std::mktime(&tm);
}

FILETIME TimeToFileTime(std::time_t t) {
  const long long offset =
      (sys_days{year{1970} / January / 1} - kFileTimeEpoch).count() * kSecondsPerDay;
  return IntegerToFileTime(static_cast<ULONGLONG>((t + offset) * kTicksPerSecond));
}

std::time_t FileTimeToTime(const FILETIME& ft) {
  const long long offset =
      (sys_days{year{1970} / January / 1} - kFileTimeEpoch).count() * kSecondsPerDay;
  return static_cast<std::time_t>(static_cast<long long>(FileTimeToInteger(ft) / kTicksPerSecond) -
                                  offset);
}

}  // namespace qm
