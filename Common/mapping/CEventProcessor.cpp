#include "Common/mapping/CEventProcessor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/foundation/helpers.h"
#include "Common/mapping/CLogEventGenerater.h"
#include "Common/mapping/CPostEventGenerater.h"
#include "Common/mapping/MappedEventPool.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "platform/com/bstr.h"
#include "platform/com/com_error.h"
#include "platform/com/variant.h"
#include "platform/registry/registry.h"

using EventMapper::CEventMapper;
using EventMapper::LogEvent_;
using EventMapper::MappedEvent;

namespace {

constexpr const char* kConfigurationKey = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";

// A 32-bit configuration value; `ok` tells whether it was read as one.
std::int32_t ConfigNumber(const char* name, std::int32_t defaultValue, bool& ok) {
  CIDSConfigHelper helper;
  _variant_t out;
  const HRESULT hr = helper.GetConfigParam(_bstr_t("Configuration"), _bstr_t(name),
                                           _variant_t(defaultValue), &out);
  ok = SUCCEEDED(hr) && out.vt == VT_I4;
  return ok ? out.lVal : defaultValue;
}

std::int32_t PolicyNumber(const char* name, std::int32_t defaultValue, bool& ok) {
  CIDSConfigHelper helper;
  _variant_t out;
  const HRESULT hr = helper.GetPolicyValue(_bstr_t(name), _variant_t(defaultValue), &out);
  ok = SUCCEEDED(hr) && out.vt == VT_I4;
  return ok ? out.lVal : defaultValue;
}

}  // namespace

CEventProcessor::CEventProcessor() {
  GetMode(false);
  GetPolicy();
}

CEventProcessor::~CEventProcessor() {
  FinishHandOvers();
  ExitMode();
}

int CEventProcessor::GetChannelIndex() { return 0; }

void CEventProcessor::OnModeChange(bool) {}

void CEventProcessor::SetWaitLimits(DWORD notification, DWORD training, DWORD startup) {
  m_notificationWaitMs = notification;
  m_trainingWaitMs = training;
  m_startupWaitMs = startup;
}

std::unique_ptr<CEventMapper> CEventProcessor::CreateMapper(bool allow) {
  return std::make_unique<CEventMapper>(allow, "");
}

void CEventProcessor::Dropped(const char* where, DWORD waitedMs, std::size_t texts) {
  if (!CountLoss(texts)) return;
  g_Logger.logEvent(ProLogger::eError,
                    "CEventProcessor::%s: the service did not answer within %u ms, event dropped",
                    where, static_cast<unsigned>(waitedMs));
}

void CEventProcessor::ServiceGone(const char* where, std::size_t texts) {
  if (!CountLoss(texts)) return;
  g_Logger.logEvent(ProLogger::eError, "CEventProcessor::%s: the service does not run, event dropped",
                    where);
}

bool CEventProcessor::CountLoss(std::size_t texts) {
  m_dropped.fetch_add(static_cast<std::uint32_t>(texts));
  std::lock_guard<std::mutex> lock(m_lossLock);
  const auto now = std::chrono::steady_clock::now();
  if (!m_lossRun.load()) {
    // The first loss of a run is logged in full; the others of its
    // hand-over go into the run's sum.
    m_lossRun = true;
    m_lossLogged = now;
    m_lossUnlogged += static_cast<std::uint32_t>(texts - 1);
    return true;
  }
  m_lossUnlogged += static_cast<std::uint32_t>(texts);
  if (now - m_lossLogged >= kLossLogInterval) WriteLossSum();
  return false;
}

bool CEventProcessor::HandOverAllowed() {
  std::int64_t due = m_nextProbe.load();
  if (due == 0) return true;
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  if (now < due) return false;
  // One caller tries; the others go on failing fast until it is known.
  const std::int64_t next =
      now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kAwayProbeInterval).count();
  return m_nextProbe.compare_exchange_strong(due, next);
}

void CEventProcessor::MarkServiceAway() {
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  m_nextProbe.store(
      now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kAwayProbeInterval).count());
}

void CEventProcessor::EndLossRun() {
  if (!m_lossRun.load()) return;  // the common case costs one load
  std::lock_guard<std::mutex> lock(m_lossLock);
  WriteLossSum();
  m_lossRun = false;
}

