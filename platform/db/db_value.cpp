#include "platform/db/db_value.h"

#include <algorithm>
#include <cstdio>

#include "platform/base/text.h"

namespace qm::db {
namespace {

bool IsNumber(const DbValue& v) {
  return v.kind() == DbValue::Kind::Integer || v.kind() == DbValue::Kind::Real;
}

template <typename T>
int Compare3(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

std::string DbValue::ToDisplayText() const {
  switch (kind()) {
    case Kind::Null:
      return {};
    case Kind::Integer:
      return std::to_string(AsInteger());
    case Kind::Real: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.15g", AsReal());
      return buf;
    }
    case Kind::Text:
      return AsText();
    case Kind::Date:
      return FormatUsDateTime(FromOleDate(AsDate()));
    case Kind::Binary: {
      // Appended: g++ 12 at -O3 warns falsely on "literal" + temporary string.
      std::string text = "<";
      text += std::to_string(AsBinary().size());
      text += " bytes>";
      return text;
    }
  }
  return {};
}

int CompareDbValues(const DbValue& a, const DbValue& b) {
  if (IsNumber(a) && IsNumber(b)) {
    if (a.kind() == DbValue::Kind::Integer && b.kind() == DbValue::Kind::Integer) {
      return Compare3(a.AsInteger(), b.AsInteger());
    }
    const double x =
        a.kind() == DbValue::Kind::Integer ? static_cast<double>(a.AsInteger()) : a.AsReal();
    const double y =
        b.kind() == DbValue::Kind::Integer ? static_cast<double>(b.AsInteger()) : b.AsReal();
    return Compare3(x, y);
  }
  if (a.kind() != b.kind()) return Compare3(static_cast<int>(a.kind()), static_cast<int>(b.kind()));
  switch (a.kind()) {
    case DbValue::Kind::Null:
      return 0;
    case DbValue::Kind::Text: {
      const int c = qm::CompareNoCase(a.AsText(), b.AsText());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case DbValue::Kind::Date:
      return Compare3(a.AsDate(), b.AsDate());
    case DbValue::Kind::Binary:
      return Compare3(a.AsBinary(), b.AsBinary());
    default:
      return 0;
  }
}

}  // namespace qm::db
