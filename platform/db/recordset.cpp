/*
 * Runs a query, reads its whole result into memory and lets the caller move through, search, sort
 * and edit the rows in the manner of ADO. OpenStatement fills m_columns and m_rows, and Field
 * objects read and write the row at m_pos through their owner. An edit changes the row in memory
 * first; Update then sends it to the database by the table's integer key, and moving, finding or
 * sorting does so implicitly. After a delete, m_pos already points at the following row, and
 * m_deletedCurrent tells the other methods that there is no current record.
 */
#include "platform/db/recordset.h"

#include <algorithm>
#include <cstdlib>

#include "platform/base/text.h"
#include "platform/db/db_errors.h"
#include "platform/db/db_variant.h"
#include "platform/db/internal/backend.h"
#include "platform/db/sql_tokenizer.h"

namespace qm::db {
namespace {

constexpr char kClosedText[] = "Operation is not allowed when the object is closed.";
constexpr char kNoCurrentText[] =
    "Either BOF or EOF is True, or the current record has been deleted. Requested operation "
    "requires a current record.";
constexpr char kNotUpdatableText[] =
    "Current Recordset does not support updating. This may be a limitation of the provider, or of "
    "the selected locktype.";
constexpr char kRowGoneText[] =
    "Row cannot be located for updating. Some values may have been changed since it was last read.";

// Matches fragments of the declared type, which must come in lower case: "nvarchar(50)" contains
// "char" and is text, "varbinary" contains "binary". A type without a known fragment, such as
// "decimal(10,2)", gives adVariant, and OpenStatement then looks at the values.
std::int32_t TypeFromDecl(const std::string& t, bool isDate) {
  if (isDate) return adDBTimeStamp;
  if (t.empty()) return adVariant;
  if (t.find("int") != std::string::npos) return adInteger;
  if (t.find("char") != std::string::npos || t.find("text") != std::string::npos ||
      t.find("clob") != std::string::npos) {
    return adVarWChar;
  }
  if (t.find("blob") != std::string::npos || t.find("binary") != std::string::npos) {
    return adLongVarBinary;
  }
  if (t.find("real") != std::string::npos || t.find("floa") != std::string::npos ||
      t.find("doub") != std::string::npos) {
    return adDouble;
  }
  return adVariant;
}

std::int32_t TypeFromValue(const DbValue& v) {
  switch (v.kind()) {
    case DbValue::Kind::Integer:
      return adInteger;
    case DbValue::Kind::Real:
      return adDouble;
    case DbValue::Kind::Text:
      return adVarWChar;
    case DbValue::Kind::Date:
      return adDBTimeStamp;
    case DbValue::Kind::Binary:
      return adLongVarBinary;
    default:
      return adVariant;
  }
}

using internal::QuoteName;

// "*" or "%" any run, "_" or "?" one character; without case.
bool LikeMatch(std::string_view text, std::string_view pattern) {
  // starP remembers the last run sign and starT the text position it has swallowed up to. On a
  // mismatch the run takes one more character and matching resumes after the sign, so no recursion
  // is needed. For "abcb" and "*b", the match at the first b fails because text is left over, and
  // the run grows until the last b fits.
  size_t t = 0, p = 0, starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '*' || pattern[p] == '%')) {
      starP = p++;
      starT = t;
    } else if (p < pattern.size() && (pattern[p] == '_' || pattern[p] == '?' ||
                                      qm::AsciiToLower(pattern[p]) == qm::AsciiToLower(text[t]))) {
      ++p;
      ++t;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && (pattern[p] == '*' || pattern[p] == '%')) ++p;
  // A match needs the whole pattern used up; run signs left at the end match nothing and were
  // skipped above.
  return p == pattern.size();
}

// One parsed Find condition. A null value means that no value has been read yet, which Find relies
// on while parsing.
struct Criterion {
  int column = -1;
  std::string op;
  DbValue value;
};

// A criterion's value made comparable with a column's values.
DbValue CoerceForColumn(const DbValue& v, std::int32_t columnType) {
  // Turns text into a date only for a date column. Text that doesn't parse stays text.
  if (v.kind() == DbValue::Kind::Text && columnType == adDBTimeStamp) {
    if (auto d = ParseAnyDateTime(v.AsText())) return DbValue::Date(*d);
  }
  return v;
}

}  // namespace

