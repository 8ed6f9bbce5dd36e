/*
 * Owns the training-database writer on one thread and feeds it from three sources: training
 * records, operator additions and requests to crawl again. run creates the accessor, prepares the
 * database and applies the limits before it signals the start-up event, then serves everything
 * from a single wait loop, so the writer is not called from two threads at once by this loop.
 * Incoming records are copied, checked and passed to CDbAccessor, which sets the connection at
 * first use. Training records are grouped in a timed batch, which is closed before an addition, a
 * crawl or the end of the thread.
 */
#include "vettor/CDbUpdater.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "platform/com/com_error.h"
#include "platform/com/rpc/activation.h"
#include "platform/com/rpc/class_registry.h"

// A name that starts with "{" is read as a CLSID in text form, anything else is looked up as a
// ProgID. *out is null after a failed lookup.
template <typename I>
HRESULT CreateHelperObject(std::string_view progId, I** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CLSID clsid{};
  const std::u16string wide = qm::Utf8ToUtf16(progId);
  HRESULT hr = !progId.empty() && progId[0] == '{' ? CLSIDFromString(wide.c_str(), &clsid)
                                                   : qm::com::ClsidFromProgId(progId, &clsid);
  if (FAILED(hr)) return hr;
  return CoCreateInstance(clsid, nullptr, CLSCTX_ALL, I::iid, reinterpret_cast<void**>(out));
}

// The template body is visible only here, so each interface used from another source file needs
// its own instantiation.
template HRESULT CreateHelperObject<IFSDbUpdater>(std::string_view, IFSDbUpdater**);
template HRESULT CreateHelperObject<IFSDataAccessor>(std::string_view, IFSDataAccessor**);

namespace {

constexpr std::int32_t kMaxRecordElements = 15;
constexpr std::int32_t kMaxElementValues = 128;

// Taking the array by reference gives N the field's real size; a plain pointer would not compile.
template <std::size_t N>
void ForceNul(char (&field)[N]) {
  field[N - 1] = '\0';
}

// Holds the start-up event open for a while.
qm::kernel::UniqueHandle OpenStartupEvent() {
  return qm::kernel::UniqueHandle(OpenEvent(EVENT_ALL_ACCESS, FALSE, event_channel::kInitDbUpdater));
}

}  // namespace

HRESULT MakeHelperDbUpdater(IFSDbUpdater** out) {
  return CreateHelperObject(fshelpers::kFSDbUpdaterProgId, out);
}

// Changes the record in place. Every element is checked, also those past nElements, so a bad nDim
// in an unused one refuses the record too.
bool SanitizeRecord(POST_EVENT& record) {
  ForceNul(record.pszType);
  ForceNul(record.pszServerName);
  bool ok = record.nElements >= 0 && record.nElements <= kMaxRecordElements;
  for (ELEMENT& element : record.aElements) {
    ForceNul(element.pszOrgName);
    ForceNul(element.pszOrgStrVal);
    std::int32_t dim = 0;
    std::memcpy(&dim, reinterpret_cast<const char*>(&element) + offsetof(ELEMENT, nDim), sizeof dim);
    // 0 and 128 pass, -1 and 129 do not. The loop goes on after a bad value so that the remaining
    // texts are still terminated.
    if (dim < 0 || dim > kMaxElementValues) ok = false;
  }
  return ok;
}

// Bit 0 of the setting admits class 0 and bit 1 any other class. With 1, class 0 passes and class
// 5 does not; with 3 both pass; with 4 neither does.
bool CheckCurrentPolicy(const POST_EVENT* record, TrainingState* state) {
  check_error(record != nullptr, E_POINTER);
  check_error(state != nullptr, E_UNEXPECTED);
  const std::int32_t collect = state->CollectTrainingRecords();
  std::int32_t cls = 0;
  std::memcpy(&cls, reinterpret_cast<const char*>(record) + offsetof(POST_EVENT, lClass), sizeof cls);
  return ((collect & 0x1) && cls == 0) || ((collect & 0x2) && cls != 0);
}

// ---- CDbAccessor

CDbAccessor::CDbAccessor(const std::string& connection, std::shared_ptr<TrainingState> state,
                         const DbUpdaterMaker& maker)
    : m_connection(qm::Utf8ToUtf16(connection)), m_state(std::move(state)) {
  checkHR_error(maker ? maker(&m_updater) : E_UNEXPECTED);
  check_error(m_updater != nullptr, E_NOINTERFACE);
}

CDbAccessor::~CDbAccessor() {
  if (m_updater) m_updater->Release();
}