void CEventProcessor::LogLostHandOvers(bool force) {
  if (const std::uint64_t n = force ? m_unsentTexts.TakePending() : m_unsentTexts.Flush()) {
    g_Logger.logEvent(ProLogger::eError,
                      "CEventProcessor::ProcessOutlier: %llu more events too large (or empty) to hand over "
                      "since the last line",
                      static_cast<unsigned long long>(n));
  }
  if (!m_lossRun.load()) return;
  std::lock_guard<std::mutex> lock(m_lossLock);
  if (force || std::chrono::steady_clock::now() - m_lossLogged >= kLossLogInterval) {
    WriteLossSum();
  }
}

void CEventProcessor::WriteLossSum() {
  m_lossLogged = std::chrono::steady_clock::now();
  if (m_lossUnlogged == 0) return;
  g_Logger.logEvent(ProLogger::eError,
                    "CEventProcessor: %u more events not handed over to the service since the "
                    "last line",
                    static_cast<unsigned>(m_lossUnlogged));
  m_lossUnlogged = 0;
}

// ---- settings

void CEventProcessor::GetPolicy() {
  qm::registry::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kConfigurationKey, KEY_READ) != ERROR_SUCCESS) {
    key.Create(HKEY_LOCAL_MACHINE, kConfigurationKey,
               KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE);
  }
  m_protect = false;
  DWORD protect = 0;
  if (key && key.QueryDword("Protect", &protect) == ERROR_SUCCESS) m_protect = protect != 0;
  if (m_protect) {
    g_Logger.logEvent(ProLogger::eInformation,
                      "CEventProcessor::GetPolicy() Protect mode activated!");
  }

  bool ok = false;
  const std::int32_t policy = PolicyNumber("SecurityLogPolicy", 5, ok);
  m_reportEveryEvent = ok && (policy & 0x2) != 0;

  const std::int32_t engine = ConfigNumber("RMEngineMode", 1, ok);
  m_engineOn = ok ? engine == 1 : true;
}

int CEventProcessor::ReadMode() {
  // Every event reads the mode: the registry's cache answers an unchanged
  // value without going to the store. A missing value takes the configuration
  // helper's path, which writes the default back.
  DWORD cached = 0;
  if (m_modeValue.QueryDword(&cached) == ERROR_SUCCESS) return static_cast<std::int32_t>(cached);
  bool ok = false;
  const std::int32_t value = ConfigNumber("Mode", SysModeTraining, ok);
  return ok ? value : SysModeTraining;
}

int CEventProcessor::GetMode(bool reinit) {
  CLockableGuard guard(this);
  const int value = ReadMode();
  const int current = m_mode.load();
  if (reinit && current != SysModeNone && value != current) {
    QM_LOG_DEBUG("Change Mode!");
    ExitMode();
    m_mode = value;
    m_modeChangePending = false;
    Init(1);
  } else if (reinit || value == SysModeMonitoring || value == SysModeTraining) {
    m_mode = value;
  } else {
    m_mode = SysModeTraining;
  }
  return m_mode.load();
}

bool CEventProcessor::NoteModeChange() {
  // Every event asks; nearly always the mode is unchanged. That answer needs
  // no lock (the flag and the mode are atomics, the value's cache is
  // thread-safe), so request threads do not queue on the processor's lock
  // for it. A change is decided again under the lock.
  const auto modeRead = [this] {
    return ReadMode() == SysModeMonitoring ? SysModeMonitoring : SysModeTraining;
  };
  if (m_modeChangePending) return true;
  if (m_mode.load() == SysModeNone || modeRead() == m_mode.load()) return false;
  CLockableGuard guard(this);
  if (m_modeChangePending) return true;
  const int value = modeRead();
  const int current = m_mode.load();
  if (current == SysModeNone || value == current) return false;
  QM_LOG_DEBUG("Change Mode!");
  m_modeChangePending = true;
  m_initialised = false;
  return true;
}

// ---- set-up and tear-down