// ---- Field / Fields ----

const std::string& Field::GetName() const { return m_owner->m_columns[m_index].name; }
std::int32_t Field::GetType() const { return m_owner->m_columns[m_index].type; }
// A Field holds no value, only its owner and column index, so the same Field shows another value
// after each move.
DbValue Field::GetDbValue() const { return m_owner->ValueAt(m_index); }
void Field::PutDbValue(DbValue value) { m_owner->SetValue(m_index, std::move(value)); }
_variant_t Field::GetValue() const { return ToVariant(GetDbValue()); }
void Field::PutValue(const _variant_t& value) { PutDbValue(FromVariant(value)); }

// The reference points into m_items, which closing or reopening the recordset clears, so it must
// not be kept beyond that.
Field& Fields::GetItem(std::int32_t index) {
  if (m_owner) m_owner->RequireOpen();
  if (index < 0 || index >= GetCount()) {
    RaiseDbError(adErrItemNotFound,
                 "Item cannot be found in the collection corresponding to the requested name or "
                 "ordinal.");
  }
  return m_items[static_cast<size_t>(index)];
}

Field& Fields::GetItem(std::string_view name) {
  if (m_owner) m_owner->RequireOpen();
  for (Field& f : m_items) {
    if (qm::EqualsNoCase(f.GetName(), name)) return f;
  }
  RaiseDbError(adErrItemNotFound,
               "Item cannot be found in the collection corresponding to the requested name or "
               "ordinal.");
}

// ---- Recordset: open and close ----

Recordset::Recordset() { m_fields.m_owner = this; }
Recordset::~Recordset() = default;

void Recordset::Open(std::string_view source, Connection& activeConnection, std::int32_t cursorType,
                     std::int32_t lockType, std::int32_t options) {
  if (m_open) RaiseDbError(adErrObjectOpen, "Operation is not allowed when the object is open.");
  auto db = activeConnection.Database();
  // The unspecified values are ruled out before the bit test, so that their own bits can't be
  // taken for the table flags.
  bool table = options != adCmdUnknown && options != adOptionUnspecified &&
               (options & (adCmdTable | adCmdTableDirect)) != 0;
  if (options == adCmdUnknown || options == adOptionUnspecified) {
    // Unknown command type: a lone name is a table, as ADO finds out.
    std::vector<SqlToken> sig;
    for (const SqlToken& t : TokenizeSql(source)) {
      if (t.kind != SqlTokenKind::Space) sig.push_back(t);
    }
    // "Orders" or "[Orders]" opens the table, while "select * from Orders" has more than one token
    // and runs as written.
    table = sig.size() == 1 &&
            (sig[0].kind == SqlTokenKind::Word || sig[0].kind == SqlTokenKind::Identifier) &&
            !IsWord(sig[0], "select");
  }
  const std::string sql = activeConnection.Translate(table ? TableCommandText(source) : std::string(source));
  m_cursorType = cursorType == adOpenUnspecified ? adOpenForwardOnly : cursorType;
  // No parameter values are passed, so a source with "?" markers is refused inside OpenStatement.
  OpenStatement(db, sql, {}, lockType == adLockUnspecified ? adLockReadOnly : lockType, nullptr,
                false);
  // OpenStatement leaves the recordset closed when the statement yields no columns. The statement
  // has run by then, so a writing command has taken effect even though this raises.
  if (!m_open) {
    RaiseDbError(adErrIllegalOperation, "The command returned no rows to open a recordset on.");
  }
}

void Recordset::Open(std::string_view source, std::string_view connectionString,
                     std::int32_t cursorType, std::int32_t lockType, std::int32_t options) {
  if (m_open) RaiseDbError(adErrObjectOpen, "Operation is not allowed when the object is open.");
  auto own = std::make_unique<Connection>();
  own->Open(connectionString);
  Open(source, *own, cursorType, lockType, options);
  // Kept only after the open has succeeded; if that raises, the local pointer closes the private
  // connection on the way out.
  m_ownConnection = std::move(own);
}

