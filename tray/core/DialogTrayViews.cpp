/*
 * Carries messages from the worker threads to the tray's dialogs and owns those dialogs. The
 * poster queues a message on the message loop, and on the GUI thread Deliver picks the listener or
 * the dialog it is for. A dialog's slot may be null or hold an object whose window is gone, so the
 * code tests both the pointer and exists(). A dialog that closes calls back here: its slot is
 * emptied at once, while the object waits for the loop.
 */
#include "tray/core/DialogTrayViews.h"

#include <utility>

#include "Common/foundation/ProLogger.h"

namespace tray {

void UiTrayPoster::SetDeliver(Deliver deliver) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_deliver = deliver ? std::make_shared<Deliver>(std::move(deliver)) : nullptr;
}

void UiTrayPoster::Post(TrayWindow to, TrayMessage message) {
  std::shared_ptr<Deliver> deliver;
  {
    // Only the pointer is taken under the lock. A SetDeliver on another thread can then swap the
    // function without destroying the one this call is about to post.
    std::lock_guard<std::mutex> lock(m_lock);
    deliver = m_deliver;
  }
  qm::ui::MessageLoop* loop = qm::ui::CurrentMessageLoop();
  if (!deliver || loop == nullptr) {
    g_Logger.logEvent(ProLogger::eWarning, "tray message %u dropped: no window takes it", message.message);
    return;
  }
  loop->Post([deliver, to, message = std::move(message)] { (*deliver)(to, message); });
}

DialogTrayViews::DialogTrayViews(CTrayIconManager& manager, TrayShell& shell, HWND owner,
                                 CLogDlg::CacheFactory logCache)
    : m_manager(manager), m_shell(shell), m_owner(owner), m_logCache(std::move(logCache)) {}

DialogTrayViews::~DialogTrayViews() { CloseAll(); }

template <class T>
void DialogTrayViews::Release(std::unique_ptr<T>& slot) {
  // The slot is null from here on. A shared_ptr takes the object because it lets the posted
  // closure be copied, as a unique_ptr would not. The empty task is there to hold the last
  // reference: the dialog is destroyed when the loop lets go of it.
  std::shared_ptr<T> gone(slot.release());
  if (qm::ui::MessageLoop* loop = qm::ui::CurrentMessageLoop()) {
    loop->Post([gone] {});
  }
}

void DialogTrayViews::Deliver(TrayListener& listener, TrayWindow to, const TrayMessage& message) {
  switch (to) {
    case TrayWindow::Listener:
      listener.HandleMessage(message);
      break;
    case TrayWindow::AlertDialog:
      if (m_alert && m_alert->exists()) {
        SendMessage(m_alert->hwnd(), message.message, message.wParam, message.lParam);
      } else {
        // The dialog closed while the alert was on its way: open it again.
        OpenAlertDialog();
      }
      break;
    case TrayWindow::RecentAlerts:
      if (m_recent && m_recent->exists()) {
        m_recent->AddLine(message.text);
      } else {
        OpenRecentAlerts(message.text);
      }
      break;
    case TrayWindow::Attention:
      RaiseAttention();
      break;
  }
}

void DialogTrayViews::OpenAlertDialog() {
  if (m_alert && m_alert->exists()) {
    SendMessage(m_alert->hwnd(), kShowNewTexts, 0, 0);
    return;
  }
  // Raised before Create and lowered by hand if that fails, because a dialog that never opened
  // does not run its own Close, which lowers it otherwise.
  m_manager.SetAlertDialogOpen(true);
  m_alert = std::make_unique<CIISAdminDialog>(
      m_manager, [this](const std::string& machine, CLoginDlg::Done done) { AskLogin(machine, std::move(done)); });
  m_alert->onClosed = [this] { Release(m_alert); };
  if (!m_alert->Create(m_owner)) {
    m_manager.SetAlertDialogOpen(false);
    m_alert.reset();
  }
}

