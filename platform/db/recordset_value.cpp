#include "platform/db/recordset_value.h"

#include <cstring>

namespace qm::db {
namespace {

constexpr char kMagic[] = "QMRS1";
constexpr size_t kMagicSize = 5;

void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutBytes(std::string& out, const void* data, size_t n) {
  PutU32(out, static_cast<std::uint32_t>(n));
  out.append(static_cast<const char*>(data), n);
}
void PutText(std::string& out, const std::string& s) { PutBytes(out, s.data(), s.size()); }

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

void PutValue(std::string& out, const DbValue& v) {
  out += static_cast<char>(v.kind());
  switch (v.kind()) {
    case DbValue::Kind::Null:
      break;
    case DbValue::Kind::Integer:
      PutU64(out, static_cast<std::uint64_t>(v.AsInteger()));
      break;
    case DbValue::Kind::Real:
      PutU64(out, DoubleBits(v.AsReal()));
      break;
    case DbValue::Kind::Text:
      PutText(out, v.AsText());
      break;
    case DbValue::Kind::Date:
      PutU64(out, DoubleBits(v.AsDate()));
      break;
    case DbValue::Kind::Binary:
      PutBytes(out, v.AsBinary().data(), v.AsBinary().size());
      break;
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

std::string RecordsetValue::Serialize() const {
  std::string out(kMagic, kMagicSize);
  PutU32(out, static_cast<std::uint32_t>(columns.size()));
  for (const RecordsetColumn& c : columns) {
    PutText(out, c.name);
    PutText(out, c.baseTable);
    PutText(out, c.baseColumn);
    PutU32(out, static_cast<std::uint32_t>(c.type));
  }
  PutU32(out, static_cast<std::uint32_t>(rows.size()));
  for (const auto& row : rows) {
    for (const DbValue& v : row) PutValue(out, v);
  }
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
