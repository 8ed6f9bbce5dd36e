/*
 * Routes the listener window's messages to the views, the manager and the system. Menu commands
 * take a second step through OnCommand, while a shell restart has its own entry point. The
 * manager's open flags for the attention notice and the About box are set before the view opens
 * them. Unknown messages and commands are ignored.
 */
#include "tray/core/TrayListener.h"

#include <exception>

#include "Common/foundation/ProLogger.h"

namespace tray {

LRESULT TrayListener::HandleMessage(const TrayMessage& message) {
  switch (message.message) {
    case kCommand:
      try {
        // The command id is the low 16 bits; the high word of a WM_COMMAND wParam carries a
        // notification code.
        OnCommand(static_cast<UINT>(message.wParam & 0xFFFF));
      } catch (...) {
        g_Logger.logEvent(ProLogger::eError, "CTrayIconManager::lstnWndProc unknown error");
      }
      return 0;
    case kIconCallback:
      return m_views.OnTrayNotification(message.wParam, message.lParam);
    case kOpenAlertDialog:
      m_views.OpenAlertDialog();
      return 0;
    case kOpenRecentAlerts:
      m_views.OpenRecentAlerts(message.text);
      return 0;
    case kOpenAttention:
      m_manager.SetAttentionOpen(true);
      m_views.OpenAttention();
      return 0;
    case kRaiseAttention:
      m_views.RaiseAttention();
      return 0;
    case kImportStatus:
      if (message.text.empty()) return 0;  // nothing to show
      // An open status window takes the new line itself, so a second one is not opened.
      if (m_views.ImportStatusOpen()) {
        m_views.AddImportStatus(message.text);
      } else {
        m_views.OpenImportStatus(message.text);
      }
      return 0;
    case kCreateConfiguration:
      m_system.CreateConfigurationKey();
      return 0;
    case kRefreshIcon:
      m_views.RefreshIcon(message.wParam != 0);
      return 0;
    case kQuitTray:
      g_Logger.logEvent(ProLogger::eError, "CTrayIconManager::lstnWndProc notify Quit");
      m_views.Shutdown();
      return 0;
    default:
      return 0;
  }
}

void TrayListener::OnCommand(UINT command) {
  switch (command) {
    case kCmdAbout:
      // While the manager's flag is set, the command only brings up the existing box.
      if (m_manager.Read().aboutOpen) {
        m_views.ActivateAbout();
      } else {
        m_manager.SetAboutOpen(true);
        m_views.OpenAbout();
      }
      break;
    case kCmdClose:
      m_views.Shutdown();
      break;
    case kCmdSettings:
      m_views.LaunchConsole();
      break;
    case kCmdShowLog:
      m_views.ShowTheLog();
      break;
    default:
      break;
  }
}

// A restarted shell has lost its icons, so the icon is added again, with beep and balloon if an
// alert has been received.
void TrayListener::OnShellRestarted() {
  if (m_manager.Read().alertReceived) {
    m_views.RefreshIcon(true);
  } else {
    m_views.ShowIcon();
  }
}

}  // namespace tray
