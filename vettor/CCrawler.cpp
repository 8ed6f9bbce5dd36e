/*
 * Loads the stored training vectors into the owner's matrix on a worker thread, one full load per
 * run. run opens its two named events, clears the crawler event, holds the first crawl back until
 * the updater is ready, then calls Fetch and sets the event again. Fetch empties both containers,
 * then pages through the database and adds each accepted row to the matrix and to the text store
 * together, which keeps the two in step. Errors leave Fetch as _com_error and become the thread's
 * exit code. The first-crawl flag and the wait bound are shared by all crawlers of the process.
 */
#include "vettor/CCrawler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/mapping/event_channel.h"
#include "platform/com/com_error.h"
#include "platform/com/safearray.h"
#include "platform/kernel/kernel.h"

namespace {

std::atomic<bool> g_firstCrawl{true};
std::atomic<DWORD> g_updaterWaitMs{CCrawler::kUpdaterWaitMs};

// Releases an interface pointer at the end of a scope.
template <typename I>
struct Released {
  I* p = nullptr;
  ~Released() {
    if (p) p->Release();
  }
};

// Declared inside the loops so that each copied element is cleared at the end of its pass, also
// when a failed check leaves by exception.
struct ClearedVariant {
  VARIANT v;
  ClearedVariant() { VariantInit(&v); }
  ~ClearedVariant() { VariantClear(&v); }
};

// The text of a cell; an empty text for any other type.
struct EmptyText {
  BSTR text = SysAllocString(u"");
  ~EmptyText() { SysFreeString(text); }
};

// The result is borrowed from v or from empty: it must not be freed and is good only while both
// live.
BSTR TextOf(const VARIANT& v, const EmptyText& empty) {
  return v.vt == VT_BSTR && v.bstrVal != nullptr ? v.bstrVal : empty.text;
}

}  // namespace

HRESULT MakeHelperDataAccessor(IFSDataAccessor** out) {
  return CreateHelperObject(fshelpers::kFSDataAccessorProgId, out);
}

void CCrawler::ResetFirstCrawl() { g_firstCrawl = true; }

void CCrawler::SetUpdaterWaitForTest(DWORD milliseconds) { g_updaterWaitMs = milliseconds; }

CCrawler::CCrawler(CFSData* owner, std::shared_ptr<TrainingState> state, DataAccessorMaker maker)
    : m_owner(owner),
      m_orgData(owner ? owner->GetOrgData() : nullptr),
      m_state(std::move(state)),
      m_maker(std::move(maker)) {}

CCrawler::~CCrawler() {
  if (hasThread()) CRunnable::stop(kStopMs);
  joinOrEndProcess("CCrawler");
}

HRESULT CCrawler::Fetch() {
  IFSDataAccessor* raw = nullptr;
  // An empty maker is turned into E_UNEXPECTED here; calling it would throw
  // std::bad_function_call, which run does not catch.
  checkHR_error(m_maker ? m_maker(&raw) : E_UNEXPECTED);
  check_error(raw != nullptr, E_NOINTERFACE);
  Released<IFSDataAccessor> accessor{raw};
  {
    _bstr_t connection(m_state->Connection().c_str());
    checkHR_error(accessor.p->put_DbConnection(connection));
  }
  std::int32_t d = 0;
  checkHR_error(accessor.p->get_Dimension(&d));
  // The dimension sizes the buffer and both containers, so it is bounded before any of them sees
  // it.
  check_error(d >= 0 && d <= FSBlock::kMaxDimension, E_UNEXPECTED);
  m_owner->SetDimension(d);
  m_owner->SetCount(0);
  m_orgData->SetDimension(d);
  m_orgData->SetCount(0);
  if (d == 0) return S_OK;

  std::vector<double> buffer(static_cast<std::size_t>(d));
  std::int32_t total = 0;
  checkHR_error(accessor.p->get_TotalNumberOfVectors(&total));
  _bstr_t idColumn("Class");
  const EmptyText empty;
  // total is read once. With 250 vectors and full pages the offsets are 0, 100 and 200; the last
  // page brings 50 rows and the offset of 250 ends the loop.
  for (std::int32_t offset = 0; offset < total && !isStopRequested();) {
    ClearedVariant page;
    checkHR_error(accessor.p->GetVectors(offset, kPageSize, VARIANT_FALSE, VARIANT_TRUE, idColumn, &page.v));
    check_error((page.v.vt & VT_ARRAY) != 0 && page.v.parray != nullptr, E_FAIL);
    LONG lower = 0, upper = -1;
    checkHR_error(SafeArrayGetLBound(page.v.parray, 1, &lower));
    checkHR_error(SafeArrayGetUBound(page.v.parray, 1, &upper));
    const LONG n = upper - lower + 1;
    for (LONG i = 0; i < n && !isStopRequested(); ++i) {
      ClearedVariant row;
      const LONG index = lower + i;
      checkHR_error(SafeArrayGetElement(page.v.parray, &index, &row.v));
      // A skipped element still counts in n, so the next page does not start too early.
      if ((row.v.vt & VT_ARRAY) == 0 || row.v.parray == nullptr) continue;  // not a row
      LONG rowLower = 0, rowUpper = -1;
      checkHR_error(SafeArrayGetLBound(row.v.parray, 1, &rowLower));
      checkHR_error(SafeArrayGetUBound(row.v.parray, 1, &rowUpper));
      // With d = 3, bounds 0..3 pass and 0..2 fail. A short row ends the whole load, and the rows
      // added before it stay.
      check_error(rowUpper - rowLower + 1 > d, E_UNEXPECTED);
      const auto cell = [&](LONG k, VARIANT& out) {
        const LONG at = rowLower + k;
        checkHR_error(SafeArrayGetElement(row.v.parray, &at, &out));
      };
      std::int32_t copied = 0;
      for (; copied < d && !isStopRequested(); ++copied) {
        ClearedVariant value;
        cell(copied, value.v);
        // A cell that is not a double, an empty one for instance, counts as 0.0.
        buffer[static_cast<std::size_t>(copied)] = value.v.vt == VT_R8 ? value.v.dblVal : 0.0;
      }
      // Only a stop leaves the row unfinished; the half-filled buffer must not be added.
      if (copied < d) break;
      const LONG cells = rowUpper - rowLower + 1;
      // With d = 3, cells 0 to 2 are the values, 3 the class, 4 the identifier, 5 the target and 6
      // the parameters. Trailing cells that are absent stay VT_EMPTY and give identifier -1 and
      // empty texts.
      ClearedVariant cls, id, target, params;
      if (cells > d) cell(d, cls.v);
      if (cells > d + 1) cell(d + 1, id.v);
      if (cells > d + 2) cell(d + 2, target.v);
      if (cells > d + 3) cell(d + 3, params.v);
      const std::uint8_t vectorClass = (cls.v.vt == VT_I4 && cls.v.lVal != 0) ? 1 : 0;
      const std::int32_t identifier = id.v.vt == VT_I4 ? id.v.lVal : -1;
      m_owner->AddVector(buffer.data(), vectorClass, identifier);
      m_orgData->AddOrgValue(TextOf(target.v, empty), TextOf(params.v, empty));
    }
    // An empty page moves on by a full page; without that the loop would ask for the same offset
    // for ever.
    offset += n > 0 ? n : kPageSize;
  }
  return S_OK;
}

