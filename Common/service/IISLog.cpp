/*
 * Keeps one worker thread waiting for import requests and holds the state that other threads see
 * of it. Request or SignalProcess sets the process event, run wakes and calls the virtual
 * ProcessLogs, and the derived class does the work and fills in counters, status and result. Init
 * must create the events before start. A stop request ends the current run, whereas stop ends the
 * thread itself.
 */
#include "Common/service/IISLog.h"

#include <strings.h>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/rules/xml_text.h"
#include "platform/registry/registry.h"

namespace IISLog {

bool isBlockPageUrl(const char* url) {
  return url != nullptr && strcasecmp(url, "/404_Object_Not_Found") == 0;
}

CLogProcessing::CLogProcessing(std::shared_ptr<ImportEngine> engine) : m_engine(std::move(engine)) {}

CLogProcessing::~CLogProcessing() {
  if (hasThread()) stop();
  joinOrEndProcess("CLogProcessing");
  // The handles go last, as run waits on them until the thread has ended.
  CloseEvents();
}

void CLogProcessing::Init() {
  m_simulate = 0;
  m_processed = 0;
  m_added = 0;
  m_running = false;
}

void CLogProcessing::CloseEvents() {
  m_stopEvent.reset();
  m_processEvent.reset();
}

HRESULT CLogProcessing::start() {
  check_NE_error(m_stopEvent, E_UNEXPECTED);
  check_NE_error(m_processEvent, E_UNEXPECTED);
  // Signals left from before the start would otherwise end the new thread's wait or begin a run
  // nobody asked for.
  ResetEvent(m_stopEvent.get());
  ResetEvent(m_processEvent.get());
  return CRunnable::start();
}

HRESULT CLogProcessing::stop() {
  if (!hasThread()) return E_UNEXPECTED;
  // Wakes a worker that is idle in its wait.
  if (m_stopEvent) SetEvent(m_stopEvent.get());
  const HRESULT hr = CRunnable::stop(kStopMs);
  // If the worker ended without taking the signal, the event would stay set; it is cleared for the
  // next start.
  if (m_stopEvent) ResetEvent(m_stopEvent.get());
  m_running = false;
  if (isTerminated()) g_Logger.logEvent(ProLogger::eError, "CLogProcessing::stop - TerminateThread!");
  return hr;
}

DWORD CLogProcessing::run(void*) {
  g_Logger.logEvent(ProLogger::eInformation, "CLogProcessing::run: worker thread started.");
  DWORD wait = WAIT_FAILED;
  for (;;) {
    // The stop event may be named, and so shared with another process's
    // worker: its signal may be taken by another holder, and one meant for
    // another holder may arrive here. CRunnable's own stop event decides.
    const HANDLE events[] = {m_stopEvent.get(), m_processEvent.get(), stopEvent()};
    // With several events signalled the lowest index is reported, so a stop comes before a waiting
    // request.
    wait = WaitForMultipleObjects(3, events, FALSE, INFINITE);
    if (wait == WAIT_OBJECT_0 && !isStopRequested()) continue;
    // Only index 1 starts a run; a confirmed stop, the thread's own stop event and a failed wait
    // all leave the loop.
    if (wait != WAIT_OBJECT_0 + 1) break;
    ProcessLogs(ReadIISKind());
  }
  g_Logger.logEvent(ProLogger::eInformation, "CLogProcessing::run returned 0x%x",
                    static_cast<unsigned>(wait));
  return wait;
}

int CLogProcessing::ReadIISKind() {
  qm::registry::RegKey key;
  DWORD major = 0;
  if (key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\InetStp", KEY_READ) != ERROR_SUCCESS ||
      key.QueryDword("MajorVersion", &major) != ERROR_SUCCESS || major >= 7)
    return 2;
  return major == 6 ? 1 : 0;
}

void CLogProcessing::ProcessLogs(int) {}

std::string CLogProcessing::GetResultText(std::int32_t code) {
  switch (code) {
    case kImportOk: return "Ok";
    case kImportAborted: return "Process aborted";
    case kImportNoFiles: return "No log files found";
    case kImportNoTraining:
      return "Error during import: the service's training database cannot take records";
    default: return "Error during import";
  }
}

unsigned CLogProcessing::ProcessAllLogs(const std::string&, std::string&) { return 0; }

void CLogProcessing::SetParams(std::int32_t simulate, const std::string& folder) {
  CLockableGuard guard(this);
  m_simulate = simulate;
  m_folder = folder;
}

void CLogProcessing::SignalProcess() {
  if (m_processEvent) SetEvent(m_processEvent.get());
}

bool CLogProcessing::Request(std::int32_t simulate, const std::string& folder) {
  CLockableGuard guard(this);
  if (m_running.load()) return false;
  // Test and mark happen under one lock, so of two simultaneous callers only one gets true. The
  // flag is set before the worker wakes, which closes the gap until ProcessLogs begins.
  m_running = true;
  m_simulate = simulate;
  m_folder = folder;
  SignalProcess();
  return true;
}

void CLogProcessing::RequestStop() {
  // Ignored while idle, since there is no run to abort.
  if (m_running.load()) m_bStopRequested = true;
}

std::string CLogProcessing::Folder() {
  CLockableGuard guard(this);
  return m_folder;
}

void CLogProcessing::GetStatus(std::string& out) {
  const std::string status = StatusText();
  out = fnXmlElementInt("RunningState", m_running.load() ? 1 : 0, "", "");
  out += fnXmlElementInt("Simulate", m_simulate.load(), "", "");
  out += fnXmlElementInt("Processed", m_processed.load(), "", "");
  out += fnXmlElement("Status", status, "", "", true);
}

void CLogProcessing::SetStatusText(const std::string& text) {
  CLockableGuard guard(this);
  m_status = text;
}

std::string CLogProcessing::StatusText() {
  CLockableGuard guard(this);
  return m_status;
}

void CLogProcessing::SetResult(std::int32_t code) {
  // A failed exchange reloads current, so the test is repeated on the newest value. For example, 4
  // can still become 5, but 2 stays 2. ProcessLogs begins a new run by writing m_result directly,
  // past this rule.
  std::int32_t current = m_result.load();
  while (current != kImportOk && current != kImportAborted && current != kImportModeLeft) {
    if (m_result.compare_exchange_weak(current, code)) return;
  }
}

}  // namespace IISLog