bool CEventProcessor::Init(int update) {
  CLockableGuard guard(this);
  if (m_initialised) return true;
  if (m_modeChangePending) {
    // A change noticed on a request thread: tear down here, under the owner's
    // exclusive lock.
    ExitMode();
    m_modeChangePending = false;
  }
  try {
    GetMode(false);
    GetPolicy();
    const int mode = m_mode.load();
    if (mode == SysModeMonitoring) {
      InitMonitoringMode(update);
    } else if (mode == SysModeTraining) {
      InitTrainingMode(update);
    } else {
      check_error(false, E_UNEXPECTED);
    }
    if (!m_rulesMapper) m_rulesMapper = CreateMapper(false);
    if (mode == SysModeMonitoring && m_classifier) {
      const int engineDimension = m_classifier->GetDimension();
      const int rulesDimension = m_rulesMapper->GetDimension();
      if (engineDimension != rulesDimension) {
        g_Logger.logEvent(ProLogger::eError,
                          "Training db is not compatible with this version! %d  %d",
                          engineDimension, rulesDimension);
        check_error(false, E_UNEXPECTED);
      }
    }
    if (!m_allowMapper) m_allowMapper = CreateMapper(true);
    m_initialised = true;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError,
                      "CEventProcessor::Init() Failed to initialize Event Processor, error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    m_initialised = false;
  }
  QM_LOG_DEBUG("CEventProcessor::Init() Initialized FS data via rmsvc service, result = %d",
               m_initialised.load() ? 1 : 0);
  return m_initialised.load();
}

void CEventProcessor::InitTrainingMode(int) {
  g_Logger.logEvent(ProLogger::eInformation, "Entering training mode...");
  {
    qm::kernel::UniqueHandle started(
        OpenEvent(EVENT_ALL_ACCESS, FALSE, event_channel::kInitDbUpdater));
    check_error(started, E_UNEXPECTED);
    QM_LOG_DEBUG("synchronizing on event %s", event_channel::kInitDbUpdater);
    // The owner's stop ends the wait too: a module being unloaded does not
    // sit out a service that is slow to start.
    const HANDLE cancel = m_cancel.load();
    const HANDLE handles[2] = {started.get(), cancel};
    const DWORD wait = cancel != nullptr ? WaitForMultipleObjects(2, handles, FALSE, m_startupWaitMs)
                                         : WaitForSingleObject(started.get(), m_startupWaitMs);
    QM_LOG_DEBUG("WaitForSingleObject returned %d", static_cast<int>(wait));
    check_error(wait == WAIT_OBJECT_0, E_FAIL);
  }
  const int n = 0;  // this build has one channel
  m_training[n].Open(n);
}

void CEventProcessor::InitMonitoringMode(int update) {
  g_Logger.logEvent(ProLogger::eInformation, "Entering monitoring mode, update=%d", update);
  if (update == 0) return;
  if (!m_classifier) m_classifier = CreateClassifier();
  check_error(m_classifier != nullptr, E_OUTOFMEMORY);
  if (!m_engineOn) return;
  check_error(m_classifier->Init(m_protect), E_UNEXPECTED);
}

void CEventProcessor::ExitMode() {
  CLockableGuard guard(this);
  m_initialised = false;
  m_rulesMapper.reset();
  m_allowMapper.reset();
  m_classifier.reset();
  for (event_channel::TrainingSender& channel : m_training) channel.Close();
  const int mode = m_mode.load();
  if (mode == SysModeMonitoring) {
    g_Logger.logEvent(ProLogger::eInformation, "Exiting monitoring mode...");
  } else if (mode == SysModeTraining) {
    g_Logger.logEvent(ProLogger::eInformation, "Exiting training mode...");
  }
}

// ---- one event

