#include "webmodule/CIDSThreadPool.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "Common/foundation/CRunnable.h"
#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/foundation/util.h"
#include "Common/mapping/event_channel.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "platform/com/bstr.h"
#include "platform/com/com_error.h"
#include "platform/com/variant.h"
#include "platform/service/crash_handler.h"
#include "webmodule/client_address.h"
#include "webmodule/module_settings.h"
#include "webmodule/throttled_lines.h"

using EventMapper::LogEvent_;

namespace {

constexpr const char* kConfigurationKey = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";
constexpr DWORD kWorkerTickMs = 60000;  // the worker looks at its counters this often
constexpr DWORD kStartupPollMs = 100;

HRESULT LastErrorResult() {
  const DWORD code = GetLastError();
  return code == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(code);
}

pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The engine mode as LoadSetting reads it: 1 or 2.
int ReadConfiguredMode() {
  CIDSConfigHelper helper;
  _variant_t out;
  const HRESULT hr = helper.GetConfigParam(_bstr_t("Configuration"), _bstr_t("Mode"),
                                           _variant_t(std::int32_t{2}), &out);
  const int mode = (SUCCEEDED(hr) && out.vt == VT_I4) ? out.lVal : 2;
  return mode == 1 || mode == 2 ? mode : 2;
}

}  // namespace

CIDSThreadPool::CIDSThreadPool()
    : m_modeValue(HKEY_LOCAL_MACHINE, kConfigurationKey, "Mode"),
      m_protectValue(HKEY_LOCAL_MACHINE, kConfigurationKey, "Protect"),
      m_readyWaitValue(HKEY_LOCAL_MACHINE, kConfigurationKey, "EngineReadyWait"),
      m_passValue(HKEY_LOCAL_MACHINE, kConfigurationKey, "PassWhenNotReady") {
  MarkNotReady();
}

CIDSThreadPool::~CIDSThreadPool() { Term(); }

// ---- start and stop