// Opens on rows handed over by the caller instead of a query. There is no database behind them, so
// the recordset is read-only, but moving, finding and sorting work as usual.
void Recordset::OpenValue(RecordsetValue value) {
  if (m_open) RaiseDbError(adErrObjectOpen, "Operation is not allowed when the object is open.");
  ResetState();
  m_columns = std::move(value.columns);
  m_rows = std::move(value.rows);
  for (int i = 0; i < static_cast<int>(m_columns.size()); ++i)
    m_fields.m_items.push_back(Field(this, i));
  m_lockType = adLockReadOnly;
  m_cursorType = adOpenStatic;
  m_pos = m_rows.empty() ? -1 : 0;
  m_open = true;
}

// Clears the rows, the columns and the edit state. It leaves m_open, m_db and the lock and cursor
// types to its callers.
void Recordset::ResetState() {
  m_columns.clear();
  m_rows.clear();
  m_fields.m_items.clear();
  m_pos = -1;
  m_deletedCurrent = false;
  m_sort.clear();
  m_baseTable.clear();
  m_keyColumn = -1;
  m_editMode = adEditNone;
  m_editOriginal.clear();
  m_changed.clear();
}

void Recordset::OpenStatement(const std::shared_ptr<internal::Backend>& db,
                              const std::string& sql,
                              const std::vector<const DbValue*>& parameters,
                              std::int32_t lockType, std::int32_t* recordsAffected,
                              bool discardRows) {
  // Everything is read into locals first, and the members change only after the last step. A
  // statement that fails halfway therefore leaves the recordset as it was.
  internal::StatementPtr prepared = db->Prepare(sql);
  internal::BackendStatement& stmt = *prepared;
  const int markers = stmt.ParameterCount();
  if (markers != static_cast<int>(parameters.size())) {
    RaiseDbError(DB_E_ERRORSINCOMMAND, "The command has " + std::to_string(markers) +
                                           " parameter markers and " +
                                           std::to_string(parameters.size()) + " values");
  }
  // The values outlive the statement, which is given back before this returns.
  for (size_t i = 0; i < parameters.size(); ++i) stmt.BindKept(static_cast<int>(i) + 1, *parameters[i]);

  // Zero columns means a statement without a result set, such as an UPDATE.
  const int ncol = stmt.ColumnCount();
  const bool query = ncol > 0;
  std::vector<std::vector<DbValue>> rows;
  // Steps to the end even when the rows are discarded, so that the statement completes and its row
  // count is final.
  while (stmt.Step()) {
    if (discardRows) continue;
    std::vector<DbValue> row;
    row.reserve(static_cast<size_t>(ncol));
    for (int i = 0; i < ncol; ++i) row.push_back(stmt.Column(i));
    rows.push_back(std::move(row));
  }
  // -1 says that the statement only reads and a count of changed rows doesn't apply.
  if (recordsAffected) *recordsAffected = stmt.ReadOnly() ? -1 : stmt.RowsChanged();
  if (!query || discardRows) return;

  ResetState();
  m_db = db;
  for (int i = 0; i < ncol; ++i) {
    internal::ColumnMeta meta = stmt.Meta(i);
    RecordsetColumn c;
    c.name = std::move(meta.name);
    c.baseTable = std::move(meta.baseTable);
    c.baseColumn = std::move(meta.baseColumn);
    c.type = TypeFromDecl(meta.declType, meta.isDate);
    // An expression or an unknown declared type takes the type of its first non-null value: NULL,
    // 7, 8 gives adInteger. A column with nothing but nulls stays adVariant.
    if (c.type == adVariant) {
      for (const auto& row : rows) {
        if (!row[static_cast<size_t>(i)].IsNull()) {
          c.type = TypeFromValue(row[static_cast<size_t>(i)]);
          break;
        }
      }
    }
    m_columns.push_back(std::move(c));
    m_fields.m_items.push_back(Field(this, i));
  }
  m_rows = std::move(rows);
  m_lockType = lockType;
  // Only a recordset that can write needs its table's key; a read-only one
  // (every Execute) spares the PRAGMA query.
  if (lockType != adLockReadOnly) DetectBaseTable();
  m_pos = m_rows.empty() ? -1 : 0;
  m_open = true;
}

