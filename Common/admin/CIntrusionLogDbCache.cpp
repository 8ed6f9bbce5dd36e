/*
 * Serves rows of an intrusion-log recordset by index, from a small window of rows already
 * converted to text. The constructor connects the managing client, sizes the buffer and opens the
 * filtered recordset. A request for a row outside the window goes through MakeSureInCache and
 * CacheHint to ReadBuffer, which repositions the recordset and refills the buffer. m_first and
 * m_last decide which buffer slots count, so whatever changes the order or set of rows, such as a
 * sort or a deletion, has to empty the window too.
 */
#include "Common/admin/CIntrusionLogDbCache.h"

#include <algorithm>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/foundation/util.h"
#include "Common/rules/xml_text.h"
#include "platform/base/text.h"

// The positions matter as much as the names. Columns 1, 5, 14 and 15 are picked by number when a
// row is rendered or its address read, SortItems refuses 2 and 3, and formatIntrusionField
// receives the index. Moving an entry means changing those places too. The last two columns show
// one field but sort by another, its _Text partner.
const IntrusionLogColumn g_IntrusionLogColumns[kIntrusionLogColumns] = {
    {"Time", "Time", "Time", 140},
    {"BlockingType", "BlockingType", "Type", 150},
    {"Target", "Target", "Target URL", 200},
    {"Parameters", "Parameters", "Parameters", 150},
    {"Operation", "Operation", "HTTP Method", 90},
    {"ClientHost", "ClientHost", "Source IP", 100},
    {"Username", "Username", "Source Name", 100},
    {"ServerIP", "ServerIP", "Target IP", 100},
    {"ServerName", "ServerName", "Web Domain", 150},
    {"BytesRecvd", "BytesRecvd", "Bytes Received", 90},
    {"BytesSent", "BytesSent", "Bytes Sent", 90},
    {"ServiceStatus", "ServiceStatus", "HTTP Status", 80},
    {"Win32Status", "Win32Status", "Win32 Status", 80},
    {"ProcessingTime", "ProcessingTime", "Processing Time", 110},
    {"SecurityMode", "SecurityMode_Text", "Security Mode", 150},
    {"EventFrom", "EventFrom_Text", "Event Source", 150},
};

namespace {

// The format must take an unsigned hex value and then a string, in that order.
void logComError(const char* format, const _com_error& e) {
  g_Logger.logEvent(ProLogger::eError, format, static_cast<unsigned>(e.Error()),
                    qm::ComErrorText(e).c_str());
}

// A field's text: integers in decimal, texts as they are, dates in the
// long form, anything else (a null) empty.
std::string fieldText(const VARIANT& v) {
  // The longest number, the lowest 64-bit value, needs 20 characters and a terminator, so 32 bytes
  // are enough.
  char buffer[32];
  switch (v.vt) {
    case VT_I2:
      std::snprintf(buffer, sizeof buffer, "%d", v.iVal);
      return buffer;
    case VT_I4:
    case VT_INT:
      std::snprintf(buffer, sizeof buffer, "%d", v.lVal);
      return buffer;
    case VT_I8:
      std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(v.llVal));
      return buffer;
    case VT_BSTR:
      return qm::BstrToUtf8(v.bstrVal);
    case VT_DATE: {
      // VarBstrFromDate allocates the text and the caller must free it, so it is copied to UTF-8
      // first.
      BSTR text = nullptr;
      if (FAILED(VarBstrFromDate(v.date, 0, 0, &text))) return {};
      std::string out = qm::BstrToUtf8(text);
      SysFreeString(text);
      return out;
    }
    default:
      return {};
  }
}

std::int32_t fieldInt(qm::db::Recordset& rs, const char* name) {
  _variant_t v = rs.GetCollect(std::string_view(name));
  // A NULL can't be converted to a number and would raise, so it is read as 0.
  if (v.vt == VT_NULL || v.vt == VT_EMPTY) return 0;
  return static_cast<std::int32_t>(v);
}

