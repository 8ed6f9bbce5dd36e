// CTrayIconManager: the state the tray's notice handlers share with its
// windows, every handler, and the tray's calls to the services of this and
// other computers.
//
// The handlers run on the consumer thread. They change the state under the
// manager's one lock and post a message; they never touch a window. The
// windows (GUI thread) read the state through Snapshot() when the message
// arrives. Service calls are synchronous and are made without the lock.
//
// The current alert is the record as it arrived; the texts shown have each
// "#" of the record replaced by CR LF.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Common/foundation/CONNECTINFO.h"
#include "platform/base/hresult.h"
#include "platform/base/win_types.h"
#include "tray/core/TrayMessages.h"
#include "tray/core/TrayNotice.h"
#include "tray/core/TrayServices.h"

class CTrayIconManager {
 public:
  static constexpr const char* kIISService = "W3SVC";
  static constexpr const char* kAdminProgId = "Vettor.IDSAdmin";
  static constexpr const char* kAccessorProgId = "Vettor.EFSDataAccessor";

  // What a window reads when a message arrives.
  struct Snapshot {
    std::string alertDetails;
    std::string alertTarget;
    std::string firstAlertTime;
    std::string attentionText;
    std::string currentAlert;
    std::vector<std::string> targets;  // machine names, entry 0 is this computer
    bool singleServer = true;
    bool newRun = true;
    bool alertDialogOpen = false;
    bool recentAlertsOpen = false;
    bool aboutOpen = false;
    bool alertReceived = false;
    bool notificationRemote = false;
    std::string notificationMachine;
    std::int32_t protect = 0;
  };

  // localComputer: this computer's NetBIOS name.
  CTrayIconManager(std::string localComputer, tray::TraySystem& system, tray::TrayRemote& remote,
                   tray::TrayPoster& poster);
  virtual ~CTrayIconManager();
  CTrayIconManager(const CTrayIconManager&) = delete;
  CTrayIconManager& operator=(const CTrayIconManager&) = delete;

  // Hands a notice to the handler of its kind; other kinds are ignored.
  void DispatchNotice(const TrayNotice& notice);

  // ---- handlers (consumer thread)
  void Notify(const std::string& record, std::int32_t protect);                        // kind 6
  void OpenIISTool(const std::string& record, const std::string& computer);            // kind 9
  void AddRecentAlert(const std::string& record);                                      // kind 3
  void NotifyManagMachineChanged(const std::string& computer);                         // kind 2
  void NotifyIISImport(const std::string& status);                                     // kind 4
  void NotifyAlertLogFull(const std::string& text);                                    // kind 8
  void PostRemoteIISImport(const std::string& status, const std::string& computer);    // kind 7
  void ReadNotificationMachine();                                                      // kind 5, start-up
  void PostQuit();                                                                     // kind 255
  // Builds the details and asks for dialog 108 (or its refresh).
  void FormatAlertDetails(const std::string& record, const std::string& computer);

  // ---- forwarding to the notification machine (their callers check the flag)
  void ForwardAlert(const std::string& record);
  void ForwardMachineChanged();
  void ForwardImportStatus(const std::string& status);

  // ---- service calls (GUI thread)
  // W3SVC's state on target entry index: this computer's directly, another's
  // through its service. 0 on success.
  HRESULT GetServiceStatus(const char* name, std::size_t index, DWORD* state);
  // Starts (1) or stops (0) W3SVC through the target's service, as the
  // target's account when it has one. A failure clears the account.
  HRESULT OperateService(std::size_t index, std::int32_t operation);
  // This computer's W3SVC, through this computer's service (the service
  // decides whether the caller may).
  HRESULT ControlIISService(const char* name, bool start);
  // Adds the current alert to the training data of target entry index.
  HRESULT ClassifyCurrentAlert(std::size_t index);
  // True when target entry index has no account yet (dialog 217 asks).
  bool TargetNeedsLogin(std::size_t index) const;
  // Stores the account typed into dialog 217 (kept in memory only).
  void SetTargetLogin(std::size_t index, const std::string& user, const std::string& password);
  CONNECTINFO Target(std::size_t index) const;
  bool ReadWebFarmServers();

  // ---- state the windows change
  Snapshot Read() const;
  void SetAlertDialogOpen(bool open);
  void SetRecentAlertsOpen(bool open);
  void SetAboutOpen(bool open);
  void SetAttentionOpen(bool open);
  void SetSingleServer(bool single);
  // After an IIS action, Cancel or acknowledgement: the next alert gives the
  // first-alert time again.
  void StartNewRun();

  const std::string& LocalComputer() const { return m_localComputer; }

 private:
  void Post(tray::TrayWindow to, UINT message, std::string text = std::string(), tray::WPARAM wParam = 0);
  void Forward(const char* failureLine, const std::vector<tray::RemoteCall>& calls);

  const std::string m_localComputer;
  tray::TraySystem& m_system;
  tray::TrayRemote& m_remote;
  tray::TrayPoster& m_poster;

  mutable std::mutex m_lock;  // every member below
  bool m_alertDialogOpen = false;
  std::string m_alertDetails;
  std::string m_alertTarget;
  std::string m_firstAlertTime;
  bool m_singleServer = true;
  bool m_recentAlertsOpen = false;
  bool m_aboutOpen = false;
  bool m_attentionOpen = false;
  bool m_newRun = true;
  bool m_notificationRemote = false;
  std::string m_notificationMachine;
  std::vector<CONNECTINFO> m_targets;
  std::string m_currentAlert;
  std::string m_attentionText;
  std::int32_t m_protect = 0;
  bool m_alertReceived = false;
};

// The texts of the string table the handlers build with.
namespace tray {
// String 122 with the nine values in order, and the query the client sent
// after "URL Query String:" when the record carries one; "Server Name:
// <computer>\r\n" before it when computer is not empty.
std::string FormatAlertText(const std::string& record, const std::string& firstTime, const std::string& computer);
// The Target box under "URL Query String:": the URL with the query as the
// client sent it (for a record of an older writer, which has none, its
// Parameters after a "?"), so the attack is shown, not hidden.
std::string FormatAlertTarget(const std::string& record);
// The recent-alerts line of a record.
std::string FormatRecentAlertLine(const std::string& record);
// String 102 with computer in both places.
std::string FormatAttentionText(const std::string& computer);
// Every "#" replaced by CR LF.
std::string ShownText(const std::string& text);
}  // namespace tray
