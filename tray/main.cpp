// rmapp: the tray notifier of the operator's desktop session.
//
//   rmapp              runs the tray (icon, alerts, dialogs) until its menu's
//                      Close or a quit notice of the service
//   rmapp RegServer    writes the registry entries of rmapp.Communication
//   rmapp UnregServer  removes them
//
// Start-up: the log, the manager, the listener window and the icon on the
// GUI thread (Qt's), then the channel and consumer threads. Shutdown, one
// path for Close and for a quit notice: the icon goes, the dialogs close,
// both workers end (joined within a bound), the log closes, exit 0.
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/util.h"
#include "platform/shell/notify_icon.h"
#include "platform/shell/qt/qt_menu_host.h"
#include "platform/shell/qt/qt_notification_area.h"
#include "platform/ui/message_loop.h"
#include "platform/ui/qt/qt_dialog_host.h"
#include "platform/ui/qt/qt_message_loop.h"
#include "platform/ui/qt/qt_pickers.h"
#include "tray/core/CCommunication.h"
#include "tray/core/DialogTrayViews.h"
#include "tray/core/IntrusionLogPages.h"
#include "tray/core/TrayApplication.h"
#include "tray/core/TrayIconBinding.h"
#include "tray/core/TrayListener.h"
#include "tray/core/TrayServices.h"
#include "tray/tray_images.h"

namespace {

std::string ProgramPath() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "rmapp";
  buffer[n] = '\0';
  return buffer;
}

int Register(bool unregister) {
  const qm::com::RegistrationScript script = CommunicationRegistrationScript(ProgramPath());
  const HRESULT hr = unregister ? qm::com::UnregisterScript(script) : qm::com::RegisterScript(script);
  if (FAILED(hr)) {
    std::fprintf(stderr, "rmapp: %s rmapp.Communication failed, error 0x%x\n",
                 unregister ? "unregistering" : "registering", static_cast<unsigned>(hr));
    return 1;
  }
  return 0;
}

bool IsArg(const char* arg, const char* name) {
  while (*arg == '-' || *arg == '/') ++arg;
  return ::strcasecmp(arg, name) == 0;
}

// What only this program can do for the listener: the icon, the console,
// the stop path.
class ProgramShell : public tray::TrayShell {
 public:
  ProgramShell(tray::TrayIconBinding& icon, HWND listener, TrayApplication& app)
      : m_icon(icon), m_listener(listener), m_app(app) {}
  void SetViews(tray::DialogTrayViews* views) { m_views = views; }

  void ShowIcon() override { m_icon.ShowIcon(); }
  void RefreshIcon(bool balloon) override { m_icon.RefreshIcon(balloon); }
  tray::LRESULT OnTrayNotification(tray::WPARAM id, tray::LPARAM mouse) override {
    return m_icon.OnTrayNotification(id, mouse);
  }
  void LaunchConsole() override { tray::TrayIconBinding::LaunchConsole(m_listener); }
  void Shutdown() override {
    if (m_stopping) return;
    m_stopping = true;
    g_Logger.logEvent(ProLogger::eInformation, "CNotifierThread::ExitInstance");
    m_icon.RemoveIcon();
    // The views close once the loop has left the handler that asked.
    m_app.Stop();
    if (qm::ui::MessageLoop* loop = qm::ui::CurrentMessageLoop()) loop->Quit(0);
  }

 private:
  tray::TrayIconBinding& m_icon;
  HWND m_listener;
  TrayApplication& m_app;
  tray::DialogTrayViews* m_views = nullptr;
  bool m_stopping = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (IsArg(argv[1], "RegServer")) return Register(false);
    if (IsArg(argv[1], "UnregServer")) return Register(true);
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName("rmapp");
  QApplication::setQuitOnLastWindowClosed(false);  // the tray has no main window
  qm::ui::qt::QtMessageLoop loop;
  qm::ui::qt::QtDialogHost host;
  qm::ui::qt::QtPickers pickers(host);
  qm::shell::qt::QtNotificationArea area;
  qm::shell::qt::QtMenuHost menus;
  rmapp::RegisterTrayImages();

  tray::SystemTraySystem system;
  tray::ComTrayRemote remote;
  tray::UiTrayPoster poster;
  TrayApplication app(system, remote, poster);
  app.Open();

  std::unique_ptr<tray::TrayListener> listener;
  const UINT taskbarCreated = qm::shell::TaskbarCreatedMessage();
  qm::ui::MessageWindow window([&](UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (!listener) return 0;
    if (message == taskbarCreated) {
      listener->OnShellRestarted();
      return 0;
    }
    return listener->HandleMessage({message, wParam, lParam, std::string()});
  });
  g_Logger.logEvent(ProLogger::eInformation, "CTrayIconManager::createListener Listening Window Created");
  tray::TrayIconBinding icon(window.hwnd(), [] { QApplication::beep(); });
  ProgramShell shell(icon, window.hwnd(), app);
  const std::string computer = app.Computer();
  tray::DialogTrayViews views(app.Manager(), shell, window.hwnd(), [computer] {
    return tray::MakeIntrusionLogPages(getManagementMachine(), computer);
  });
  shell.SetViews(&views);
  listener = std::make_unique<tray::TrayListener>(app.Manager(), views, system);
  poster.SetDeliver([&](tray::TrayWindow to, const tray::TrayMessage& message) {
    views.Deliver(*listener, to, message);
  });

  if (icon.ShowIcon()) {
    g_Logger.logEvent(ProLogger::eInformation, "rmapp: icon shown in the notification area");
  } else {
    // The icon comes when a notification area appears ("TaskbarCreated").
    g_Logger.logEvent(ProLogger::eWarning, "rmapp: no notification area yet");
  }
  app.Listen();  // a refused channel is said on standard error and in the log
  const int code = QApplication::exec();

  poster.SetDeliver(nullptr);
  shell.Shutdown();  // when the loop ended some other way
  views.CloseAll();
  listener.reset();
  return code;
}