// An empty connection text is raised outside the try and ends run's start-up, while a failed
// creation is logged and returned as false, after which run goes on.
bool CDbAccessor::CreateDb() {
  check_error(!m_connection.empty(), E_UNEXPECTED);
  try {
    _bstr_t catalog(m_connection.c_str());
    checkHR_error(m_updater->CreateDb(catalog));
    return true;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CDbAccessor::CreateDb(), error = 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return false;
  }
}

bool CDbAccessor::SetMaxRecords(std::int32_t count) {
  check_error(m_updater != nullptr, E_UNEXPECTED);
  checkHR_error(m_updater->put_MaxVectors(count));
  return true;
}

bool CDbAccessor::SetDuplicates(std::int32_t flag) {
  check_error(m_updater != nullptr, E_UNEXPECTED);
  checkHR_error(m_updater->put_Duplicates(flag));
  return true;
}

bool CDbAccessor::BeginBatch() {
  check_error(m_updater != nullptr, E_UNEXPECTED);
  return SUCCEEDED(m_updater->BeginBatch());
}

bool CDbAccessor::EndBatch() {
  check_error(m_updater != nullptr, E_UNEXPECTED);
  return SUCCEEDED(m_updater->EndBatch());  // a failed commit is logged by the writer
}

// A failure is logged and m_pending stays set, so the next record tries to connect again. The
// caller goes on to the writer either way and reports that call's own error.
void CDbAccessor::Connect(const char* who) {
  if (!m_pending) return;
  try {
    _bstr_t connection(m_connection.c_str());
    checkHR_error(m_updater->put_DbConnection(connection));
    m_pending = false;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "%s error 0x%x %s", who, static_cast<unsigned>(e.Error()),
                      qm::ComErrorText(e).c_str());
  }
}

// result is a sum: 1 for a stored record, 2 when the limit made the service switch to monitoring.
// A stored record that reaches the limit gives 3, a skipped one 2.
bool CDbAccessor::PostEvent(const POST_EVENT* record, std::uint32_t& result) {
  check_error(!m_connection.empty(), E_UNEXPECTED);
  Connect("CDbAccessor::PostEvent");
  check_error(record != nullptr, E_POINTER);
  check_error(m_updater != nullptr, E_UNEXPECTED);
  result = 0;
  std::int32_t limit = 0;
  const HRESULT hr = m_updater->PostEvent(const_cast<POST_EVENT*>(record), &limit);
  checkHR_error(hr);
  // S_FALSE is a success code and passes the check above, but must not count as stored.
  if (hr == S_OK) result += 1;
  // In mode 1 there is nothing to switch, so a reached limit is then not reported.
  if (limit != 0 && m_state && m_state->SysMode() != 1) {
    result += 2;
    // The crawler that monitoring starts reads every record stored so far.
    m_updater->EndBatch();
    m_state->SwitchToMonitoring();
  }
  return true;
}

bool CDbAccessor::AddEvent(const POST_EVENT* record) {
  check_error(!m_connection.empty(), E_UNEXPECTED);
  Connect("CDbAccessor::AddEvent");
  check_error(record != nullptr, E_POINTER);
  check_error(m_updater != nullptr, E_UNEXPECTED);
  const HRESULT hr = m_updater->AddEvent(const_cast<POST_EVENT*>(record));
  checkHR_error(hr);
  // S_FALSE: the writer skipped it as a duplicate of a stored vector. The
  // operator who asked for it is told it was not added (the sender's
  // answer), rather than that it was.
  return hr == S_OK;
}

// ---- CDbUpdater