bool CIDSThreadPool::Init() {
  m_initialised = false;
  try {
    m_stopEvent.reset(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    check_error(m_stopEvent, LastErrorResult());
    m_leaving.reset(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    check_error(m_leaving, LastErrorResult());
    m_ep.SetCancelEvent(m_leaving.get());
    m_semaphore.reset(CreateSemaphore(nullptr, 0, 0x7FFFFFFF, nullptr));
    check_error(m_semaphore, LastErrorResult());
    m_reloadEvent.reset(
        CreateEvent(nullptr, FALSE, FALSE, event_channel::ModuleEventName(kReloadEvent).c_str()));
    check_error(m_reloadEvent, LastErrorResult());
    m_reInitEvent.reset(
        CreateEvent(nullptr, FALSE, FALSE, event_channel::ModuleEventName(kReInitEvent).c_str()));
    check_error(m_reInitEvent, LastErrorResult());
    m_initRequest.reset(CreateEvent(nullptr, FALSE, FALSE, nullptr));
    check_error(m_initRequest, LastErrorResult());
    // Without the shared block every process counts its own requests.
    m_rateCounts.Open();
    MarkNotReady();
    checkHR_error(InitThreads());
    qm::kernel::UniqueHandle crawl(OpenEvent(EVENT_ALL_ACCESS, FALSE, kResetCrawlEvent));
    if (crawl) SetEvent(crawl.get());
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "Failed to initialize thread pool, error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
  }
  QM_LOG_DEBUG("Thread pool initialized, result = %d", m_initialised.load() ? 1 : 0);
  return m_initialised;
}

HRESULT CIDSThreadPool::InitThreads() {
  // Nothing here waits for the worker: the attach must not.
  if (!m_worker.Start([this] { return WorkerFunction(this); })) {
    const HRESULT hr = LastErrorResult();
    QM_CHECK_LOG_("checkHR_error", "throw com_error", hr);
    _com_issue_error(hr);
  }
  return S_OK;
}

void CIDSThreadPool::Term() {
  // The destructor runs Term a second time: handles are gone by then, and the
  // counters are not logged again.
  const bool first = static_cast<bool>(m_stopEvent);
  // First: a hand-over under way gives up its wait for the service (the
  // worker's, or a request thread's), so nothing below waits for it.
  BeginStop();
  {
    qm::kernel::UniqueHandle crawl(OpenEvent(EVENT_ALL_ACCESS, FALSE, kResetCrawlEvent));
    if (crawl) ResetEvent(crawl.get());
  }
  TermEP();
  // The intrusion texts still queued have their try (the stop makes it
  // quick), so the counters below are final.
  m_ep.FinishHandOvers();
  StopThreads();
  m_reloadEvent.reset();
  m_reInitEvent.reset();
  m_initRequest.reset();
  m_semaphore.reset();
  m_ep.SetCancelEvent(nullptr);
  m_leaving.reset();
  m_stopEvent.reset();
  if (first) LogCounters(true);
  QM_LOG_DEBUG("Thread pool has been destroyed.");
}

void CIDSThreadPool::BeginStop() {
  if (m_leaving) SetEvent(m_leaving.get());
  {
    std::lock_guard<std::mutex> lock(m_readyLock);
    m_stopping = true;
  }
  m_readyWake.notify_all();
}

void CIDSThreadPool::StopThreads() {
  if (!m_worker.Started()) return;
  if (m_stopEvent) SetEvent(m_stopEvent.get());
  if (m_worker.Join(std::chrono::milliseconds(kStopWaitMs))) return;
  // No thread is killed. The worker's waits are all bounded (the service's
  // hand-overs by their own limits), so it ends; the pool it uses must stay
  // until then, and no stop waits for ever: past a second bound the process
  // ends rather than hang.
  g_Logger.logEvent(ProLogger::eWarning,
                    "CIDSThreadPool::StopThreads: the worker did not end within %u ms, waiting on",
                    static_cast<unsigned>(kStopWaitMs));
  if (m_worker.Join(std::chrono::milliseconds(CRunnable::kExitBoundMs))) return;
  EndProcessForStuckThread("CIDSThreadPool::StopThreads", static_cast<unsigned>(m_worker.Id()),
                           kStopWaitMs + CRunnable::kExitBoundMs);
}

int CIDSThreadPool::GetThreadIndex(pid_t) const { return 0; }  // one worker
// Every thread's texts go through the one worker's channel: its index needs
// no system call for the calling thread's id.
int CIDSThreadPool::GetCurrentThreadIndex() const {
  return GetThreadIndex(m_workerId.load(std::memory_order_relaxed));
}

// ---- the engine part

bool CIDSThreadPool::IsInitialed() const {
  // Written only under the write lock; read without it, so a request never
  // queues behind a re-initialisation just to learn that it is under way.
  return m_initialised.load() && m_ep.IsInitialised();
}

bool CIDSThreadPool::InitEP(bool reinit) {
  bool ready = false;
  {
    CWriteLock lock(m_rwLock);
    try {
      LoadSetting();
      InitAddressesSet();
      InitAttackOptions();
      if (reinit) {
        if (IsInitialed()) MarkNotReady();
        m_ep.ExitMode();
        m_ep.SetPool(this);
        m_initialised = m_ep.Init(1);
      }
      InitRuleMappers();
    } catch (const _com_error& e) {
      g_Logger.logEvent(ProLogger::eError, "Failed to initEP, error 0x%x %s",
                        static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
      m_initialised = false;
    }
    ready = IsInitialed();
  }
  if (reinit) {
    if (ready) {
      // What was queued while the engine was not ready is processed now.
      CLockableGuard guard(this);
      const std::size_t deferred = std::exchange(m_deferred, 0);
      guard.Unlock();
      if (deferred > 0 && m_semaphore)
        ReleaseSemaphore(m_semaphore.get(), static_cast<LONG>(deferred), nullptr);
    }
    AttemptEnded();
  }
  return m_initialised;
}

void CIDSThreadPool::InitRuleMappers() {
  // Built from the same rules document as the engine's, only where they
  // judge: in protect mode, with the engine not ready and requests to be
  // passed, while the service (which publishes the document) runs.
  m_ruleMapper.reset();
  m_allowMapper.reset();
  if (IsInitialed() || !PassWhenNotReady() || !ProtectConfigured() ||
      !CISAPIEventProcessor::IsServiceRunning()) {
    return;
  }
  try {
    m_ruleMapper = std::make_unique<EventMapper::CEventMapper>(false, "");
    m_allowMapper = std::make_unique<EventMapper::CEventMapper>(true, "");
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CIDSThreadPool: the rules cannot be read, error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    m_ruleMapper.reset();
    m_allowMapper.reset();
  }
}

void CIDSThreadPool::TermEP() {
  CWriteLock lock(m_rwLock);
  if (IsInitialed()) MarkNotReady();
  m_initialised = false;
  m_blocked.reset();
  m_internal.reset();
  m_attacks.Clear();
  m_ruleMapper.reset();
  m_allowMapper.reset();
  m_ep.ExitMode();
}

void CIDSThreadPool::LoadSetting() {
  QM_LOG_DEBUG("CIDSThreadPool::LoadSetting()");
  const int mode = ReadConfiguredMode();

  qm::registry::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kConfigurationKey, KEY_READ) != ERROR_SUCCESS) {
    key.Create(HKEY_LOCAL_MACHINE, kConfigurationKey,
               KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE);
  }
  DWORD value = 0;
  const bool protect = key && key.QueryDword("Protect", &value) == ERROR_SUCCESS && value != 0;
  g_Protect = protect;
  if (protect) {
    g_Logger.logEvent(ProLogger::eInformation,
                      "CIDSThreadPool::LoadSetting() Protect mode activated!");
  }

  bool emulate = false;
  {
    CIDSConfigHelper helper;
    _variant_t out;
    const HRESULT hr =
        helper.GetPolicyValue(_bstr_t("OnIntrusionAttempt"), _variant_t(std::int32_t{17}), &out);
    if (SUCCEEDED(hr) && out.vt == VT_I4) emulate = (out.lVal & 0x10) != 0;
  }
  g_Emulate404 = emulate && mode == 1 && protect;

  if (key && key.QueryDword("MultipartLimit", &value) == ERROR_SUCCESS) {
    g_MultipartLimit = value;
  } else {
    g_MultipartLimit = kDefaultMultipartLimit;
    QM_LOG_DEBUG("CIDSThreadPool::LoadSetting() default MultipartLimit used");
  }
  g_HttpsPci = !(key && key.QueryDword("HTTPS_PCI", &value) == ERROR_SUCCESS) || value != 0;
}

void CIDSThreadPool::InitAddressesSet() {
  QM_LOG_DEBUG("CIDSThreadPool::InitAddressesSet()");
  ASHelper::InitAddressesSet(m_blocked, "blocked", nullptr);
  ASHelper::InitAddressesSet(m_internal, "internal", nullptr);
}

void CIDSThreadPool::InitAttackOptions() {
  QM_LOG_DEBUG("CIDSThreadPool::InitAttackOptions()");
  m_attacks.Load();
}

// ---- queries on request threads

bool CIDSThreadPool::IsMonitoring() {
  // The registry's cache answers an unchanged value with one atomic load.
  DWORD mode = 0;
  return m_modeValue.QueryDword(&mode) == ERROR_SUCCESS && mode == 1;
}

bool CIDSThreadPool::IsAddressAllowed(const char* address, std::int32_t& notify) {
  CReadLock lock(m_rwLock);
  if (!m_blocked) return true;
  return !m_blocked->isInRange(address, &notify);
}

bool CIDSThreadPool::IsAddressExternal(const char* address) {
  CReadLock lock(m_rwLock);
  if (!m_internal) return false;
  return !m_internal->isInRange(address, nullptr);
}

bool CIDSThreadPool::IsAddressInternal(const char* address) {
  CReadLock lock(m_rwLock);
  return m_internal && m_internal->isInRange(address, nullptr);
}

bool CIDSThreadPool::CheckAttack(const std::string& url, const char* address, std::int32_t& notify,
                                 std::int32_t& autoBlock, std::string& releaseHours) {
  CReadLock lock(m_rwLock);
  LONG n = 0;
  LONG a = 0;
  if (!m_attacks.Check(url, toAddress(address), &n, &a, &releaseHours)) return false;
  notify = n;
  autoBlock = a;
  return true;
}

CIDSThreadPool::ClientChecks CIDSThreadPool::CheckClient(
    std::string& client, const std::function<std::string()>& forwarded, const std::string& url,
    std::int32_t& notify, std::string& releaseHours) {
  ClientChecks out;
  CReadLock lock(m_rwLock);
  out.checked = ResolveClientAddressBy(
      [this](const char* address) {
        return m_internal && m_internal->isInRange(address, nullptr);
      },
      client, forwarded);
  if (!out.checked) return out;
  // The client's address, read once for both checks.
  const std::uint32_t address = toAddress(client.c_str());
  out.allowed = !m_blocked || !m_blocked->isAddressInRange(address, &out.blockedNotify);
  if (!out.allowed) return out;
  LONG n = 0;
  LONG a = 0;
  if (m_attacks.Check(url, address, &n, &a, &releaseHours)) {
    out.attack = true;
    notify = n;
    out.autoBlock = a;
  }
  return out;
}

bool CIDSThreadPool::ProcessEvent(LogEvent_* event, bool& block) {
  // The number only tells the debug log's lines apart: without that log no
  // request writes the word every thread shares.
  const LONG number = g_Logger.debugEnabled() ? ++m_eventCounter : 0;
  QM_LOG_DEBUG("CIDSThreadPool::ProcessEvent: Start processing event %d", static_cast<int>(number));
  bool result = false;
  {
    CReadLock lock(m_rwLock);
    if (!m_initialised) {
      QM_LOG_DEBUG("CIDSThreadPool::ProcessEvent: Not initialized, exiting...");
      return false;
    }
    QM_LOG_DEBUG("CIDSThreadPool::ProcessEvent before m_ep.ProcessEvent, fClass=%d", block ? 1 : 0);
    result = m_ep.ProcessEvent(event, block);
    QM_LOG_DEBUG("CIDSThreadPool::ProcessEvent m_ep.ProcessEvent, bRes=%d. fClass=%d",
                 result ? 1 : 0, block ? 1 : 0);
  }
  // The request that notices a mode change is inspected in the new mode.
  ProcessAfterModeChange(event, block, result);
  if (!m_ep.IsInitialised()) RequestReInit();
  QM_LOG_DEBUG("CIDSThreadPool::ProcessEvent: Stop  processing event %d with result = %d",
               static_cast<int>(number), result ? 1 : 0);
  return result;
}

void CIDSThreadPool::ProcessAfterModeChange(LogEvent_* event, bool& block, bool& result) {
  if (m_ep.IsInitialised() || !m_ep.ModeChangePending()) return;
  FollowMode();
  CReadLock lock(m_rwLock);
  if (m_initialised && m_ep.IsInitialised()) result = m_ep.ProcessEvent(event, block);
}

// ---- readiness and the mode

bool CIDSThreadPool::ProtectConfigured() {
  DWORD protect = 0;
  return IsMonitoring() && m_protectValue.QueryDword(&protect) == ERROR_SUCCESS && protect != 0;
}

bool CIDSThreadPool::PassWhenNotReady() {
  DWORD pass = 0;
  return m_passValue.QueryDword(&pass) == ERROR_SUCCESS && pass == 1;
}

DWORD CIDSThreadPool::ReadyWaitMs() {
  DWORD ms = 0;
  if (m_readyWaitValue.QueryDword(&ms) != ERROR_SUCCESS) return kDefaultReadyWaitMs;
  return std::min(ms, kMaxReadyWaitMs);
}

void CIDSThreadPool::MarkNotReady() {
  m_notReadySince = Clock::now().time_since_epoch().count();
}

void CIDSThreadPool::AttemptEnded() {
  {
    std::lock_guard<std::mutex> lock(m_readyLock);
    ++m_attempts;
    m_attemptRunning = false;
  }
  m_readyWake.notify_all();
}

bool CIDSThreadPool::WaitUntilReady() {
  if (IsInitialed()) return true;
  const bool asked = RequestReInit();
  const Clock::time_point until = Clock::time_point(Clock::duration(m_notReadySince.load())) +
                                  std::chrono::milliseconds(ReadyWaitMs());
  std::unique_lock<std::mutex> lock(m_readyLock);
  // Nothing to wait for when no attempt is under way or about to start.
  if (!asked && !m_attemptRunning) return false;
  const std::uint64_t attempts = m_attempts;
  m_readyWake.wait_until(lock, until,
                         [&] { return IsInitialed() || m_stopping || m_attempts != attempts; });
  return IsInitialed();
}

bool CIDSThreadPool::ModeDiffers() {
  if (!m_initialised.load()) return false;  // being made ready: in the stored mode anyway
  if (!m_ep.IsInitialised()) return m_ep.ModeChangePending();
  DWORD mode = 0;
  const int stored = m_modeValue.QueryDword(&mode) == ERROR_SUCCESS && mode == 1 ? 1 : 2;
  DWORD protect = 0;
  const bool storedProtect = m_protectValue.QueryDword(&protect) == ERROR_SUCCESS && protect != 0;
  return stored != m_ep.Mode() || storedProtect != g_Protect.load();
}

bool CIDSThreadPool::WaitForMode() {
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ReadyWaitMs());
  std::unique_lock<std::mutex> lock(m_readyLock);
  m_readyWake.wait_until(lock, until, [&] {
    return m_stopping || (IsInitialed() && !ModeDiffers());
  });
  return IsInitialed();
}

