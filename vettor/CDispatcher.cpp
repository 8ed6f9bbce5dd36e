#include "vettor/CDispatcher.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "Common/admin/admin_activation.h"
#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/foundation/util.h"
#include "Common/rules/xml_text.h"
#include "platform/base/error_text.h"
#include "platform/com/com_error.h"
#include "vettor/CIDSAdmin.h"
#include "vettor/CIntrusionLogger.h"
#include "vettor/intrusion_log_fill.h"

namespace {

// The intrusion log of the management machine. On this computer the writer
// is an administration object of its own, called directly on the
// dispatcher's writer thread: it has its own database connection and never
// waits for the apartment, where an administrator's statement may run for
// its whole time limit. Another machine is called through its interface.
class RealIntrusionLog : public IntrusionLog {
 public:
  HRESULT Init(const char* machine) override {
    if (admin_link::IsLocalMachine(machine ? machine : "")) return InitLocally();
    m_local.Release();
    return m_logger.Init(machine);
  }
  HRESULT InitLocally() override {
    try {
      m_local = qm::MakeComObject<CIDSAdmin>();
      m_hostName = getHostName();
      m_logger.Release();
      return S_OK;
    } catch (const _com_error& e) {
      g_Logger.logEvent(ProLogger::eError, "InitInrusionLogger locally error = 0x%x %s",
                        static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
      return e.Error();
    }
  }
  void Release() override {
    m_local.Release();
    m_logger.Release();
    IntrusionLogFill::Process().ReportPending();
  }
  HRESULT LogIntrusion(const char* text) override {
    if (!m_local) return m_logger.LogIntrusion(text);
    const HRESULT hr = m_local->LogIntrusionText(m_hostName, text ? text : "");
    if (FAILED(hr)) LogFailure(hr);
    return hr;
  }
  // This computer's log takes the texts in one transaction; another
  // machine's, one call per text.
  void LogIntrusions(const std::vector<const char*>& texts) override {
    if (!m_local) {
      for (const char* text : texts) m_logger.LogIntrusion(text);
      return;
    }
    std::vector<std::string_view> events;
    events.reserve(texts.size());
    for (const char* text : texts) events.emplace_back(text ? text : "");
    std::vector<HRESULT> results;
    m_local->LogIntrusionTexts(m_hostName, events, results);
    for (const HRESULT hr : results) {
      if (FAILED(hr)) LogFailure(hr);
    }
  }

 private:
  static void LogFailure(HRESULT hr) {
    g_Logger.logEvent(ProLogger::eError, "CIntrusionLogger::LogIntrusion error = 0x%x %s",
                      static_cast<unsigned>(hr),
                      qm::SystemMessageText(static_cast<std::uint32_t>(hr)).c_str());
  }

  CComPtr<CIDSAdmin> m_local;
  _bstr_t m_hostName;
  CIntrusionLogger m_logger;
};

}  // namespace

std::unique_ptr<IntrusionLog> MakeIntrusionLog() { return std::make_unique<RealIntrusionLog>(); }

CDispatcher::CDispatcher(std::shared_ptr<DispatchHost> host, std::unique_ptr<IntrusionLog> log)
    : m_host(std::move(host)), m_log(std::move(log)) {
  Init();
}

void CDispatcher::Init() {
  try {
    m_stop.reset(CreateEvent(nullptr, FALSE, FALSE, nullptr));
    check_error(m_stop, HRESULT_FROM_WIN32(GetLastError()));
    m_receiver = std::make_unique<event_channel::NotifyReceiver>(kChannel, m_host->EngineMode());
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "check_error in void __cdecl CDispatcher::Init(void): 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    throw;
  }
}

CDispatcher::~CDispatcher() {
  // Both threads use the members below: they end before they go.
  if (hasThread()) stop(kStopMs);
  joinOrEndProcess("CDispatcher");
  m_writer.joinOrEndProcess("CDispatcher (writer)");
}

CDispatcher::Writer::~Writer() {
  if (hasThread()) {
    m_owner.FinishWriter();
    stop(kStopMs);
  }
  joinOrEndProcess("CDispatcher (writer)");
}

void CDispatcher::FinishWriter() {
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_writerFinishing = true;
  }
  m_queued.notify_all();
}

HRESULT CDispatcher::start() {
  check_NE_error(m_stop && m_receiver, E_UNEXPECTED);
  if (hasThread() || m_writer.hasThread()) return E_UNEXPECTED;
  m_receiver->ResetBlock(m_host->EngineMode());
  ResetEvent(m_stop.get());
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_intakeEnding = false;
    m_writerFinishing = false;
  }
  HRESULT hr = m_writer.start();
  if (FAILED(hr)) return hr;
  hr = CRunnable::start();
  if (FAILED(hr)) {
    FinishWriter();
    m_writer.stop(kStopMs);
  }
  return hr;
}

