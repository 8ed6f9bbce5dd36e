// One value of a row, as the database layer holds it before it becomes a
// VARIANT: NULL, a 64-bit integer, a double, UTF-8 text, a date (OLE DATE)
// or bytes. Recordsets keep their rows in this form, so a recordset copied
// into a value owns no COM memory and can travel as bytes.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/db/export.h"
#include "platform/db/sql_datetime.h"

namespace qm::db {

struct QM_DB_API DbDate {
  double ole = 0;  // days since 1899-12-30
  friend bool operator==(const DbDate&, const DbDate&) = default;
};

using DbBytes = std::vector<std::uint8_t>;

class QM_DB_API DbValue {
 public:
  enum class Kind { Null, Integer, Real, Text, Date, Binary };

  DbValue() = default;
  static DbValue Integer(std::int64_t v) { return DbValue(std::in_place_index<1>, v); }
  static DbValue Real(double v) { return DbValue(std::in_place_index<2>, v); }
  static DbValue Text(std::string v) { return DbValue(std::in_place_index<3>, std::move(v)); }
  static DbValue Date(double ole) { return DbValue(std::in_place_index<4>, DbDate{ole}); }
  static DbValue Date(const SqlDateTime& v) { return Date(ToOleDate(v)); }
  static DbValue Binary(DbBytes v) { return DbValue(std::in_place_index<5>, std::move(v)); }

  Kind kind() const { return static_cast<Kind>(m_value.index()); }
  bool IsNull() const { return kind() == Kind::Null; }

  std::int64_t AsInteger() const { return std::get<std::int64_t>(m_value); }
  double AsReal() const { return std::get<double>(m_value); }
  const std::string& AsText() const { return std::get<std::string>(m_value); }
  double AsDate() const { return std::get<DbDate>(m_value).ole; }
  const DbBytes& AsBinary() const { return std::get<DbBytes>(m_value); }

  // Text for messages and Find: numbers in decimal, dates as
  // "MM/dd/yyyy H:mm:ss", bytes as their count, NULL as "".
  std::string ToDisplayText() const;

  friend bool operator==(const DbValue&, const DbValue&) = default;

 private:
  using Storage = std::variant<std::monostate, std::int64_t, double, std::string, DbDate, DbBytes>;
  template <std::size_t I, typename T>
  DbValue(std::in_place_index_t<I> index, T&& v) : m_value(index, std::forward<T>(v)) {}
  Storage m_value;
};

// Orders two values by type and value: NULL first, numbers by value (integer
// and real compared as numbers), texts without regard to ASCII case, dates by
// time, bytes by content. Values of unrelated kinds order by kind.
QM_DB_API int CompareDbValues(const DbValue& a, const DbValue& b);

}  // namespace qm::db
