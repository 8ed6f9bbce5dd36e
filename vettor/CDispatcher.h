// CDispatcher: the service's receiving end of the notification channel.
//
// The web-server module hands every intrusion text over on channel 0
// (Common/mapping/event_channel.h). Two threads share the work, so that a
// hand-over never waits for what a record triggers:
//   - the intake (the CRunnable thread) waits for a record, copies it out,
//     gives the channel back at once (processed, then free) and queues its
//     texts (a module hands the texts it had queued over together);
//   - the writer takes the queued texts as a batch: woken when the queue
//     stops being empty, it lets a batch gather for at most kGatherMs, or
//     kBusyGatherMs after a batch of kBusyTexts or more (or until
//     kBatchTexts are queued; a stop ends the wait at once), then
//     takes everything queued. The batch goes to the intrusion log (through
//     the administration object of the management machine; on this
//     computer an object of its own, called directly on this thread with
//     its own database connection, never through the apartment that runs
//     the administrators' calls, which writes the batch in one
//     transaction), and then, text by text in order, for texts of the
//     web-server module the event log, automatic blocking and the alerts.
//     An intrusion is recorded some 50 milliseconds after its hand-over at
//     most (200 once a batch of kBusyTexts came within 50 ms, for as long
//     as the batches stay that large), and a burst costs one wake-up of the
//     writer and one transaction, not one per text.
// The queue is bounded (kQueueRecords texts, kQueueBytes bytes, counting the
// batch the writer has taken until it is done with it): when it is full the
// intake takes no more until there is room, and a sender's own bounded wait
// decides (its hand-over is not answered).
//
// Everything a record triggers goes through DispatchHost: the engine state
// in the service (StateDispatchHost), spies in tests. Slow alerts (stopping
// the web service, tray notices with their acknowledgement wait, mail,
// pager) are queued by the host on the alert notifier's threads, never run
// here.
//
// Threads: start, stop and the destructor from one controlling thread. The
// intake owns the receiver's block; the writer owns the logger. A stop ends
// the intake, then lets the writer finish what is queued, within its bound.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/foundation/CRunnable.h"
#include "Common/foundation/log_throttle.h"
#include "Common/mapping/event_channel.h"
#include "platform/base/hresult.h"
#include "platform/kernel/kernel.h"
#include "vettor/CVettorState.h"
#include "vettor/intrusion_fields.h"

// The intrusion-log client as the dispatcher uses it (CIntrusionLogger).
class IntrusionLog {
 public:
  virtual ~IntrusionLog() = default;
  virtual HRESULT Init(const char* machine) = 0;
  virtual HRESULT InitLocally() = 0;
  virtual void Release() = 0;
  virtual HRESULT LogIntrusion(const char* text) = 0;
  // Several texts, in order; by default one after another. A failure of one
  // text is its own (logged by the log) and never costs the others.
  virtual void LogIntrusions(const std::vector<const char*>& texts) {
    for (const char* text : texts) LogIntrusion(text);
  }
};

// What a record triggers.
class DispatchHost {
 public:
  virtual ~DispatchHost() = default;
  // The engine mode written into the block after each record.
  virtual std::int32_t EngineMode() = 0;
  // OnIntrusionAttempt after the mode restrictions.
  virtual std::int32_t IntrusionActions() = 0;
  // The notify filter (CVettorState::IsNotify) for a text read once.
  virtual bool IsNotify(const IntrusionFields& fields) = 0;
  virtual void ReportEventLog(const char* text) = 0;
  virtual void AutoBlock(const IntrusionFields& fields) = 0;
  // Waits, bounded, until the class objects are registered (the logger's
  // first activation goes through them).
  virtual void AwaitClassObjects() {}
  virtual std::string ManagementMachine() = 0;
  virtual std::string ComputerName() = 0;
  virtual void SetManagementMachine(const std::string& name) = 0;
  // The alerts; each returns at once (the host queues the slow ones).
  virtual void StopWebService() = 0;                        // 0x4
  virtual void TrayIntrusion(const std::string& text) = 0;  // 0x2, kind 3
  virtual void TrayAlert(const std::string& text) = 0;      // 0x1, kind 6
  virtual void NetSend(const std::string& text) = 0;        // 0x80
  virtual void EmailAlert(const std::string& text) = 0;     // 0x20
  virtual void PagerAlert(const std::string& text) = 0;     // 0x40
  virtual void TrayManagMachine(const std::string& name) = 0;  // kind 2
};