void CIDSThreadPool::FollowMode() {
  if (!ModeDiffers()) return;  // nearly always: two cached reads
  std::unique_lock<std::mutex> once(m_modeChangeLock, std::try_to_lock);
  if (!once.owns_lock()) {
    // Another thread takes the new mode up: this request waits for it as
    // for an engine that is not ready.
    once = {};
    WaitForMode();
    return;
  }
  if (ModeDiffers()) {
    g_Logger.logEvent(ProLogger::eInformation,
                      "CIDSThreadPool::FollowMode: the stored mode changed, re-initialising");
    ReInitialiseLocked();
  }
}

bool CIDSThreadPool::FlaggedByRules(LogEvent_* event) {
  CReadLock lock(m_rwLock);
  if (!m_ruleMapper || !m_allowMapper || event == nullptr) return false;
  try {
    event->AdminConfig = 1;
    bool excluded = false;
    EventMapper::MappedEvent allow(m_allowMapper->GetDimension());
    m_allowMapper->ClassifyLogEventInto(event, excluded, allow);
    EventMapper::MappedEvent main(m_ruleMapper->GetDimension());
    m_ruleMapper->MapLogEventInto(event, excluded, main);
    if (main.Class == 0) return false;
    event->Flags |= EventMapper::kFlagClassifierRule;
    return true;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CIDSThreadPool::FlaggedByRules: failed, error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return false;
  }
}

