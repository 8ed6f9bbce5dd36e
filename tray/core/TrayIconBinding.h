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

  // Opens the console document of the module folder; on failure shows the
  // error box owned by owner. Answers whether it was started.
  static bool LaunchConsole(HWND owner);

 private:
  HWND m_listener;
  std::function<void()> m_beep;
  std::unique_ptr<CTrayIcon> m_icon;
};

}  // namespace tray
