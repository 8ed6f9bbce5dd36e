// CIDSThreadPool: the web module's engine room. Its one instance, g_Tpool,
// owns what the filter and the extension share: the settings, the "blocked"
// and "internal" address sets, the attack-rule checker, the event processor
// m_ep, a bounded queue of events with the one worker thread that processes
// them, and the reader/writer lock that lets request threads use all this at
// once while a reload has it to itself.
//
// The engine is made ready when the module is loaded: the attach asks the
// worker for it at once, and the host's start of the extension and filter
// (in the web server's child, before it serves) waits for it up to
// `EngineReadyWait` ms. Request threads do not wait for a service that is
// away beyond that. An entry point that finds the pool not initialised:
//   - in protect mode waits for it, up to `EngineReadyWait` ms after the
//     engine stopped being ready (so only the first requests wait, and an
//     attempt that failed ends the wait); past that the request is refused
//     with 503 (counted), or, with `PassWhenNotReady` 1, passes (counted)
//     after the address sets, the attack rules and the rules document's own
//     classification, which need no model, have judged it;
//   - otherwise (training, monitoring without protect) lets it pass and
//     queues it: the worker keeps queued events until the engine is ready,
//     so the first requests are learnt, not lost.
// Either way the worker is asked, through a process-local event, for one
// re-initialisation at most every 5 seconds (RequestReInit). The worker
// starts the service when needed (bounded 20 s) and waits for its start-up
// events before it takes the write lock, under which only InitEP runs.
//
// The mode is learnt from the settings, not only from the service's
// message: every request compares Mode and Protect as stored with what the
// engine runs (FollowMode), and the request that notices a change has its
// thread take the new mode up at once (one thread at a time; the others
// wait as for a pool that is not ready) and is then processed in the new
// mode, so it is neither passed uninspected nor dropped. A process that
// missed the message (or never got it) is in the new mode at its next
// request.
//
// The service reaches every process that has the module loaded: each pool
// creates its own pair of auto-reset events "<name>.<pid>" (reload and
// re-initialise), and the service sets every event of the family.
//
// The queue holds at most kQueueLimit records. A record that does not fit is
// dropped and counted; records queued while the engine is not ready stay
// queued until it is. The counters (requests passed uninspected, requests
// refused, records dropped, hand-overs dropped by the event processor) are
// logged at most once a minute and at unload.
//
// Threads: request threads call IsInitialed, IsMonitoring, the address and
// rule queries, ProcessEvent and AddEvent at once; the worker runs
// ProcessEvents, CleanQue and the reloads. Init and Term run at attach and
// detach only. The queue's lock (the CLockable base) is never held while the
// reader/writer lock is asked for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Common/foundation/CLockable.h"
#include "Common/mapping/CEventMapper.h"
#include "Common/mapping/LogEvent_.h"
#include "Common/mapping/event_channel.h"
#include "Common/rules/ASHelper.h"
#include "platform/base/hresult.h"
#include "platform/isapi/isapi.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/thread.h"
#include "platform/registry/registry.h"
#include "webmodule/CAttackChecker.h"
#include "webmodule/CISAPIEventProcessor.h"
#include "webmodule/CRateCountBlock.h"
#include "webmodule/CReadWriteLock.h"

// The two texts the filter and the extension gather as a request's
// parameters.
struct RequestParameters {
  std::string Parameters;
  std::string Cookies;
  // The URL's query as the client sent it: recorded, never mapped.
  std::string QueryString;
  // CONTENT_TYPE of a POST with an entity, as GetParameters read it.
  std::string ContentType;
};

class CIDSThreadPool : public CLockable {
 public:
  static constexpr const char* kReloadEvent = event_channel::kModuleReload;
  static constexpr const char* kReInitEvent = event_channel::kModuleReInit;
  static constexpr const char* kResetCrawlEvent = "Global\\__QVX_IDS_Reset_Crawl_Event__";
  static constexpr const char* kInitDbCrawler = "Global\\__QVX_IDS_InitDbCrawler__";
  static constexpr std::size_t kQueueLimit = 10000;
  static constexpr DWORD kStopWaitMs = 4000;
  static constexpr std::chrono::seconds kReInitInterval{5};
  static constexpr std::chrono::seconds kCounterInterval{60};
  static constexpr DWORD kTrainingStartupMs = 30000;
  static constexpr DWORD kMonitoringStartupMs = 60000;
  // `EngineReadyWait` (Configuration, ms): default and largest value.
  static constexpr DWORD kDefaultReadyWaitMs = 2000;
  static constexpr DWORD kMaxReadyWaitMs = 30000;