HRESULT CDispatcher::stop(DWORD milliseconds) {
  if (!hasThread()) return E_UNEXPECTED;
  const auto begun = std::chrono::steady_clock::now();
  // The intake first: nothing more is taken from the channel.
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_intakeEnding = true;
  }
  m_room.notify_all();
  m_queued.notify_all();  // a batch that gathers is taken at once
  SetEvent(m_stop.get());
  const HRESULT hr = CRunnable::stop(milliseconds);
  if (isTerminated()) g_Logger.logEvent(ProLogger::eError, "CDispatcher::stop - TerminateThread!");
  ResetEvent(m_stop.get());
  // Then the writer, with what is queued, in what is left of the bound.
  FinishWriter();
  if (m_writer.hasThread()) {
    DWORD left = 0;
    if (milliseconds == INFINITE) {
      left = INFINITE;
    } else {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - begun);
      if (spent.count() < static_cast<long long>(milliseconds))
        left = milliseconds - static_cast<DWORD>(spent.count());
    }
    m_writer.stop(left);
    if (m_writer.isTerminated()) {
      g_Logger.logEvent(ProLogger::eError, "CDispatcher::stop - the writer did not finish within %u ms",
                        static_cast<unsigned>(milliseconds));
    }
  }
  return hr;
}

DWORD CDispatcher::run(void*) {
  g_Logger.logEvent(ProLogger::eInformation, "CDispatcher::run: worker thread started.");
  // CRunnable's stop event (last) ends the loop too, whoever stops it.
  const HANDLE waits[3] = {m_stop.get(), m_receiver->Written(), stopEvent()};
  DWORD wait = WAIT_FAILED;
  for (;;) {
    if (!AwaitRoom()) {
      wait = WAIT_OBJECT_0;
      break;
    }
    wait = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
    if (wait != WAIT_OBJECT_0 + 1) break;
    ProcessEvents(kChannel);
  }
  g_Logger.logEvent(ProLogger::eInformation, "CDispatcher::run returned 0x%x", static_cast<unsigned>(wait));
  return 0;
}

bool CDispatcher::AwaitRoom() {
  std::unique_lock<std::mutex> lock(m_queueLock);
  bool counted = false;
  while (!m_intakeEnding && !isStopRequested() &&
         (m_taken >= kQueueRecords || m_queueSize >= kQueueBytes)) {
    if (!counted) {
      counted = true;
      if (const std::uint64_t times = m_queueFull.Add()) {
        g_Logger.logEvent(
            ProLogger::eWarning,
            "CDispatcher: %zu intrusions wait to be logged; the channel waits for room "
            "(%llu times since the last such line)",
            m_taken, static_cast<unsigned long long>(times));
      }
    }
    // A stop that comes without the notice (CRunnable's own) is seen here.
    m_room.wait_for(lock, std::chrono::milliseconds(100));
  }
  return !m_intakeEnding && !isStopRequested();
}

void CDispatcher::Queue(std::vector<std::string> texts) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    const std::size_t before = m_queue.size();
    for (std::string& text : texts) {
      m_queueSize += text.size();
      ++m_taken;
      m_queue.push_back(std::move(text));
    }
    // The writer waits only for the first text, or for a batch's worth
    // while one gathers: no other text needs a wake-up.
    wake = before == 0 || (before < kBatchTexts && m_queue.size() >= kBatchTexts);
  }
  if (wake) m_queued.notify_one();
}

DWORD CDispatcher::WriteQueued() {
  std::vector<std::string> batch;
  bool busy = false;  // the last batch held kBusyTexts or more
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_queueLock);
      // Nothing came while the last batch was stored: the stream has ended,
      // and the next intrusion is the first of a quiet spell.
      if (m_queue.empty()) busy = false;
      m_queued.wait(lock, [&] { return !m_queue.empty() || m_writerFinishing; });
      if (m_queue.empty()) break;  // finishing, and nothing is left
      // A batch gathers for a short bounded time; a stop ends the wait.
      m_queued.wait_for(lock, std::chrono::milliseconds(busy ? kBusyGatherMs : kGatherMs), [&] {
        return m_queue.size() >= kBatchTexts || m_writerFinishing || m_intakeEnding;
      });
      batch.assign(std::make_move_iterator(m_queue.begin()),
                   std::make_move_iterator(m_queue.end()));
      m_queue.clear();
    }
    busy = batch.size() >= kBusyTexts;
    HandleBatch(batch);
    std::size_t bytes = 0;
    for (const std::string& text : batch) bytes += text.size();
    {
      std::lock_guard<std::mutex> lock(m_queueLock);
      m_taken -= batch.size();
      m_queueSize -= bytes;
    }
    m_room.notify_one();
    batch.clear();
  }
  if (m_loggerReady) {
    m_log->Release();
    m_loggerReady = false;
  }
  return 0;
}