void DialogTrayViews::AskLogin(const std::string& machine, CLoginDlg::Done done) {
  // One login at a time: a second request brings the open window forward and is answered at once
  // with no account, just as Cancel would answer it.
  if (m_login && m_login->exists()) {
    SetForegroundWindow(m_login->hwnd());
    if (done) done(std::nullopt);
    return;
  }
  m_login = std::make_unique<CLoginDlg>(machine, [this, done = std::move(done)](auto account) {
    // The slot is emptied before the answer goes out, so a handler that asks for another login
    // finds no open one in the way.
    Release(m_login);
    if (done) done(std::move(account));
  });
  const HWND owner = m_alert && m_alert->exists() ? m_alert->hwnd() : m_owner;
  if (!m_login->Create(owner)) m_login.reset();
}

void DialogTrayViews::OpenRecentAlerts(const std::string& line) {
  if (m_recent && m_recent->exists()) {
    m_recent->AddLine(line);
    return;
  }
  m_manager.SetRecentAlertsOpen(true);
  m_recent = std::make_unique<CRecentAlertsDialog>(m_manager, line);
  m_recent->onClosed = [this] { Release(m_recent); };
  if (!m_recent->Create(m_owner)) {
    m_manager.SetRecentAlertsOpen(false);
    m_recent.reset();
  }
}

void DialogTrayViews::OpenAttention() {
  // An open window is replaced instead of updated, because the dialog reads its text from the
  // manager only while it starts up.
  if (m_attention && m_attention->exists()) {
    m_attention->DestroyWindowModel();
    Release(m_attention);
  }
  m_manager.SetAttentionOpen(true);
  m_attention = std::make_unique<CAttentionDialog>(m_manager);
  m_attention->onClosed = [this] { Release(m_attention); };
  if (!m_attention->Create(m_owner)) {
    m_manager.SetAttentionOpen(false);
    m_attention.reset();
  }
}

void DialogTrayViews::RaiseAttention() {
  if (m_attention && m_attention->exists()) SetForegroundWindow(m_attention->hwnd());
}

bool DialogTrayViews::ImportStatusOpen() { return m_import && m_import->exists(); }

void DialogTrayViews::AddImportStatus(const std::string& status) {
  if (ImportStatusOpen()) m_import->AddStatus(status);
}

void DialogTrayViews::OpenImportStatus(const std::string& status) {
  m_import = std::make_unique<CIISImportNotifyDialog>(status);
  m_import->onClosed = [this] { Release(m_import); };
  if (!m_import->Create(m_owner)) m_import.reset();
}

void DialogTrayViews::OpenAbout() {
  m_manager.SetAboutOpen(true);
  m_about = std::make_unique<CAboutDialog>(m_manager);
  m_about->onClosed = [this] { Release(m_about); };
  if (!m_about->Create(m_owner)) {
    m_manager.SetAboutOpen(false);
    m_about.reset();
  }
}

void DialogTrayViews::ActivateAbout() {
  if (m_about && m_about->exists()) {
    SetForegroundWindow(m_about->hwnd());
  } else {
    OpenAbout();
  }
}

void DialogTrayViews::ShowTheLog() {
  const bool open = m_log && m_log->IsOpen() && m_log->exists();
  g_Logger.logEvent(ProLogger::eInformation, "ShowTheLog(%#llx), open status is %d",
                    static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(m_owner)), open ? 1 : 0);
  if (open) {
    m_log->Reopen();
    return;
  }
  m_log = std::make_unique<CLogDlg>(m_logCache);
  m_log->onClosed = [this] { Release(m_log); };
  if (!m_log->Create(m_owner)) m_log.reset();
}

void DialogTrayViews::CloseAll() {
  auto close = [](auto& slot) {
    if (slot && slot->exists()) slot->DestroyWindowModel();
    slot.reset();
  };
  // The login goes first because the alert dialog may be its owner window. The objects are
  // destroyed on the spot, not through Release, so this must not run from inside a handler of one
  // of these dialogs.
  close(m_login);
  close(m_alert);
  close(m_recent);
  close(m_attention);
  close(m_import);
  close(m_log);
  close(m_about);
}

}  // namespace tray