// A text field the recordset may lack (a log written before it was kept):
// none when it is missing or NULL.
std::optional<std::string> optionalText(qm::db::Recordset& rs, std::string_view name) {
  // Walking the fields makes a missing column an ordinary "none", where asking for it by name
  // could fail the whole row. A field that holds an empty text still counts as present.
  qm::db::Fields& fields = rs.GetFields();
  for (std::int32_t i = 0; i < fields.GetCount(); ++i) {
    qm::db::Field& field = fields.GetItem(i);
    if (!qm::EqualsNoCase(field.GetName(), name)) continue;
    const _variant_t v = field.GetValue();
    if (v.vt == VT_NULL || v.vt == VT_EMPTY) return std::nullopt;
    return fieldText(v);
  }
  return std::nullopt;
}

qm::db::Recordset& rowsOf(const _RecordsetPtr& rs) {
  check_error(rs != nullptr, E_UNEXPECTED);
  return *rs;
}

}  // namespace

CIntrusionLogDbCache::CIntrusionLogDbCache(const std::string& managingComputer,
                                           const std::string& listedComputer,
                                           const std::string& condition)
    : m_admin(std::make_unique<CIDSAdminConfig>()), m_condition(condition) {
  CONNECTINFO managing;
  managing.machine = managingComputer;
  m_admin->GetAdminConfig(&managing);
  // Sized once, before anything can be read; ReadBuffer then overwrites slots by index and never
  // grows the buffer.
  m_buffer.resize(kCapacity);
  OpenDb(listedComputer);
}

CIntrusionLogDbCache::~CIntrusionLogDbCache() { CloseDb(); }

HRESULT CIntrusionLogDbCache::OpenDb(const std::string& listedComputer) {
  m_listedComputer = listedComputer;
  if (m_rs) return S_OK;
  // This client serves only to learn the listed computer's host name; the rows come through
  // m_admin. The name must be stored before GetFilter runs, or the filter would not be limited to
  // that computer.
  CIDSAdminConfig listed;
  CONNECTINFO info;
  info.machine = listedComputer;
  if (HRESULT hr = listed.GetAdminConfig(&info); FAILED(hr)) return hr;
  m_hostName = listed.GetHostName();
  m_rs = m_admin->GetIntrusionRS(_bstr_t(GetFilter()));
  return m_rs ? S_OK : E_FAIL;
}

// With the host web'1 and the condition Class = 2 the result is [CompName] = 'web''1' AND Class =
// 2. Either part may be missing, and with neither the filter is empty.
std::string CIntrusionLogDbCache::GetFilter() const {
  std::string filter;
  if (!m_hostName.empty()) {
    // The host name comes from another computer: a quote in it stays text.
    std::string quoted;
    for (const char c : m_hostName) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    filter = "[CompName] = '" + quoted + "'";
  }
  if (!m_condition.empty()) {
    if (!filter.empty()) filter += " AND ";
    filter += m_condition;
  }
  return filter;
}

std::int64_t CIntrusionLogDbCache::GetTotalRecords() {
  if (!m_rs) return 0;
  try {
    return rowsOf(m_rs).GetRecordCount();
  } catch (const _com_error& e) {
    logComError("CIntrusionLogDbCache::GetTotalRecords: error 0x%x %s", e);
    return 0;
  }
}

int CIntrusionLogDbCache::InsertColumns(IntrusionLogColumnSink& list) {
  for (int i = 0; i < kIntrusionLogColumns; ++i)
    list.InsertColumn(i, g_IntrusionLogColumns[i].title, g_IntrusionLogColumns[i].width,
                      IntrusionLogColumnSink::kAlignLeft, i);
  return 0;
}

HRESULT CIntrusionLogDbCache::CacheHint(std::int64_t first, std::int64_t last) {
  check_NE_error(!m_buffer.empty(), E_UNEXPECTED);
  check_NE_error(first <= last, E_INVALIDARG);
  check_NE_error(last - first + 1 <= kCapacity, E_FAIL);
  // The window has no gaps, so testing both ends is enough. This test comes before the next one so
  // that a single buffered row passes: with 50..149 loaded, 70..70 is S_OK but 200..200 is
  // E_INVALIDARG.
  if (IsInCache(first) && IsInCache(last)) return S_OK;
  if (first >= last || first < 0) return E_INVALIDARG;
  try {
    return ReadBuffer(first, last);
  } catch (const _com_error& e) {
    // The read may have stopped partway, so the window is dropped and the next request loads
    // afresh.
    FreeCache();
    logComError("CIntrusionLogDbCache::CacheHint erorr: 0x%x %s", e);
    return e.Error();
  }
}