class CDispatcher : public CRunnable, public VettorWorker {
 public:
  static constexpr DWORD kStopMs = 20000;
  static constexpr int kChannel = 0;
  static constexpr std::size_t kQueueRecords = 4096;
  static constexpr std::size_t kQueueBytes = 32u << 20;
  // How long, at most, the writer lets a batch gather after its wake-up, and
  // the texts that end the wait early. Each transaction costs the log its
  // own page writes and each row a random leaf of the Target index, which
  // rows of one transaction share: a busy site's texts are stored some
  // hundreds at a time rather than one hand-over at a time. While the last
  // batch held kBusyTexts or more, the next gathers longer; a lone intrusion
  // still waits only kGatherMs.
  static constexpr int kGatherMs = 50;
  static constexpr int kBusyGatherMs = 200;
  static constexpr std::size_t kBusyTexts = 64;
  static constexpr std::size_t kBatchTexts = 1024;

  // Creates the channel objects and the stop event; a failure is logged and
  // raised (the engine state's start-up fails).
  CDispatcher(std::shared_ptr<DispatchHost> host, std::unique_ptr<IntrusionLog> log);
  ~CDispatcher() override;

  HRESULT start() override;
  HRESULT stop(DWORD milliseconds) override;
  HRESULT stop() { return stop(kStopMs); }
  DWORD run(void* param) override;

  // One record of channel n: taken, channel freed, then queued for the
  // writer.
  virtual HRESULT ProcessEvents(int channel);
  // The alert selection for one intrusion of the web-server module.
  void Alert(const char* text) { Alert(text, IntrusionFields(text)); }
  bool IsNotify(const char* text);

  // Records taken from the channel, and texts the writer has finished with
  // (logged and acted on, or dropped with a logged error); for tests and the
  // benchmark.
  std::uint64_t Processed() const { return m_processed.load(); }
  std::uint64_t Handled() const { return m_handled.load(); }

 private:
  // The writer's thread.
  class Writer : public CRunnable {
   public:
    explicit Writer(CDispatcher& owner) : m_owner(owner) {}
    ~Writer() override;
    DWORD run(void*) override { return m_owner.WriteQueued(); }

   private:
    CDispatcher& m_owner;
  };

  void Init();
  // The intake waits while the queue is full; false when the intake is to end.
  bool AwaitRoom();
  void Queue(std::vector<std::string> texts);
  DWORD WriteQueued();
  // The writer ends once the queue is empty.
  void FinishWriter();
  bool EnsureLogger();
  // The texts the writer took, in order: logged together, then acted on.
  void HandleBatch(const std::vector<std::string>& texts);
  void AddEvent2Log(const std::vector<const char*>& texts);
  void AddToBAS(const IntrusionFields& fields);
  // What a logged text of the web-server module triggers.
  void Act(const char* text, const IntrusionFields& fields);
  void Alert(const char* text, const IntrusionFields& fields);

  std::shared_ptr<DispatchHost> m_host;
  std::unique_ptr<IntrusionLog> m_log;
  qm::kernel::UniqueHandle m_stop;
  std::unique_ptr<event_channel::NotifyReceiver> m_receiver;
  bool m_loggerReady = false;
  bool m_fellBack = false;     // the management machine was switched once
  bool m_awaitedClassObjects = false;
  std::atomic<std::uint64_t> m_processed{0};
  std::atomic<std::uint64_t> m_handled{0};

  std::mutex m_queueLock;
  // Notified when the queue stops being empty or reaches a batch, or the
  // writer is to finish.
  std::condition_variable m_queued;
  std::condition_variable m_room;  // the writer finished a batch, or the intake is to end
  std::deque<std::string> m_queue;
  std::size_t m_taken = 0;           // texts queued or in the writer's batch
  std::size_t m_queueSize = 0;       // bytes of those texts
  LogThrottle m_queueFull;           // times the intake waited for room
  bool m_intakeEnding = false;
  bool m_writerFinishing = false;
  Writer m_writer{*this};
};

// The production pieces: CIntrusionLogger, and the engine state with its
// alert notifier as host.
std::unique_ptr<IntrusionLog> MakeIntrusionLog();
