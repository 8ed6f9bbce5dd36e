/*
 * Feeds the training-data list from an open recordset through one window of consecutive rows held
 * in memory. OpenDb has to come before any row is read; GetItem then loads the window around a row
 * if needed and renders text and icon from the buffer. Sorting, deleting and reclassifying can
 * change which record a row number means, so they drop the window, and the last two also fetch a
 * new recordset. The sorted variant opens another recordset and accepts more columns for sorting.
 */
#include "console/TrainingDbCache.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/foundation/util.h"
#include "platform/base/text.h"
#include "platform/com/bstr.h"

// The position in this table is the column number that the switches below and the sort use, so
// inserting or moving an entry means renumbering them.
const CIDSResultColumn g_TrainingColumns[kTrainingColumns] = {
    {"DaT", "DaT", u"Time", 110},
    {"BlockingType", "BlockingType", u"Type", 150},
    {"Target", "Target", u"Target URL", 120},
    // The joined training table names this column Parameter.
    {"Parameters", "Parameter", u"Parameters", 120},
    {"Operation", "Operation", u"HTTP Method", 60},
    {"ClientHost", "ClientHost", u"Source IP", 90},
    {"Username", "Username", u"Source Name", 90},
    {"ServerIP", "ServerIP", u"Target IP", 90},
    {"ServerName", "ServerName", u"Web Domain", 150},
    {"BytesRecvd", "BytesRecvd", u"Bytes Received", 70},
    {"BytesSent", "BytesSent", u"Bytes Sent", 70},
    {"ServiceStatus", "ServiceStatus", u"HTTP Status", 55},
    {"Win32Status", "Win32Status", u"Win32 Status", 55},
    {"ProcessingTime", "ProcessingTime", u"Processing Time", 60},
    {"SecurityMode", "SecurityMode_Text", u"Security Mode", 150},
    {"EventFrom", "EventFrom_Text", u"Event Source", 150},
    {"ID", "ID", u"dbID", 70},
};

namespace {

void logComError(const char* format, const _com_error& e) {
  g_Logger.logEvent(ProLogger::eError, format, static_cast<unsigned>(e.Error()),
                    qm::ComErrorText(e).c_str());
}

// Returns a reference, so a missing recordset has to leave as an exception; callers need to be
// ready to catch it.
qm::db::Recordset& rowsOf(const _RecordsetPtr& rs) {
  check_error(rs != nullptr, E_UNEXPECTED);
  return *rs;
}

bool isEmpty(const _variant_t& v) { return v.vt == VT_NULL || v.vt == VT_EMPTY; }

// Null and empty count as 0; a value that cannot be converted throws from the _variant_t cast.
std::int32_t intOf(const _variant_t& v) {
  if (isEmpty(v)) return 0;
  return static_cast<std::int32_t>(v);
}

// A field's text; numbers in decimal, nulls empty.
std::string textOf(const _variant_t& v) {
  if (v.vt == VT_BSTR) return qm::BstrToUtf8(v.bstrVal);
  if (isEmpty(v)) return {};
  try {
    _variant_t text;
    if (FAILED(VariantChangeType(&text, &v, 0, VT_BSTR))) return {};
    return qm::BstrToUtf8(text.bstrVal);
  } catch (const _com_error&) {
    return {};
  }
}

// Copies the text into a field of `size` bytes, cut to fit with its NUL.
void copyText(char* field, std::size_t size, const std::string& text) {
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, size - n);
}

