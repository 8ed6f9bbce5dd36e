#include "fshelpers/CFSDbUpdater.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string_view>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/foundation/util.h"
#include "Common/mapping/CEventMapper.h"
#include "Common/mapping/CPostEventGenerater.h"
#include "Common/rules/builtin_rules.h"
#include "fshelpers/db_statements.h"
#include "platform/base/date_time.h"
#include "platform/base/paths.h"
#include "platform/base/text.h"
#include "platform/base/trusted_files.h"
#include "platform/db/recordset.h"
#include "platform/db/transaction.h"

using fshelpers::BoundStatement;
using qm::db::DbValue;

namespace fshelpers {

std::int32_t TruncateToInt32(double value) {
  if (!std::isfinite(value)) return 0;
  const double t = std::trunc(std::fmod(value, 4294967296.0));
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(t)));
}

std::uint8_t ComponentByte(double value) {
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(TruncateToInt32(value)) & 0xFFu);
}

bool DoubleQuotesInField(char* field, std::size_t size) {
  const std::string_view text(field, ::strnlen(field, size));
  if (text.find('\'') == std::string_view::npos) return false;
  std::string doubled;
  for (char c : text) {
    doubled.push_back(c);
    if (c == '\'') doubled.push_back('\'');
  }
  std::memset(field, 0, size);
  std::memcpy(field, doubled.data(), std::min(doubled.size(), size - 1));
  return true;
}

}  // namespace fshelpers

namespace {

// A fixed text field of the record as a string, cut to its first `limit`
// bytes (the widths of the columns: element texts 254, names 31).
std::string FieldText(const char* field, std::size_t size, std::size_t limit) {
  return std::string(field, ::strnlen(field, std::min(size, limit)));
}

std::string ElementText(const ELEMENT& e) {
  return FieldText(e.pszOrgStrVal, sizeof e.pszOrgStrVal, 254);
}

std::string ElementName(const ELEMENT& e) { return FieldText(e.pszOrgName, sizeof e.pszOrgName, 31); }

// The record's element count and an element's dimension, kept inside the
// record's arrays.
// (Copies first: the packed members are not aligned for a reference.)
std::int32_t ElementCount(const POST_EVENT& r) {
  const std::int32_t count = r.nElements;
  return std::clamp(count, 0, 15);
}

std::int32_t ComponentCount(const ELEMENT& e) {
  const std::int32_t count = e.nDim;
  return std::clamp(count, 0, 128);
}

double Component(const ELEMENT& e, int i) {
  double v;
  std::memcpy(&v, reinterpret_cast<const char*>(&e) + offsetof(ELEMENT, aMV) + i * sizeof(double),
              sizeof v);
  return v;
}

qm::db::DbBytes ComponentBytes(const ELEMENT& e) {
  qm::db::DbBytes bytes(static_cast<std::size_t>(ComponentCount(e)));
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = fshelpers::ComponentByte(Component(e, static_cast<int>(i)));
  return bytes;
}

std::string RecordDateText(double date) {
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(date, &st)) _com_issue_error(E_INVALIDARG);
  return formatDateTime(st);
}

std::int32_t IdentityOf(qm::db::Connection& c) {
  auto rs = c.Execute("select @@IDENTITY as Result");
  return static_cast<std::int32_t>(rs->GetCollect("Result"));
}

// The rules the upgrade maps old operations with: "MappingRules.xml" in the
// data folder when it is there, otherwise the built-in rules. The group
// writes into that folder: the file is read only when it is a plain file
// (not a link) that root or the service's account alone could have written,
// through the descriptor that was checked; otherwise the refusal is logged
// and the built-in rules serve.
std::unique_ptr<EventMapper::CEventMapper> UpgradeMapper() {
  const std::string path = qm::RuntimePath("db") + "/MappingRules.xml";
  std::u16string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    std::string why;
    std::string bytes;
    bool ok = qm::IsTrustedDescriptor(fd, qm::TrustedKind::kFile, path, &why);
    if (ok && !qm::ReadWhole(fd, &bytes, std::size_t{16} << 20)) {
      why = path + " cannot be read whole";
      ok = false;
    }
    ::close(fd);
    if (ok) {
      text = qm::Utf8ToUtf16(bytes);
    } else {
      g_Logger.logEvent(ProLogger::eError, "the upgrade's rules are not read: %s", why.c_str());
    }
  } else if (errno != ENOENT) {
    g_Logger.logEvent(ProLogger::eError,
                      "the upgrade's rules are not read: %s cannot be opened: %s", path.c_str(),
                      std::strerror(errno));
  }
  if (text.empty()) text = builtin_rules::Document();
  return std::make_unique<EventMapper::CEventMapper>(false, nullptr, &text);
}