bool CEventProcessor::ProcessEvent(LogEvent_* event, bool& block) {
  bool result = false;
  block = false;
  if (!m_initialised || event == nullptr || !m_rulesMapper || !m_allowMapper) {
    QM_LOG_DEBUG("CEventProcessor::ProcessEvent error - not initialized");
    return false;
  }
  // The two mapped events come from the processor's pool and go back to it:
  // a request maps twice and allocates for neither.
  struct Kept {
    EventMapper::MappedEventPool& pool;
    std::unique_ptr<MappedEvent> event = pool.Take();
    ~Kept() { pool.Give(std::move(event)); }
  };
  Kept mainKept{m_mappedEvents};
  Kept allowKept{m_mappedEvents};
  MappedEvent* mainResult = nullptr;

  try {
    if (NoteModeChange()) {
      QM_LOG_DEBUG("CEventProcessor::ProcessEvent error - not initialized");
      return false;
    }
    const int mode = m_mode.load();
    event->AdminConfig = mode == SysModeTraining ? 0 : 1;

    bool excluded = false;
    constexpr std::uint32_t kCallerFlags =
        EventMapper::kFlagTargetUrlRule | EventMapper::kFlagBlockedAddress;
    if (mode == SysModeMonitoring && (event->Flags & kCallerFlags) == 0) {
      MappedEvent& allowResult = *allowKept.event;
      // Only the allow rules' verdict is read of the allow mapping.
      m_allowMapper->ClassifyLogEventInto(event, excluded, allowResult);
      m_rulesMapper->MapLogEventInto(event, excluded, *mainKept.event);
      mainResult = mainKept.event.get();
      if (allowResult.Class != 0 && !excluded) {
        excluded = true;
        // The allow rules do not overrule the main rules: an event those
        // flag is refused (or reported) as flagged, never recorded as
        // allowed.
        event->Flags |= mainResult->Class != 0 ? EventMapper::kFlagClassifierRule : EventMapper::kFlagAllowed;
      }
    }
    if (!excluded) {
      // Mapping is a pure function of the event: the main mapping made beside
      // the allow mapping is the one a second call would make, so it is kept.
      if (mainResult == nullptr) {
        excluded = false;
        m_rulesMapper->MapLogEventInto(event, excluded, *mainKept.event);
        mainResult = mainKept.event.get();
      }
      if (mainResult->Class != 0) event->Flags |= EventMapper::kFlagClassifierRule;
      if (event->Flags & kCallerFlags) mainResult->Class = 1;
    }

    const bool pendingBefore = m_modeChangePending.load();
    if (mode == SysModeTraining && !excluded && mainResult != nullptr) {
      if (mainResult->Class == 0) event->Flags |= EventMapper::kFlagNoRuleApplied;
      event->SecurityMode = 3;
      result = PostTrainingEvent(mainResult, event);
    }

    if (!pendingBefore && m_modeChangePending.load() && m_protect) {
      OnModeChange(true);
    } else if ((!result || mode == SysModeMonitoring) && mainResult != nullptr) {
      QM_LOG_DEBUG("CEventProcessor::ProcessEvent lm_work");
      if (mode == SysModeMonitoring && mainResult->Class == 0 && m_engineOn) {
        ClassifyEvent(event, mainResult);
        if (mainResult->Class != 0) event->Flags = EventMapper::kFlagClassifierEngine;
      }
      if (mainResult->Class == 0) event->Flags |= EventMapper::kFlagNoRuleApplied;
      if (mode == SysModeMonitoring) event->SecurityMode = m_protect ? 4 : 5;
      block = mainResult->Class > 0;
      // A request refused before it was answered is recorded with the
      // status its refusal answers.
      if (block && mode == SysModeMonitoring && event->RefusedStatus != 0) event->ServiceStatus = event->RefusedStatus;
      if (mainResult->Class != 0 || m_reportEveryEvent) result = ProcessOutlier(mainResult, event);
    }
    return true;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CEventProcessor::ProcessEvent: failed, error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    block = false;
    return false;
  } catch (const std::exception&) {
    g_Logger.logEvent(ProLogger::eError, "CEventProcessor::ProcessEvent: failed, non-com error");
    return result;
  }
}

bool CEventProcessor::ClassifyEvent(LogEvent_* event, MappedEvent* mapped) {
  check_error(mapped != nullptr && m_classifier != nullptr, E_POINTER);
  return m_classifier->Classify(event, mapped);
}

bool CEventProcessor::BuildPostEvent(MappedEvent* mapped, const LogEvent_* event,
                                     POST_EVENT* record) {
  const std::string type = CLogEventGenerater::GetBlockingType(event, mapped, nullptr);
  CPostEventGenerater generator(m_rulesMapper.get(), type.c_str());
  return generator.GeneratePostEvent(mapped, event, record);
}

// ---- the training hand-over