// ---- the queue

bool CIDSThreadPool::AddEvent(const HTTP_FILTER_LOG* log, const std::string& header,
                              const std::string& client, const std::string& serverName,
                              const RequestParameters& parameters, bool https, bool* overflow) {
  if (overflow != nullptr) *overflow = false;
  if (log == nullptr || ProtectConfigured()) return false;
  auto text = [](const char* s) { return s != nullptr ? s : ""; };
  LogEvent_ e;
  e.ClientHost = client.empty() ? text(log->pszClientHostName) : client;
  e.Username = text(log->pszClientUserName);
  e.ServerIP = text(log->pszServerName);
  e.Operation = text(log->pszOperation);
  e.Target = text(log->pszTarget);
  e.Parameters = parameters.Parameters;
  e.Cookies = parameters.Cookies;
  e.QueryString = parameters.QueryString;
  e.Header = header;
  e.ServiceStatus = log->dwHttpStatus;
  e.Win32Status = log->dwWin32Status;
  e.BytesSent = log->dwBytesSent;
  e.BytesRecvd = log->dwBytesRecvd;
  e.ProcessingTime = log->msTimeForProcessing;
  e.Flags = 0;
  e.EventFrom = 2;
  e.ServerName = serverName;
  e.Https = https;
  e.HttpsPci = g_HttpsPci;

  // Queued also while the engine is not ready: the worker keeps it until
  // the engine is.
  CLockableGuard guard(this);
  if (!m_semaphore) {
    guard.Unlock();
    QM_LOG_DEBUG("Thread pool has not been initialized, skipping this event.");
    return false;
  }
  if (m_queue.size() >= kQueueLimit) {
    guard.Unlock();
    if (overflow != nullptr) *overflow = true;
    CountQueueDrop();
    return false;
  }
  m_queue.push_back(std::move(e));
  guard.Unlock();
  ReleaseSemaphore(m_semaphore.get(), 1, nullptr);
  return true;
}

