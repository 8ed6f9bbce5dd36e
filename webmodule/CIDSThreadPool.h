// CIDSThreadPool: the web module's engine room. Its one instance, g_Tpool,
// owns what the filter and the extension share: the settings, the "blocked"
// and "internal" address sets, the attack-rule checker, the event processor
// m_ep, a bounded queue of events with the one worker thread that processes
// them, and the reader/writer lock that lets request threads use all this at
// once while a reload has it to itself.
//
// Request threads do not wait for a service that is away. An entry point
// that finds the pool not initialised lets its request pass uninspected
// (counted) and asks the worker, through a process-local event, for one
// re-initialisation at most every 5 seconds (RequestReInit). The worker
// starts the service when needed (bounded 20 s) and waits for its start-up
// events before it takes the write lock, under which only InitEP runs. The
// one exception is a mode change: the request or queued record that notices
// it has its thread take the new mode up at once (one thread at a time,
// bounded as the worker's re-initialisation is) and is then processed in the
// new mode, so it is neither passed uninspected nor dropped.
//
// The service reaches every process that has the module loaded: each pool
// creates its own pair of auto-reset events "<name>.<pid>" (reload and
// re-initialise), and the service sets every event of the family.
//
// The queue holds at most kQueueLimit records. A record that does not fit,
// and one the worker takes out while the pool is not initialised, is dropped
// and counted. The counters (requests passed uninspected, records dropped,
// hand-overs dropped by the event processor) are logged at most once a
// minute and at unload.
//
// Threads: request threads call IsInitialed, IsMonitoring, the address and
// rule queries, ProcessEvent and AddEvent at once; the worker runs
// ProcessEvents, CleanQue and the reloads. Init and Term run at attach and
// detach only. The queue's lock (the CLockable base) is never held while the
// reader/writer lock is asked for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Common/foundation/CLockable.h"
#include "Common/mapping/LogEvent_.h"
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
};

class CIDSThreadPool : public CLockable {
 public:
  static constexpr const char* kReloadEvent = "Global\\__QVX_IDS_FS_ReloadEvent__";
  static constexpr const char* kReInitEvent = "Global\\__QVX_IDS_FS_ReInitEvent__";
  static constexpr const char* kResetCrawlEvent = "Global\\__QVX_IDS_Reset_Crawl_Event__";
  static constexpr const char* kInitDbCrawler = "Global\\__QVX_IDS_InitDbCrawler__";
  static constexpr std::size_t kQueueLimit = 10000;
  static constexpr DWORD kStopWaitMs = 4000;
  static constexpr std::chrono::seconds kReInitInterval{5};
  static constexpr std::chrono::seconds kCounterInterval{60};
  static constexpr DWORD kTrainingStartupMs = 30000;
  static constexpr DWORD kMonitoringStartupMs = 60000;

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

  // ---- not initialised
  // Asks the worker for a re-initialisation, at most once per kReInitInterval.
  void RequestReInit();
  // After ProcessEvent: when the event noticed a mode change, initialises
  // the processor for the new mode and processes the same event again.
  void ProcessAfterModeChange(EventMapper::LogEvent_* event, bool& block, bool& result);
  // One request let through without inspection.
  void CountUninspected();
  // Logs each counter that changed when its last line is a minute old; with
  // force, all three on one line (at unload).
  void LogCounters(bool force);

  std::uint64_t UninspectedRequests() const { return m_uninspected.count.load(); }
  std::uint64_t DroppedRecords() const { return m_queueDrops.count.load(); }
  std::size_t QueueSize();

 private:
  // Outside the write lock: the service is started when its process is
  // missing, then its start-up event for the current mode is awaited. False
  // when the service is not there or a stop was asked.
  bool PrepareInit();
  bool WaitForStartupEvent(const char* name, DWORD boundMs);
  void CountQueueDrop();
  std::string EventName(const char* base) const;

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
  Counter m_uninspected;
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