bool CEventProcessor::PostTrainingEvent(MappedEvent* mapped, const LogEvent_* event) {
  const int n = GetChannelIndex();
  check_error(mapped != nullptr && event != nullptr, E_POINTER);
  check_error(n >= 0 && n < static_cast<int>(std::size(m_training)), E_UNEXPECTED);
  event_channel::TrainingSender& channel = m_training[n];
  check_error(channel.IsOpen(), E_UNEXPECTED);

  auto record = std::make_unique<POST_EVENT>();
  std::memset(record.get(), 0, sizeof(POST_EVENT));
  BuildPostEvent(mapped, event, record.get());

  const event_channel::SendResult sent =
      channel.Send(*record, m_trainingWaitMs, m_cancel.load(), true);
  switch (sent.outcome) {
    case event_channel::SendOutcome::kServiceGone:
      ServiceGone("PostTrainingEvent");
      return false;
    case event_channel::SendOutcome::kBusy:
      Dropped("PostTrainingEvent", m_trainingWaitMs);
      return false;
    case event_channel::SendOutcome::kNotSignalled:
      return false;
    case event_channel::SendOutcome::kUnanswered:
      Dropped("PostTrainingEvent", m_trainingWaitMs);
      break;
    default:
      break;
  }
  if (sent.outcome == event_channel::SendOutcome::kAnswered) EndLossRun();
  const std::int32_t code = sent.code;
  m_lastTrainingResult = code;
  m_trainingHandOvers.fetch_add(1);
  QM_LOG_DEBUG("Process training event result = %d!", code);

  switch (code) {
    case 2:
      NoteModeChange();
      return true;
    case 3:
      NoteModeChange();
      return false;
    default:
      return false;
  }
}

// ---- the notification hand-over

bool CEventProcessor::ProcessOutlier(MappedEvent* mapped, const LogEvent_* event) {
  check_error(event != nullptr, E_POINTER);
  std::string text;
  CLogEventGenerater::GenerateLogEntry(mapped, event, text);
  const int n = GetChannelIndex();

  // The text must fit the block with its header and NUL. A request can
  // make it too long, so the line is written at most once a minute.
  const std::size_t length = strnlen(text.c_str(), text.size());
  if (length > event_channel::kMaxNotifyText || length == 0) {
    const auto n = static_cast<unsigned long long>(m_unsentTexts.Add());
    if (n != 0 && length == 0) {
      g_Logger.logEvent(ProLogger::eError,
                        "CEventProcessor::ProcessOutlier: event has 0 size! (%llu such events "
                        "since the last line)",
                        n);
    } else if (n != 0) {
      g_Logger.logEvent(ProLogger::eError,
                        "CEventProcessor::ProcessOutlier: event saving skipped, size is %d  (%llu "
                        "such events since the last line)",
                        static_cast<int>(length), n);
    }
    return false;
  }
  // The lock is shared by every request thread of the process: what can be
  // done before it, is (a system call is a point where the thread may be
  // preempted, and a thread preempted holding the lock stalls the others).
  const pid_t self = ::getpid();
  std::size_t waiting = 0;
  bool queued = false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(m_handOverLock);
    if (m_handOverPid != self) {
      // A forked child: the parent's thread and texts are the parent's.
      m_handOverThread = nullptr;
      m_handOvers.clear();
      m_handOverBytes = 0;
      m_handOverBusy = false;
      m_handOverEnd = false;
      m_posted.store(false);
      m_handOverPid = self;
    }
    // While FinishHandOvers ends the thread, the thread still takes what
    // comes; FinishHandOvers starts a new one for what it left. A thread
    // that cannot be had loses the text like a full queue: the request
    // it came from is refused all the same.
    if (m_handOvers.size() < kHandOverQueue && m_handOverBytes + text.size() <= kHandOverBytes &&
        (m_handOverThread != nullptr || m_handOverEnd || StartHandOversLocked())) {
      const std::size_t before = m_handOverBytes;
      m_handOverBytes += text.size();
      m_handOvers.push_back(QueuedText{std::move(text), n, length});
      // Woken only when it waits for a text (a busy thread takes the next
      // one without it), or, while it lets a batch gather, once the batch
      // is full.
      wake = (m_handOvers.size() == 1 && !m_handOverBusy && !m_handOverTicking) ||
             m_handOvers.size() == event_channel::kMaxBatchTexts ||
             (before < kHandOverGatherBytes && m_handOverBytes >= kHandOverGatherBytes);
      queued = true;
    } else {
      waiting = m_handOvers.size();
    }
  }
  if (queued) {
    // After the lock: woken under it, the thread would at once wait for it.
    if (wake) m_handOverWake.notify_one();
    return true;
  }
  if (CountLoss()) {
    g_Logger.logEvent(ProLogger::eError,
                      "CEventProcessor::ProcessOutlier: %u events wait for the service already "
                      "(the most that may), event dropped",
                      static_cast<unsigned>(waiting));
  }
  return false;
}