// Makes the recordset updatable only when all columns come from one table and its integer key is
// among them, because Update and Delete find the row by that key. Otherwise m_keyColumn stays -1
// and RequireUpdatable refuses writes. "select Name from T" without the key is such a case.
void Recordset::DetectBaseTable() {
  std::string table;
  for (const RecordsetColumn& c : m_columns) {
    if (c.baseTable.empty()) return;  // an expression: not writable
    if (table.empty()) {
      table = c.baseTable;
    } else if (!qm::EqualsNoCase(table, c.baseTable)) {
      return;  // a join
    }
  }
  if (table.empty()) return;
  const std::string key = m_db->IntegerKey(table);
  if (key.empty()) return;
  for (int i = 0; i < static_cast<int>(m_columns.size()); ++i) {
    if (qm::EqualsNoCase(m_columns[static_cast<size_t>(i)].baseColumn, key)) {
      m_baseTable = table;
      m_keyColumn = i;
      return;
    }
  }
}

// Raises when already closed. A pending edit is dropped, not written.
void Recordset::Close() {
  RequireOpen();
  ResetState();
  m_open = false;
  m_db.reset();
  m_ownConnection.reset();
}

// ---- position ----

void Recordset::RequireOpen() const {
  if (!m_open) RaiseDbError(adErrObjectClosed, kClosedText);
}

bool Recordset::HasCurrent() const {
  // The deleted flag is needed because m_pos is usually still a valid index after a delete, but of
  // the next row.
  return m_pos >= 0 && m_pos < static_cast<std::int64_t>(m_rows.size()) && !m_deletedCurrent;
}

void Recordset::RequireCurrent() const {
  RequireOpen();
  if (!HasCurrent()) RaiseDbError(adErrNoCurrentRecord, kNoCurrentText);
}

std::int32_t Recordset::GetRecordCount() const {
  RequireOpen();
  return static_cast<std::int32_t>(m_rows.size());
}

bool Recordset::GetEndOfFile() const {
  RequireOpen();
  // An empty recordset reports both EOF and BOF, whatever m_pos is.
  return m_rows.empty() || m_pos >= static_cast<std::int64_t>(m_rows.size());
}

bool Recordset::GetBOF() const {
  RequireOpen();
  return m_rows.empty() || m_pos < 0;
}

// Counts from 1, so m_pos 4 gives 5. Returns -1 when empty or before the first row and -3 past the
// last.
std::int32_t Recordset::GetAbsolutePosition() const {
  RequireOpen();
  if (m_rows.empty() || m_pos < 0) return -1;
  if (m_pos >= static_cast<std::int64_t>(m_rows.size())) return -3;
  return static_cast<std::int32_t>(m_pos + 1);
}

// Must run before m_pos changes, because Update writes the row at m_pos. If the write fails it
// raises, and the caller stays on the row with the edit still pending.
void Recordset::FinishPendingEdit() {
  if (m_editMode != adEditNone) Update();
}

void Recordset::MoveFirst() {
  RequireOpen();
  FinishPendingEdit();
  m_deletedCurrent = false;
  m_pos = m_rows.empty() ? -1 : 0;
}

void Recordset::MoveLast() {
  RequireOpen();
  FinishPendingEdit();
  m_deletedCurrent = false;
  // Gives -1 for an empty recordset, the same position MoveFirst sets.
  m_pos = static_cast<std::int64_t>(m_rows.size()) - 1;
}

void Recordset::MoveNext() { Move(1); }
void Recordset::MovePrevious() { Move(-1); }