  CIDSThreadPool();
  ~CIDSThreadPool() override;

  // At attach: kernel objects and the worker; answers the initialised flag,
  // which only InitEP sets (so false). Never throws.
  bool Init();
  HRESULT InitThreads();
  // At detach (and again from the destructor): worker stopped, handles
  // closed, counters logged.
  void Term();
  // The host stops: hand-overs under way or to come no longer wait for the
  // service (they are counted as lost), so the requests that make them end
  // within the host's stop time. Requests are still inspected; Term follows.
  void BeginStop();
  void StopThreads();

  bool InitEP(bool reinit);
  void TermEP();
  bool IsInitialed() const;

  void LoadSetting();
  void InitAddressesSet();
  void InitAttackOptions();
  // The rules document's own mappers (FlaggedByRules).
  void InitRuleMappers();

  bool IsMonitoring();
  bool IsAddressAllowed(const char* address, std::int32_t& notify);
  // FALSE when there is no "internal" set, else whether the set lacks it.
  bool IsAddressExternal(const char* address);
  // True only when an "internal" set exists and holds the address: the
  // only clients whose X-Forwarded-For is believed.
  bool IsAddressInternal(const char* address);
  bool CheckAttack(const std::string& url, const char* address, std::int32_t& notify,
                   std::int32_t& autoBlock, std::string& releaseHours);

  // The address checks of one inspection under one read lock: the client
  // resolved as ResolveClientAddress does (client and forwarded as there),
  // then the blocked set, then for an allowed client the attack rules of
  // url (notify and releaseHours written as CheckAttack writes them).
  struct ClientChecks {
    bool checked = false;  // the address check applied
    bool allowed = true;   // not in the blocked set (IsAddressAllowed)
    std::int32_t blockedNotify = 0;
    bool attack = false;   // an attack rule fired (CheckAttack)
    std::int32_t autoBlock = 0;
  };
  ClientChecks CheckClient(std::string& client, const std::function<std::string()>& forwarded,
                           const std::string& url, std::int32_t& notify,
                           std::string& releaseHours);

  bool ProcessEvent(EventMapper::LogEvent_* event, bool& block);
  // Queues an event built from a log record. False when nothing was queued;
  // *overflow tells a full queue (already counted and logged) from the
  // other refusals.
  bool AddEvent(const HTTP_FILTER_LOG* log, const std::string& header, const std::string& client,
                const std::string& serverName, const RequestParameters& parameters, bool https,
                bool* overflow = nullptr);
  bool ProcessEvents();
  bool CleanQue(bool discard);
  void ResetEventProcessor(bool reinit);

  static DWORD WorkerFunction(CIDSThreadPool* pool);
  int GetThreadIndex(pid_t id) const;
  int GetCurrentThreadIndex() const;

  // ---- readiness and the mode
  // Protect mode as stored now: Mode 1 and Protect on.
  bool ProtectConfigured();
  // Waits until the engine is ready, at most until `EngineReadyWait` ms
  // after it stopped being ready, or until an attempt to make it ready has
  // failed meanwhile, or the host stops. True when it is ready.
  bool WaitUntilReady();
  // `PassWhenNotReady` 1: a protect-mode request the engine is not ready
  // for passes (after the checks that need no model); 0 (the default): it
  // is refused with 503.
  bool PassWhenNotReady();
  // Takes a changed Mode or Protect up on the calling thread (see above).
  void FollowMode();
  // What needs no model: the rules document's own classification of the
  // event (allow rules first). True when the rules flag it.
  bool FlaggedByRules(EventMapper::LogEvent_* event);

  // ---- not initialised
  // Asks the worker for a re-initialisation, at most once per
  // kReInitInterval; true when it asked.
  bool RequestReInit();
  // After ProcessEvent: when the event noticed a mode change, initialises
  // the processor for the new mode and processes the same event again.
  void ProcessAfterModeChange(EventMapper::LogEvent_* event, bool& block, bool& result);
  // One request let through without inspection.
  void CountUninspected();
  // One request refused because the engine was not ready.
  void CountRefused();
  // Logs each counter that changed when its last line is a minute old; with
  // force, all three on one line (at unload).
  void LogCounters(bool force);

  std::uint64_t UninspectedRequests() const { return m_uninspected.count.load(); }
  std::uint64_t RefusedRequests() const { return m_refused.count.load(); }
  std::uint64_t DroppedRecords() const { return m_queueDrops.count.load(); }
  std::size_t QueueSize();
  // Queued records the worker keeps until the engine is ready.
  std::size_t DeferredRecords();