void CIntrusionLogDbCache::GetCacheWindow(std::int64_t row, std::int64_t& first,
                                          std::int64_t& last) const {
  // Row 200 gives 150..249; row 30 would start at -20 and gives 0..99 instead.
  first = std::max<std::int64_t>(row - kCapacity / 2, 0);
  last = first + kCapacity - 1;
}

HRESULT CIntrusionLogDbCache::MakeSureInCache(std::int64_t row) {
  check_NE_error(!m_buffer.empty(), E_UNEXPECTED);
  check_NE_error(row >= 0, E_INVALIDARG);
  if (!IsInCache(row)) {
    std::int64_t first = 0, last = 0;
    GetCacheWindow(row, first, last);
    // The result is not needed, because the test below decides. In a log of 20 rows, a request for
    // row 25 loads 0..19 and still ends in E_FAIL.
    CacheHint(first, last);
  }
  return IsInCache(row) ? S_OK : E_FAIL;
}

HRESULT CIntrusionLogDbCache::ReadBuffer(std::int64_t first, std::int64_t last) {
  check_error(!m_buffer.empty() && m_rs, E_UNEXPECTED);
  qm::db::Recordset& rs = rowsOf(m_rs);
  try {
    rs.MoveFirst();
    // Move counts from the current row, so MoveFirst has to come before it to make first an
    // absolute position.
    if (first > 0) rs.Move(static_cast<std::int32_t>(first));
  } catch (const _com_error&) {
    g_Logger.logEvent(ProLogger::eError, "*CIntrusionLogDbCache::ReadBuffer(%d, %d) move error",
                      static_cast<int>(first), static_cast<int>(last));
    throw;
  }
  m_first = first;
  // The window starts empty and grows by one with each finished row. For 150..249 in a log of 180
  // rows, m_last goes from 149 to 179 and stays there.
  m_last = first - 1;
  while (!rs.GetEndOfFile() && m_last < last) {
    // The slot is the distance from first, so a caller must not ask for more than kCapacity rows;
    // CacheHint checks that before it calls.
    IntrusionLogCacheItem& item = m_buffer[static_cast<std::size_t>(m_last + 1 - first)];
    item.entryID = fieldInt(rs, "entryID");
    item.Class = fieldInt(rs, "Class");
    for (int i = 0; i < kIntrusionLogColumns; ++i) {
      item.column[i] = fieldText(rs.GetCollect(std::string_view(g_IntrusionLogColumns[i].field)));
      formatIntrusionField(item.display[i], item.column[i], i);
    }
    item.queryString = optionalText(rs, "QueryString");
    rs.MoveNext();
    // Counted last, so a row that raises halfway never becomes part of the window.
    ++m_last;
  }
  return S_OK;
}

// The pointer leads into the shared buffer, and the next load overwrites what it shows; use it
// before asking for another row.
const IntrusionLogCacheItem* CIntrusionLogDbCache::GetCachedItem(std::int64_t row) const {
  if (!IsInCache(row)) return nullptr;
  return &m_buffer[static_cast<std::size_t>(row - m_first)];
}

const IntrusionLogCacheItem& CIntrusionLogDbCache::CheckedItem(std::int64_t row) {
  checkHR_error(MakeSureInCache(row));
  const IntrusionLogCacheItem* item = GetCachedItem(row);
  check_error(item != nullptr, E_UNEXPECTED);
  return *item;
}

std::int32_t CIntrusionLogDbCache::GetItemIDFromIndex(std::int64_t row) {
  return CheckedItem(row).entryID;
}

