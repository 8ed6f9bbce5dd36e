#include "platform/db/recordset_value.h"

#include <cstring>

namespace qm::db {
namespace {

constexpr char kMagic[] = "QMRS1";
constexpr size_t kMagicSize = 5;

// Writes into a string sized in advance (no growth while writing).
class Writer {
 public:
  explicit Writer(std::string& out) : m_out(out) {}
  void U8(std::uint8_t v) { m_out.push_back(static_cast<char>(v)); }
  void U32(std::uint32_t v) {
    char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    m_out.append(b, 4);
  }
  void U64(std::uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    m_out.append(b, 8);
  }
  void Bytes(const void* data, size_t n) {
    U32(static_cast<std::uint32_t>(n));
    m_out.append(static_cast<const char*>(data), n);
  }
  void Text(const std::string& s) { Bytes(s.data(), s.size()); }

 private:
  std::string& m_out;
};

class Reader {
 public:
  explicit Reader(std::string_view b) : m_b(b) {}
  bool U8(std::uint8_t& v) {
    if (m_pos + 1 > m_b.size()) return false;
    v = static_cast<std::uint8_t>(m_b[m_pos++]);
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (m_pos + 4 > m_b.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i)
      v |= std::uint32_t(static_cast<std::uint8_t>(m_b[m_pos + i])) << (8 * i);
    m_pos += 4;
    return true;
  }
  bool U64(std::uint64_t& v) {
    if (m_pos + 8 > m_b.size()) return false;
    v = 0;
    for (int i = 0; i < 8; ++i)
      v |= std::uint64_t(static_cast<std::uint8_t>(m_b[m_pos + i])) << (8 * i);
    m_pos += 8;
    return true;
  }
  bool Text(std::string& s) {
    std::uint32_t n = 0;
    if (!U32(n) || n > m_b.size() - m_pos) return false;
    s.assign(m_b.substr(m_pos, n));
    m_pos += n;
    return true;
  }
  bool Skip(std::string_view expected) {
    if (m_b.substr(m_pos, expected.size()) != expected) return false;
    m_pos += expected.size();
    return true;
  }
  bool AtEnd() const { return m_pos == m_b.size(); }
  size_t Left() const { return m_b.size() - m_pos; }

 private:
  std::string_view m_b;
  size_t m_pos = 0;
};

std::uint64_t DoubleBits(double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}
double BitsDouble(std::uint64_t u) {
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

void PutValue(Writer& out, const DbValue& v) {
  out.U8(static_cast<std::uint8_t>(v.kind()));
  switch (v.kind()) {
    case DbValue::Kind::Null:
      break;
    case DbValue::Kind::Integer:
      out.U64(static_cast<std::uint64_t>(v.AsInteger()));
      break;
    case DbValue::Kind::Real:
      out.U64(DoubleBits(v.AsReal()));
      break;
    case DbValue::Kind::Text:
      out.Text(v.AsText());
      break;
    case DbValue::Kind::Date:
      out.U64(DoubleBits(v.AsDate()));
      break;
    case DbValue::Kind::Binary:
      out.Bytes(v.AsBinary().data(), v.AsBinary().size());
      break;
  }
}

size_t ValueSize(const DbValue& v) {
  switch (v.kind()) {
    case DbValue::Kind::Null:
      return 1;
    case DbValue::Kind::Text:
      return 1 + 4 + v.AsText().size();
    case DbValue::Kind::Binary:
      return 1 + 4 + v.AsBinary().size();
    default:
      return 1 + 8;
  }
}

bool ReadValue(Reader& r, DbValue& v) {
  std::uint8_t kind = 0;
  if (!r.U8(kind)) return false;
  std::uint64_t u = 0;
  std::string s;
  switch (static_cast<DbValue::Kind>(kind)) {
    case DbValue::Kind::Null:
      v = DbValue();
      return true;
    case DbValue::Kind::Integer:
      if (!r.U64(u)) return false;
      v = DbValue::Integer(static_cast<std::int64_t>(u));
      return true;
    case DbValue::Kind::Real:
      if (!r.U64(u)) return false;
      v = DbValue::Real(BitsDouble(u));
      return true;
    case DbValue::Kind::Text:
      if (!r.Text(s)) return false;
      v = DbValue::Text(std::move(s));
      return true;
    case DbValue::Kind::Date:
      if (!r.U64(u)) return false;
      v = DbValue::Date(BitsDouble(u));
      return true;
    case DbValue::Kind::Binary:
      if (!r.Text(s)) return false;
      v = DbValue::Binary(DbBytes(s.begin(), s.end()));
      return true;
  }
  return false;
}

}  // namespace

void AppendRecordsetBytes(const std::vector<RecordsetColumn>& columns,
                          const std::vector<std::vector<DbValue>>& rows, std::string* out) {
  size_t size = kMagicSize + 4 + 4;
  for (const RecordsetColumn& c : columns)
    size += 4 + c.name.size() + 4 + c.baseTable.size() + 4 + c.baseColumn.size() + 4;
  for (const auto& row : rows)
    for (const DbValue& v : row) size += ValueSize(v);
  out->reserve(out->size() + size);
  out->append(kMagic, kMagicSize);
  Writer w(*out);
  w.U32(static_cast<std::uint32_t>(columns.size()));
  for (const RecordsetColumn& c : columns) {
    w.Text(c.name);
    w.Text(c.baseTable);
    w.Text(c.baseColumn);
    w.U32(static_cast<std::uint32_t>(c.type));
  }
  w.U32(static_cast<std::uint32_t>(rows.size()));
  for (const auto& row : rows)
    for (const DbValue& v : row) PutValue(w, v);
}

std::string RecordsetValue::Serialize() const {
  std::string out;
  AppendRecordsetBytes(columns, rows, &out);
  return out;
}

std::optional<RecordsetValue> RecordsetValue::Deserialize(std::string_view bytes) {
  Reader r(bytes);
  if (!r.Skip(std::string_view(kMagic, kMagicSize))) return std::nullopt;
  RecordsetValue v;
  std::uint32_t ncol = 0;
  if (!r.U32(ncol) || ncol > r.Left()) return std::nullopt;
  v.columns.resize(ncol);
  for (RecordsetColumn& c : v.columns) {
    std::uint32_t type = 0;
    if (!r.Text(c.name) || !r.Text(c.baseTable) || !r.Text(c.baseColumn) || !r.U32(type)) {
      return std::nullopt;
    }
    c.type = static_cast<std::int32_t>(type);
  }
  std::uint32_t nrow = 0;
  if (!r.U32(nrow)) return std::nullopt;
  if (ncol == 0 && nrow != 0) return std::nullopt;
  if (ncol != 0 && nrow > r.Left() / ncol) return std::nullopt;  // every value takes a byte
  v.rows.resize(nrow);
  for (auto& row : v.rows) {
    row.resize(ncol);
    for (DbValue& value : row) {
      if (!ReadValue(r, value)) return std::nullopt;
    }
  }
  if (!r.AtEnd()) return std::nullopt;
  return v;
}

}  // namespace qm::db