CDbUpdater::CDbUpdater(CFSData* owner, std::shared_ptr<TrainingState> state, AccessorMaker maker)
    : m_owner(owner), m_state(std::move(state)), m_maker(std::move(maker)) {
  // The default maker captures the shared state rather than this, so it holds no pointer back to
  // the updater.
  if (!m_maker) {
    std::shared_ptr<TrainingState> s = m_state;
    m_maker = [s](const std::string& connection) -> std::unique_ptr<IDbAccessor> {
      return std::make_unique<CDbAccessor>(connection, s);
    };
  }
  // An auto-reset event, like m_resetCrawl below: a wait that returns for it also clears it.
  m_stop.reset(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  check_error(m_stop, HRESULT_FROM_WIN32(GetLastError()));
  m_add = std::make_unique<event_channel::AddReceiver>();
  m_resetCrawl.reset(CreateEvent(nullptr, FALSE, FALSE, kResetCrawlEvent));
  check_error(m_resetCrawl, HRESULT_FROM_WIN32(GetLastError()));
  m_post[0] = std::make_unique<event_channel::TrainingReceiver>(0);
}

CDbUpdater::~CDbUpdater() {
  // Within the destructor this call reaches CDbUpdater::stop, which also signals m_stop.
  if (hasThread()) stop(kStopMs);
  joinOrEndProcess("CDbUpdater");
}

HRESULT CDbUpdater::start() {
  check_NE_error(m_stop, E_UNEXPECTED);
  // A signal left over from an earlier stop would end the new thread's loop at its first wait.
  ResetEvent(m_stop.get());
  return CRunnable::start();
}

HRESULT CDbUpdater::stop(DWORD milliseconds) {
  if (!hasThread()) return E_UNEXPECTED;
  SetEvent(m_stop.get());
  const HRESULT hr = CRunnable::stop(milliseconds);
  // The loop may have left through CRunnable's own stop event, which leaves m_stop signalled.
  ResetEvent(m_stop.get());
  if (isTerminated()) g_Logger.logEvent(ProLogger::eError, "CDbUpdater::stop - TerminateThread!");
  return hr;
}

DWORD CDbUpdater::run(void*) {
  qm::kernel::UniqueHandle started = OpenStartupEvent();
  // Cleared first, so that a waiting crawler does not take an earlier run's signal for this one.
  // If the event could not be opened, the updater works without announcing itself.
  if (started) ResetEvent(started.get());
  g_Logger.debug("CDbUpdater::run: worker thread started.");
  std::unique_ptr<IDbAccessor> accessor;
  try {
    check_error(m_state != nullptr, E_UNEXPECTED);
    accessor = m_maker(m_state->Connection());
    check_error(accessor != nullptr, E_OUTOFMEMORY);
    // A database that cannot be created, upgraded or repaired is logged
    // (CDbAccessor::CreateDb) and the updater goes on: the crawler and the
    // training and add channels are served, each call failing on its own.
    if (!accessor->CreateDb())
      g_Logger.logEvent(ProLogger::eError,
                        "CDbUpdater::run: the training database was not created or upgraded; "
                        "going on without it");
    // The new accessor has been told nothing yet. The duplicates flag is 0 or 1, so -1 makes sure
    // that it is sent.
    m_maxRecordsSet = m_duplicatesSet = -1;
    ApplyLimits(*accessor);
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError,
                      "CDbUpdater::run: Failed to initialize helper, error = 0x%x. Worker thread "
                      "will be terminated. %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return static_cast<DWORD>(-1);
  }
  // Must follow CreateDb: the first crawl reads the database as soon as it sees this signal.
  if (started) SetEvent(started.get());

  DWORD wait = WAIT_FAILED;
  // The open batch of training records and when it is committed.
  using Clock = std::chrono::steady_clock;
  bool batch = false;
  Clock::time_point batchEnds{};
  // The flag is cleared before the call, so a failing commit is logged once and not tried again on
  // each later pass.
  const auto endBatch = [&] {
    if (!batch) return;
    batch = false;
    try {
      accessor->EndBatch();
    } catch (const _com_error& e) {
      g_Logger.logEvent(ProLogger::eError, "CDbUpdater::run: batch error 0x%x %s",
                        static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    }
  };
  for (;;) {
    // CRunnable's stop event (last) ends the loop too, whoever stops it.
    const HANDLE events[] = {m_stop.get(), m_add->Written(), m_resetCrawl.get(), m_post[0]->Written(),
                             stopEvent()};
    DWORD timeout = INFINITE;
    if (batch) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of spinning with a timeout of 0. An overdue
      // batch gives 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(batchEnds - Clock::now());
      timeout = static_cast<DWORD>(std::max<std::int64_t>(0, left.count()));
    }
    // When several events are signalled the lowest index wins: stop comes first, then an addition,
    // a crawl request and last a training record. The branches below depend on this order.
    wait = WaitForMultipleObjects(5, events, FALSE, timeout);
    if (wait == WAIT_TIMEOUT) {
      endBatch();
    } else if (wait == WAIT_OBJECT_0 + 3) {
      if (!batch) {
        try {
          batch = accessor->BeginBatch();
        } catch (const _com_error&) {
          batch = false;  // stored one by one
        }
        // The time runs from the batch's first record and later ones do not extend it, which
        // bounds how long a record stays uncommitted.
        batchEnds = Clock::now() + std::chrono::milliseconds(kBatchMs);
      }
      ProcessEvents(accessor.get(), 0);
      // Under a steady stream of records the wait may never time out, so the deadline is tested
      // here too.
      if (batch && Clock::now() >= batchEnds) endBatch();
    } else if (wait == WAIT_OBJECT_0 + 1) {
      // An operator's addition is visible at once.
      endBatch();
      AddEvent(accessor.get());
    } else if (wait == WAIT_OBJECT_0 + 2) {
      // Committed first so that the new crawl also reads the records of the open batch.
      endBatch();
      g_Logger.debug("CDbUpdater::run m_pParentFSData->CrawlContent()");
      if (m_owner) {
        try {
          m_owner->StopCrawlContent();
          m_owner->CrawlContent();
        } catch (const _com_error& e) {
          g_Logger.logEvent(ProLogger::eError, "CDbUpdater::run: crawl error 0x%x %s",
                            static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
        }
      }
      ResetEvent(m_resetCrawl.get());
    } else {
      // Either stop event ends the loop, and so does a failed wait, which could otherwise repeat
      // without pause.
      break;
    }
  }
  endBatch();
  if (started) ResetEvent(started.get());
  // Released only after the last commit, and on the thread that created it.
  accessor.reset();
  g_Logger.debug("CDbUpdater::run returned 0x%x", static_cast<unsigned>(wait));
  return wait;
}

void CDbUpdater::ProcessEvents(IDbAccessor* accessor, int channel) {
  // Only m_post[0] is ever created, so any other channel has no receiver to read.
  if (accessor == nullptr || channel != 0) return;
  event_channel::TrainingReceiver& receiver = *m_post[channel];
  // Reset before the record is taken; a signal that arrives later is kept for the next pass.
  ResetEvent(receiver.Written());
  auto record = std::make_unique<POST_EVENT>();
  std::memset(record.get(), 0, sizeof(POST_EVENT));
  // The checks and the writer work on this private copy, so what was checked is what gets stored.
  const bool whole = receiver.Take(record.get());
  std::uint32_t result = 0;
  try {
    if (!whole) {
      g_Logger.logEvent(ProLogger::eError,
                        "CDbUpdater::ProcessEvents: the training block was cut while its record "
                        "was read; the record was refused");
    } else if (!SanitizeRecord(*record)) {
      g_Logger.logEvent(ProLogger::eError,
                        "CDbUpdater::ProcessEvents: a record with counts out of range was refused");
    } else if (CheckCurrentPolicy(record.get(), m_state.get())) {
      // Read again for each accepted record, so a changed setting takes effect without a restart.
      ApplyLimits(*accessor);
      accessor->PostEvent(record.get(), result);
    }
  } catch (const _com_error& e) {
    // PostEvent may have raised result before it failed, and a failed call must not be answered as
    // stored.
    result = 0;
    g_Logger.logEvent(ProLogger::eError, "CDbUpdater::ProcessEvents: error = 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
  }
  // Reached on every path: a refused record, one the policy excludes and a failed one are all
  // answered with 0.
  receiver.Answer(static_cast<std::int32_t>(result));
}

// Bit 2 of the collection setting is the duplicates flag: 5 gives 1, 3 gives 0. The writer is
// called only for a value that differs from the last one it accepted.
void CDbUpdater::ApplyLimits(IDbAccessor& accessor) {
  const std::int32_t maxRecords = m_state->MaxTrainingRecords();
  const std::int32_t duplicates = (m_state->CollectTrainingRecords() & 0x4) ? 1 : 0;
  // The value is remembered only after the call succeeded; an exception leaves the old one, so the
  // next record tries again.
  if (maxRecords != m_maxRecordsSet && accessor.SetMaxRecords(maxRecords)) m_maxRecordsSet = maxRecords;
  if (duplicates != m_duplicatesSet && accessor.SetDuplicates(duplicates)) m_duplicatesSet = duplicates;
}

// Unlike ProcessEvents, this asks neither the collection policy nor the limits: an operator's
// record goes to the writer whatever classes are being collected.
void CDbUpdater::AddEvent(IDbAccessor* accessor) {
  if (accessor == nullptr) return;
  auto record = std::make_unique<POST_EVENT>();
  std::memset(record.get(), 0, sizeof(POST_EVENT));
  const bool whole = m_add->Take(record.get());
  bool stored = false;
  try {
    if (!whole) {
      g_Logger.logEvent(ProLogger::eError,
                        "CDbUpdater::AddEvent: the add block was cut while its record was read; "
                        "the record was refused");
    } else if (!SanitizeRecord(*record)) {
      g_Logger.logEvent(ProLogger::eError,
                        "CDbUpdater::AddEvent: a record with counts out of range was refused");
    } else {
      stored = accessor->AddEvent(record.get());
    }
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CDbUpdater::AddEvent: error = 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
  }
  // false covers a refused record, a duplicate and a failed call alike; only the log tells the
  // refused and failed ones apart.
  m_add->Answer(stored);
}
