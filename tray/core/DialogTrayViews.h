// The tray's windows over the window layer: the dialogs the listener opens,
// and the poster that carries the worker threads' messages to the GUI
// thread. The icon, the console launch and the stop path belong to the
// program (TrayShell).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ui/message_loop.h"
#include "tray/core/CTrayIconManager.h"
#include "tray/core/TrayDialogs.h"
#include "tray/core/TrayListener.h"
#include "tray/core/TrayMessages.h"

namespace tray {

// What only the program can do.
class TrayShell {
 public:
  virtual ~TrayShell() = default;
  virtual void ShowIcon() = 0;
  virtual void RefreshIcon(bool balloon) = 0;
  virtual LRESULT OnTrayNotification(WPARAM id, LPARAM mouseMessage) = 0;
  virtual void LaunchConsole() = 0;
  virtual void Shutdown() = 0;
};

// Posts through the bound message loop; the message is handed to the
// delivery function on the GUI thread. Before a delivery function is set,
// or without a loop, messages are dropped.
class UiTrayPoster : public TrayPoster {
 public:
  using Deliver = std::function<void(TrayWindow, const TrayMessage&)>;
  void SetDeliver(Deliver deliver);
  void Post(TrayWindow to, TrayMessage message) override;

 private:
  std::mutex m_lock;
  std::shared_ptr<Deliver> m_deliver;
};

class DialogTrayViews : public TrayViews {
 public:
  DialogTrayViews(CTrayIconManager& manager, TrayShell& shell, HWND owner, CLogDlg::CacheFactory logCache);
  ~DialogTrayViews() override;

  // Hands a posted message to the window it is for (GUI thread).
  void Deliver(TrayListener& listener, TrayWindow to, const TrayMessage& message);

  void OpenAlertDialog() override;
  void OpenRecentAlerts(const std::string& line) override;
  void OpenAttention() override;
  void RaiseAttention() override;
  bool ImportStatusOpen() override;
  void AddImportStatus(const std::string& status) override;
  void OpenImportStatus(const std::string& status) override;
  void OpenAbout() override;
  void ActivateAbout() override;
  void LaunchConsole() override { m_shell.LaunchConsole(); }
  void ShowTheLog() override;
  void ShowIcon() override { m_shell.ShowIcon(); }
  void RefreshIcon(bool balloon) override { m_shell.RefreshIcon(balloon); }
  LRESULT OnTrayNotification(WPARAM id, LPARAM mouse) override { return m_shell.OnTrayNotification(id, mouse); }
  void Shutdown() override { m_shell.Shutdown(); }

  // Closes every open dialog (the stop path).
  void CloseAll();

  CIISAdminDialog* AlertDialog() const { return m_alert.get(); }
  CRecentAlertsDialog* RecentAlerts() const { return m_recent.get(); }
  CAttentionDialog* Attention() const { return m_attention.get(); }
  CIISImportNotifyDialog* ImportStatus() const { return m_import.get(); }
  CLogDlg* Log() const { return m_log.get(); }
  CAboutDialog* About() const { return m_about.get(); }
  CLoginDlg* Login() const { return m_login.get(); }

 private:
  // A closed dialog's object goes after its handler has returned.
  template <class T>
  void Release(std::unique_ptr<T>& slot);
  void AskLogin(const std::string& machine, CLoginDlg::Done done);

  CTrayIconManager& m_manager;
  TrayShell& m_shell;
  HWND m_owner;
  CLogDlg::CacheFactory m_logCache;
  std::unique_ptr<CIISAdminDialog> m_alert;
  std::unique_ptr<CRecentAlertsDialog> m_recent;
  std::unique_ptr<CAttentionDialog> m_attention;
  std::unique_ptr<CIISImportNotifyDialog> m_import;
  std::unique_ptr<CLogDlg> m_log;
  std::unique_ptr<CAboutDialog> m_about;
  std::unique_ptr<CLoginDlg> m_login;
};

}  // namespace tray
