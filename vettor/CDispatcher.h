// CDispatcher: the service's receiving end of the notification channel.
//
// The web-server module hands every intrusion text over on channel 0
// (Common/mapping/event_channel.h). The worker thread waits for a record,
// copies it out and gives the channel back at once (processed, then free),
// so the sender's bounded waits never depend on what the record triggers.
// Then, one record after another: the intrusion log (through the
// administration object of the management machine), and for texts of the
// web-server module the event log, automatic blocking and the alerts.
//
// Everything a record triggers goes through DispatchHost: the engine state
// in the service (StateDispatchHost), spies in tests. Slow alerts (stopping
// the web service, tray notices with their acknowledgement wait, mail,
// pager) are queued by the host on the alert notifier's threads, never run
// here.
//
// Threads: start, stop and the destructor from one controlling thread; the
// worker thread owns the logger and the receiver's block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Common/foundation/CRunnable.h"
#include "Common/mapping/event_channel.h"
#include "platform/base/hresult.h"
#include "platform/kernel/kernel.h"
#include "vettor/CVettorState.h"

// The intrusion-log client as the dispatcher uses it (CIntrusionLogger).
class IntrusionLog {
 public:
  virtual ~IntrusionLog() = default;
  virtual HRESULT Init(const char* machine) = 0;
  virtual HRESULT InitLocally() = 0;
  virtual void Release() = 0;
  virtual HRESULT LogIntrusion(const char* text) = 0;
};

// What a record triggers.
class DispatchHost {
 public:
  virtual ~DispatchHost() = default;
  // The engine mode written into the block after each record.
  virtual std::int32_t EngineMode() = 0;
  // OnIntrusionAttempt after the mode restrictions.
  virtual std::int32_t IntrusionActions() = 0;
  // The notify filter (CVettorState::IsNotify); raises E_POINTER on null.
  virtual bool IsNotify(const char* text) = 0;
  virtual void ReportEventLog(const char* text) = 0;
  virtual void AutoBlock(const char* text) = 0;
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

  // Creates the channel objects and the stop event; a failure is logged and
  // raised (the engine state's start-up fails).
  CDispatcher(std::shared_ptr<DispatchHost> host, std::unique_ptr<IntrusionLog> log);
  ~CDispatcher() override;

  HRESULT start() override;
  HRESULT stop(DWORD milliseconds) override;
  HRESULT stop() { return stop(kStopMs); }
  DWORD run(void* param) override;

  // One record of channel n: taken, channel freed, then acted on.
  virtual HRESULT ProcessEvents(int channel);
  // The alert selection for one intrusion of the web-server module.
  void Alert(const char* text);
  bool IsNotify(const char* text) { return m_host->IsNotify(text); }

  // Records whose alerts were dropped and so on are the host's; this counts
  // records taken (for tests and the benchmark).
  std::uint64_t Processed() const { return m_processed.load(); }

 private:
  void Init();
  bool EnsureLogger();
  void AddEvent2Log(const char* text);
  void AddToBAS(const char* text);
  void Handle(const std::string& text);

  std::shared_ptr<DispatchHost> m_host;
  std::unique_ptr<IntrusionLog> m_log;
  qm::kernel::UniqueHandle m_stop;
  std::unique_ptr<event_channel::NotifyReceiver> m_receiver;
  bool m_loggerReady = false;
  bool m_fellBack = false;     // the management machine was switched once
  bool m_awaitedClassObjects = false;
  std::atomic<std::uint64_t> m_processed{0};
};

// The production pieces: CIntrusionLogger, and the engine state with its
// alert notifier as host.
std::unique_ptr<IntrusionLog> MakeIntrusionLog();