std::size_t CIDSThreadPool::DeferredRecords() {
  CLockableGuard guard(this);
  return m_deferred;
}

std::size_t CIDSThreadPool::QueueSize() {
  CLockableGuard guard(this);
  return m_queue.size();
}

bool CIDSThreadPool::ProcessEvents() {
  std::optional<LogEvent_> record;
  std::size_t left = 0;
  {
    CLockableGuard guard(this);
    if (!m_queue.empty()) {
      record.emplace(std::move(m_queue.front()));
      m_queue.pop_front();
      left = m_queue.size();
    }
  }
  if (!record) return false;
  FollowMode();
  if (!IsInitialed()) {
    // The engine is not ready: the record goes back to the head of the
    // queue, and its count to the semaphore once the engine is ready.
    {
      CLockableGuard guard(this);
      m_queue.push_front(std::move(*record));
      ++m_deferred;
    }
    RequestReInit();
    QM_LOG_DEBUG("CIDSThreadPool::ProcessEvents: Not initialized, kept for later");
    return false;
  }
  QM_LOG_DEBUG("%d events left in queue", static_cast<int>(left));
  const LONG number = ++m_eventCounter;
  QM_LOG_DEBUG("CIDSThreadPool::ProcessEvents: Start processing event %d",
               static_cast<int>(number));
  bool result = false;
  bool block = false;
  {
    CReadLock lock(m_rwLock);
    if (m_initialised) result = m_ep.ProcessEvent(&*record, block);
  }
  // The record that notices a mode change is processed in the new mode.
  ProcessAfterModeChange(&*record, block, result);
  if (!m_ep.IsInitialised()) RequestReInit();
  QM_LOG_DEBUG("CIDSThreadPool::ProcessEvents: Stop  processing event %d with result = %d",
               static_cast<int>(number), result ? 1 : 0);
  return result;
}