void Recordset::Move(std::int32_t n) {
  RequireOpen();
  FinishPendingEdit();
  const auto size = static_cast<std::int64_t>(m_rows.size());
  if (n == 0) {
    if (!HasCurrent()) RaiseDbError(adErrNoCurrentRecord, kNoCurrentText);
    return;
  }
  std::int64_t from = m_pos;
  if (m_deletedCurrent) {
    // The deleted row's place is between m_pos - 1 and m_pos.
    from = n > 0 ? m_pos - 1 : m_pos;
    m_deletedCurrent = false;
  } else if (size == 0) {
    RaiseDbError(adErrNoCurrentRecord, kNoCurrentText);
  }
  // Stepping onto EOF or BOF is allowed once; moving further in the same direction from there
  // raises.
  if (n > 0 && from >= size) RaiseDbError(adErrNoCurrentRecord, kNoCurrentText);
  if (n < 0 && from < 0) RaiseDbError(adErrNoCurrentRecord, kNoCurrentText);
  // The sum is 64-bit, so a large n can't overflow before it is cut to the range. With 3 rows and
  // m_pos 1, Move(5) gives 6 and ends at 3.
  std::int64_t to = from + n;
  if (to >= size) to = size;  // past the last row: EOF
  if (to < 0) to = -1;        // before the first row: BOF
  m_pos = to;
}

// ---- Find and Sort ----

void Recordset::Find(std::string_view criteria, std::int32_t skipRecords, std::int32_t direction) {
  // Parses the whole criterion before moving, so a malformed one leaves the position alone. A
  // search without a match ends at EOF, or at BOF when going backward.
  RequireOpen();
  FinishPendingEdit();
  // "name op value"
  const std::vector<SqlToken> toks = TokenizeSql(criteria);
  std::vector<SqlToken> sig;
  for (const SqlToken& t : toks) {
    if (t.kind != SqlTokenKind::Space && t.kind != SqlTokenKind::Comment) sig.push_back(t);
  }
  auto bad = [&]() {
    RaiseDbError(adErrInvalidArgument,
                 "Find criterion '" + std::string(criteria) + "' is not of the form name op value");
  };
  if (sig.size() < 3 ||
      (sig[0].kind != SqlTokenKind::Word && sig[0].kind != SqlTokenKind::Identifier)) {
    bad();
  }
  Criterion c;
  const std::string name = SqlIdentifierName(sig[0].text);
  for (int i = 0; i < static_cast<int>(m_columns.size()); ++i) {
    if (qm::EqualsNoCase(m_columns[static_cast<size_t>(i)].name, name)) {
      c.column = i;
      break;
    }
  }
  if (c.column < 0) {
    RaiseDbError(adErrItemNotFound,
                 "Item cannot be found in the collection corresponding to the requested name or "
                 "ordinal.");
  }
  size_t v = 1;
  if (IsWord(sig[1], "like")) {
    c.op = "like";
  } else if (sig[1].kind == SqlTokenKind::Punct &&
             (sig[1].text == "=" || sig[1].text == "<>" || sig[1].text == "!=" ||
              sig[1].text == "<" || sig[1].text == ">" || sig[1].text == "<=" ||
              sig[1].text == ">=")) {
    c.op = std::string(sig[1].text);
    if (c.op == "!=") c.op = "<>";
  } else {
    bad();
  }
  v = 2;
  // The value: the rest of the criterion after the operator.
  std::string_view rest =
      criteria.substr(static_cast<size_t>(sig[v].text.data() - criteria.data()));
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  bool negative = false;
  // A #date# may be split into several tokens, so it is read from the raw text. Setting v to the
  // last token lets the check for leftovers pass.
  if (rest.size() >= 2 && rest.front() == '#' && rest.back() == '#') {
    auto d = ParseAnyDateTime(rest.substr(1, rest.size() - 2));
    if (!d) bad();
    c.value = DbValue::Date(*d);
    v = sig.size() - 1;
  } else if (sig[v].kind == SqlTokenKind::Punct && (sig[v].text == "-" || sig[v].text == "+")) {
    negative = sig[v].text == "-";
    ++v;
    if (v >= sig.size() || sig[v].kind != SqlTokenKind::Number) bad();
  }
  // Still null means that no #date# was read. "-3" arrives as a sign and a number and is joined to
  // Integer -3; a point or an exponent, as in "2.5", makes it a Real.
  if (c.value.IsNull()) {
    if (sig[v].kind == SqlTokenKind::Number) {
      const std::string num = (negative ? "-" : "") + std::string(sig[v].text);
      if (num.find_first_of(".eE") == std::string::npos) {
        c.value = DbValue::Integer(std::strtoll(num.c_str(), nullptr, 10));
      } else {
        c.value = DbValue::Real(std::strtod(num.c_str(), nullptr));
      }
    } else if (sig[v].kind == SqlTokenKind::String) {
      c.value = CoerceForColumn(DbValue::Text(SqlStringValue(sig[v].text)),
                                m_columns[static_cast<size_t>(c.column)].type);
    } else {
      bad();
    }
  }
  // Exactly one condition is accepted: the leftover tokens of "A = 1 and B = 2" are an error.
  if (v + 1 != sig.size()) bad();

  const auto size = static_cast<std::int64_t>(m_rows.size());
  std::int64_t start = m_pos;
  if (m_deletedCurrent) {
    // The gap left by a delete lies between two rows: a forward search starts at the row after it,
    // a backward search at the row before it.
    start = direction == adSearchBackward ? m_pos - 1 : m_pos;
    m_deletedCurrent = false;
  } else if (direction == adSearchBackward) {
    if (start < 0 || size == 0) RaiseDbError(adErrNoCurrentRecord, kNoCurrentText);
    start -= skipRecords;
  } else {
    if (start >= size || size == 0) RaiseDbError(adErrNoCurrentRecord, kNoCurrentText);
    // From BOF a forward search begins at the first row, before skipRecords is added.
    if (start < 0) start = 0;
    start += skipRecords;
  }
  const int step = direction == adSearchBackward ? -1 : 1;
  // A skip that leads outside the rows makes the loop end at once, which counts as not found.
  for (std::int64_t i = start; i >= 0 && i < size; i += step) {
    const DbValue& cell = m_rows[static_cast<size_t>(i)][static_cast<size_t>(c.column)];
    bool hit = false;
    if (c.op == "like") {
      // A null cell never matches, not even with "<>". For "like", both sides are compared as
      // display text, so numbers can be matched too.
      hit = !cell.IsNull() && LikeMatch(cell.ToDisplayText(), c.value.ToDisplayText());
    } else if (!cell.IsNull() && !c.value.IsNull()) {
      const int cmp = CompareDbValues(cell, c.value);
      hit = (c.op == "=" && cmp == 0) || (c.op == "<>" && cmp != 0) || (c.op == "<" && cmp < 0) ||
            (c.op == ">" && cmp > 0) || (c.op == "<=" && cmp <= 0) || (c.op == ">=" && cmp >= 0);
    }
    if (hit) {
      m_pos = i;
      return;
    }
  }
  m_pos = direction == adSearchBackward ? -1 : size;
}