void CEventProcessor::HandOverLoop() {
  std::unique_lock<std::mutex> lock(m_handOverLock);
  const auto batchFull = [&] {
    return m_handOvers.size() >= event_channel::kMaxBatchTexts ||
           m_handOverBytes >= kHandOverGatherBytes;
  };
  // Texts that gathered while the thread waited out the moment after a
  // hand-over go at once: they had their moment.
  bool gathered = false;
  // The last hand-over carried kBusyHandOverTexts or more: batches gather
  // longer while that lasts.
  bool busy = false;
  std::string batch;  // its storage serves every hand-over
  std::vector<std::string> taken;
  for (;;) {
    const auto ready = [&] { return !m_handOvers.empty() || m_handOverEnd || m_confirmWanted; };
    const bool straight = gathered && !m_handOvers.empty();
    gathered = false;
    if (straight) {
      // To the hand-over.
    } else if (m_posted.load()) {
      // The answer is learnt before the next hand-over, or once the queue
      // was idle for a moment: by then it is there as a rule, and a service
      // that has gone is noticed soon.
      const auto due = m_postedAt + std::chrono::milliseconds(std::min<DWORD>(
                                        m_notificationWaitMs, event_channel::kPresenceLookMs));
      m_handOverWake.wait_until(lock, due, ready);
      if (m_handOvers.empty()) {
        m_handOverBusy = true;
        lock.unlock();
        ConfirmPosted();
        lock.lock();
        m_handOverBusy = false;
        m_confirmWanted = false;
        m_handOverIdle.notify_all();
        continue;
      }
    } else {
      m_confirmWanted = false;
      m_handOverWake.wait(lock, ready);
    }
    if (m_handOvers.empty()) {
      if (m_handOverEnd) return;  // the end, and nothing left
      continue;
    }
    // A burst is handed over together: the texts that come within a moment
    // wake the service once. An end, or someone waiting for the queue to be
    // done, cuts the moment short.
    if (!straight) {
      m_handOverWake.wait_for(lock, busy ? kBusyHandOverGather : kHandOverGather,
                              [&] { return batchFull() || m_handOverEnd || m_confirmWanted; });
    }
    // The batch's texts are taken under the lock and joined after it, so
    // that the requests that queue texts meanwhile do not wait for the copy.
    const int channel = m_handOvers.front().channel;
    taken.clear();
    std::size_t size = 0;
    std::size_t texts = 0;
    while (!m_handOvers.empty() && m_handOvers.front().channel == channel &&
           event_channel::TakeIntoBatch(size, texts, m_handOvers.front().length)) {
      m_handOverBytes -= m_handOvers.front().text.size();
      taken.push_back(std::move(m_handOvers.front().text));
      m_handOvers.pop_front();
    }
    if (texts == 0) {
      // Only texts that fit the channel alone are queued: this one is no
      // text to hand over, and is lost like one that does not fit.
      m_handOverBytes -= m_handOvers.front().text.size();
      m_handOvers.pop_front();
      lock.unlock();
      CountLoss();
      lock.lock();
      continue;
    }
    busy = texts >= kBusyHandOverTexts;
    m_handOverBusy = true;
    lock.unlock();
    batch.clear();
    std::size_t joined = 0;
    for (const std::string& text : taken) event_channel::AppendToBatch(batch, joined, text);
    taken.clear();
    HandOver(batch, joined, channel);
    lock.lock();
    m_handOverBusy = false;
    if (m_handOvers.empty()) m_handOverIdle.notify_all();
    // The texts of the next moment gather without waking the thread: a
    // steady stream of them costs one wake-up a hand-over, not two, and
    // the requests that queue them make no call to wake it.
    m_handOverTicking = true;
    m_handOverWake.wait_for(lock, busy ? kBusyHandOverGather : kHandOverGather,
                            [&] { return batchFull() || m_handOverEnd || m_confirmWanted; });
    m_handOverTicking = false;
    gathered = true;
    // Nothing came meanwhile: the stream has ended, and the next text is
    // the first of a quiet spell.
    if (m_handOvers.empty()) busy = false;
  }
}

