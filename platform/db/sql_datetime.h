// Date and time values as the database layer stores and compares them.
//
// The system writes times as text in the picture "MM/dd/yyyy H:mm:ss" (US
// month first, 24-hour clock). SQLite has no date type, so the layer stores
// every date as ISO text "yyyy-MM-dd HH:mm:ss", which sorts and compares in
// time order, and hands dates to callers as OLE DATE values (days since
// 1899-12-30, the time of day as the fraction).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/db/export.h"

namespace qm::db {

struct QM_DB_API SqlDateTime {
  int year = 1899;
  int month = 12;
  int day = 30;
  int hour = 0;
  int minute = 0;
  int second = 0;

  friend bool operator==(const SqlDateTime&, const SqlDateTime&) = default;
};

// "M/d/yyyy", optionally followed by " H:mm" or " H:mm:ss" and an optional
// " AM"/" PM"; one- or two-digit month, day, hour; surrounding blanks allowed.
// Fields out of range (month 13, February 30, hour 24...) give nothing.
QM_DB_API std::optional<SqlDateTime> ParseUsDateTime(std::string_view text);

// "yyyy-MM-dd", optionally followed by " HH:mm:ss" (or 'T' as separator and
// a fraction of seconds, which is dropped).
QM_DB_API std::optional<SqlDateTime> ParseIsoDateTime(std::string_view text);

// Either of the two forms above.
QM_DB_API std::optional<SqlDateTime> ParseAnyDateTime(std::string_view text);

// "yyyy-MM-dd HH:mm:ss", the stored form.
QM_DB_API std::string FormatIsoDateTime(const SqlDateTime& value);

// "MM/dd/yyyy H:mm:ss", the system's own text form.
QM_DB_API std::string FormatUsDateTime(const SqlDateTime& value);

// OLE DATE conversion (whole seconds, rounded to the nearest second).
QM_DB_API double ToOleDate(const SqlDateTime& value);
QM_DB_API SqlDateTime FromOleDate(double oleDate);

}  // namespace qm::db