// Stops at the field's end even when no NUL is found there.
std::string cut(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

// Maps a list column to its place in the record's element array; column 5, the source IP, is
// element 0. A result of -1 marks a column held in the record itself, and IsSortable relies on
// that sign.
int trainingColumnElement(int column) {
  switch (column) {
    case 2: return 9;
    case 3: return 10;
    case 4: return 8;
    case 5: return 0;
    case 6: return 1;
    case 7: return 2;
    case 9: return 4;
    case 10: return 5;
    case 11: return 6;
    case 12: return 7;
    case 13: return 3;
    default: return -1;
  }
}

// The modified flag changes the icon of classes 0 and 1 only: class 1 gives 5, or 21 once
// modified. Unknown classes share the icon of an unmodified class 0.
int trainingItemImage(std::int32_t Class, std::int32_t modified) {
  switch (Class) {
    case 0: return modified == 1 ? 20 : 4;
    case 1: return modified == 1 ? 21 : 5;
    case 2: return 16;
    case 3: return 17;
    default: return 4;
  }
}

std::string trainingColumnText(const TrainingEvent::POST_EVENT_M& record, int column) {
  const POST_EVENT& e = record.event;
  switch (column) {
    case 0: {
      BSTR text = nullptr;
      if (FAILED(VarBstrFromDate(e.date, 0, 0, &text))) return {};
      std::string out = qm::BstrToUtf8(text);
      // VarBstrFromDate allocates the string, and the caller has to free it.
      SysFreeString(text);
      return out;
    }
    case 1: {
      std::string type = cut(e.pszType, sizeof e.pszType);
      engineDisplayName(type);
      return type;
    }
    case 8:
      return cut(e.pszServerName, sizeof e.pszServerName);
    case 14:
      return securityModeText(e.nSecurityMode);
    case 15:
      return eventFromText(e.nEventFrom);
    case 16:
      return std::to_string(e.nDim);
    default: {
      const int at = trainingColumnElement(column);
      // A record may have fewer elements than there are columns, so an index past its count gives
      // an empty cell, not stale data.
      if (at < 0 || at >= e.nElements) return {};
      const ELEMENT& element = e.aElements[at];
      return cut(element.pszOrgStrVal, sizeof element.pszOrgStrVal);
    }
  }
}

// Kept apart from trainingColumnText so that callers can choose between the stored text and its
// display form.
std::string trainingColumnShown(const TrainingEvent::POST_EVENT_M& record, int column) {
  return qm::ReadableUtf8(trainingColumnText(record, column));
}

// ---- the cache --------------------------------------------------------------

CTrainingDbCache::CTrainingDbCache(const CONNECTINFO* pConnectInfo) {
  m_admin.GetAdminConfig(pConnectInfo);
  // The buffer is allocated once at full capacity; ReadBuffer overwrites its slots instead of
  // growing it.
  m_buffer.resize(kCapacity);
}

CTrainingDbCache::~CTrainingDbCache() { CloseDb(); }

HRESULT CTrainingDbCache::OpenDb() {
  // An open recordset is kept, so a repeated call does not lose the current sort order; CloseDb
  // must come first to force a new one.
  if (!m_rs) m_rs = m_admin.GetVectorRS();
  check_error(m_rs != nullptr, E_FAIL);
  return S_OK;
}

bool CTrainingDbCache::IsSortable(int column) const {
  // The vector recordset holds the record's own fields, not the elements.
  return column >= 0 && column < kTrainingColumns && trainingColumnElement(column) < 0;
}

// The joined table has the element columns too, so every list column qualifies.
bool CTrainingDbCacheSorted::IsSortable(int column) const {
  return column >= 0 && column < kTrainingColumns;
}

HRESULT CTrainingDbCacheSorted::OpenDb() {
  if (!m_rs) m_rs = AdminConfig().GetTrainingTableRS();
  check_error(m_rs != nullptr, E_FAIL);
  return S_OK;
}

std::int64_t CTrainingDbCache::GetTotalRecords() {
  if (!m_rs) return 0;
  try {
    return m_rs->GetRecordCount();
  } catch (const _com_error& e) {
    logComError("CTrainingDbCache::GetTotalRecords: error 0x%x %s", e);
    return 0;
  }
}

HRESULT CTrainingDbCache::PopulateColumns(IHeaderCtrl* pHeader) {
  if (!pHeader) {
    g_Logger.logEvent(ProLogger::eError, "CTrainingDbCache::PopulateColumns: no header control");
    return E_POINTER;
  }
  // The database ID is the last column, so leaving it out does not shift the numbers of the
  // others.
  const int columns = isNotAdminMode() ? kTrainingColumns - 1 : kTrainingColumns;
  for (int i = 0; i < columns; ++i) {
    const HRESULT hr = pHeader->InsertColumn(i, g_TrainingColumns[i].title, 0 /* left */,
                                             g_TrainingColumns[i].width);
    checkHR_NE_error(hr);
  }
  return S_OK;
}

HRESULT CTrainingDbCache::CacheHint(std::int32_t first, std::int32_t last) {
  if (m_buffer.empty()) {
    g_Logger.logEvent(ProLogger::eError, "CTrainingDbCache::CacheHint: empty buffer unexpected!");
    return E_FAIL;
  }
  check_NE_error(last >= first, E_INVALIDARG);
  // Widened to 64 bits because the row count of an extreme range would overflow 32. A range larger
  // than the buffer would write past its end in ReadBuffer.
  check_NE_error(static_cast<std::int64_t>(last) - first + 1 <= kCapacity, E_FAIL);
  // The cached rows are consecutive, so having both ends means having everything between.
  if (IsInCache(first) && IsInCache(last)) return S_OK;
  try {
    return ReadBuffer(first, last);
  } catch (const _com_error& e) {
    // The read may have stopped midway with the window half filled, so it is dropped rather than
    // served.
    FreeCache();
    logComError("CTrainingDbCache::CacheHint: error 0x%x %s", e);
    return e.Error();
  }
}

// Centres the window on the row so that scrolling either way stays cached. With a capacity of 100,
// row 180 would give 130 to 229, and row 10 would give 0 to 99. The end may lie past the last
// record.
void CTrainingDbCache::CalcCacheWindow(std::int32_t row, std::int32_t& first, std::int32_t& last) {
  first = std::max<std::int32_t>(row - kCapacity / 2, 0);
  last = first + kCapacity - 1;
}

HRESULT CTrainingDbCache::MakeSureInCache(std::int32_t row) {
  check_NE_error(!m_buffer.empty(), E_UNEXPECTED);
  check_NE_error(row >= 0, E_INVALIDARG);
  if (!IsInCache(row)) {
    std::int32_t first = 0, last = 0;
    CalcCacheWindow(row, first, last);
    // The result is not needed here: the check below decides, since a window that ends early at
    // the last record can still hold the wanted row.
    CacheHint(first, last);
  }
  return IsInCache(row) ? S_OK : E_FAIL;
}

HRESULT CTrainingDbCache::ReadBuffer(std::int32_t first, std::int32_t last) {
  if (first >= last || first < 0) return E_INVALIDARG;
  check_error(!m_buffer.empty() && m_rs, E_UNEXPECTED);
  qm::db::Recordset& rs = *m_rs;
  // Move is relative, so the cursor goes back to the start first; RowField shares this recordset
  // and may have left it anywhere.
  rs.MoveFirst();
  if (first > 0) rs.Move(first);
  m_first = first;
  // An empty window has its last row one before its first. m_last grows only after a record is
  // complete, so it marks the rows really read when the data ends early.
  m_last = first - 1;
  while (!rs.GetEndOfFile() && m_last < last) {
    TrainingEvent::POST_EVENT_M& record = m_buffer[static_cast<std::size_t>(m_last + 1 - first)];
    // Slots are reused, so values of an earlier window must go; a record without elements then has
    // an empty element 0, which GetItemClientHostFromIndex may read.
    std::memset(&record, 0, sizeof record);
    POST_EVENT& e = record.event;
    e.lClass = intOf(rs.GetCollect(std::string_view("Dist")));
    record.Modified = intOf(rs.GetCollect(std::string_view("Modified")));
    e.nDim = intOf(rs.GetCollect(std::string_view("ID")));
    e.nSecurityMode = intOf(rs.GetCollect(std::string_view("SecurityMode")));
    e.nEventFrom = intOf(rs.GetCollect(std::string_view("EventFrom")));
    const _variant_t date = rs.GetCollect(std::string_view("DaT"));
    // Anything but a date becomes 0.0, the zero point of OLE dates, 30 December 1899.
    e.date = date.vt == VT_DATE ? date.date : 0.0;
    copyText(e.pszType, sizeof e.pszType, textOf(rs.GetCollect(std::string_view("BlockingType"))));
    const _variant_t server = rs.GetCollect(std::string_view("ServerName"));
    copyText(e.pszServerName, sizeof e.pszServerName,
             server.vt == VT_BSTR ? qm::BstrToUtf8(server.bstrVal) : std::string());
    // Runs a separate element query for each row, which makes filling a window costly and the
    // cache worthwhile.
    ReadAllElements(e.nDim, e.aElements, &e.nElements);
    rs.MoveNext();
    ++m_last;
  }
  return S_OK;
}

HRESULT CTrainingDbCache::ReadAllElements(std::int32_t vectorId, ELEMENT* elements,
                                          std::int32_t* count) {
  check_error(elements != nullptr && count != nullptr, E_POINTER);
  *count = 0;
  m_elementRS = m_admin.GetElementRS(vectorId);
  if (!m_elementRS) return S_OK;  // no elements to show (logged by the client)
  qm::db::Recordset& rs = *m_elementRS;
  rs.MoveFirst();
  while (static_cast<std::size_t>(*count) < kMaxElements && !rs.GetEndOfFile()) {
    const std::string name = textOf(rs.GetCollect(std::string_view("OrgName")));
    // Elements with these names are skipped and not counted, so the indexes used by
    // trainingColumnElement refer to the list without them.
    if (strcasecmp(name.c_str(), "Service") != 0 && strcasecmp(name.c_str(), "Machine") != 0) {
      ELEMENT& element = elements[*count];
      copyText(element.pszOrgName, sizeof element.pszOrgName, name);
      copyText(element.pszOrgStrVal, sizeof element.pszOrgStrVal,
               textOf(rs.GetCollect(std::string_view("OrgStrVal"))));
      ++*count;
    }
    rs.MoveNext();
  }
  try {
    // The elements are already copied, so a failed close does not spoil the result.
    if (rs.GetState() == qm::db::adStateOpen) rs.Close();
  } catch (const _com_error&) {
  }
  return S_OK;
}

// The pointer leads into the shared buffer: the next window load overwrites the record behind it.
// Null means the row is not loaded, as nothing is read here.
const TrainingEvent::POST_EVENT_M* CTrainingDbCache::GetCachedItem(std::int32_t row) const {
  if (!IsInCache(row)) return nullptr;
  return &m_buffer[static_cast<std::size_t>(row - m_first)];
}

const TrainingEvent::POST_EVENT_M& CTrainingDbCache::CheckedItem(std::int32_t row) {
  // For callers that return a value and not an HRESULT: failure to load the row is raised as an
  // exception.
  checkHR_error(MakeSureInCache(row));
  const TrainingEvent::POST_EVENT_M* item = GetCachedItem(row);
  check_error(item != nullptr, E_UNEXPECTED);
  return *item;
}

HRESULT CTrainingDbCache::GetItem(RESULTDATAITEM* pItem) {
  if (m_buffer.empty()) {
    g_Logger.logEvent(ProLogger::eError, "CTrainingDbCache::GetItem unexpected empty buffer.");
    return E_FAIL;
  }
  if (!pItem) return E_POINTER;
  if (const HRESULT hr = MakeSureInCache(pItem->nIndex); FAILED(hr)) return hr;
  return RenderItemFromCache(pItem);
}

HRESULT CTrainingDbCache::RenderItemFromCache(RESULTDATAITEM* pItem) {
  const TrainingEvent::POST_EVENT_M* record = GetCachedItem(pItem->nIndex);
  check_NE_error(record != nullptr, E_UNEXPECTED);
  if (pItem->mask & RDI_STR) {
    // The item receives a pointer into m_text, not a copy, so the text holds only until the next
    // string is rendered.
    m_text = qm::Utf8ToUtf16(trainingColumnShown(*record, pItem->nCol));
    pItem->str = m_text.data();
  }
  if (pItem->mask & RDI_IMAGE) pItem->nImage = trainingItemImage(record->event.lClass, record->Modified);
  return S_OK;
}

int CTrainingDbCache::SortItems(int column, int direction, long /*unused*/) {
  if (!IsSortable(column)) return 1;
  try {
    // Direction 1 sorts ascending and any other value descending. A failure, a missing recordset
    // included, is reported as 1, and success as 0.
    rowsOf(m_rs).PutSort(std::string(g_TrainingColumns[column].sortField) +
                         (direction == 1 ? " ASC" : " DESC"));
    // The same row numbers now stand for other records, so the cached rows would be wrong.
    FreeCache();
    return 0;
  } catch (const _com_error&) {
    g_Logger.logEvent(ProLogger::eError, "CTrainingDbCache::SortItems error");
    return 1;
  }
}

HRESULT CTrainingDbCache::Properties(std::int32_t row, TrainingEvent::POST_EVENT_M* out) {
  check_NE_error(out != nullptr, E_POINTER);
  if (const HRESULT hr = MakeSureInCache(row); FAILED(hr)) return hr;
  const TrainingEvent::POST_EVENT_M* record = GetCachedItem(row);
  check_NE_error(record != nullptr, E_FAIL);
  // A full copy, so the caller's record survives later window loads.
  std::memcpy(out, record, sizeof *out);
  return S_OK;
}

// Reads one field straight from the recordset, without loading a window. A field the recordset
// lacks gives an empty variant, which lets the callers fall back to the cached record; a row past
// the end throws. The cursor is left on the row.
_variant_t CTrainingDbCache::RowField(std::int32_t row, const char* name) {
  qm::db::Recordset& rs = rowsOf(m_rs);
  qm::db::Fields& fields = rs.GetFields();
  bool found = false;
  for (std::int32_t i = 0; i < fields.GetCount() && !found; ++i)
    found = strcasecmp(fields.GetItem(i).GetName().c_str(), name) == 0;
  if (!found) return _variant_t();
  rs.MoveFirst();
  if (row > 0) rs.Move(row);
  check_error(!rs.GetEndOfFile(), E_UNEXPECTED);
  return rs.GetCollect(std::string_view(name));
}

std::int32_t CTrainingDbCache::GetItemIDFromIndex(std::int32_t row) {
  if (m_rs && row >= 0) {
    // The recordset is asked first, since one field is cheaper than a window with all its
    // elements.
    const _variant_t v = RowField(row, "ID");
    if (!isEmpty(v)) return intOf(v);
  }
  return CheckedItem(row).event.nDim;
}

std::int32_t CTrainingDbCache::GetItemClassFromIndex(std::int32_t row) {
  if (m_rs && row >= 0) {
    const _variant_t v = RowField(row, "Dist");
    if (!isEmpty(v)) return intOf(v);
  }
  return CheckedItem(row).event.lClass;
}

ULONG CTrainingDbCache::GetItemClientHostFromIndex(std::int32_t row) {
  // The vector recordset has no element columns, so there the address comes from element 0 of the
  // cached record instead.
  if (m_rs && row >= 0) {
    const _variant_t v = RowField(row, "ClientHost");
    if (v.vt == VT_BSTR) return toAddress(qm::BstrToUtf8(v.bstrVal).c_str());
  }
  const TrainingEvent::POST_EVENT_M& record = CheckedItem(row);
  return toAddress(cut(record.event.aElements[0].pszOrgStrVal,
                       sizeof record.event.aElements[0].pszOrgStrVal).c_str());
}

HRESULT CTrainingDbCache::DeleteItem(std::int32_t row) {
  try {
    // The row is turned into its database ID first, because row numbers shift once the recordset
    // is fetched again.
    return DeleteVectorID(GetItemIDFromIndex(row));
  } catch (const _com_error& e) {
    logComError("CTrainingDbCache::DeleteItem: error 0x%x %s", e);
    return e.Error();
  } catch (...) {
    g_Logger.logEvent(ProLogger::eError, "CTrainingDbCache::DeleteItem");
    return E_FAIL;
  }
}

HRESULT CTrainingDbCache::DeleteVectorID(std::int32_t vectorId) {
  if (!m_rs) {
    g_Logger.logEvent(ProLogger::eError, "CTrainingDbCache::DeleteVectorID: no recordset");
    return E_UNEXPECTED;
  }
  try {
    const HRESULT hr = m_admin.DeleteVectorID(vectorId);
    // Fetched again even if the service refused, so that the list follows the server's present
    // state; the old window belongs to the old recordset and goes with it.
    m_rs = m_admin.GetVectorRS();
    FreeCache();
    if (FAILED(hr))
      g_Logger.logEvent(ProLogger::eError, "CTrainingDbCache::DeleteVectorID: error 0x%x %s",
                        static_cast<unsigned>(hr), "refused by the service");
    return hr;
  } catch (const _com_error& e) {
    logComError("CTrainingDbCache::DeleteVectorID: error 0x%x %s", e);
    return e.Error();
  }
}

HRESULT CTrainingDbCache::Reclassify(std::int32_t vectorId, std::int32_t newClass) {
  if (!m_rs) {
    g_Logger.logEvent(ProLogger::eError, "CTrainingDbCache::Reclassify: no recordset");
    return E_UNEXPECTED;
  }
  try {
    const HRESULT hr = m_admin.Reclassify(vectorId, newClass);
    // As after a deletion, the new recordset replaces the old one whatever the service answered,
    // and the cached classes are dropped.
    m_rs = m_admin.GetVectorRS();
    FreeCache();
    if (FAILED(hr))
      g_Logger.logEvent(ProLogger::eError, "CTrainingDbCache::Reclassify: error 0x%x %s",
                        static_cast<unsigned>(hr), "refused by the service");
    return hr;
  } catch (const _com_error& e) {
    logComError("CTrainingDbCache::Reclassify: error 0x%x %s", e);
    return e.Error();
  }
}

// The destructor calls this, so no exception may escape: a failed close is logged and the
// recordsets are released all the same. Afterwards OpenDb fetches a new recordset.
void CTrainingDbCache::CloseDb() {
  try {
    if (m_rs && m_rs->GetState() == qm::db::adStateOpen) m_rs->Close();
  } catch (const _com_error& e) {
    logComError("CTrainingDbCache::CloseDb(): error 0x%x %s", e);
  } catch (...) {
    g_Logger.logEvent(ProLogger::eError, "CTrainingDbCache::CloseDb()");
  }
  m_rs.reset();
  m_elementRS.reset();
}
