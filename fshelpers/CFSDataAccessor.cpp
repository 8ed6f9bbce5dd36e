/*
 * Reads stored vectors from a database and hands them out as a COM array of rows, each row an
 * array of numbers followed by four descriptive cells. put_DbConnection comes first and takes a
 * snapshot of the Vectors table, on which the other calls depend. GetVectors clamps the requested
 * range, has AddVector2Result build one row per vector from its Elements records, and can then
 * scale the columns with Normalize. The snapshot's cursor is shared state: get_Dimension moves it,
 * so it has to be positioned afterwards. Inner helpers raise _com_error, which GetVectors logs and
 * returns as an HRESULT.
 */
#include "fshelpers/CFSDataAccessor.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string_view>
#include <vector>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/mapping/CEventMapper.h"
#include "fshelpers/db_statements.h"
#include "platform/base/text.h"
#include "platform/db/db_variant.h"
#include "platform/db/recordset.h"

using fshelpers::BoundStatement;

namespace {

// A vector is complete with its fourteen elements (records stored before the
// header was kept) or all fifteen.
bool IsComplete(std::int32_t rows) { return rows == 14 || rows == 15; }

// Owns a SAFEARRAY until it is handed over.
struct ArrayHolder {
  SAFEARRAY* array = nullptr;
  // Runs when an error leaves the function early. Destroying an array of variants also clears its
  // elements, so rows already placed in an outer array are freed with it.
  ~ArrayHolder() {
    if (array) SafeArrayDestroy(array);
  }
  SAFEARRAY* Release() { return std::exchange(array, nullptr); }
};

// SafeArrayPutElement stores a copy of the value and frees what the cell held, so the caller keeps
// its own.
void PutRowValue(SAFEARRAY* row, std::int32_t position, const _variant_t& value) {
  const LONG index = position;
  checkHR_error(SafeArrayPutElement(row, &index, &value));
}

// A VT_ARRAY | VT_VARIANT row of the outer array, found by index.
VARIANT* RowAt(SAFEARRAY* outer, std::int32_t index) {
  const LONG i = index;
  void* p = nullptr;
  checkHR_error(SafeArrayPtrOfIndex(outer, &i, &p));
  auto* row = static_cast<VARIANT*>(p);
  // A slot that no row was put into is still VT_EMPTY and ends here, before its null array could
  // be used. The pointer returned belongs to the outer array and is valid as long as that array
  // is.
  if (!(row->vt & VT_ARRAY) || !row->parray) _com_issue_error(E_UNEXPECTED);
  return row;
}

}  // namespace

CFSDataAccessor::~CFSDataAccessor() {
  // Close can raise, and an exception leaving a destructor would end the process.
  try {
    if (m_vectors && m_vectors->GetState() == qm::db::adStateOpen) m_vectors->Close();
  } catch (const _com_error&) {
  }
}

HRESULT CFSDataAccessor::get_DbConnection(BSTR* pVal) {
  check_NE_error(pVal != nullptr, E_POINTER);
  *pVal = qm::AllocBstr(m_connectionString);
  return S_OK;
}