DWORD CCrawler::run(void*) {
  g_Logger.debug("CCrawler::run");
  qm::kernel::UniqueHandle updaterReady(OpenEvent(SYNCHRONIZE, FALSE, event_channel::kInitDbUpdater));
  qm::kernel::UniqueHandle crawled(OpenEvent(EVENT_ALL_ACCESS, FALSE, kCrawlerEvent));
  if (!m_owner || !m_state || !m_orgData || !updaterReady || !crawled) {
    g_Logger.logEvent(ProLogger::eError, "CCrawler::run - interrupted");
    return static_cast<DWORD>(-1);
  }
  g_Logger.debug("Crawler event - resetting");
  if (!ResetEvent(crawled.get()))
    g_Logger.logEvent(ProLogger::eError, "*CCrawler::run() ReserEvent error = %d",
                      static_cast<int>(GetLastError()));
  // Taken only after the handle checks, so a run that was interrupted above leaves the first-crawl
  // wait to the next one.
  const bool first = g_firstCrawl.exchange(false);
  g_Logger.debug("CCrawler::run bFirstWait: %d", first ? 1 : 0);
  HRESULT result = S_OK;
  bool stopped = false;
  if (first) {
    // The first crawl waits for the database to be opened and upgraded, or
    // for a stop. An updater that ended without saying so (its start failed)
    // does not hold the model back, nor one that is not ready in the bound.
    const HANDLE events[] = {stopEvent(), updaterReady.get()};
    const DWORD bound = g_updaterWaitMs;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // 600000 ms left gives a slice of 1000, 250 gives 250, and a passed deadline gives 0, which
      // still tests the events once.
      const DWORD slice = static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, kUpdaterPollMs));
      const DWORD waited = WaitForMultipleObjects(2, events, FALSE, slice);
      if (waited == WAIT_OBJECT_0 + 1) break;
      // A stop and a failed wait both end here: nothing is fetched and the result stays S_OK.
      if (waited != WAIT_TIMEOUT) {
        stopped = true;
        break;
      }
      if (m_owner->HasDbUpdaterEnded()) {
        g_Logger.logEvent(ProLogger::eWarning,
                          "CCrawler::run: the training-database updater ended before the "
                          "database was ready; crawling without it");
        break;
      }
      // left was measured before the wait, so the bound is noticed one pass after the last partial
      // slice.
      if (left.count() <= 0) {
        g_Logger.logEvent(ProLogger::eWarning,
                          "CCrawler::run: the training-database updater was not ready after %lu "
                          "ms; crawling without it",
                          static_cast<unsigned long>(bound));
        break;
      }
    }
  }
  if (!stopped) {
    try {
      result = Fetch();
    } catch (const _com_error& e) {
      result = e.Error();
      g_Logger.logEvent(ProLogger::eError, "CCrawler::run Failed to fetch FS data, error 0x%x %s",
                        static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    }
  }
  g_Logger.debug("Crawler event - setting");
  // Set after a stop or a failure as well, since waiters would otherwise hang; they then find
  // whatever rows were loaded.
  if (!SetEvent(crawled.get()))
    g_Logger.logEvent(ProLogger::eError, "*CCrawler::run() SetEvent error = %d",
                      static_cast<int>(GetLastError()));
  g_Logger.debug("CCrawler::run returned 0x%x", static_cast<unsigned>(result));
  return static_cast<DWORD>(result);
}
