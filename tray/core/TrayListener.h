// The tray's listener window as a message table: every message the hidden
// window receives (the icon's mouse messages, the menu's commands, the
// handlers' requests) is handled here, and what it opens or changes on the
// screen goes to a TrayViews implementation (the Qt program's, or a test's).
// Runs on the GUI thread only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/win_types.h"
#include "tray/core/CTrayIconManager.h"
#include "tray/core/TrayMessages.h"

namespace tray {

// What the listener asks of the screen.
class TrayViews {
 public:
  virtual ~TrayViews() = default;
  virtual void OpenAlertDialog() = 0;                              // dialog 108
  virtual void OpenRecentAlerts(const std::string& line) = 0;       // dialog 209 with its first line
  virtual void OpenAttention() = 0;                                // dialog 218
  virtual void RaiseAttention() = 0;                               // bring dialog 218 to the top
  virtual bool ImportStatusOpen() = 0;                             // dialog 220 shown?
  virtual void AddImportStatus(const std::string& status) = 0;      // to the open dialog 220
  virtual void OpenImportStatus(const std::string& status) = 0;     // dialog 220 with its first row
  virtual void OpenAbout() = 0;                                    // dialog 10001
  virtual void ActivateAbout() = 0;
  virtual void LaunchConsole() = 0;                                // command 106
  virtual void ShowTheLog() = 0;                                   // command 107
  // Icon 103 with the tool-tip "Quillmarch NX", nothing else.
  virtual void ShowIcon() = 0;
  // Icon 103 with the tool-tip "Quillmarch NX", a beep, and with balloon
  // the "Security Alert" balloon.
  virtual void RefreshIcon(bool balloon) = 0;
  // The icon's mouse message (WM_USER): its result.
  virtual LRESULT OnTrayNotification(WPARAM id, LPARAM mouseMessage) = 0;
  // The one orderly stop: remove the icon, stop the workers, close the log,
  // leave the event loop with 0. Close (105) and kind 255 both end here.
  virtual void Shutdown() = 0;
};

class TrayListener {
 public:
  TrayListener(CTrayIconManager& manager, TrayViews& views, TraySystem& system)
      : m_manager(manager), m_views(views), m_system(system) {}

  // One message; the window procedure's result. Unknown messages give 0 and
  // do nothing (there is no default window procedure to pass them to).
  LRESULT HandleMessage(const TrayMessage& message);
  // The notification area came back ("TaskbarCreated"): its icons were
  // lost with it, so the icon is added again; after an alert with the beep
  // and the balloon.
  void OnShellRestarted();

 private:
  void OnCommand(UINT command);

  CTrayIconManager& m_manager;
  TrayViews& m_views;
  TraySystem& m_system;
};

}  // namespace tray
