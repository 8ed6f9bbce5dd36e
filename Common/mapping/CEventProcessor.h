// CEventProcessor: the per-event pipeline of the engine. It maps a request
// event by the allow and the main rules, lets the classifier rules and, in
// monitoring mode, the classifier engine give it a class, and hands it to the
// service: in training mode as a training record (training channel), and for
// an outlier (or every event, when the policy asks for it) as an
// intrusion-event text (notification channel). It answers whether the
// request is to be blocked.
//
// The service creates the kernel objects of both channels; this side only
// opens them, so their absence means that the service is not running. Every
// object of a channel is named "<base>_<channel>" (channel 0 here).
//
// The hand-overs themselves (ready, written, processed, who gives "ready"
// back) are event_channel's senders; this class decides what is sent.
// Every wait is bounded (notification 4,000 ms, training 300,000 ms); a
// time-out is logged and the event dropped and counted, so a request thread
// never hangs on a service that does not answer; a notification whose
// channel is gone is counted the same way. A channel that is not free at
// once is given up without the wait when the service does not run (its
// start-up event is gone): a stopped service costs a request nothing.
//
// An intrusion text is not handed over by the request that found it: the
// request queues it (at most kHandOverQueue texts and kHandOverBytes bytes;
// one more is dropped and counted) and goes on, and the processor's hand-over thread hands the
// queued texts over in order, several in one hand-over (it lets a burst
// gather for kHandOverGather first, or kBusyHandOverGather while texts keep
// coming, so the service wakes once for it). So a refused request is
// answered without waiting for the service or for its turn on the channel.
// The thread does not wait for the service's answer to a text either: it
// learns it before its next hand-over (by then the answer is there), when
// the queue has been idle for a moment (kPresenceLookMs), or when asked
// (WaitForHandOvers); an answer that did not come within the wait's limit
// counts the text as lost then.
// The thread starts with the first text and ends with FinishHandOvers (or
// the destructor), after the texts still queued had their try.
//
// Threads: ProcessEvent may run on many threads at once under the owner's
// shared lock. A mode change that ProcessEvent notices (the registry's Mode
// differs, or the service answered a training record with a switch) never
// tears the mappers or the classifier down in place: the processor becomes
// "not initialised" and every later ProcessEvent answers false until the
// owner calls Init again under its exclusive lock. Init, ExitMode and
// GetMode(true) must run exclusively.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Common/foundation/CLockable.h"
#include "Common/foundation/log_throttle.h"
#include "Common/mapping/CEventMapper.h"
#include "Common/mapping/LogEvent_.h"
#include "Common/mapping/MappedEvent.h"
#include "Common/mapping/MappedEventPool.h"
#include "Common/mapping/POST_EVENT.h"
#include "Common/mapping/event_channel.h"
#include "platform/base/win_types.h"
#include "platform/com/com_error.h"
#include "platform/kernel/kernel.h"
#include "platform/registry/registry.h"

// The engine modes (configuration value `Mode`).
enum SysMode : std::int32_t {
  SysModeNone = 0,
  SysModeMonitoring = 1,
  SysModeTraining = 2,
};

// What the processor needs of the classifier engine.
class EventClassifier {
 public:
  virtual ~EventClassifier() = default;
  virtual bool Init(bool protect) = 0;
  virtual bool Classify(EventMapper::LogEvent_* event, EventMapper::MappedEvent* mapped) = 0;
  virtual int GetDimension() = 0;
};

class CEventProcessor : public CLockable {
 public:
  // Reads the mode and the policy; errors of the reading propagate.
  CEventProcessor();
  ~CEventProcessor() override;

  // Prepares the processor for the current mode; true when initialised.
  virtual bool Init(int update);
  // The channel this processor writes to.
  virtual int GetChannelIndex();
  // Called when the service's answer to a training record switched the mode
  // while protect is on.
  virtual void OnModeChange(bool changed);