void CEventProcessor::ConfirmPosted() {
  if (!m_posted.load()) return;
  m_posted.store(false);
  // What is left of the texts' wait (none once it has passed).
  const auto left = std::chrono::milliseconds(m_notificationWaitMs) -
                    (std::chrono::steady_clock::now() - m_postedAt);
  const DWORD leftMs = static_cast<DWORD>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
  try {
    HandedOver(event_channel::NotifySender(m_postedChannel)
                   .Confirm(m_postedNumber, leftMs, m_cancel.load(), true),
               m_postedTexts);
  } catch (const _com_error& e) {
    HandOverFailed(e, m_postedTexts);
  }
}

void CEventProcessor::HandOver(const std::string& batch, std::size_t texts, int n) {
  // The texts before learnt first: they were taken long since, as a rule.
  ConfirmPosted();
  // While the service is known to be away, the texts are lost at once
  // rather than after a wait of their own.
  if (!HandOverAllowed()) {
    CountLoss(texts);
    return;
  }
  try {
    const event_channel::SendResult sent =
        event_channel::NotifySender(n).PostBatch(batch, m_notificationWaitMs, m_cancel.load(), true);
    if (sent.outcome == event_channel::SendOutcome::kPosted) {
      m_postedNumber = sent.number;
      m_postedTexts = texts;
      m_postedChannel = n;
      m_postedAt = std::chrono::steady_clock::now();
      m_posted.store(true);
      return;
    }
    HandedOver(sent.outcome, texts);
  } catch (const _com_error& e) {
    HandOverFailed(e, texts);
  }
}

void CEventProcessor::HandedOver(event_channel::SendOutcome outcome, std::size_t texts) {
  if (outcome == event_channel::SendOutcome::kAnswered) {
    m_nextProbe.store(0);
    EndLossRun();
    return;
  }
  MarkServiceAway();
  if (outcome == event_channel::SendOutcome::kServiceGone) {
    ServiceGone("ProcessOutlier", texts);
  } else {
    Dropped("ProcessOutlier", m_notificationWaitMs, texts);
  }
}

void CEventProcessor::HandOverFailed(const _com_error& e, std::size_t texts) {
  // A channel that is not there (the service has ended) loses the texts as
  // surely as one that does not answer.
  MarkServiceAway();
  if (!CountLoss(texts)) return;
  g_Logger.logEvent(ProLogger::eError, "CEventProcessor::ProcessOutlier: failed, error 0x%x %s",
                    static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
}

bool CEventProcessor::WaitForHandOvers(DWORD ms) {
  std::unique_lock<std::mutex> lock(m_handOverLock);
  if (m_handOverThread != nullptr && m_handOverPid == ::getpid()) {
    m_confirmWanted = true;
    m_handOverWake.notify_all();
  }
  return m_handOverIdle.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    return m_handOvers.empty() && !m_handOverBusy &&
           (!m_posted.load() || m_handOverThread == nullptr);
  });
}

bool CEventProcessor::StartHandOversLocked() {
  try {
    m_handOverThread = new std::thread([this] { HandOverLoop(); });
    return true;
  } catch (const std::exception& e) {
    g_Logger.logEvent(ProLogger::eError,
                      "CEventProcessor::ProcessOutlier: no thread to hand events over (%s)",
                      e.what());
    return false;
  }
}

void CEventProcessor::FinishHandOvers() {
  std::thread* thread = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_handOverLock);
    if (m_handOverThread == nullptr || m_handOverPid != ::getpid()) return;
    thread = m_handOverThread;
    m_handOverEnd = true;
  }
  m_handOverWake.notify_all();
  thread->join();
  delete thread;
  std::lock_guard<std::mutex> lock(m_handOverLock);
  m_handOverThread = nullptr;
  m_handOverEnd = false;
  // Texts that came after the thread had ended.
  if (!m_handOvers.empty()) StartHandOversLocked();
}