HRESULT CDispatcher::ProcessEvents(int) {
  std::string text;
  auto taken = m_receiver->Take(text, m_host->EngineMode());
  bool tooMany = false;
  std::vector<std::string> texts;
  if (taken == event_channel::NotifyReceiver::Taken::kText) {
    texts = event_channel::SplitBatch(text, &tooMany);
    if (tooMany) taken = event_channel::NotifyReceiver::Taken::kCorrupted;
    else if (texts.empty()) taken = event_channel::NotifyReceiver::Taken::kEmpty;
  }
  // The block is reset and the channel given back before anything is acted
  // on: the sender's waits never depend on the log or the alerts.
  if (taken != event_channel::NotifyReceiver::Taken::kText) m_receiver->ResetBlock(m_host->EngineMode());
  m_receiver->Release();
  m_processed += std::max<std::size_t>(texts.size(), 1);
  if (taken == event_channel::NotifyReceiver::Taken::kEmpty) {
    g_Logger.logEvent(ProLogger::eWarning, "Notification without the data detected -- strange!");
    ++m_handled;
    return E_FAIL;
  }
  if (taken == event_channel::NotifyReceiver::Taken::kCorrupted) {
    g_Logger.logEvent(ProLogger::eError, "CDispatcher::ProcessEvents: shared memory is corrupted.");
    ++m_handled;
    return E_UNEXPECTED;
  }
  Queue(std::move(texts));
  return S_OK;
}

namespace {

void LogHandlingError(const _com_error& e) {
  g_Logger.logEvent(ProLogger::eError, "CDispatcher::ProcessEvents: error = 0x%x %s",
                    static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
}

}  // namespace

void CDispatcher::HandleBatch(const std::vector<std::string>& texts) {
  // Training texts are neither logged nor acted on. Each text is read once
  // for everything the checks below ask of it.
  std::vector<const char*> logged;
  std::vector<IntrusionFields> fields;
  logged.reserve(texts.size());
  fields.reserve(texts.size());
  for (const std::string& text : texts) {
    try {
      IntrusionFields read(text.c_str());
      if (read.securityMode != 3) {
        logged.push_back(text.c_str());
        fields.push_back(read);
      }
    } catch (const _com_error& e) {
      LogHandlingError(e);
    }
  }
  if (!logged.empty()) {
    try {
      AddEvent2Log(logged);
    } catch (const _com_error& e) {
      LogHandlingError(e);
    }
  }
  for (std::size_t i = 0; i < logged.size(); ++i) {
    try {
      Act(logged[i], fields[i]);
    } catch (const _com_error& e) {
      LogHandlingError(e);
    }
    ++m_handled;
  }
  m_handled += texts.size() - logged.size();
}

void CDispatcher::Act(const char* xml, const IntrusionFields& fields) {
  if (fields.eventClass == 0) return;     // normal
  if (fields.eventFrom != 2) return;      // not the web-server module
  if (m_host->IntrusionActions() & 0x200) m_host->ReportEventLog(xml);
  AddToBAS(fields);
  Alert(xml, fields);
}

bool CDispatcher::EnsureLogger() {
  if (m_loggerReady) return true;
  if (!m_awaitedClassObjects) {
    m_awaitedClassObjects = true;
    m_host->AwaitClassObjects();
  }
  const std::string machine = m_host->ManagementMachine();
  if (SUCCEEDED(m_log->Init(machine.c_str()))) {
    m_loggerReady = true;
    return true;
  }
  if (!m_fellBack) {
    m_fellBack = true;
    const std::string self = m_host->ComputerName();
    m_host->SetManagementMachine(self);
    m_host->TrayManagMachine(self);
  }
  m_loggerReady = SUCCEEDED(m_log->InitLocally());
  return m_loggerReady;
}

void CDispatcher::AddEvent2Log(const std::vector<const char*>& texts) {
  // Each text tries once to open the logger, as when they came one by one:
  // a text it fails for is not logged, and the next tries again.
  std::size_t first = 0;
  while (first < texts.size() && !EnsureLogger()) ++first;
  if (first < texts.size()) {
    m_log->LogIntrusions({texts.begin() + static_cast<std::ptrdiff_t>(first), texts.end()});
  }
}

bool CDispatcher::IsNotify(const char* text) {
  check_error(text != nullptr, E_POINTER);
  return m_host->IsNotify(IntrusionFields(text));
}

void CDispatcher::AddToBAS(const IntrusionFields& fields) { m_host->AutoBlock(fields); }

void CDispatcher::Alert(const char* text, const IntrusionFields& fields) {
  check_error(text != nullptr, E_POINTER);
  const std::int32_t actions = m_host->IntrusionActions();
  const bool notify = m_host->IsNotify(fields);
  const std::string t(text);
  if (actions & 0x4) m_host->StopWebService();
  if ((actions & 0x2) && notify) m_host->TrayIntrusion(t);
  if ((actions & 0x1) && notify) m_host->TrayAlert(t);
  if (actions & 0x80) m_host->NetSend(t);
  if ((actions & 0x20) && notify) m_host->EmailAlert(t);
  if ((actions & 0x40) && notify) m_host->PagerAlert(t);
}
