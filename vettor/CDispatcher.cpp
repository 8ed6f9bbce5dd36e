#include "vettor/CDispatcher.h"

#include <utility>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/rules/xml_text.h"
#include "platform/com/com_error.h"
#include "vettor/CIntrusionLogger.h"

namespace {

class RealIntrusionLog : public IntrusionLog {
 public:
  HRESULT Init(const char* machine) override { return m_logger.Init(machine); }
  HRESULT InitLocally() override { return m_logger.InitLocally(); }
  void Release() override { m_logger.Release(); }
  HRESULT LogIntrusion(const char* text) override { return m_logger.LogIntrusion(text); }

 private:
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
  // The worker uses the members below: it ends before they go.
  if (hasThread()) stop(kStopMs);
  joinOrEndProcess("CDispatcher");
}

HRESULT CDispatcher::start() {
  check_NE_error(m_stop && m_receiver, E_UNEXPECTED);
  m_receiver->ResetBlock(m_host->EngineMode());
  ResetEvent(m_stop.get());
  return CRunnable::start();
}

HRESULT CDispatcher::stop(DWORD milliseconds) {
  if (!hasThread()) return E_UNEXPECTED;
  SetEvent(m_stop.get());
  const HRESULT hr = CRunnable::stop(milliseconds);
  if (isTerminated()) g_Logger.logEvent(ProLogger::eError, "CDispatcher::stop - TerminateThread!");
  ResetEvent(m_stop.get());
  return hr;
}

DWORD CDispatcher::run(void*) {
  g_Logger.logEvent(ProLogger::eInformation, "CDispatcher::run: worker thread started.");
  // CRunnable's stop event (last) ends the loop too, whoever stops it.
  const HANDLE waits[3] = {m_stop.get(), m_receiver->Written(), stopEvent()};
  DWORD wait = WAIT_FAILED;
  for (;;) {
    wait = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
    if (wait != WAIT_OBJECT_0 + 1) break;
    ProcessEvents(kChannel);
  }
  if (m_loggerReady) {
    m_log->Release();
    m_loggerReady = false;
  }
  g_Logger.logEvent(ProLogger::eInformation, "CDispatcher::run returned 0x%x", static_cast<unsigned>(wait));
  return 0;
}

HRESULT CDispatcher::ProcessEvents(int) {
  std::string text;
  const auto taken = m_receiver->Take(text, m_host->EngineMode());
  // The block is reset and the channel given back before anything is acted
  // on: the sender's waits never depend on the log or the alerts.
  if (taken != event_channel::NotifyReceiver::Taken::kText) m_receiver->ResetBlock(m_host->EngineMode());
  m_receiver->Release();
  ++m_processed;
  if (taken == event_channel::NotifyReceiver::Taken::kEmpty) {
    g_Logger.logEvent(ProLogger::eWarning, "Notification without the data detected -- strange!");
    return E_FAIL;
  }
  if (taken == event_channel::NotifyReceiver::Taken::kCorrupted) {
    g_Logger.logEvent(ProLogger::eError, "CDispatcher::ProcessEvents: shared memory is corrupted.");
    return E_UNEXPECTED;
  }
  try {
    Handle(text);
    return S_OK;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CDispatcher::ProcessEvents: error = 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
}

void CDispatcher::Handle(const std::string& text) {
  const char* xml = text.c_str();
  if (fnGetXmlIntSz(xml, "SecurityMode") == 3) return;  // training
  AddEvent2Log(xml);
  if (fnGetXmlIntSz(xml, "Class") == 0) return;      // normal
  if (fnGetXmlIntSz(xml, "EventFrom") != 2) return;  // not the web-server module
  if (m_host->IntrusionActions() & 0x200) m_host->ReportEventLog(xml);
  AddToBAS(xml);
  Alert(xml);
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

void CDispatcher::AddEvent2Log(const char* text) {
  if (!EnsureLogger()) return;  // a later record tries again
  m_log->LogIntrusion(text);
}

void CDispatcher::AddToBAS(const char* text) { m_host->AutoBlock(text); }

void CDispatcher::Alert(const char* text) {
  const std::int32_t actions = m_host->IntrusionActions();
  const bool notify = m_host->IsNotify(text);
  const std::string t(text);
  if (actions & 0x4) m_host->StopWebService();
  if ((actions & 0x2) && notify) m_host->TrayIntrusion(t);
  if ((actions & 0x1) && notify) m_host->TrayAlert(t);
  if (actions & 0x80) m_host->NetSend(t);
  if ((actions & 0x20) && notify) m_host->EmailAlert(t);
  if ((actions & 0x40) && notify) m_host->PagerAlert(t);
}
