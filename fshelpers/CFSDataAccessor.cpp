#include "fshelpers/CFSDataAccessor.h"

#include <algorithm>
#include <string_view>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "fshelpers/db_statements.h"
#include "platform/base/text.h"
#include "platform/db/recordset.h"

using fshelpers::BoundStatement;

namespace {

constexpr std::int32_t kCompleteElementRows = 14;

// Owns a SAFEARRAY until it is handed over.
struct ArrayHolder {
  SAFEARRAY* array = nullptr;
  ~ArrayHolder() {
    if (array) SafeArrayDestroy(array);
  }
  SAFEARRAY* Release() { return std::exchange(array, nullptr); }
};

void PutRowValue(SAFEARRAY* row, std::int32_t position, const _variant_t& value) {
  const LONG index = position;
  checkHR_error(SafeArrayPutElement(row, &index, &value));
}

_variant_t TextOrEmpty(const _variant_t& value) {
  if (value.vt == VT_BSTR) return value;
  return _variant_t(value.vt == VT_NULL || value.vt == VT_EMPTY ? "" : value.str());
}

// A VT_ARRAY | VT_VARIANT row of the outer array, found by index.
VARIANT* RowAt(SAFEARRAY* outer, std::int32_t index) {
  const LONG i = index;
  void* p = nullptr;
  checkHR_error(SafeArrayPtrOfIndex(outer, &i, &p));
  auto* row = static_cast<VARIANT*>(p);
  if (!(row->vt & VT_ARRAY) || !row->parray) _com_issue_error(E_UNEXPECTED);
  return row;
}

}  // namespace

CFSDataAccessor::~CFSDataAccessor() {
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
  m_connectionSet = true;
  m_connectionString = qm::BstrToUtf8(newVal);
  try {
    auto connection = std::make_unique<qm::db::Connection>();
    connection->Open(m_connectionString, "", "", -1);
    m_vectors = connection->Execute("select * from Vectors", nullptr, qm::db::adCmdText);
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
    std::int32_t dimension = 0;
    if (m_vectors->GetRecordCount() > 0) {
      for (m_vectors->MoveFirst(); !m_vectors->GetEndOfFile(); m_vectors->MoveNext())
        dimension = std::max(dimension, static_cast<std::int32_t>(m_vectors->GetCollect("FSDim")));
    }
    *pVal = dimension;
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
  if (qm::EqualsNoCase(idCol, "Class")) return idCol;
  // Whether any element row has that name; the first match answers.
  auto rs = BoundStatement(*m_connection, "select top 1 ID from Elements where OrgName = ?")
                .Text(idCol)
                .Query();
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
    checkHR_error(static_cast<IFSDataAccessor*>(this)->get_TotalNumberOfVectors(&total));
    checkHR_error(static_cast<IFSDataAccessor*>(this)->get_Dimension(&d));
    std::int32_t offset = std::max(lOffset, 0);
    if (offset >= total) offset = std::max(total - 1, 0);
    std::int32_t count = lNumberOfVectors;
    if (count < 0 || total - offset < count) count = total - offset;

    outer.array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(count));
    if (!outer.array) _com_issue_error(E_OUTOFMEMORY);
    const bool needIdentity = bNeedIdentity == VARIANT_TRUE;
    std::string idCol = qm::BstrToUtf8(bstrIdCol);
    if (needIdentity) idCol = ResolveIdentityColumn(idCol);
    if (count > 0) {
      m_vectors->MoveFirst();
      if (offset > 0) m_vectors->Move(offset);
    }
    for (std::int32_t i = 0; i < count && !m_vectors->GetEndOfFile(); ++i) {
      checkHR_error(AddVector2Result(outer.array, i, d, needIdentity, idCol));
      m_vectors->MoveNext();
    }
    if (bNormalize == VARIANT_TRUE) checkHR_error(Normalize(outer.array, d));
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

HRESULT CFSDataAccessor::AddVector2Result(SAFEARRAY* outer, std::int32_t index, std::int32_t d,
                                          bool needIdentity, const std::string& idCol) {
  check_NE_error(outer != nullptr, E_POINTER);
  check_NE_error(m_vectors != nullptr && m_connection != nullptr, E_UNEXPECTED);
  ArrayHolder row;
  row.array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(d + 4));
  if (!row.array) return E_OUTOFMEMORY;

  const _variant_t vectorId = m_vectors->GetCollect("ID");
  auto elements = BoundStatement(*m_connection,
                                 "select * from Elements where VectorID = ? order by ID")
                      .Int(static_cast<long long>(vectorId))
                      .Query();
  bool lookForIdentity = needIdentity;
  if (needIdentity && qm::EqualsNoCase(idCol, "Class")) {
    PutRowValue(row.array, d, m_vectors->GetCollect("Dist"));
    PutRowValue(row.array, d + 1, vectorId);
    lookForIdentity = false;
  }
  const std::int32_t rowCount = elements->GetRecordCount();
  if (rowCount == kCompleteElementRows) {
    std::int32_t j = 0;
    for (elements->MoveFirst(); j < d && !elements->GetEndOfFile(); elements->MoveNext()) {
      const std::string type = elements->GetCollect("FSType").str();
      _variant_t value;
      if (qm::EqualsNoCase(type, "Integer"))
        value = elements->GetCollect("FSNumVal");
      else if (qm::EqualsNoCase(type, "Binary"))
        value = elements->GetCollect("FSByteArray");
      else
        _com_issue_error(E_UNEXPECTED);
      checkHR_error(UnpackField2Vector(row.array, &value, j, d));
      const std::string name = elements->GetCollect("OrgName").str();
      if (lookForIdentity && qm::EqualsNoCase(name, idCol))
        PutRowValue(row.array, d, TextOrEmpty(elements->GetCollect("OrgStrVal")));
      if (qm::EqualsNoCase(name, "Target"))
        PutRowValue(row.array, d + 2, TextOrEmpty(elements->GetCollect("OrgStrVal")));
      else if (qm::EqualsNoCase(name, "Parameters"))
        PutRowValue(row.array, d + 3, TextOrEmpty(elements->GetCollect("OrgStrVal")));
    }
  } else {
    g_Logger.logEvent(ProLogger::eError,
                      "CFSDataAccessor::AddVector2Result Error in vector: ID = %s , Count TD row "
                      "= %ld",
                      vectorId.str().c_str(), static_cast<long>(rowCount));
    for (std::int32_t j = 0; j < d; ++j) PutRowValue(row.array, j, _variant_t(0.0));
    PutRowValue(row.array, d + 2, _variant_t(""));
    PutRowValue(row.array, d + 3, _variant_t(""));
  }
  VARIANT holder;
  VariantInit(&holder);
  holder.vt = VT_ARRAY | VT_VARIANT;
  holder.parray = row.array;
  const LONG at = index;
  checkHR_error(SafeArrayPutElement(outer, &at, &holder));  // the outer array holds a copy
  return S_OK;
}

