/*
 * Joins CTrayIcon to the desktop. The constructor registers the menu, then gives the icon three
 * callbacks: one notifies the shell, one runs the popup menu and one posts a command to the
 * listener window. Mouse messages are to reach that window as kIconCallback and come back in
 * through OnTrayNotification. Showing, refreshing and removing the icon go through the same
 * CTrayIcon, while starting the console uses no instance state.
 */
#include "tray/core/TrayIconBinding.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/base/hresult.h"
#include "platform/base/paths.h"
#include "platform/shell/notify_icon.h"
#include "platform/shell/popup_menu.h"
#include "platform/shell/shell_open.h"
#include "platform/ui/message_loop.h"
#include "platform/ui/pickers.h"
#include "platform/ui/resources.h"

namespace tray {

namespace {

// The size must be at least 1, since size - 1 would wrap at 0. A 64-byte field takes at most 63
// bytes of text, which leaves room for the terminator.
void CopyField(char* field, std::size_t size, const std::string& text) {
  const std::size_t n = qm::shell::CutUtf8(text.data(), text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

BOOL NotifyShell(DWORD operation, const NotifyIconData& d) {
  NOTIFYICONDATAA data;
  data.hWnd = reinterpret_cast<HWND>(d.owner);
  data.uID = d.id;
  data.uFlags = d.flags;
  data.uCallbackMessage = d.callbackMessage;
  data.hIcon = d.icon != 0 ? qm::ui::LoadIcon(TrayIconBinding::kModule, d.icon) : nullptr;
  CopyField(data.szTip, sizeof data.szTip, d.tip);
  CopyField(data.szInfo, sizeof data.szInfo, d.info);
  data.uTimeout = d.timeout;
  CopyField(data.szInfoTitle, sizeof data.szInfoTitle, d.infoTitle);
  data.dwInfoFlags = d.infoFlags;
  return Shell_NotifyIcon(operation, &data);
}

// The items sit under one top-level entry, which is why the popup is later fetched as submenu 0 of
// the menu with this same id.
void RegisterTrayMenu() {
  std::vector<qm::shell::MenuItemTemplate> items;
  for (const TrayMenuItem& item : CTrayIcon::Menu()) items.push_back({item.command, item.text, {}});
  qm::shell::RegisterMenu(TrayIconBinding::kModule, TrayIconBinding::kIconId, {{0, "&Tray", std::move(items)}});
}

}  // namespace

TrayIconBinding::TrayIconBinding(HWND listener, std::function<void()> beep)
    : m_listener(listener), m_beep(std::move(beep)) {
  RegisterTrayMenu();
  // A local copy lets the callbacks hold the window handle itself instead of this.
  const HWND owner = m_listener;
  m_icon = std::make_unique<CTrayIcon>(
      kIconId, "Security Alert", NotifyShell,
      [owner](const std::vector<TrayMenuItem>&, int defaultPosition) -> UINT {
        HMENU menu = LoadMenu(kModule, kIconId);
        if (menu == nullptr) return 0;
        UINT chosen = 0;
        if (HMENU popup = GetSubMenu(menu, 0)) {
          SetMenuDefaultItem(popup, static_cast<UINT>(defaultPosition), TRUE);
          POINT at{};
          GetCursorPos(&at);
          // The owner has to be in front, or the popup could stay open when the user clicks
          // elsewhere.
          SetForegroundWindow(owner);
          // TPM_RETURNCMD returns the chosen command, or 0 on dismissal, and TPM_NONOTIFY keeps
          // the menu from notifying the owner itself.
          chosen = static_cast<UINT>(
              TrackPopupMenu(popup, TPM_LEFTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, at.x, at.y, 0, owner, nullptr));
        }
        DestroyMenu(menu);
        return chosen;
      },
      [owner](UINT command) { PostMessage(owner, WM_COMMAND, command, 0); });
  m_icon->SetNotificationWnd(reinterpret_cast<std::uintptr_t>(m_listener), kIconCallback);
}

TrayIconBinding::~TrayIconBinding() { RemoveIcon(); }

BOOL TrayIconBinding::ShowIcon() { return m_icon->SetIconByName(kIconId, kTip); }

bool TrayIconBinding::RemoveIcon() { return m_icon->SetIconById(0) == 1; }

// Without a balloon the answer is false even when the icon was set.
bool TrayIconBinding::RefreshIcon(bool balloon) {
  m_icon->SetIconByName(kIconId, kTip);
  if (m_beep) m_beep();
  if (!balloon) return false;
  return m_icon->ShowBalloon(kTip, "Security Alert");
}

LRESULT TrayIconBinding::OnTrayNotification(WPARAM id, LPARAM mouseMessage) {
  return m_icon->OnTrayNotification(id, mouseMessage);
}

bool TrayIconBinding::LaunchConsole(HWND owner) {
  // The console document of the module folder, in the console host, as
  // ./quillmarch console opens it: made for the snap-in the first time.
  const std::string document = qm::ModuleFolder() + "/" + kConsoleFile;
  const std::string path = "\"" + document + "\"";
  DWORD error = ERROR_SUCCESS;
  struct stat st {};
  if (::stat(document.c_str(), &st) == 0) {
    if (ShellExecuteA(owner, "open", path.c_str(), nullptr, nullptr, 1) > 32) return true;
    error = GetLastError();
  } else {
    const std::string host = qm::shell::ConsoleHost();
    const int started = host.empty() ? -1 : qm::shell::StartProgram({host, "--new", kConsoleSnapIn, document});
    if (started == 0) return true;
    // Start failures become shell error codes, so both branches share one message: no registered
    // host gives 31, shown as "31 (0x1F)".
    error = host.empty() ? static_cast<DWORD>(SE_ERR_NOASSOC)
            : started == EACCES || started == EPERM ? static_cast<DWORD>(SE_ERR_ACCESSDENIED)
                                                    : static_cast<DWORD>(SE_ERR_FNF);
  }
  char text[600];
  std::snprintf(text, sizeof text, "Can't launch application: \"%s\"!\nError Code: %d (0x%X)", path.c_str(),
                static_cast<int>(error), static_cast<unsigned>(error));
  ::MessageBox(owner, text, "Quillmarch NX Error", MB_OK | MB_ICONERROR);
  return false;
}

}  // namespace tray
