// mmchost: the console host.
//
//   mmchost FILE.msc                  opens a console document
//   mmchost --new {CLSID} FILE.msc    a new document for a registered
//                                     stand-alone snap-in (saved to FILE.msc)
//   mmchost --regserver LIB           runs the library's DllRegisterServer
//                                     and registers this program as the one
//                                     that opens console documents
//   mmchost --unregserver LIB         runs its DllUnregisterServer
//   mmchost --screenshot PNG ...      shows the window, saves a picture of it
//                                     and ends (for tests and documentation)
//
// Exit status: 0 done, 1 registration failed, 2 usage, 3 the document or
// snap-in could not be opened, 4 the picture could not be saved.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/base/guid.h"
#include "platform/base/module_path.h"
#include "platform/mmc/host/console_session.h"
#include "platform/mmc/host/program/main_window.h"
#include "platform/shell/shell_open.h"
#include "platform/shell/qt/qt_clipboard.h"
#include "platform/ui/qt/qt_dialog_host.h"
#include "platform/ui/qt/qt_message_loop.h"
#include "platform/ui/qt/qt_pickers.h"

#if defined(__SANITIZE_ADDRESS__)
// The desktop's font and message-bus libraries keep caches for the life of
// the process, which the leak checker reports at exit; they are not ours.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libdbus\n";
}
#endif

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: mmchost FILE.msc\n"
               "       mmchost --new {CLSID} FILE.msc\n"
               "       mmchost --regserver LIB | --unregserver LIB\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && (std::string_view(argv[1]) == "--regserver" ||
                    std::string_view(argv[1]) == "--unregserver")) {
    std::string message;
    const HRESULT hr = qm::mmc::RunRegistration(
        argv[2], std::string_view(argv[1]) == "--unregserver", &message);
    if (FAILED(hr)) {
      std::fprintf(stderr, "mmchost: %s\n", message.c_str());
      return 1;
    }
    // The desktop's "open" of a console document (the tray's Settings…)
    // finds this host wherever it lives.
    if (std::string_view(argv[1]) == "--regserver") {
      const LONG rc = qm::shell::RegisterConsoleHost(qm::ProgramPath());
      if (rc != ERROR_SUCCESS) {
        std::fprintf(stderr, "mmchost: console documents cannot be associated with this host (%ld)\n",
                     static_cast<long>(rc));
        return 1;
      }
    }
    return 0;
  }

  QApplication app(argc, argv);
  // The window layer's loop, dialogs, pickers and the clipboard, over Qt.
  qm::ui::qt::QtMessageLoop loop;
  qm::ui::qt::QtDialogHost dialogs;
  qm::ui::qt::QtPickers pickers(dialogs);
  qm::shell::qt::QtClipboard clipboard;
  std::string screenshot;
  std::string file;
  std::string newClsid;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--screenshot" && i + 1 < argc) {
      screenshot = argv[++i];
    } else if (arg == "--new" && i + 1 < argc) {
      newClsid = argv[++i];
    } else if (!arg.empty() && arg[0] != '-' && file.empty()) {
      file = argv[i];
    } else {
      return Usage();
    }
  }
  if (file.empty()) return Usage();

  qm::mmc::MainWindow window;
  std::string message;
  bool opened;
  if (!newClsid.empty()) {
    GUID clsid{};
    if (!qm::ParseGuid(newClsid, clsid)) return Usage();
    opened = window.New(clsid, file, &message);
  } else {
    opened = window.Open(file, &message);
  }
  if (!opened) {
    std::fprintf(stderr, "mmchost: %s\n", message.c_str());
    if (screenshot.empty() && qgetenv("QT_QPA_PLATFORM") != "offscreen")
      QMessageBox::critical(nullptr, "Console", QString::fromStdString(message));
    return 3;
  }
  window.show();
  int status = 0;
  if (!screenshot.empty()) {
    QTimer::singleShot(700, &window, [&] {
      const QImage picture = window.grab().toImage();
      status = picture.save(QString::fromStdString(screenshot), "PNG") ? 0 : 4;
      QApplication::exit(status);
    });
  }
  const int code = app.exec();
  return screenshot.empty() ? code : status;
}