HRESULT CFSDataAccessor::UnpackField2Vector(SAFEARRAY* row, const VARIANT* value,
                                            std::int32_t& position, std::int32_t limit) {
  check_NE_error(row != nullptr && value != nullptr, E_POINTER);
  try {
    if (value->vt == VT_I4 || value->vt == VT_UI4 || value->vt == VT_I8) {
      // FSNumVal is an unsigned 32-bit number: -1 is 4294967295.
      const auto bits = static_cast<std::uint32_t>(value->vt == VT_I8 ? value->llVal : value->lVal);
      if (position < limit) PutRowValue(row, position++, _variant_t(static_cast<double>(bits)));
      return S_OK;
    }
    if (!(value->vt & VT_ARRAY)) _com_issue_error(E_UNEXPECTED);
    if (!value->parray) _com_issue_error(E_UNEXPECTED);
    LONG lower = 0;
    LONG upper = -1;
    checkHR_error(SafeArrayGetLBound(value->parray, 1, &lower));
    checkHR_error(SafeArrayGetUBound(value->parray, 1, &upper));
    long dropped = 0;
    for (LONG i = lower; i <= upper; ++i) {
      BYTE b = 0;
      checkHR_error(SafeArrayGetElement(value->parray, &i, &b));
      if (position >= limit) {
        ++dropped;
        continue;
      }
      PutRowValue(row, position++, _variant_t(static_cast<double>(b)));
    }
    if (dropped > 0)
      g_Logger.logEvent(ProLogger::eWarning,
                        "CFSDataAccessor::UnpackField2Vector: %ld bytes past dimension %d dropped",
                        dropped, static_cast<int>(limit));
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
  checkHR_error(SafeArrayGetElement(r->parray, &c, &value));
  return static_cast<double>(value);
}

HRESULT CFSDataAccessor::Normalize(SAFEARRAY* outer, std::int32_t d) {
  if (!outer) _com_issue_error(E_POINTER);
  LONG lower = 0;
  LONG upper = -1;
  checkHR_error(SafeArrayGetLBound(outer, 1, &lower));
  checkHR_error(SafeArrayGetUBound(outer, 1, &upper));
  for (std::int32_t i = 0; i < d; ++i) {
    double m = 0;
    for (LONG r = lower; r <= upper; ++r) m = std::max(m, GetVectorElement(outer, r, i));
    if (m == 0) continue;
    for (LONG r = lower; r <= upper; ++r)
      PutRowValue(RowAt(outer, r)->parray, i, _variant_t(GetVectorElement(outer, r, i) / m));
  }
  return S_OK;
}