HRESULT CFSDataAccessor::put_DbConnection(BSTR newVal) {
  check_NE_error(!m_connectionSet, HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
  // Set before the connection is opened, so a failed attempt uses up the one call an object
  // accepts; another try needs a new object.
  m_connectionSet = true;
  m_connectionString = qm::BstrToUtf8(newVal);
  try {
    auto connection = std::make_unique<qm::db::Connection>();
    connection->Open(m_connectionString, "", "", -1);
    m_vectors = connection->Execute("select * from Vectors", nullptr, qm::db::adCmdText);
    // Stored last, after the query has succeeded, so a failure leaves neither a connection nor a
    // snapshot and the null checks in the other methods refuse to run.
    m_connection = std::move(connection);
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CFSDataAccessor::put_DbConnection: failed, error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    m_vectors.reset();
    return e.Error();
  }
  return S_OK;
}

HRESULT CFSDataAccessor::get_Dimension(std::int32_t* pVal) {
  check_NE_error(pVal != nullptr, E_POINTER);
  check_NE_error(m_vectors != nullptr, E_UNEXPECTED);
  try {
    // The snapshot never changes, so its largest FSDim is found once (the
    // crawler asks again for every page).
    if (m_dimension < 0) {
      std::int32_t dimension = 0;
      // MoveFirst on an empty recordset is an error, so an empty table skips the scan and gives
      // dimension 0.
      if (m_vectors->GetRecordCount() > 0) {
        for (m_vectors->MoveFirst(); !m_vectors->GetEndOfFile(); m_vectors->MoveNext())
          dimension =
              std::max(dimension, static_cast<std::int32_t>(m_vectors->GetCollect("FSDim")));
      }
      // Stored after the whole scan: an error halfway leaves the negative "not yet known" value,
      // and the next call scans again.
      m_dimension = dimension;
    }
    *pVal = m_dimension;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CFSDataAccessor::get_Dimension: failed, error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
  return S_OK;
}

HRESULT CFSDataAccessor::get_TotalNumberOfVectors(std::int32_t* pVal) {
  check_NE_error(pVal != nullptr, E_POINTER);
  check_NE_error(m_vectors != nullptr, E_UNEXPECTED);
  try {
    *pVal = m_vectors->GetRecordCount();
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CFSDataAccessor::get_TotalNumberOfVectors error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
  return S_OK;
}

std::string CFSDataAccessor::ResolveIdentityColumn(const std::string& idCol) {
  // "Class" is not looked up among the elements: for it AddVector2Result takes the identity from
  // the vector's own Dist and ID columns.
  if (qm::EqualsNoCase(idCol, "Class")) return idCol;
  // Whether any element row has that name; the first match answers.
  auto rs = BoundStatement(*m_connection, "select top 1 ID from Elements where OrgName = ?")
                .Text(idCol)
                .Query();
  // A name no element has falls back to "ClientHost", so a misspelt column gives client hosts and
  // no error.
  return rs->GetRecordCount() > 0 ? idCol : std::string("ClientHost");
}

HRESULT CFSDataAccessor::GetVectors(std::int32_t lOffset, std::int32_t lNumberOfVectors,
                                    VARIANT_BOOL bNormalize, VARIANT_BOOL bNeedIdentity,
                                    BSTR bstrIdCol, VARIANT* aVarResult) {
  check_NE_error(aVarResult != nullptr, E_POINTER);
  check_NE_error(m_vectors != nullptr, E_UNEXPECTED);
  ArrayHolder outer;
  try {
    std::int32_t total = 0;
    std::int32_t d = 0;
    // Both figures are fetched before the cursor is positioned below, because get_Dimension may
    // leave it at the end of the recordset.
    checkHR_error(static_cast<IFSDataAccessor*>(this)->get_TotalNumberOfVectors(&total));
    checkHR_error(static_cast<IFSDataAccessor*>(this)->get_Dimension(&d));
    std::int32_t offset = std::max(lOffset, 0);
    // An offset past the end answers the last vector: with 10 vectors, offset 12 becomes 9. With
    // no vectors it becomes 0.
    if (offset >= total) offset = std::max(total - 1, 0);
    std::int32_t count = lNumberOfVectors;
    // A negative count means all that remain. With 10 vectors and offset 4, a count of -1 or 100
    // becomes 6. Comparing against total - offset avoids the overflow that offset + count could
    // have with a huge count.
    if (count < 0 || total - offset < count) count = total - offset;

    outer.array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(count));
    if (!outer.array) _com_issue_error(E_OUTOFMEMORY);
    const bool needIdentity = bNeedIdentity == VARIANT_TRUE;
    std::string idCol = qm::BstrToUtf8(bstrIdCol);
    if (needIdentity) idCol = ResolveIdentityColumn(idCol);
    if (count > 0) {
      // Move counts from the current record, so the cursor goes back to the first one before the
      // offset is applied.
      m_vectors->MoveFirst();
      if (offset > 0) m_vectors->Move(offset);
    }
    for (std::int32_t i = 0; i < count && !m_vectors->GetEndOfFile(); ++i) {
      checkHR_error(AddVector2Result(outer.array, i, d, needIdentity, idCol));
      m_vectors->MoveNext();
    }
    // Runs after the last row is filled, since each column is divided by its largest value within
    // this slice. The same vector can therefore get different numbers in a different range.
    if (bNormalize == VARIANT_TRUE) checkHR_error(Normalize(outer.array, d));
    // The result is written when nothing can fail any more, so the error path above leaves it as
    // it was. VariantInit does not free earlier contents; the caller passes an empty variant.
    VariantInit(aVarResult);
    aVarResult->vt = VT_ARRAY | VT_VARIANT;
    aVarResult->parray = outer.Release();
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CFSDataAccessor::GetVectors error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
  return S_OK;
}

namespace {

// The cells of a row while it is filled (SafeArrayAccessData).
class RowCells {
 public:
  explicit RowCells(SAFEARRAY* row) : m_row(row) {
    void* data = nullptr;
    // The lock lasts as long as this object and gives direct access to the cells. Nothing below
    // checks an index, so callers must stay within the row's size.
    checkHR_error(SafeArrayAccessData(row, &data));
    m_cells = static_cast<VARIANT*>(data);
  }
  ~RowCells() { SafeArrayUnaccessData(m_row); }
  RowCells(const RowCells&) = delete;
  RowCells& operator=(const RowCells&) = delete;

  void Number(std::int32_t at, double value) {
    // Clearing first frees a string or array the cell may hold, which overwriting the type would
    // leak.
    VariantClear(&m_cells[at]);
    m_cells[at].vt = VT_R8;
    m_cells[at].dblVal = value;
  }
  void Value(std::int32_t at, const _variant_t& value) {
    checkHR_error(VariantCopy(&m_cells[at], &value));
  }
  void Text(std::int32_t at, const qm::db::DbValue& value) {
    Value(at, _variant_t(value.IsNull() ? std::string() : value.ToDisplayText()));
  }

 private:
  SAFEARRAY* m_row;
  VARIANT* m_cells = nullptr;
};

// One element's components from position on, never at or past limit:
// an integer is one unsigned 32-bit component, bytes one component each.
// Answers the bytes that did not fit.
long UnpackComponents(RowCells& cells, const qm::db::DbValue& value, std::int32_t& position,
                      std::int32_t limit) {
  if (value.kind() == qm::db::DbValue::Kind::Integer) {
    // Read as unsigned, so a stored -1 becomes the component 4294967295 and no component is
    // negative. Normalize builds on that.
    const auto bits = static_cast<std::uint32_t>(value.AsInteger());
    if (position < limit) cells.Number(position++, static_cast<double>(bits));
    return 0;
  }
  // NULL and text have no components. The error passes through AddVector2Result and fails the
  // whole GetVectors call.
  if (value.kind() != qm::db::DbValue::Kind::Binary) _com_issue_error(E_UNEXPECTED);
  long dropped = 0;
  for (std::uint8_t b : value.AsBinary()) {
    if (position < limit)
      cells.Number(position++, b);
    else
      ++dropped;
  }
  return dropped;
}

void LogDropped(long dropped, std::int32_t limit) {
  if (dropped > 0)
    g_Logger.logEvent(ProLogger::eWarning,
                      "CFSDataAccessor::UnpackField2Vector: %ld bytes past dimension %d dropped",
                      dropped, static_cast<int>(limit));
}

int ColumnIndex(qm::db::Recordset& rs, std::string_view name) {
  qm::db::Fields& fields = rs.GetFields();
  // Looked up once per vector so that the element loop can read by index and not compare names for
  // each row.
  for (std::int32_t i = 0; i < fields.GetCount(); ++i)
    if (qm::EqualsNoCase(fields.GetItem(i).GetName(), name)) return i;
  _com_issue_error(E_UNEXPECTED);
}

// One stored element row: its name, its components and its text.
struct ElementRow {
  std::string name;
  qm::db::DbValue components;
  qm::db::DbValue text;
};

std::int32_t ComponentCount(const qm::db::DbValue& value) {
  if (value.kind() == qm::db::DbValue::Kind::Integer) return 1;
  if (value.kind() == qm::db::DbValue::Kind::Binary)
    return static_cast<std::int32_t>(value.AsBinary().size());
  return 0;
}

// Where each row's components start in the vector. The mapper lays its
// elements out in a fixed order, so the rows are placed by name in that
// order, each as wide as its components; an element the record lacks (the
// header, in records stored before it was kept) is as wide as what the
// vector's stored dimension leaves for it. Rows that do not each name a
// different element of the mapper are placed one after the other, as stored.
std::vector<std::int32_t> StartPositions(const std::vector<ElementRow>& rows,
                                         std::int32_t vectorDimension) {
  constexpr std::size_t kCount = std::size(EventMapper::kMappedElementOrder);
  // For each mapper element, the index of the row that holds it, or -1 while none does.
  std::vector<int> rowOf(kCount, -1);
  bool byName = true;
  for (std::size_t r = 0; r < rows.size() && byName; ++r) {
    const auto* name = std::find_if(
        std::begin(EventMapper::kMappedElementOrder), std::end(EventMapper::kMappedElementOrder),
        [&](std::string_view known) { return qm::EqualsNoCase(known, rows[r].name); });
    const auto k = static_cast<std::size_t>(name - std::begin(EventMapper::kMappedElementOrder));
    // An unknown name gives k == kCount, which must be tested before rowOf[k] is read. A second
    // row for the same element also ends the placing by name.
    byName = k < kCount && rowOf[k] < 0;
    if (byName) rowOf[k] = static_cast<int>(r);
  }
  std::vector<std::int32_t> starts(rows.size(), 0);
  std::int32_t position = 0;
  if (!byName) {
    for (std::size_t r = 0; r < rows.size(); ++r) {
      starts[r] = position;
      position += ComponentCount(rows[r].components);
    }
    return starts;
  }
  std::int64_t present = 0;
  std::size_t missing = 0;
  for (std::size_t k = 0; k < kCount; ++k) {
    if (rowOf[k] >= 0)
      present += ComponentCount(rows[static_cast<std::size_t>(rowOf[k])].components);
    else
      ++missing;
  }
  // Only a single missing element can be given the room left over.
  const std::int64_t left = missing == 1 ? std::max<std::int64_t>(vectorDimension - present, 0) : 0;
  std::int64_t at = 0;
  for (std::size_t k = 0; k < kCount; ++k) {
    if (rowOf[k] < 0) {
      // Leaves a gap where the missing element would stand, so the elements after it keep their
      // usual columns. With a stored dimension of 100 and 88 components present, the gap is 12; if
      // 10 components precede it, the next element starts at 22.
      at += left;
      continue;
    }
    const auto r = static_cast<std::size_t>(rowOf[k]);
    // The cap keeps the narrowing defined. A start at or past the row's limit is harmless, as
    // UnpackComponents writes nothing there.
    starts[r] = static_cast<std::int32_t>(std::min<std::int64_t>(at, std::numeric_limits<std::int32_t>::max()));
    at += ComponentCount(rows[r].components);
  }
  return starts;
}

}  // namespace

HRESULT CFSDataAccessor::AddVector2Result(SAFEARRAY* outer, std::int32_t index, std::int32_t d,
                                          bool needIdentity, const std::string& idCol) {
  check_NE_error(outer != nullptr, E_POINTER);
  check_NE_error(m_vectors != nullptr && m_connection != nullptr, E_UNEXPECTED);
  ArrayHolder row;
  // Cells 0 to d-1 hold the components, d the identity, d+1 the vector's ID (for "Class"), d+2 the
  // Target text and d+3 the Parameters text. With d = 3 a row has 7 cells. Cells nothing is
  // written to stay VT_EMPTY.
  row.array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(d + 4));
  if (!row.array) return E_OUTOFMEMORY;

  const qm::db::DbValue vectorId = m_vectors->GetDbValue("ID");
  // One prepared statement serves every vector of the connection.
  if (m_elementSql.empty())
    m_elementSql = m_connection->Translate("select * from Elements where VectorID = ? order by ID");
  qm::db::Recordset& elements = m_elements;
  elements.OpenStatement(m_connection->Database(), m_elementSql, {&vectorId}, qm::db::adLockReadOnly,
                         nullptr, false);
  {
    // The block ends the lock before the row is handed over; a locked array cannot be destroyed.
    RowCells cells(row.array);
    bool lookForIdentity = needIdentity;
    if (needIdentity && qm::EqualsNoCase(idCol, "Class")) {
      cells.Value(d, m_vectors->GetCollect("Dist"));
      cells.Value(d + 1, m_vectors->GetCollect("ID"));
      // Switched off so that an element named "Class" could not overwrite the Dist value in cell
      // d.
      lookForIdentity = false;
    }
    const std::int32_t rowCount = elements.GetRecordCount();
    if (IsComplete(rowCount)) {
      const int typeColumn = ColumnIndex(elements, "FSType");
      const int numberColumn = ColumnIndex(elements, "FSNumVal");
      const int bytesColumn = ColumnIndex(elements, "FSByteArray");
      const int nameColumn = ColumnIndex(elements, "OrgName");
      const int textColumn = ColumnIndex(elements, "OrgStrVal");
      std::vector<ElementRow> rows;
      // All rows are collected first, because a start position depends on the widths of the
      // elements before it and on which one is missing.
      for (elements.MoveFirst(); !elements.GetEndOfFile(); elements.MoveNext()) {
        const qm::db::DbValue type = elements.GetDbValue(typeColumn);
        const std::string_view typeText =
            type.kind() == qm::db::DbValue::Kind::Text ? std::string_view(type.AsText()) : "";
        ElementRow row;
        if (qm::EqualsNoCase(typeText, "Integer")) {
          row.components = elements.GetDbValue(numberColumn);
        } else if (qm::EqualsNoCase(typeText, "Binary")) {
          row.components = elements.GetDbValue(bytesColumn);
        } else {
          // An unknown type fails the whole call, whereas a wrong number of rows is logged and
          // gives a row of zeros.
          _com_issue_error(E_UNEXPECTED);
        }
        const qm::db::DbValue name = elements.GetDbValue(nameColumn);
        if (name.kind() == qm::db::DbValue::Kind::Text) row.name = name.AsText();
        row.text = elements.GetDbValue(textColumn);
        rows.push_back(std::move(row));
      }
      // The gap is measured with this vector's own dimension, as d is the largest of all vectors.
      // With 80 components present, an own dimension of 90 and d = 100, using d would make the gap
      // 20 in place of 10 and shift the later elements.
      const qm::db::DbValue storedDim = m_vectors->GetDbValue("FSDim");
      const std::int32_t vectorDimension =
          storedDim.kind() == qm::db::DbValue::Kind::Integer
              ? static_cast<std::int32_t>(storedDim.AsInteger())
              : d;
      const std::vector<std::int32_t> starts = StartPositions(rows, vectorDimension);
      long dropped = 0;
      for (std::size_t r = 0; r < rows.size(); ++r) {
        std::int32_t j = starts[r];
        dropped += UnpackComponents(cells, rows[r].components, j, d);
        const std::string& nameText = rows[r].name;
        // Tested apart from the two names below, so that with "Target" as the identity the text
        // goes to both cell d and cell d+2.
        if (lookForIdentity && qm::EqualsNoCase(nameText, idCol)) cells.Text(d, rows[r].text);
        if (qm::EqualsNoCase(nameText, "Target"))
          cells.Text(d + 2, rows[r].text);
        else if (qm::EqualsNoCase(nameText, "Parameters"))
          cells.Text(d + 3, rows[r].text);
      }
      LogDropped(dropped, d);
    } else {
      g_Logger.logEvent(ProLogger::eError,
                        "CFSDataAccessor::AddVector2Result Error in vector: ID = %s , Count TD "
                        "row = %ld",
                        vectorId.ToDisplayText().c_str(), static_cast<long>(rowCount));
      // The row is still delivered, with zeros, so positions in the result keep matching positions
      // in the table.
      for (std::int32_t j = 0; j < d; ++j) cells.Number(j, 0.0);
      cells.Value(d + 2, _variant_t(""));
      cells.Value(d + 3, _variant_t(""));
    }
  }
  // The outer array takes the row over (no copy of its cells).
  const LONG at = index;
  void* cell = nullptr;
  checkHR_error(SafeArrayPtrOfIndex(outer, &at, &cell));
  auto* slot = static_cast<VARIANT*>(cell);
  // Frees what the slot held before its type and pointer are overwritten.
  checkHR_error(VariantClear(slot));
  slot->vt = VT_ARRAY | VT_VARIANT;
  // Release follows the last call that can fail, so at each point exactly one of the holder and
  // the outer array owns the row.
  slot->parray = row.Release();
  return S_OK;
}

// Converts the VARIANT to a database value so that it goes through the same unpacking as stored
// elements. position is advanced past what was written, which lets a caller append fields one
// after the other. limit must not exceed the row's cell count.
HRESULT CFSDataAccessor::UnpackField2Vector(SAFEARRAY* row, const VARIANT* value,
                                            std::int32_t& position, std::int32_t limit) {
  check_NE_error(row != nullptr && value != nullptr, E_POINTER);
  try {
    qm::db::DbValue components;
    // Both types share the same 32 bits, and unpacking reads them as unsigned: a VT_UI4 of
    // 4294967295 is -1 in lVal and comes out as 4294967295 again.
    if (value->vt == VT_I4 || value->vt == VT_UI4) {
      components = qm::db::DbValue::Integer(value->lVal);
    } else if (value->vt == VT_I8) {
      components = qm::db::DbValue::Integer(value->llVal);
    } else if ((value->vt & VT_ARRAY) && value->parray) {
      components = qm::db::FromVariant(*value);  // VT_ARRAY | VT_UI1 only
    } else {
      _com_issue_error(E_UNEXPECTED);
    }
    RowCells cells(row);
    LogDropped(UnpackComponents(cells, components, position, limit), limit);
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CFSDataAccessor::UnpackField2Vector error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
  return S_OK;
}

double CFSDataAccessor::GetVectorElement(SAFEARRAY* outer, std::int32_t row,
                                         std::int32_t component) {
  VARIANT* r = RowAt(outer, row);
  const LONG c = component;
  _variant_t value;
  // Copies the cell into value, which frees the copy, and reports an index outside the row as an
  // error.
  checkHR_error(SafeArrayGetElement(r->parray, &c, &value));
  return static_cast<double>(value);
}

HRESULT CFSDataAccessor::Normalize(SAFEARRAY* outer, std::int32_t d) {
  if (!outer) _com_issue_error(E_POINTER);
  LONG lower = 0;
  // An empty outer array has upper bound -1, so both loops over the rows are skipped.
  LONG upper = -1;
  checkHR_error(SafeArrayGetLBound(outer, 1, &lower));
  checkHR_error(SafeArrayGetUBound(outer, 1, &upper));
  for (std::int32_t i = 0; i < d; ++i) {
    double m = 0;
    // The largest value is found before any cell of the column is changed, since the second loop
    // overwrites them. A column of 5 and 10 becomes 0.5 and 1. The four cells from d on are not
    // touched.
    for (LONG r = lower; r <= upper; ++r) m = std::max(m, GetVectorElement(outer, r, i));
    // A column without a value above zero is left alone, which avoids a division by zero.
    if (m == 0) continue;
    for (LONG r = lower; r <= upper; ++r)
      PutRowValue(RowAt(outer, r)->parray, i, _variant_t(GetVectorElement(outer, r, i) / m));
  }
  return S_OK;
}