// Sorts the rows in memory once; a row added later goes to the end. An empty text gives no keys,
// so the order stays and only the position returns to the first row.
void Recordset::PutSort(std::string_view sort) {
  RequireOpen();
  FinishPendingEdit();
  struct Key {
    int column;
    bool descending;
  };
  std::vector<Key> keys;
  size_t i = 0;
  // The last part has no comma and sets i to size + 1, which ends the loop. Empty parts, as in
  // "A,,B", are skipped.
  while (i <= sort.size()) {
    size_t comma = sort.find(',', i);
    if (comma == std::string_view::npos) comma = sort.size();
    std::vector<SqlToken> sig;
    for (const SqlToken& t : TokenizeSql(sort.substr(i, comma - i))) {
      if (t.kind != SqlTokenKind::Space) sig.push_back(t);
    }
    i = comma + 1;
    if (sig.empty()) continue;
    const std::string name = SqlIdentifierName(sig[0].text);
    Key key{-1, false};
    for (int c = 0; c < static_cast<int>(m_columns.size()); ++c) {
      if (qm::EqualsNoCase(m_columns[static_cast<size_t>(c)].name, name)) key.column = c;
    }
    if (key.column < 0 || sig.size() > 2 ||
        (sig.size() == 2 && !IsWord(sig[1], "asc") && !IsWord(sig[1], "desc"))) {
      RaiseDbError(adErrInvalidArgument,
                   "Sort '" + std::string(sort) + "' names no column of the recordset");
    }
    key.descending = sig.size() == 2 && IsWord(sig[1], "desc");
    keys.push_back(key);
  }
  // Runs only after all keys are parsed, so a bad sort text changes nothing. Rows equal in every
  // key keep their order. With "City desc, Id", Id decides only between rows of the same City.
  std::stable_sort(m_rows.begin(), m_rows.end(),
                   [&](const std::vector<DbValue>& a, const std::vector<DbValue>& b) {
                     for (const Key& k : keys) {
                       const int cmp = CompareDbValues(a[static_cast<size_t>(k.column)],
                                                       b[static_cast<size_t>(k.column)]);
                       if (cmp != 0) return k.descending ? cmp > 0 : cmp < 0;
                     }
                     return false;
                   });
  m_sort = std::string(sort);
  m_deletedCurrent = false;
  m_pos = m_rows.empty() ? -1 : 0;
}

