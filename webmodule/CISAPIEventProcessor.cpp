/*
 * Gates event work on a running service and passes queued events to it. Init refuses while the
 * service is absent, StartAnalyzerServiceThread can bring it up through COM activation on a
 * separate thread, and ProcessEventFromQue maps one event into a POST_EVENT and sends it, which it
 * does only once the processor is initialised. Each _com_error caught on these paths is logged and
 * turned into a false or non-zero result.
 */
#include "webmodule/CISAPIEventProcessor.h"

#include <chrono>
#include <cstring>
#include <memory>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/mapping/event_channel.h"
#include "platform/com/com_error.h"
#include "platform/com/rpc/activation.h"
#include "platform/com/rpc/class_registry.h"
#include "platform/kernel/thread.h"
#include "webmodule/CIDSThreadPool.h"

using EventMapper::LogEvent_;
using EventMapper::MappedEvent;

bool CISAPIEventProcessor::Init(int update) {
  QM_LOG_DEBUG("CISAPIEventProcessor::Init(bReInit=%d)", update);
  // A repeated call succeeds at once, so update has an effect only while the processor is not
  // initialised.
  if (IsInitialised()) return true;
  bool initialised = false;
  try {
    if (!IsServiceRunning()) {
      g_Logger.logEvent(ProLogger::eInformation, "AnalyzerService is not finded!");
      return false;
    }
    initialised = CEventProcessor::Init(update);
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError,
                      "Failed to initialize ISAPI Event Processor, error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    initialised = false;
  }
  QM_LOG_DEBUG("CISAPIEventProcessor::Init() Initialized FS data via rmsvc service, result = %d",
               initialised ? 1 : 0);
  return initialised;
}

int CISAPIEventProcessor::GetChannelIndex() {
  // Without a pool, each caller gets channel 0.
  return m_pool != nullptr ? m_pool->GetCurrentThreadIndex() : 0;
}

void CISAPIEventProcessor::OnModeChange(bool changed) {
  if (m_pool != nullptr) m_pool->CleanQue(changed);
}

bool CISAPIEventProcessor::IsServiceRunning() { return event_channel::ServiceRunning(); }

bool CISAPIEventProcessor::StartAnalyzerServiceThread() {
  if (IsServiceRunning()) return true;
  g_Logger.logEvent(ProLogger::eInformation,
                    "StartAnalyzerServiceThread: starting analyzer thread");
  // The thread is never killed: one that outlives the wait is let go and
  // ends when the activation gives up.
  auto starter = std::make_unique<qm::kernel::Thread>();
  // The lambda captures nothing, so a thread that is detached later touches no member and may
  // outlive this object.
  if (starter->Start([] { return threadStartAnalyzer(nullptr); })) {
    if (!starter->Join(std::chrono::milliseconds(kStartWaitMs))) starter->Detach();
  }
  // The service's presence decides, not the thread's exit code: a service started by someone else
  // counts too, and one that comes up after the wait still reads as false here.
  return IsServiceRunning();
}

DWORD threadStartAnalyzer(void*) {
  try {
    IDispatch* admin = nullptr;
    const HRESULT hr =
        createObjectByProgID(&admin, CISAPIEventProcessor::kAdminProgId, nullptr, CLSCTX_ALL);
    checkHR_error(hr);
    if (admin != nullptr) admin->Release();
    return 0;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError,
                      "threadStartAnalyzer: Failed to start AnalyzerService via COM, error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return 1;
  }
}

HRESULT createObjectByProgID(IDispatch** out, const char* progId, IUnknown* outer, DWORD context) {
  // Past this check *out is nulled before the lookup, so an unknown ProgID leaves the caller a
  // null pointer and no stale one.
  if (out == nullptr || progId == nullptr) return E_POINTER;
  *out = nullptr;
  CLSID clsid{};
  const HRESULT hr = qm::com::ClsidFromProgId(progId, &clsid);
  if (FAILED(hr)) return hr;
  return CoCreateInstance(clsid, outer, context, IID_IDispatch, reinterpret_cast<void**>(out));
}

bool CISAPIEventProcessor::ProcessEventFromQue(LogEvent_* event, bool& block) {
  block = false;
  if (!IsInitialised() || event == nullptr) return false;
  const EventMapper::CEventMapper* rules = RulesMapper();
  if (rules == nullptr || AllowMapper() == nullptr) return false;
  bool sent = false;
  // Declared outside the try so that the one deleteMappedEvent below serves both the normal path
  // and a caught _com_error; it is still null when the mapping itself threw.
  MappedEvent* mapped = nullptr;
  try {
    event->AdminConfig = 0;
    bool excluded = false;
    mapped = rules->MapLogEvent(event, excluded);
    check_error(mapped != nullptr, E_UNEXPECTED);
    mapped->Class = 1;
    auto record = std::make_unique<POST_EVENT>();
    // Whatever BuildPostEvent does not fill goes to the other process as zero.
    std::memset(record.get(), 0, sizeof(POST_EVENT));
    BuildPostEvent(mapped, event, record.get());
    // The add channel's sender takes turns with every other process's, so
    // no record overwrites another before the service took it.
    const event_channel::SendResult result = event_channel::AddSender().Send(*record, kAddWaitMs);
    // No answer within kAddWaitMs (300000 ms, 5 minutes) still counts as sent, so true does not
    // mean that the service accepted the event.
    sent = result.outcome == event_channel::SendOutcome::kAnswered ||
           result.outcome == event_channel::SendOutcome::kUnanswered;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CISAPIEventProcessor::ProcessEventFromQue error: 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
  }
  EventMapper::deleteMappedEvent(mapped);
  return sent;
}