  // Processes one event; `block` receives whether to block the request.
  bool ProcessEvent(EventMapper::LogEvent_* event, bool& block);
  bool ClassifyEvent(EventMapper::LogEvent_* event, EventMapper::MappedEvent* mapped);
  // The notification hand-over: the event's text is queued for the
  // hand-over thread; false when it is not (too large, or the queue full).
  bool ProcessOutlier(EventMapper::MappedEvent* mapped, const EventMapper::LogEvent_* event);
  // Waits up to ms until every text queued so far has been handed over or
  // given up (counted); false when the time ran out first.
  bool WaitForHandOvers(DWORD ms);
  // Ends the hand-over thread once the texts still queued had their try
  // (a set cancel event makes that quick). Later texts start it again.
  void FinishHandOvers();
  static constexpr std::size_t kHandOverQueue = 1000;
  // A text may take most of the channel's 128 KiB block: the bytes queued
  // are bounded too, whatever size of requests an attacker sends.
  static constexpr std::size_t kHandOverBytes = 8u << 20;
  // Before a hand-over the thread lets more texts come for up to this long
  // (or until a batch's worth is queued), so that the service is woken once
  // for a burst, not once a text.
  static constexpr std::chrono::milliseconds kHandOverGather{50};
  static constexpr std::size_t kHandOverGatherBytes = 64u << 10;
  // While texts keep coming (the last hand-over carried kBusyHandOverTexts
  // or more, about 160 a second), the next batch gathers for up to
  // kBusyHandOverGather: a busy site wakes the service a few times a second
  // instead of twenty. The first text after a quiet spell still goes within
  // kHandOverGather.
  static constexpr std::chrono::milliseconds kBusyHandOverGather{200};
  static constexpr std::size_t kBusyHandOverTexts = 8;
  // The training hand-over.
  bool PostTrainingEvent(EventMapper::MappedEvent* mapped, const EventMapper::LogEvent_* event);
  bool BuildPostEvent(EventMapper::MappedEvent* mapped, const EventMapper::LogEvent_* event,
                      POST_EVENT* record);

  // Re-reads the mode. With reinit, a changed mode tears the processor down
  // and initialises it again at once (exclusive callers only).
  int GetMode(bool reinit);
  void GetPolicy();
  void InitTrainingMode(int update);
  void InitMonitoringMode(int update);
  void ExitMode();

  // ---- state
  bool IsInitialised() const { return m_initialised.load(); }
  int Mode() const { return m_mode.load(); }
  bool Protect() const { return m_protect; }
  bool EngineOn() const { return m_engineOn; }
  bool ReportEveryEvent() const { return m_reportEveryEvent; }
  // True from a noticed mode change until the next Init.
  bool ModeChangePending() const { return m_modeChangePending.load(); }
  std::int32_t LastTrainingResult() const { return m_lastTrainingResult.load(); }
  // Training records answered (or left unanswered) since construction: a
  // caller compares it around ProcessEvent to learn whether LastTrainingResult
  // belongs to its own event.
  std::uint32_t TrainingHandOvers() const { return m_trainingHandOvers.load(); }
  // Events not handed over because the service did not answer in time or
  // its channel was gone (the service had ended).
  std::uint32_t DroppedEvents() const { return m_dropped.load(); }
  // Lost hand-overs come in runs while the service is away: the first of a
  // run is logged in full, the rest are counted and summed up in one line at
  // most once a kLossLogInterval. Writes the pending sum when it is due, or
  // at once with force (at unload); the same for intrusion texts that were
  // too large to hand over.
  void LogLostHandOvers(bool force);
  static constexpr std::chrono::seconds kLossLogInterval{60};
  // After an intrusion hand-over that did not get through, the service is
  // taken to be away: further hand-overs fail at once (counted like any
  // lost one) and one is tried at most once a kAwayProbeInterval; the
  // first that gets through ends it.
  static constexpr std::chrono::milliseconds kAwayProbeInterval{1000};

  // The limits of the waits in milliseconds (tests shorten them).
  void SetWaitLimits(DWORD notification, DWORD training, DWORD startup);
  // The owner's stop event (manual reset): once set, a hand-over waiting
  // for the service ends at once, as one that timed out (counted as lost).
  // It must outlive the hand-overs; null (the default) for none.
  void SetCancelEvent(HANDLE cancel) { m_cancel.store(cancel); }

  static constexpr DWORD kNotificationWaitMs = 4000;
  static constexpr DWORD kTrainingWaitMs = 300000;
  static constexpr DWORD kStartupWaitMs = 30000;

 protected:
  // The rules mapper (allow false) and the allow mapper (allow true) over the
  // document of the running system.
  virtual std::unique_ptr<EventMapper::CEventMapper> CreateMapper(bool allow);
  // The classifier engine of monitoring mode.
  virtual std::unique_ptr<EventClassifier> CreateClassifier();

  // The mappers of the current mode, null while not initialised. For a
  // derived processor that maps events for hand-overs of its own; the same
  // threading rules as ProcessEvent apply.
  const EventMapper::CEventMapper* RulesMapper() const { return m_rulesMapper.get(); }
  const EventMapper::CEventMapper* AllowMapper() const { return m_allowMapper.get(); }