bool CIDSThreadPool::CleanQue(bool discard) {
  std::deque<LogEvent_> taken;
  std::size_t deferred = 0;
  {
    CLockableGuard guard(this);
    if (!m_initialised || m_queue.empty()) {
      QM_LOG_DEBUG("CIDSThreadPool::CleanQue: Not initialized, exiting...");
      return false;
    }
    taken.swap(m_queue);
    deferred = std::exchange(m_deferred, 0);
  }
  // Each record taken out also takes its count from the semaphore (the
  // records kept for later have had theirs), so the worker does not wake
  // for records that are gone.
  for (std::size_t i = deferred; i < taken.size() && m_semaphore; ++i)
    WaitForSingleObject(m_semaphore.get(), 0);
  if (discard) {
    g_Logger.logEvent(ProLogger::eInformation,
                      "CIDSThreadPool::CleanQue: %u queued events dropped after the mode change",
                      static_cast<unsigned>(taken.size()));
    return true;
  }
  bool result = false;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    QM_LOG_DEBUG("%d events left in queue2", static_cast<int>(taken.size() - i - 1));
    ++m_eventCounter;
    bool block = false;
    result = m_ep.ProcessEventFromQue(&taken[i], block);
  }
  return result;
}

// ---- the worker

bool CIDSThreadPool::WaitForStartupEvent(const char* name, DWORD boundMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(boundMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    qm::kernel::UniqueHandle started(OpenEvent(EVENT_ALL_ACCESS, FALSE, name));
    if (!started) {
      // The service has not made it yet.
      if (WaitForSingleObject(m_stopEvent.get(), kStartupPollMs) == WAIT_OBJECT_0) return false;
      continue;
    }
    HANDLE handles[2] = {m_stopEvent.get(), started.get()};
    const DWORD wait = WaitForMultipleObjects(2, handles, FALSE, static_cast<DWORD>(left.count()));
    return wait == WAIT_OBJECT_0 + 1;
  }
}

