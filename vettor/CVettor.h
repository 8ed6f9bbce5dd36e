// CVettor: the program RMsvc, the analysis service. The command line
// registers or unregisters it; otherwise it starts: log, start-up events,
// packet filter, engine state, event-log source, class objects, loop. The
// service runs under our supervisor (systemd in production): SIGTERM/SIGINT
// stop it, taken by the control thread (main.cpp), never in a handler.
//
// Start-up order (Run):
//    1. the log "RMsvc.log"
//    2. "Global\__QVX_IDS_InitDbUpdater__", then
//    3. "Global\__QVX_IDS_InitDbCrawler__" (manual-reset, non-signalled)
//    4. the packet-filter client (a missing driver is only logged)
//    5. the engine state (Init, then Initialize); a failure ends Run with it
//    6. the event-log source "Quillmarch NX"
//    7. the class objects: registered, then "Global\__QVX_IDS_ClassObjects__"
//       is set (the service's own clients wait for it) and the supervisor is
//       told READY=1; the loop runs until Quit; the class objects are revoked.
//
// Shut-down: OnStop revokes the class objects, lets a running call finish
// (bounded), FreeData, then ends the loop. FreeData frees the engine state,
// the start-up events and the packet filter; each step is skipped when done,
// so a second call does nothing. The engine state is held by shared
// ownership: a late caller keeps it alive until its call returns. Once Run
// has returned, OnServiceEnded frees what is left and writes "Service
// stopped" to the event log, whatever Run answered.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/hresult.h"
#include "platform/base/win_types.h"
#include "vettor/CVettorState.h"

// The seam to the COM runtime of the service: class objects, their calls and
// the message loop. Register makes the classes reachable; RunLoop dispatches
// calls until Quit; Revoke makes them unreachable; WaitIdle waits, at most
// milliseconds, until no call is running (true when none is). All but
// RunLoop may be called from any thread; Quit before RunLoop makes RunLoop
// return at once.
class ClassObjectHost {
 public:
  virtual ~ClassObjectHost() = default;
  virtual HRESULT Register(CVettorState& state) = 0;
  virtual void Revoke() = 0;
  virtual void RunLoop() = 0;
  virtual void Quit() = 0;
  virtual bool WaitIdle(DWORD milliseconds) = 0;
};

// No classes, a loop that waits for Quit (tests). The service itself runs
// ComClassObjectHost (vettor/ComClassObjectHost.h) on the COM runtime.
class WaitingClassObjectHost : public ClassObjectHost {
 public:
  HRESULT Register(CVettorState&) override { return S_OK; }
  void Revoke() override {}
  void RunLoop() override;
  void Quit() override;
  bool WaitIdle(DWORD) override { return true; }

 private:
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_quit = false;
};

class CVettor {
 public:
  static constexpr const char* kServiceName = "RMSVC";
  static constexpr const char* kDisplayName = "Quillmarch NX";
  static constexpr const char* kAppId = "{616F3FB4-50E9-47DC-95A8-3AB09FB995B2}";
  static constexpr const char* kDbUpdaterEvent = "Global\\__QVX_IDS_InitDbUpdater__";
  static constexpr const char* kCrawlerEvent = "Global\\__QVX_IDS_InitDbCrawler__";
  static constexpr const char* kClassObjectsEvent = "Global\\__QVX_IDS_ClassObjects__";
  static constexpr DWORD kCallDrainMs = 10000;

  enum class Action { kRegister, kUnregister, kRun };
  // "RegServer" and "UnregServer" are looked for first, then "Service"; a
  // switch is a whole word, compared without case, with or without a leading
  // "-" or "/".
  static Action ParseCommandLine(int argc, const char* const* argv);

  // What a control code does; the text written to the event log for an
  // unknown one ("Bad service request"), else empty.
  enum class Control { kStop = 1, kPause = 2, kContinue = 3, kInterrogate = 4, kShutdown = 5 };
  std::string HandleControl(DWORD code);

  // Without a host: the classes of VettorClasses() on the COM runtime.
  CVettor(std::shared_ptr<ClassObjectHost> host = nullptr,
          std::shared_ptr<VettorServices> services = nullptr);
  ~CVettor();

  // Installs (service true) or registers the AppID keys, the service key
  // with ImagePath and the Configuration defaults start-up needs.
  HRESULT RegisterAppId(bool service);
  // Stops and removes the service, takes it out of W3SVC's dependencies and
  // removes the AppID keys.
  HRESULT UnregisterAppId();

  // The start-up and the loop; the HRESULT the service ends with.
  HRESULT Run();
  void OnStop();
  void OnShutdown();
  void FreeData();
  void OnServiceEnded();

  std::shared_ptr<CVettorState> State();

  // Where the program lies (ImagePath); tests set the built program.
  static void SetImagePath(const std::string& path);

 private:
  std::shared_ptr<ClassObjectHost> m_host;
  std::shared_ptr<VettorServices> m_services;
  std::mutex m_lock;  // guards the members below
  std::shared_ptr<CVettorState> m_state;
  std::shared_ptr<CVettorState> m_starting;  // during its Init
  bool m_stopping = false;
  HANDLE m_hDbUpdater = nullptr;
  HANDLE m_hCrawler = nullptr;
  HANDLE m_hClassObjects = nullptr;
  bool m_firewallOpen = false;
};

// Writes "READY=1", "STOPPING=1", "STATUS=..." to the supervisor's
// $NOTIFY_SOCKET (systemd's notification protocol); nothing without it.
bool NotifySupervisor(const std::string& text);

// Lets the web server have the processors first on a busy machine: the
// service's scheduling group gets the nice value of `ServiceNice` (DWORD
// under the configuration key; 10 when missing, at most 19, 0 leaves it),
// where the service runs in a session of its own (see
// platform/service/processor_share.h). Called once at start-up, before the
// service's threads; what was done is logged.
void YieldToWebServer();