 private:
  // Reads `Mode` (1 or 2).
  int ReadMode();
  // Notices a mode change without tearing anything down; true when one is
  // pending.
  bool NoteModeChange();
  // `texts` texts given up together (one hand-over) are counted and logged
  // as one loss line.
  void Dropped(const char* where, DWORD waitedMs, std::size_t texts = 1);
  // A hand-over given up because the service does not run (its start-up
  // event is gone): counted as lost, without the wait.
  void ServiceGone(const char* where, std::size_t texts = 1);
  // Counts `texts` lost in one hand-over; true when it opens a run and is
  // to be logged in full.
  bool CountLoss(std::size_t texts = 1);
  // A hand-over went through: the run ends, its pending sum is written.
  void EndLossRun();
  void WriteLossSum();  // m_lossLock held
  // False while the service is away and it is not this caller's turn to try.
  bool HandOverAllowed();
  void MarkServiceAway();
  // The hand-over thread's loop, and its hand-over of one text.
  void HandOverLoop();
  // Hands `texts` texts joined by event_channel::AppendToBatch over.
  void HandOver(const std::string& batch, std::size_t texts, int channel);
  // The answer to the text handed over last, when not learnt yet.
  void ConfirmPosted();
  // What a hand-over's outcome (other than kPosted) or error means for the
  // counts and the service's presence.
  void HandedOver(event_channel::SendOutcome outcome, std::size_t texts);
  void HandOverFailed(const _com_error& e, std::size_t texts);
  // False (logged) when no thread could be started.
  bool StartHandOversLocked();  // m_handOverLock held

  struct QueuedText {
    std::string text;
    int channel;
    std::size_t length;  // up to the text's first NUL: what a batch takes of it
  };

  bool m_protect = false;
  bool m_engineOn = true;
  bool m_reportEveryEvent = false;
  std::atomic<bool> m_initialised{false};
  std::unique_ptr<EventMapper::CEventMapper> m_rulesMapper;
  std::unique_ptr<EventMapper::CEventMapper> m_allowMapper;
  event_channel::TrainingSender m_training[1];
  std::atomic<int> m_mode{SysModeNone};
  qm::registry::CachedValue m_modeValue{HKEY_LOCAL_MACHINE,
                                        "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration", "Mode"};
  std::atomic<std::int32_t> m_lastTrainingResult{0};
  std::atomic<std::uint32_t> m_trainingHandOvers{0};
  std::unique_ptr<EventClassifier> m_classifier;
  // Mapped events reused by ProcessEvent.
  EventMapper::MappedEventPool m_mappedEvents;

  std::atomic<bool> m_modeChangePending{false};
  std::atomic<std::uint32_t> m_dropped{0};
  std::atomic<bool> m_lossRun{false};
  // While the service is away: when the next try is due (steady clock, in
  // nanoseconds since its epoch); 0 while it is not away.
  std::atomic<std::int64_t> m_nextProbe{0};
  std::mutex m_lossLock;
  // Intrusion texts too large (or empty) to hand over: a request can cause
  // one, so their line is written at most once a minute.
  LogThrottle m_unsentTexts;
  std::uint32_t m_lossUnlogged = 0;  // lost since the last line
  std::chrono::steady_clock::time_point m_lossLogged;
  std::atomic<HANDLE> m_cancel{nullptr};
  std::mutex m_handOverLock;
  std::condition_variable m_handOverWake;  // a text queued, or the end asked for
  std::condition_variable m_handOverIdle;  // the queue done with
  std::deque<QueuedText> m_handOvers;
  std::size_t m_handOverBytes = 0;  // of the texts in m_handOvers
  bool m_handOverBusy = false;  // the thread hands a text over
  bool m_handOverTicking = false;  // it lets texts gather after a hand-over: no wake-up needed
  bool m_handOverEnd = false;
  std::atomic<bool> m_posted{false};  // the last text's answer is not learnt yet
  bool m_confirmWanted = false;       // WaitForHandOvers waits for it
  // The hand-over thread's own: the last text handed over, its channel,
  // and when.
  std::uint64_t m_postedNumber = 0;
  std::size_t m_postedTexts = 0;
  int m_postedChannel = 0;
  std::chrono::steady_clock::time_point m_postedAt;
  // Owned by the process that started it (m_handOverPid): a forked child
  // leaves its parent's behind and starts its own.
  std::thread* m_handOverThread = nullptr;
  pid_t m_handOverPid = 0;
  DWORD m_notificationWaitMs = kNotificationWaitMs;
  DWORD m_trainingWaitMs = kTrainingWaitMs;
  DWORD m_startupWaitMs = kStartupWaitMs;
};
