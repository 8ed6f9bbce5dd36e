// CVettorState: the engine state of the analysis service. One per process,
// made by the program's start-up and held by shared ownership (a caller that
// is late at shut-down keeps it alive). It holds the configuration and policy
// values the service acts on, owns the workers and switches the engine
// between training (mode 2) and monitoring (mode 1).
//
// Workers and helpers are reached through VettorServices (below) so that the
// service runs with stand-ins until each worker lands; tests give spies.
//
// Locks. The fields are read and written under m_lock; operations copy what
// they need and act outside it. SetSysMode calls are serialised by m_modeLock,
// which is never held while waiting for a worker that may itself ask for a
// mode switch: the training updater asks through SwitchToMonitoring, which
// writes Protect 0 and Mode 1 at once and leaves the rest of the switch to the
// state's control thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Common/mapping/CFSData.h"
#include "Common/mapping/event_channel.h"
#include "platform/base/hresult.h"
#include "platform/base/win_types.h"

class CModelProxy3;

// A long-running worker of the service as the engine state drives it.
class VettorWorker {
 public:
  virtual ~VettorWorker() = default;
  virtual HRESULT start() = 0;
  virtual HRESULT stop(DWORD milliseconds) = 0;
};

// The blocked-address updater: a worker with a reset event.
class VettorAddressUpdater : public VettorWorker {
 public:
  virtual HRESULT Init() = 0;  // makes its objects and starts it
  virtual void Reset() = 0;    // sets its reset event
};

// The log-import worker.
class VettorLogImport : public VettorWorker {
 public:
  virtual HRESULT Init() = 0;
  // Starts a run (simulate 1: only count) unless one is active.
  virtual void Request(std::int32_t simulate, const std::string& folder) { (void)simulate, (void)folder; }
  virtual void RequestStop() {}
  // The status record of the last or current run.
  virtual std::string Status() { return {}; }
};

class CVettorState;

// What the engine state needs from the rest of the service. Every member has
// a stand-in that does nothing, so the service runs before the real pieces
// are there.
class VettorServices {
 public:
  virtual ~VettorServices() = default;
  virtual std::unique_ptr<VettorWorker> MakeDispatcher(CVettorState&);
  virtual std::unique_ptr<VettorLogImport> MakeLogImport(CVettorState&);
  virtual std::unique_ptr<VettorAddressUpdater> MakeAddressUpdater(CVettorState&);
  // The crawler and the training-database updater of the feature-space data.
  virtual CFSDataWorkerFactory FSDataWorkers(CVettorState&);
  // A tray notice (kind, first and second text) to the tray application.
  virtual void TrayNotice(std::int32_t kind, const std::string& text1, const std::string& text2) {
    (void)kind, (void)text1, (void)text2;
  }
  // False when the address lies in the blocked set.
  virtual bool IsNotBlocked(const std::string& address) {
    (void)address;
    return true;
  }
  virtual void CreateAlertNotifier() {}
  virtual void ModeNotice() {}  // tray notice of a mode change
  virtual HRESULT InitAddressesSets(bool first, const std::string& rules);
  // The state ends (Term, after the workers stopped): the sets go.
  virtual void FreeAddressesSets() {}
  virtual void LoadNetSendRecipients() {}
  virtual void SendTestMessages(std::int32_t oldActions, std::int32_t newActions);
};

class CVettorState {
 public:
  static constexpr const char* kReloadEvent = event_channel::kModuleReload;
  static constexpr const char* kReInitEvent = event_channel::kModuleReInit;
  static constexpr const char* kDefaultDatabase =
      "Provider=SQLNCLI;Server=.;Trusted_Connection=yes;Database=RMDB;";
  static constexpr std::int32_t kMaxTrainingRecordsLimit = 9999;
  static constexpr DWORD kDispatcherStopMs = 20000;
  static constexpr DWORD kAddressUpdaterStopMs = 10000;

  // The values the service acts on.
  struct Settings {
    std::string connection = kDefaultDatabase;
    std::int32_t mode = 2;
    std::int32_t maxTrainingRecords = 200;
    std::int32_t collectFlags = 3;
    std::int32_t actions = 0x11;
    std::int32_t securityLog = 5;
    std::int32_t notifyFilter = 15;
    std::string smtpServer, fromEmail, notifyEmail;
    std::int32_t pagerCarrier = 0;
    std::string pagerNumber, pagerSmtp, pagerFromEmail;
    bool passive = true;
    bool autoBlock = false;
    bool filterBlock = false;
    std::int32_t engineSwitch = 1;
    DWORD basCount = 1;
    DWORD basTimeDiff = 0;
  };

