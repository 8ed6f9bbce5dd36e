#include "Common/rules/ASRange.h"

#include <cstdio>

namespace ASRange {

CRange::CRange() : Start(0), End(0), put_time(std::time(nullptr)), release_hours(0), notify(0) {}

std::string CRange::AddressText(uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", static_cast<int>((a >> 24) & 0xFF),
                static_cast<int>((a >> 16) & 0xFF), static_cast<int>((a >> 8) & 0xFF),
                static_cast<int>(a & 0xFF));
  return buf;
}

std::string CRange::GetStartText() const { return AddressText(Start); }
std::string CRange::GetEndText() const { return AddressText(End); }

std::string CRange::GetPutTimeText() const {
  std::tm local{};
  if (!localtime_r(&put_time, &local)) return {};
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, "%B %d, %H:%M, %Y", &local);
  return n == 0 ? std::string() : std::string(buf, n);
}

std::string CRange::GetNotifyText() const { return notify == 1 ? "yes" : "no"; }

std::string CRange::GetReleaseText() const {
  if (release_hours == 0) return {};
  char buf[48];
  if (release_hours % 24 == 0)
    std::snprintf(buf, sizeof buf, "after %d days", release_hours / 24);
  else
    std::snprintf(buf, sizeof buf, "after %d hours", release_hours);
  return buf;
}

}  // namespace ASRange