// ---- values and writes ----

Fields& Recordset::GetFields() {
  RequireOpen();
  return m_fields;
}

// Returns a copy, including a change that Update hasn't written yet.
DbValue Recordset::ValueAt(int column) const {
  RequireCurrent();
  return m_rows[static_cast<size_t>(m_pos)][static_cast<size_t>(column)];
}

void Recordset::RequireUpdatable() const {
  // Read-only lock, no key found by DetectBaseTable, or rows that came without a database: each
  // alone rules out writing.
  if (m_lockType == adLockReadOnly || m_keyColumn < 0 || !m_db) {
    RaiseDbError(adErrFeatureNotAvailable, kNotUpdatableText);
  }
}

void Recordset::SetValue(int column, DbValue value) {
  RequireCurrent();
  RequireUpdatable();
  const RecordsetColumn& col = m_columns[static_cast<size_t>(column)];
  // Converted before the edit begins, so text that is no date raises without leaving an edit in
  // progress.
  if (col.type == adDBTimeStamp && value.kind() == DbValue::Kind::Text) {
    auto d = ParseAnyDateTime(value.AsText());
    if (!d) {
      RaiseDbError(adErrDataConversion,
                   "'" + value.AsText() + "' is not a date for field " + col.name);
    }
    value = DbValue::Date(*d);
  }
  auto& row = m_rows[static_cast<size_t>(m_pos)];
  if (m_editMode == adEditNone) {
    // Copied at the first change only. CancelUpdate restores this row, and Update takes the key
    // from it.
    m_editOriginal = row;
    m_editMode = adEditInProgress;
  }
  row[static_cast<size_t>(column)] = std::move(value);
  m_changed.insert(column);
}

void Recordset::AddNew() {
  RequireOpen();
  RequireUpdatable();
  // An earlier edit must be written while m_pos still points at its row.
  FinishPendingEdit();
  // The new row starts with null in every column and exists only in memory until Update inserts
  // it.
  m_rows.emplace_back(m_columns.size());
  m_pos = static_cast<std::int64_t>(m_rows.size()) - 1;
  m_deletedCurrent = false;
  m_editOriginal.clear();
  m_changed.clear();
  m_editMode = adEditAdd;
}