 private:
  // Outside the write lock: the service is started when its process is
  // missing, then its start-up event for the current mode is awaited. False
  // when the service is not there or a stop was asked.
  bool PrepareInit();
  bool WaitForStartupEvent(const char* name, DWORD boundMs);
  void CountQueueDrop();
  // The engine stopped being ready now (InitEP's start, a failed attempt,
  // TermEP); readiness waits count from here.
  void MarkNotReady();
  // An attempt to make the engine ready ended (either way): waiters look.
  void AttemptEnded();
  // Whether Mode and Protect as stored differ from what the engine runs, or
  // the engine noticed a switch of its own (a training answer).
  bool ModeDiffers();
  // The re-initialisation for a new mode; m_modeChangeLock held.
  void ReInitialiseLocked();
  DWORD ReadyWaitMs();
  // Waits (as WaitUntilReady) until the pool is ready in the stored mode.
  bool WaitForMode();

  CReadWriteLock m_rwLock;
  std::mutex m_modeChangeLock;  // one re-initialisation for a noticed mode change
  std::atomic<LONG> m_eventCounter{0};
  std::atomic<bool> m_initialised{false};
  qm::kernel::UniqueHandle m_semaphore;
  qm::kernel::UniqueHandle m_stopEvent;
  // Set when the host is on its way out (BeginStop, Term): hand-overs that
  // wait for the service give up at once.
  qm::kernel::UniqueHandle m_leaving;
  qm::kernel::UniqueHandle m_reloadEvent;
  qm::kernel::UniqueHandle m_reInitEvent;
  qm::kernel::UniqueHandle m_initRequest;  // process-local: "re-initialise, please"
  qm::kernel::Thread m_worker;
  std::atomic<pid_t> m_workerId{0};
  std::deque<EventMapper::LogEvent_> m_queue;
  std::unique_ptr<ASHelper> m_blocked;
  std::unique_ptr<ASHelper> m_internal;
  CISAPIEventProcessor m_ep;
  // The request-frequency counts all the web server's processes share,
  // opened at Init; the attack rules count in them.
  CRateCountBlock m_rateCounts;
  Attacks::CAttackChecker m_attacks{nullptr, &m_rateCounts};
  qm::registry::CachedValue m_modeValue;
  qm::registry::CachedValue m_protectValue;
  qm::registry::CachedValue m_readyWaitValue;
  qm::registry::CachedValue m_passValue;
  // Readiness: when the engine last stopped being ready (steady clock), and
  // the number of attempts to make it ready that have ended.
  std::atomic<std::int64_t> m_notReadySince{0};
  std::mutex m_readyLock;
  std::condition_variable m_readyWake;
  std::uint64_t m_attempts = 0;  // under m_readyLock
  bool m_stopping = false;       // under m_readyLock
  bool m_attemptRunning = false;  // an attempt is asked for or under way (m_readyLock)
  // What needs no model: the rules document's own mappers.
  std::unique_ptr<EventMapper::CEventMapper> m_ruleMapper;
  std::unique_ptr<EventMapper::CEventMapper> m_allowMapper;

  using Clock = std::chrono::steady_clock;
  static constexpr Clock::rep kNever = INT64_MIN;
  // A count with the time and value of its last log line.
  struct Counter {
    std::atomic<std::uint64_t> count{0};
    std::atomic<Clock::rep> lastLog{kNever};
    std::atomic<std::uint64_t> logged{0};
    // True (once) when the count changed and its last line is a minute old.
    bool Due(std::uint64_t now, Clock::rep at);
  };
  std::atomic<Clock::rep> m_lastInitRequest{kNever};
  std::size_t m_deferred = 0;  // queued records the worker left for later (queue lock)
  Counter m_uninspected;
  Counter m_refused;
  Counter m_queueDrops;
  Counter m_handOverDrops;  // only its clock: the count is the processor's
};

// The module's pool: constructed at attach and destroyed at detach
// (webmodule/module), empty outside that time and when its construction
// failed; the entry points then let every request pass.
extern std::optional<CIDSThreadPool> g_Tpool;

// The end of the module's work: the pool stopped, its final counters and the
// log's end line written, once. The host's TerminateExtension gets there
// first where the host calls it on its way out; the library destructor
// otherwise, which some hosts' exits never reach. The pool object itself
// stays until the destructor.
void FinishModule();