// Re-maps one stored Operation element row with the current rules; answers
// the new dimension of the vector.
std::int32_t UpgradeOperationRow(qm::db::Connection& c, EventMapper::CEventMapper& mapper,
                                 std::int64_t rowId, const std::string& stored) {
  // A blank operation counts as GET, and the row then says so.
  std::string value(qm::TrimAsciiSpace(stored));
  if (value.empty()) value = "GET";
  const std::string rowText = value == "GET" && qm::TrimAsciiSpace(stored).empty() ? value : stored;
  EventMapper::LogEvent_ event;
  event.Operation = value;
  bool excluded = false;
  EventMapper::MappedEvent* mapped = mapper.MapLogEvent(&event, excluded);
  if (!mapped) _com_issue_error(E_UNEXPECTED);
  const std::int32_t dimension = mapped->Dimension;
  auto record = std::make_unique<POST_EVENT>();
  std::memset(record.get(), 0, sizeof(POST_EVENT));
  try {
    CPostEventGenerater(&mapper, "").GeneratePostEvent(mapped, &event, record.get());
  } catch (...) {
    EventMapper::deleteMappedEvent(mapped);
    throw;
  }
  EventMapper::deleteMappedEvent(mapped);
  const ELEMENT& operation = record->aElements[10];
  BoundStatement(c, "update Elements set [OrgStrVal] = ?, [FSByteArray] = ?, [FSDim] = ? where [ID] = ?")
      .Text(rowText)
      .Bytes(ComponentBytes(operation))
      .Int(operation.nDim)
      .Int(rowId)
      .Run();
  return dimension;
}

void UpgradeVectors29(qm::db::Connection& c) {
  auto vectors = c.Execute("select * from Vectors where [FSDim] = 29");
  if (vectors->GetRecordCount() == 0) return;
  std::unique_ptr<EventMapper::CEventMapper> mapper = UpgradeMapper();
  for (vectors->MoveFirst(); !vectors->GetEndOfFile(); vectors->MoveNext()) {
    const std::int64_t vectorId = vectors->GetDbValue("ID").AsInteger();
    auto rows = BoundStatement(c,
                               "select * from Elements where VectorID = ? and "
                               "OrgName='Operation' order by ID")
                    .Int(vectorId)
                    .Query();
    std::int32_t dimension = 0;
    for (; !rows->GetEndOfFile(); rows->MoveNext()) {
      const DbValue text = rows->GetDbValue("OrgStrVal");
      dimension = UpgradeOperationRow(c, *mapper, rows->GetDbValue("ID").AsInteger(),
                                      text.IsNull() ? std::string() : text.ToDisplayText());
    }
    BoundStatement(c, "update Vectors set [FSDim] = ? where [ID] = ?")
        .Int(dimension)
        .Int(vectorId)
        .Run();
  }
}

// Deletes every vector that has other than 14 element rows (stored before
// the header was kept) or 15.
void FixIncompleteVectors(qm::db::Connection& c) {
  auto rs = c.Execute(
      "SELECT ID FROM Vectors where (select count(*) from Elements where "
      "Vectors.ID=Elements.VectorID) not in (14, 15)");
  std::set<std::int64_t> ids;
  if (rs->GetRecordCount() > 0) {
    g_Logger.logEvent(ProLogger::eInformation, "CFSDbUpdater::UpdateDB - fixDB!!!");
    for (rs->MoveFirst(); !rs->GetEndOfFile(); rs->MoveNext())
      ids.insert(rs->GetDbValue("ID").AsInteger());
  }
  rs->Close();
  for (std::int64_t id : ids) {
    BoundStatement(c, "delete from Elements where VectorID = ?").Int(id).Run();
    BoundStatement(c, "delete from Vectors where ID = ?").Int(id).Run();
  }
}

}  // namespace

CFSDbUpdater::~CFSDbUpdater() {
  LogDuplicateSum();
  CloseDb();
}

void CFSDbUpdater::NoteDuplicate() {
  const auto now = std::chrono::steady_clock::now();
  if (!m_duplicateRun) {
    g_Logger.logEvent(ProLogger::eWarning, "Skipping a duplicate event...");
    m_duplicateRun = true;
    m_duplicateLogged = now;
    return;
  }
  ++m_duplicatesUnlogged;
  if (now - m_duplicateLogged >= kDuplicateLogInterval) LogDuplicateSum();
}

void CFSDbUpdater::LogDuplicateSum() {
  m_duplicateLogged = std::chrono::steady_clock::now();
  if (m_duplicatesUnlogged == 0) return;
  g_Logger.logEvent(ProLogger::eWarning,
                    "CFSDbUpdater: %u more duplicate events skipped since the last line",
                    static_cast<unsigned>(m_duplicatesUnlogged));
  m_duplicatesUnlogged = 0;
}

HRESULT CFSDbUpdater::CreateDb(BSTR bstrCatalog) { return UpdateDB(bstrCatalog); }