bool CIDSThreadPool::PrepareInit() {
  if (!m_ep.StartAnalyzerServiceThread()) return false;
  const bool training = ReadConfiguredMode() == 2;
  return training ? WaitForStartupEvent(event_channel::kInitDbUpdater, kTrainingStartupMs)
                  : WaitForStartupEvent(kInitDbCrawler, kMonitoringStartupMs);
}

void CIDSThreadPool::ResetEventProcessor(bool reinit) {
  QM_LOG_DEBUG("CIDSThreadPool::ResetEventProcessor(bReInit=%d)", reinit ? 1 : 0);
  if (reinit) {
    // One re-initialisation at a time, whoever asks (the worker for the
    // service's message, a request thread for a mode it noticed).
    std::lock_guard<std::mutex> once(m_modeChangeLock);
    ReInitialiseLocked();
    return;
  }
  try {
    InitEP(false);
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError,
                      "error in CIDSThreadPool::ResetEventProcessor(), error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
  }
}

void CIDSThreadPool::ReInitialiseLocked() {
  {
    std::lock_guard<std::mutex> lock(m_readyLock);
    m_attemptRunning = true;
  }
  try {
    // A missing start-up event is left to the processor's own bounded wait.
    PrepareInit();
    InitEP(true);
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError,
                      "error in CIDSThreadPool::ResetEventProcessor(), error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    AttemptEnded();
  }
}

DWORD CIDSThreadPool::WorkerFunction(CIDSThreadPool* pool) {
  if (pool == nullptr) return 0xFFFFFFFF;
  qm::service::InstallCrashStackForThread();
  try {
    pool->m_workerId = CurrentThreadId();
    QM_LOG_DEBUG("Worker thread %d (%d) started", pool->GetCurrentThreadIndex(),
                 static_cast<int>(pool->m_workerId.load()));
    HANDLE handles[5] = {pool->m_stopEvent.get(), pool->m_reloadEvent.get(),
                         pool->m_reInitEvent.get(), pool->m_initRequest.get(),
                         pool->m_semaphore.get()};
    for (bool running = true; running;) {
      // Records kept for an engine that is not ready yet: it is tried again
      // every kReInitInterval, with or without new requests.
      const bool waiting = pool->DeferredRecords() > 0 && !pool->IsInitialed();
      const DWORD tick =
          waiting ? static_cast<DWORD>(std::chrono::milliseconds(kReInitInterval).count())
                  : kWorkerTickMs;
      const DWORD wait = WaitForMultipleObjects(5, handles, FALSE, tick);
      QM_LOG_DEBUG("WorkerFunction event is %u", static_cast<unsigned>(wait));
      switch (wait) {
        case WAIT_TIMEOUT:
          if (waiting && !pool->IsInitialed()) pool->ResetEventProcessor(true);
          break;
        case WAIT_OBJECT_0 + 1:
          pool->ResetEventProcessor(false);
          break;
        case WAIT_OBJECT_0 + 2:
          pool->ResetEventProcessor(true);
          break;
        case WAIT_OBJECT_0 + 3:
          if (!pool->IsInitialed()) {
            pool->ResetEventProcessor(true);
          } else {
            pool->AttemptEnded();  // nothing to do: nobody waits for it
          }
          break;
        case WAIT_OBJECT_0 + 4:
          pool->ProcessEvents();
          break;
        default:
          running = false;
          break;
      }
      pool->LogCounters(false);
    }
  } catch (...) {  // the worker ends quietly, as it always has
  }
  QM_LOG_DEBUG("Worker thread terminated");
  return 0;
}

