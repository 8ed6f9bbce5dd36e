#include "platform/db/sql_datetime.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace qm::db {
namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : m_text(text) {}

  void SkipBlanks() {
    while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t')) ++m_pos;
  }
  // Reads minDigits..maxDigits decimal digits.
  bool Number(int minDigits, int maxDigits, int& out) {
    int n = 0;
    int value = 0;
    while (m_pos < m_text.size() && n < maxDigits && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
      value = value * 10 + (m_text[m_pos] - '0');
      ++m_pos;
      ++n;
    }
    out = value;
    return n >= minDigits &&
           !(m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9');
  }
  bool Char(char c) {
    if (m_pos < m_text.size() && m_text[m_pos] == c) {
      ++m_pos;
      return true;
    }
    return false;
  }
  bool CharNoCase(char c) {
    if (m_pos < m_text.size() && (m_text[m_pos] | 0x20) == (c | 0x20)) {
      ++m_pos;
      return true;
    }
    return false;
  }
  bool AtEnd() const { return m_pos == m_text.size(); }
  bool Peek(char c) const { return m_pos < m_text.size() && m_text[m_pos] == c; }

 private:
  std::string_view m_text;
  size_t m_pos = 0;
};

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool Valid(const SqlDateTime& v) {
  return v.year >= 100 && v.year <= 9999 && v.month >= 1 && v.month <= 12 && v.day >= 1 &&
         v.day <= DaysInMonth(v.year, v.month) && v.hour >= 0 && v.hour <= 23 && v.minute >= 0 &&
         v.minute <= 59 && v.second >= 0 && v.second <= 59;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

constexpr int64_t kOleEpochDays = -25569;  // 1899-12-30 relative to 1970-01-01

}  // namespace

std::optional<SqlDateTime> ParseUsDateTime(std::string_view text) {
  Scanner s(text);
  SqlDateTime v;
  s.SkipBlanks();
  if (!s.Number(1, 2, v.month) || !s.Char('/') || !s.Number(1, 2, v.day) || !s.Char('/') ||
      !s.Number(4, 4, v.year)) {
    return std::nullopt;
  }
  s.SkipBlanks();
  if (!s.AtEnd()) {
    if (!s.Number(1, 2, v.hour) || !s.Char(':') || !s.Number(2, 2, v.minute)) return std::nullopt;
    if (s.Char(':') && !s.Number(2, 2, v.second)) return std::nullopt;
    s.SkipBlanks();
    if (!s.AtEnd()) {
      const bool pm = s.CharNoCase('p');
      if (!pm && !s.CharNoCase('a')) return std::nullopt;
      if (!s.CharNoCase('m')) return std::nullopt;
      if (v.hour < 1 || v.hour > 12) return std::nullopt;
      v.hour = v.hour % 12 + (pm ? 12 : 0);
      s.SkipBlanks();
    }
  }
  if (!s.AtEnd() || !Valid(v)) return std::nullopt;
  return v;
}

std::optional<SqlDateTime> ParseIsoDateTime(std::string_view text) {
  Scanner s(text);
  SqlDateTime v;
  s.SkipBlanks();
  if (!s.Number(4, 4, v.year) || !s.Char('-') || !s.Number(2, 2, v.month) || !s.Char('-') ||
      !s.Number(2, 2, v.day)) {
    return std::nullopt;
  }
  if (s.Char('T') || s.Char(' ')) {
    if (!s.Number(2, 2, v.hour) || !s.Char(':') || !s.Number(2, 2, v.minute)) return std::nullopt;
    if (s.Char(':') && !s.Number(2, 2, v.second)) return std::nullopt;
    if (s.Char('.')) {
      int fraction = 0;
      if (!s.Number(1, 9, fraction)) return std::nullopt;
    }
  }
  s.SkipBlanks();
  if (!s.AtEnd() || !Valid(v)) return std::nullopt;
  return v;
}

std::optional<SqlDateTime> ParseAnyDateTime(std::string_view text) {
  if (auto v = ParseIsoDateTime(text)) return v;
  return ParseUsDateTime(text);
}

std::string FormatIsoDateTime(const SqlDateTime& v) {
  // Every date the writers bind passes here: the usual fields are written
  // digit by digit, anything else as printf writes it.
  const auto twoDigits = [](int n) { return n >= 0 && n <= 99; };
  if (v.year >= 0 && v.year <= 9999 && twoDigits(v.month) && twoDigits(v.day) &&
      twoDigits(v.hour) && twoDigits(v.minute) && twoDigits(v.second)) {
    std::string text = "0000-00-00 00:00:00";
    const auto put = [&](std::size_t at, int n, std::size_t digits) {
      for (std::size_t i = digits; i-- > 0; n /= 10) text[at + i] = static_cast<char>('0' + n % 10);
    };
    put(0, v.year, 4);
    put(5, v.month, 2);
    put(8, v.day, 2);
    put(11, v.hour, 2);
    put(14, v.minute, 2);
    put(17, v.second, 2);
    return text;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", v.year, v.month, v.day, v.hour,
                v.minute, v.second);
  return buf;
}

std::string FormatUsDateTime(const SqlDateTime& v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %d:%02d:%02d", v.month, v.day, v.year, v.hour,
                v.minute, v.second);
  return buf;
}

double ToOleDate(const SqlDateTime& v) {
  const int64_t days = DaysFromCivil(v.year, v.month, v.day) - kOleEpochDays;
  const double fraction = (v.hour * 3600 + v.minute * 60 + v.second) / 86400.0;
  // Before the epoch the fraction counts away from zero (OLE DATE rule).
  return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

SqlDateTime FromOleDate(double oleDate) {
  if (!std::isfinite(oleDate)) return SqlDateTime{};
  double whole = std::trunc(oleDate);
  double fraction = std::fabs(oleDate - whole);
  int64_t seconds = std::llround(fraction * 86400.0);
  if (seconds >= 86400) {
    seconds -= 86400;
    whole += oleDate >= 0 ? 1 : -1;
  }
  SqlDateTime v;
  CivilFromDays(static_cast<int64_t>(whole) + kOleEpochDays, v.year, v.month, v.day);
  v.hour = static_cast<int>(seconds / 3600);
  v.minute = static_cast<int>(seconds / 60 % 60);
  v.second = static_cast<int>(seconds % 60);
  return v;
}

}  // namespace qm::db