HRESULT CFSDbUpdater::UpdateDB(BSTR bstrCatalog) {
  qm::db::Connection connection;
  try {
    connection.Open(qm::BstrToUtf8(bstrCatalog), "", "", -1);
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CFSDbUpdater::UpdateDB (open) error: 0x%x, %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
  HRESULT hr = S_OK;
  try {
    UpgradeVectors29(connection);
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CFSDbUpdater::UpdateDB(_29_41_): failed, error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    hr = e.Error();
  }
  if (SUCCEEDED(hr)) {
    try {
      FixIncompleteVectors(connection);
    } catch (const _com_error& e) {
      g_Logger.logEvent(ProLogger::eError, "CFSDbUpdater::UpdateDB (fix db): failed, error 0x%x %s",
                        static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
      hr = e.Error();
    }
  }
  if (connection.GetState() == qm::db::adStateOpen) connection.Close();
  return hr;
}

HRESULT CFSDbUpdater::get_DbConnection(BSTR* pVal) {
  check_NE_error(pVal != nullptr, E_POINTER);
  *pVal = qm::AllocBstr(m_connectionString);
  return S_OK;
}

HRESULT CFSDbUpdater::put_DbConnection(BSTR newVal) {
  CloseDb();
  m_connectionString = qm::BstrToUtf8(newVal);
  try {
    auto connection = std::make_unique<qm::db::Connection>();
    connection->Open(m_connectionString, "", "", -1);
    m_connection = std::move(connection);
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CFSDbUpdater::put_DbConnection: failed, error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
  return S_OK;
}

HRESULT CFSDbUpdater::get_MaxVectors(std::int32_t* pVal) {
  check_NE_error(pVal != nullptr, E_POINTER);
  *pVal = m_maxVectors;
  return S_OK;
}

HRESULT CFSDbUpdater::put_MaxVectors(std::int32_t newVal) {
  m_maxVectors = newVal;
  return S_OK;
}

HRESULT CFSDbUpdater::get_Duplicates(std::int32_t* pVal) {
  check_NE_error(pVal != nullptr, E_POINTER);
  *pVal = m_duplicates;
  return S_OK;
}

HRESULT CFSDbUpdater::put_Duplicates(std::int32_t newVal) {
  m_duplicates = newVal;
  return S_OK;
}

HRESULT CFSDbUpdater::BeginBatch() {
  m_batching = true;  // the transaction begins with the first record stored
  return S_OK;
}

HRESULT CFSDbUpdater::EndBatch() {
  m_batching = false;
  return CommitBatch();
}

HRESULT CFSDbUpdater::CommitBatch() {
  if (!m_connection || !m_connection->InTransaction()) return S_OK;
  const std::uint32_t records = m_batched;
  m_batched = 0;
  try {
    m_connection->CommitTrans();
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError,
                      "CFSDbUpdater: the last %u stored records were lost: their batch did not "
                      "commit, error 0x%x, %s",
                      static_cast<unsigned>(records), static_cast<unsigned>(e.Error()),
                      qm::ComErrorText(e).c_str());
    if (m_connection->InTransaction()) m_connection->RollbackTrans();
    return e.Error();
  }
  return S_OK;
}

HRESULT CFSDbUpdater::PostEvent(POST_EVENT* pEvent, std::int32_t* plimit) {
  check_NE_error(pEvent != nullptr, E_POINTER);
  check_NE_error(m_connection != nullptr, E_UNEXPECTED);
  if (plimit) *plimit = 0;
  // Without a limit the count decides nothing, so it is not read.
  if (m_maxVectors > 0) {
    try {
      auto rs = m_connection->Execute("select count (*)  as Result  from [Vectors];");
      const auto count = static_cast<std::int64_t>(rs->GetCollect("Result"));
      if (count >= m_maxVectors) {
        g_Logger.logEvent(ProLogger::eInformation,
                          "Training db has reached a maximum (%d) number of records",
                          m_maxVectors);
        if (plimit) *plimit = 1;
        return S_FALSE;
      }
    } catch (const _com_error& e) {
      g_Logger.logEvent(ProLogger::eError, "CFSDbUpdater::PostEvent: failed, error 0x%x, %s",
                        static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
      return e.Error();
    }
  }
  // Through the interface, so that a replaced implementation is used.
  return static_cast<IFSDbUpdater*>(this)->AddEvent(pEvent);
}

HRESULT CFSDbUpdater::AddEvent(POST_EVENT* pEvent) {
  check_NE_error(pEvent != nullptr, E_POINTER);
  check_NE_error(m_connection != nullptr, E_UNEXPECTED);
  // The values are bound as the caller gave them; the caller still gets its
  // record back with the element texts' quotes doubled.
  auto given = std::make_unique<POST_EVENT>();
  std::memcpy(given.get(), pEvent, sizeof(POST_EVENT));
  for (ELEMENT& e : pEvent->aElements)
    fshelpers::DoubleQuotesInField(e.pszOrgStrVal, sizeof e.pszOrgStrVal);

  const auto rollbackFailed = [](const _com_error& r) {
    g_Logger.logEvent(ProLogger::eError,
                      "CFSDbUpdater::AddEvent RollbackTrans: failed, error 0x%x, %s",
                      static_cast<unsigned>(r.Error()), qm::ComErrorText(r).c_str());
  };
  try {
    if (m_duplicates == 0 && FindDuplicate(given.get())) {
      NoteDuplicate();
      return S_FALSE;
    }
    if (!m_batching) {
      qm::db::Transaction transaction(*m_connection, rollbackFailed);
      StoreRecord(*given);
      transaction.Commit();
      return S_OK;
    }
    // In a batch: the transaction stays open for the records that follow,
    // and a record that fails takes back only its own rows.
    if (!m_connection->InTransaction()) m_connection->BeginTrans();
    qm::db::Savepoint record(*m_connection, rollbackFailed);
    StoreRecord(*given);
    record.Release();
    ++m_batched;
    return S_OK;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CFSDbUpdater::AddEvent: failed, error 0x%x, %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
}

void CFSDbUpdater::StoreRecord(const POST_EVENT& record) {
  const std::string date = RecordDateText(record.date);
  BoundStatement(*m_connection,
                 "insert into [Vectors] ([daT], [FSDim], [Dist], [BlockingType], "
                 "[SecurityMode], [EventFrom], [ServerName]) values (?,  ?, ?, ?, ?, "
                 "?, ?)")
      .Date(date)
      .Int(record.nDim)
      .Int(record.lClass)
      .Text(FieldText(record.pszType, sizeof record.pszType, 254))
      .Int(record.nSecurityMode)
      .Int(record.nEventFrom)
      .Text(FieldText(record.pszServerName, sizeof record.pszServerName, 254))
      .Run();
  const std::int32_t id = IdentityOf(*m_connection);
  if (!AddVectorElements(id, &record)) _com_issue_error(E_FAIL);
}

bool CFSDbUpdater::AddVectorElements(std::int32_t vectorId, const POST_EVENT* pEvent) {
  if (!pEvent) _com_issue_error(E_POINTER);
  try {
    for (std::int32_t i = 0; i < ElementCount(*pEvent); ++i) {
      const ELEMENT& e = pEvent->aElements[i];
      const std::string name = ElementName(e);
      if (e.lType == 3) {
        BoundStatement(*m_connection,
                           "insert into [Elements] ([VectorID], [OrgName], [FSName], [FSDim], "
                           "[OrgStrVal], [FSType], [FSNumVal]) values (?, ?, ?, ?, ?, ?, ?)")
            .Int(vectorId)
            .Text(name)
            .Text(name)
            .Int(e.nDim)
            .Text(ElementText(e))
            .Text("Integer")
            .Int(ComponentCount(e) > 0 ? fshelpers::TruncateToInt32(Component(e, 0)) : 0)
            .Run();
        continue;
      }
      // The bytes go in with the row (one statement, the same row).
      BoundStatement(*m_connection,
                     "insert into [Elements] ([VectorID], [OrgName], [FSName], [FSDim], "
                     "[OrgStrVal], [FSType], [FSByteArray]) values (?, ?, ?, ?, ?, ?, ?)")
          .Int(vectorId)
          .Text(name)
          .Text(name)
          .Int(e.nDim)
          .Text(ElementText(e))
          .Text("Binary")
          .Bytes(ComponentBytes(e))
          .Run();
    }
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CFSDbUpdater::AddVectorElements: failed, error 0x%x, %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return false;
  }
  return true;
}

bool CFSDbUpdater::FindDuplicate(const POST_EVENT* pEvent) {
  if (!pEvent) _com_issue_error(E_POINTER);
  if (!m_connection) _com_issue_error(E_UNEXPECTED);
  const ELEMENT* e = pEvent->aElements;
  auto first = [](const ELEMENT& el) {
    return ComponentCount(el) > 0 ? fshelpers::TruncateToInt32(Component(el, 0)) : 0;
  };
  auto rs = BoundStatement(*m_connection, fshelpers::kFindDuplicateSql)
                .Text(ElementText(e[0]))
                .Text(ElementText(e[1]))
                .Int(first(e[11]))
                .Int(first(e[12]))
                .Query();
  const std::int32_t count = rs->GetRecordCount();
  rs->Close();
  return count > 0;
}

void CFSDbUpdater::CloseDb() {
  CommitBatch();
  try {
    if (m_connection && m_connection->GetState() == qm::db::adStateOpen) m_connection->Close();
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CFSDbUpdater::CloseDb error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
  }
  m_connection.reset();
}
