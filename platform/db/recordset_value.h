// A recordset copied into a value: its columns and rows, owning no database
// and no COM memory. It is what travels when a recordset is handed to another
// process (as bytes: Serialize/Deserialize) and what a Recordset reopens to
// read a copy (Recordset::OpenValue).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/db_value.h"
#include "platform/db/export.h"

namespace qm::db {

struct QM_DB_API RecordsetColumn {
  std::string name;        // the name the result gives the column
  std::string baseTable;   // table it comes from (empty for an expression)
  std::string baseColumn;  // column it comes from (empty for an expression)
  std::int32_t type = 0;   // DataTypeEnum
  friend bool operator==(const RecordsetColumn&, const RecordsetColumn&) = default;
};

struct QM_DB_API RecordsetValue {
  std::vector<RecordsetColumn> columns;
  std::vector<std::vector<DbValue>> rows;

  // A compact binary form (version-tagged, little-endian).
  std::string Serialize() const;
  // Nothing when the bytes are not a whole, valid recordset.
  static std::optional<RecordsetValue> Deserialize(std::string_view bytes);

  friend bool operator==(const RecordsetValue&, const RecordsetValue&) = default;
};

// Appends the binary form of these columns and rows (what Serialize gives)
// to *out, reserving the exact size first, so a large recordset is written
// once and without copies on the way.
QM_DB_API void AppendRecordsetBytes(const std::vector<RecordsetColumn>& columns,
                                    const std::vector<std::vector<DbValue>>& rows,
                                    std::string* out);

}  // namespace qm::db