// Writes the pending edit and does nothing without one. If the database refuses, the edit state
// stays, so the caller can correct the values or call CancelUpdate.
void Recordset::Update() {
  RequireOpen();
  if (m_editMode == adEditNone) return;
  RequireUpdatable();
  auto& row = m_rows[static_cast<size_t>(m_pos)];
  std::vector<DbValue> values;
  if (m_editMode == adEditAdd) {
    std::vector<std::string> columns, readColumns;
    // Only the fields that were set are inserted, which leaves the others to the table's defaults.
    for (int c : m_changed) {
      columns.push_back(m_columns[static_cast<size_t>(c)].baseColumn);
      values.push_back(row[static_cast<size_t>(c)]);
    }
    for (const RecordsetColumn& c : m_columns) readColumns.push_back(c.baseColumn);
    // The row is replaced by what InsertRow returns, so the new key and the defaults become
    // visible. readColumns follows the order of m_columns to keep each value under its column.
    row = m_db->InsertRow(m_baseTable, columns, values, readColumns,
                          m_columns[static_cast<size_t>(m_keyColumn)].baseColumn);
  } else if (!m_changed.empty()) {
    std::string sets;
    for (int c : m_changed) {
      // The value is added before its marker is written, so values.size() is the marker's number,
      // counted from 1. With two changed fields they take 1 and 2, and the key takes 3.
      values.push_back(row[static_cast<size_t>(c)]);
      sets += (sets.empty() ? "" : ", ") + QuoteName(m_columns[static_cast<size_t>(c)].baseColumn) +
              " = " + m_db->ParameterMarker(static_cast<int>(values.size()));
    }
    const std::string sql = "UPDATE " + QuoteName(m_baseTable) + " SET " + sets + " WHERE " +
                            QuoteName(m_columns[static_cast<size_t>(m_keyColumn)].baseColumn) +
                            " = " + m_db->ParameterMarker(static_cast<int>(values.size()) + 1);
    internal::StatementPtr stmt = m_db->Prepare(sql);
    for (size_t i = 0; i < values.size(); ++i) stmt->Bind(static_cast<int>(i) + 1, values[i]);
    // The key as it was before the edit, because the key field itself may be among the changes.
    stmt->Bind(static_cast<int>(values.size()) + 1,
               m_editOriginal[static_cast<size_t>(m_keyColumn)]);
    stmt->Step();
    // No row changed means that the key is no longer in the table. Raised before the edit state is
    // cleared.
    if (stmt->RowsChanged() == 0) RaiseDbError(DB_E_ROWNOTFOUND, kRowGoneText);
  }
  m_editMode = adEditNone;
  m_editOriginal.clear();
  m_changed.clear();
}

void Recordset::CancelUpdate() {
  RequireOpen();
  if (m_editMode == adEditAdd) {
    // An added row was never stored, so dropping it from memory is enough. The position moves to
    // the last remaining row, not to the one that was current before AddNew.
    m_rows.erase(m_rows.begin() + m_pos);
    m_pos = m_rows.empty() ? -1 : static_cast<std::int64_t>(m_rows.size()) - 1;
  } else if (m_editMode == adEditInProgress) {
    m_rows[static_cast<size_t>(m_pos)] = m_editOriginal;
  }
  m_editMode = adEditNone;
  m_editOriginal.clear();
  m_changed.clear();
}

// Unlike CancelUpdate, does nothing on a closed recordset instead of raising.
void Recordset::Cancel() {
  if (m_open && m_editMode != adEditNone) CancelUpdate();
}

void Recordset::Delete(std::int32_t affectRecords) {
  RequireOpen();
  if (affectRecords != adAffectCurrent) {
    RaiseDbError(adErrFeatureNotAvailable, "Only the current record can be deleted.");
  }
  // The row exists only in memory, so no DELETE is sent.
  if (m_editMode == adEditAdd) {
    CancelUpdate();
    return;
  }
  RequireCurrent();
  RequireUpdatable();
  // Restores the original values first, so that the key bound below is the stored one and not an
  // edited one.
  if (m_editMode == adEditInProgress) CancelUpdate();
  const std::string sql = "DELETE FROM " + QuoteName(m_baseTable) + " WHERE " +
                          QuoteName(m_columns[static_cast<size_t>(m_keyColumn)].baseColumn) +
                          " = " + m_db->ParameterMarker(1);
  internal::StatementPtr stmt = m_db->Prepare(sql);
  stmt->Bind(1, m_rows[static_cast<size_t>(m_pos)][static_cast<size_t>(m_keyColumn)]);
  stmt->Step();
  if (stmt->RowsChanged() == 0) RaiseDbError(DB_E_ROWNOTFOUND, kRowGoneText);
  // The row leaves memory only after the database has deleted it. m_pos stays and now points at
  // the next row, or at the end, until a move clears the flag.
  m_rows.erase(m_rows.begin() + m_pos);
  m_deletedCurrent = true;
}

// Copies the columns and rows as they are in memory, unsaved changes and current sort order
// included. The copy can be opened again with OpenValue.
RecordsetValue Recordset::Snapshot() const {
  RequireOpen();
  RecordsetValue v;
  v.columns = m_columns;
  v.rows = m_rows;
  return v;
}

// Encodes the same columns and rows as Snapshot, without copying them first.
void Recordset::AppendValueBytes(std::string* out) const {
  RequireOpen();
  AppendRecordsetBytes(m_columns, m_rows, out);
}

}  // namespace qm::db