// ---- requests let through, and counters

bool CIDSThreadPool::RequestReInit() {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep last = m_lastInitRequest.load();
  const Clock::rep interval = std::chrono::duration_cast<Clock::duration>(kReInitInterval).count();
  if (last != kNever && now - last < interval) return false;
  if (!m_lastInitRequest.compare_exchange_strong(last, now)) return false;
  if (!m_initRequest) return false;
  // Under way from here on, for those who wait for it.
  {
    std::lock_guard<std::mutex> lock(m_readyLock);
    m_attemptRunning = true;
  }
  SetEvent(m_initRequest.get());
  return true;
}

void CIDSThreadPool::CountUninspected() {
  ++m_uninspected.count;
  LogCounters(false);
}

void CIDSThreadPool::CountRefused() {
  ++m_refused.count;
  LogCounters(false);
}

void CIDSThreadPool::CountQueueDrop() {
  ++m_queueDrops.count;
  LogCounters(false);
}

bool CIDSThreadPool::Counter::Due(std::uint64_t now, Clock::rep at) {
  if (now == logged.load()) return false;
  Clock::rep last = lastLog.load();
  const Clock::rep interval = std::chrono::duration_cast<Clock::duration>(kCounterInterval).count();
  if (last != kNever && at - last < interval) return false;
  if (!lastLog.compare_exchange_strong(last, at)) return false;
  logged = now;
  return true;
}

void CIDSThreadPool::LogCounters(bool force) {
  m_ep.LogLostHandOvers(force);
  LogThrottledCounts(force);
  const std::uint64_t uninspected = m_uninspected.count.load();
  const std::uint64_t refused = m_refused.count.load();
  const std::uint64_t dropped = m_queueDrops.count.load();
  const std::uint64_t handOvers = m_ep.DroppedEvents();
  if (force) {
    g_Logger.logEvent(ProLogger::eInformation,
                      "Brackwater counters: %llu requests passed uninspected, %llu refused (engine "
                      "not ready), %llu queued events dropped, %llu hand-overs to the service "
                      "dropped",
                      static_cast<unsigned long long>(uninspected),
                      static_cast<unsigned long long>(refused),
                      static_cast<unsigned long long>(dropped),
                      static_cast<unsigned long long>(handOvers));
    return;
  }
  // Each kind on its own clock, so a flood of one never hides another.
  const Clock::rep now = Clock::now().time_since_epoch().count();
  if (m_uninspected.Due(uninspected, now)) {
    g_Logger.logEvent(ProLogger::eWarning,
                      "Brackwater counters: %llu requests passed uninspected (engine not ready)",
                      static_cast<unsigned long long>(uninspected));
  }
  if (m_refused.Due(refused, now)) {
    g_Logger.logEvent(ProLogger::eWarning,
                      "Brackwater counters: %llu requests refused (engine not ready)",
                      static_cast<unsigned long long>(refused));
  }
  if (m_queueDrops.Due(dropped, now)) {
    g_Logger.logEvent(ProLogger::eWarning,
                      "Brackwater counters: %llu queued events dropped (queue full)",
                      static_cast<unsigned long long>(dropped));
  }
  if (m_handOverDrops.Due(handOvers, now)) {
    g_Logger.logEvent(ProLogger::eWarning,
                      "Brackwater counters: %llu hand-overs to the service dropped",
                      static_cast<unsigned long long>(handOvers));
  }
}