  explicit CVettorState(std::shared_ptr<VettorServices> services = nullptr);
  virtual ~CVettorState();
  CVettorState(const CVettorState&) = delete;
  CVettorState& operator=(const CVettorState&) = delete;

  // Start-up sequence; a failure of the model proxy, of reading or writing
  // the model, or of making a worker ends it with that error.
  HRESULT Init();
  // Any thread: a stop during Init ends its wait for the database at once.
  void AbortStartUp();
  // Starts the workers; the crawler too when monitoring with the engine on.
  HRESULT Initialize();
  // Stops and frees the workers and the model proxy. A second call does
  // nothing.
  void Term();
  HRESULT ReadConfig();
  // A setting was written through the administration interface: the policy
  // values, the alert channels' settings and the attempt limits are read
  // again and apply from the next event on (with the test messages of alert
  // channels switched on or off, and the Messenger recipients). What the
  // engine was switched with (Mode, Protect, RMEngineMode) and the database
  // its workers opened (Database) stay until the next mode switch or start.
  HRESULT ReloadSettings();

  std::int32_t GetSysMode();
  // OnIntrusionAttempt after the mode restrictions, and the notify filter:
  // read for every intrusion, without a copy of the other settings.
  std::int32_t GetActions();
  std::int32_t GetNotifyFilter();
  // Whether an intrusion text passes the notify filter; null raises E_POINTER.
  bool IsNotify(const char* text);
  Settings GetSettings();
  // Switches the mode and reloads; answers the first error met (the mode
  // already written stays).
  HRESULT SetSysMode(std::int32_t mode, bool reload);
  // Training database full: Protect 0 and Mode 1 now, the switch itself on
  // the state's control thread.
  void SwitchToMonitoring();
  // Waits until no queued switch is left; for tests and shut-down.
  bool WaitForQueuedSwitches(DWORD milliseconds);

  virtual HRESULT GrayToColor();
  HRESULT GetRawMatrix(std::string* name, std::int32_t* count, std::int32_t* dimension);
  HRESULT StartDbUpdateMode(short create);
  HRESULT StopDbUpdateMode();
  // Sets the reload (or re-initialise) event of every web-server process,
  // on the messenger thread: the caller does not wait for it.
  void MessagetoBrackwatch(bool reinit);

  CFSData* FSData() { return m_fsData.get(); }
  VettorServices& Services() { return *m_services; }

  // The log import. AddIISLog takes only a folder inside one of the
  // configuration's LogImportFolders (E_ACCESSDENIED, logged, otherwise); a
  // request while a run is active is ignored.
  HRESULT AddIISLog(std::int32_t simulate, const std::string& folder);
  HRESULT StopAddIISLog();
  HRESULT GetStatusAddIISLog(std::string* status);

 private:
  // Why the values are read: the order and what is kept differ.
  enum class ReadPurpose { kStart, kModeSwitch, kSettingsChange };
  // Reads the values in the order the caller needs; raises the first failure
  // (what was read before it stays).
  void ReadValues(ReadPurpose purpose);
  // Under m_lock: s becomes the settings; a settings change keeps the mode
  // and database of the engine as it runs, whatever was switched meanwhile.
  void CommitLocked(Settings s, ReadPurpose purpose, std::int32_t requestedActions);
  static void ApplyRestrictions(Settings& s);
  void ControlLoop();
  void MessageLoop();

  std::shared_ptr<VettorServices> m_services;
  std::mutex m_lock;  // guards m_settings
  Settings m_settings;
  std::mutex m_modeLock;  // serialises SetSysMode

  std::unique_ptr<CModelProxy3> m_modelProxy;
  std::unique_ptr<VettorWorker> m_dispatcher;
  std::unique_ptr<VettorLogImport> m_logImport;
  std::unique_ptr<VettorAddressUpdater> m_addressUpdater;
  std::unique_ptr<CFSData> m_fsData;
  std::mutex m_workerLock;  // guards the worker pointers against Term
  std::mutex m_proxyLock;   // guards m_modelProxy's creation against AbortStartUp
  bool m_aborted = false;

  // The control thread: queued mode switches.
  std::mutex m_queueLock;
  std::condition_variable m_queueWake;
  int m_queuedSwitches = 0;
  bool m_switchRunning = false;
  bool m_ending = false;
  std::thread m_control;

  // The messenger thread: the web module's messages, sent in order, so that
  // neither a switch nor an administrator's call waits on the kernel-object
  // table a stopped process may hold. A re-initialisation covers a reload.
  std::mutex m_messageLock;
  std::condition_variable m_messageWake;
  bool m_reloadDue = false;
  bool m_reInitDue = false;
  bool m_messengerEnding = false;
  std::thread m_messenger;
};
