#include "Common/mapping/CFSData.h"

#include <cstring>
#include <new>
#include <string>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "platform/base/text.h"
#include "platform/com/com_error.h"

CFSData::CFSData(CFSDataWorkerFactory workers) : m_workers(std::move(workers)) {
  try {
    Init();
  } catch (...) {
    Term();
    throw;
  }
}

CFSData::~CFSData() { Term(); }

HRESULT CFSData::Init() {
  g_Logger.logEvent(ProLogger::eError, "CFSData::Init()");
  Term();
  // The service's own: members of the group read it, only the service
  // writes it. A block of that name that is smaller (made elsewhere) would
  // be written past its end: refused.
  m_mapping.reset(CreateFileMapping(INVALID_HANDLE_VALUE, nullptr,
                                    PAGE_READWRITE | qm::kernel::kMapGroupReadOnly, 0,
                                    static_cast<DWORD>(sizeof(FSBlock)), kFSBlockName));
  check_error(m_mapping, HRESULT_FROM_WIN32(GetLastError()));
  check_error(GetFileMappingSize(m_mapping.get()) >= sizeof(FSBlock), E_UNEXPECTED);
  m_view.reset(MapViewOfFile(m_mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
  check_error(m_view, HRESULT_FROM_WIN32(GetLastError()));
  m_capacity = FSBlock::kCapacity;
  m_orgData.reset(new (std::nothrow) COrgData());
  check_error(m_orgData, E_OUTOFMEMORY);
  if (m_workers.crawler) m_crawler = m_workers.crawler(this);
  return S_OK;
}

HRESULT CFSData::Term() {
  if (m_dbUpdater) {
    m_dbUpdater->stop(10000);
    m_dbUpdater.reset();
  }
  m_orgData.reset();
  m_crawler.reset();
  m_view.reset();
  m_mapping.reset();
  m_count = 0;
  m_capacity = 0;
  m_dimension = 0;
  return S_OK;
}

void CFSData::SetDimension(std::int32_t dimension) {
  if (!m_view) return;
  m_dimension = dimension;
  FSBlock* block = m_view.as<FSBlock>();
  block->count = 0;
  block->dimension = dimension;
  g_Logger.debug("CFSData::SetDimension for %d", dimension);
}

bool CFSData::AddVector(const double* values, std::uint8_t vectorClass, std::int32_t identifier) {
  if (values == nullptr || m_count >= m_capacity || !m_view) return false;
  if (m_count < 0 || m_dimension < 0) return false;
  // Rows are packed with the current dimension; the value area holds
  // 1,310,720 doubles, which a dimension above 128 fills before 10,240 rows.
  const std::size_t dimension = static_cast<std::size_t>(m_dimension);
  const std::size_t row = static_cast<std::size_t>(m_count);
  if (dimension > 0 && (row + 1) * dimension > FSBlock::kValueCount) return false;
  FSBlock* block = m_view.as<FSBlock>();
  if (dimension > 0)
    std::memcpy(&block->values[row * dimension], values, dimension * sizeof(double));
  block->classes[row] = vectorClass;
  block->identifiers[row] = identifier;
  ++m_count;
  block->count = m_count;
  return true;
}

HRESULT CFSData::GetMMName(BSTR* name) {
  check_NE_error(name != nullptr, E_POINTER);
  const std::u16string wide = qm::Utf8ToUtf16(kFSBlockName);
  *name = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  return *name ? S_OK : E_OUTOFMEMORY;
}

HRESULT CFSData::CrawlContent() {
  check_error(m_crawler, E_UNEXPECTED);
  return m_crawler->start();
}

HRESULT CFSData::StopCrawlContent() {
  check_error(m_crawler, E_UNEXPECTED);
  return m_crawler->stop(30000);
}

bool CFSData::IsCrawlerIdle() { return !m_crawler || !m_crawler->IsActive(); }

bool CFSData::HasDbUpdaterEnded() {
  CLockableGuard guard(this);
  return m_dbUpdater && !m_dbUpdater->IsActive();
}

HRESULT CFSData::StartDbUpdateMode(short create) {
  CLockableGuard guard(this);
  try {
    if (m_dbUpdater) {
      m_dbUpdater->stop(10000);
    } else {
      check_error(static_cast<bool>(m_workers.dbUpdater), E_NOTIMPL);
      m_dbUpdater = m_workers.dbUpdater(this, create);
      check_error(m_dbUpdater, E_OUTOFMEMORY);
    }
    m_dbUpdater->start();
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CFSData::StartDbUpdateMode failed, error 0x%x %s",
                      static_cast<unsigned>(e.Error()), e.Description().c_str());
    return e.Error();
  }
  return S_OK;
}

HRESULT CFSData::StopDbUpdateMode() {
  CLockableGuard guard(this);
  if (m_dbUpdater) {
    m_dbUpdater->stop(10000);
    m_dbUpdater.reset();
  }
  return S_OK;
}