std::int32_t CIntrusionLogDbCache::GetItemClassFromIndex(std::int64_t row) {
  return CheckedItem(row).Class;
}

ULONG CIntrusionLogDbCache::GetItemClientHostFromIndex(std::int64_t row) {
  return toAddress(CheckedItem(row).column[5].c_str());
}

// Doesn't raise for a row that can't be loaded, unlike the accessors built on CheckedItem: the
// null item gives an empty text. Elements ending in D that come from a column carry its display
// form, beside the raw field text.
std::string CIntrusionLogDbCache::GetItemXMLFromIndex(std::int64_t row) {
  MakeSureInCache(row);
  const IntrusionLogCacheItem* item = GetCachedItem(row);
  if (!item) return {};
  std::string xml;
  for (int i = 0; i < kIntrusionLogColumns; ++i)
    xml += fnXmlElement(g_IntrusionLogColumns[i].field, item->column[i], "", "\n", true);
  xml += fnXmlElement("BlockingTypeD", item->display[1], "", "\n", true);
  xml += fnXmlElementInt("Class", item->Class, "", "\n");
  xml += fnXmlElement("SecurityModeD", item->display[14], "", "\n", true);
  xml += fnXmlElement("EventFromD", item->display[15], "", "\n", true);
  xml += fnXmlElement("CompNameD", m_listedComputer, "", "\n", true);
  // The event-details page adds events to training on the computer named here.
  xml += fnXmlElement("CompName", m_listedComputer, "", "\n", true);
  if (item->queryString) xml += fnXmlElement("QueryString", *item->queryString, "", "\n", true);
  return xml;
}

int CIntrusionLogDbCache::SortItems(int column, int direction, long /*unused*/) {
  if (column == 2 || column == 3) return 1;
  try {
    // Checked inside the try, so a bad column or a missing recordset is logged and answered with 1
    // like a failed sort.
    check_error(column >= 0 && column < kIntrusionLogColumns, E_INVALIDARG);
    rowsOf(m_rs).PutSort(std::string(g_IntrusionLogColumns[column].sortField) +
                         (direction == 1 ? " ASC" : " DESC"));
    // The same index now means a different row, so the buffered texts no longer fit.
    FreeCache();
    return 0;
  } catch (const _com_error&) {
    g_Logger.logEvent(ProLogger::eError, "CIntrusionLogDbCache::SortItems");
    return 1;
  }
}

void CIntrusionLogDbCache::ReopenRecordset() {
  // Assigned before the window is emptied: if the query raises, the old recordset and its window
  // both stay in use.
  m_rs = m_admin->GetIntrusionRS(_bstr_t(GetFilter()));
  FreeCache();
}

HRESULT CIntrusionLogDbCache::DeleteVectorID(std::int64_t entryID) {
  try {
    // The result is kept while the recordset is reopened, so the list is refreshed even when the
    // deletion failed.
    const HRESULT deleted = m_admin->DeleteVectorIDLog(entryID);
    ReopenRecordset();
    return deleted;
  } catch (const _com_error& e) {
    logComError("CIntrusionLogDbCache::DeleteVectorID error: 0x%x %s", e);
    return e.Error();
  }
}

// Row indexes can shift after each deletion, so a caller removing several rows should collect
// their entry IDs first and use DeleteVectorID.
HRESULT CIntrusionLogDbCache::DeleteItem(std::int64_t row) {
  try {
    return DeleteVectorID(GetItemIDFromIndex(row));
  } catch (const _com_error& e) {
    logComError("CIntrusionLogDbCache::DeleteItem error: 0x%x %s", e);
    return e.Error();
  }
}

// Runs from the destructor, so a failing Close is logged and not passed on. The reference is
// released either way, which makes a second call harmless and lets OpenDb open again.
void CIntrusionLogDbCache::CloseDb() {
  if (!m_rs) return;
  try {
    if (m_rs->GetState() == qm::db::adStateOpen) m_rs->Close();
  } catch (const _com_error&) {
    g_Logger.logEvent(ProLogger::eError, "error CIntrusionLogDbCache::CloseDb ");
  }
  m_rs.reset();
}
