// The tray's icon in the desktop's notification area and the things its
// menu starts that need the desktop: icon 103 with its tool-tip and balloon
// through the shell layer's notify call, menu 103 through its popup menus,
// the console through its "open".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/ui_types.h"
#include "tray/core/CTrayIcon.h"

namespace tray {

class TrayIconBinding {
 public:
  static constexpr int kIconId = 103;
  static constexpr const char* kModule = "rmapp";
  static constexpr const char* kTip = "Quillmarch NX";
  static constexpr const char* kConsoleFile = "Quillmarch Nexus.msc";
  // The console snap-in a new console document is made for.
  static constexpr const char* kConsoleSnapIn = "{5773AF16-74C4-40A9-BA63-9E82DC711899}";

  // listener: the window that gets the icon's mouse messages (1024) and the
  // menu's commands. beep: the desktop's warning sound.
  TrayIconBinding(HWND listener, std::function<void()> beep);
  ~TrayIconBinding();

  BOOL ShowIcon();
  // True when the icon went away.
  bool RemoveIcon();
  // The icon again, a beep, and with balloon the "Security Alert" balloon.
  bool RefreshIcon(bool balloon);
  LRESULT OnTrayNotification(WPARAM id, LPARAM mouseMessage);
  CTrayIcon& Icon() { return *m_icon; }

  // Opens "Quillmarch Nexus.msc" of the module folder in the console host
  // (the one registered for console documents), making it for the console
  // snap-in when it does not exist yet; on failure shows the error box
  // owned by owner. Answers whether the host was started.
  static bool LaunchConsole(HWND owner);

 private:
  HWND m_listener;
  std::function<void()> m_beep;
  std::unique_ptr<CTrayIcon> m_icon;
};

}  // namespace tray
