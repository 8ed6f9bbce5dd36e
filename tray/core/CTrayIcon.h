// CTrayIcon: one icon in the desktop's notification area, as a state
// machine over the shell's notify call: add, then modify, and delete; the
// tool-tip, the warning balloon, and the icon's mouse messages turned into
// the tray menu.
//
// The shell's call is given as a function, so the program binds it to the
// desktop's notification area and the tests to a recorder. Its answer says
// whether the icon is there: a failed add or modify leaves the icon marked
// as not shown, so the next SetIcon with an icon adds it again (after the
// notification area restarted, the first modify fails and marks it so).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "tray/core/TrayMessages.h"

namespace tray {

inline constexpr DWORD NIM_ADD = 0;
inline constexpr DWORD NIM_MODIFY = 1;
inline constexpr DWORD NIM_DELETE = 2;
inline constexpr UINT NIF_MESSAGE = 0x01;
inline constexpr UINT NIF_ICON = 0x02;
inline constexpr UINT NIF_TIP = 0x04;
inline constexpr UINT NIF_INFO = 0x10;
inline constexpr DWORD NIIF_WARNING = 0x02;

// The icon's record, as the notify call receives it. Texts are held to the
// sizes of the shell's fixed fields (tip 127, balloon 255, title 63 bytes).
struct NotifyIconData {
  std::uintptr_t owner = 0;  // the window that receives the callback message
  UINT id = 0;
  UINT flags = 0;
  UINT callbackMessage = 0;
  int icon = 0;  // resource id of the icon; 0: none
  std::string tip;
  std::string info;
  UINT timeout = 0;
  std::string infoTitle;
  DWORD infoFlags = 0;
};

// One item of menu 103; command 0 is a separator.
struct TrayMenuItem {
  UINT command = 0;
  const char* text = "";
};

class CTrayIcon {
 public:
  static constexpr std::size_t kTipMax = 127;
  static constexpr std::size_t kInfoMax = 255;
  static constexpr std::size_t kTitleMax = 63;

  using NotifyFn = std::function<BOOL(DWORD operation, const NotifyIconData& data)>;
  // Shows the menu with its default item at the cursor; answers the chosen
  // command (0: none).
  using TrackMenuFn = std::function<UINT(const std::vector<TrayMenuItem>& items, int defaultPosition)>;
  // Sends WM_COMMAND with the command to the owner window.
  using CommandFn = std::function<void(UINT command)>;

  // The tool-tip starts as the text of the icon's string id.
  CTrayIcon(UINT id, std::string tip, NotifyFn notify, TrackMenuFn track, CommandFn command);
  ~CTrayIcon();
  CTrayIcon(const CTrayIcon&) = delete;
  CTrayIcon& operator=(const CTrayIcon&) = delete;

  void SetNotificationWnd(std::uintptr_t owner, UINT message);
  // icon 0 removes the icon; tip null keeps the one set before.
  BOOL SetIcon(int icon, const char* tip);
  // A non-zero id: the icon and the tool-tip of that id; 0 removes.
  BOOL SetIconById(int id, const std::string& tipOfId = std::string());
  BOOL SetIconByName(int icon, const char* tip) { return SetIcon(icon, tip); }
  bool ShowBalloon(const char* title, const char* text);
  LRESULT OnTrayNotification(WPARAM id, LPARAM mouseMessage);
  bool Shown() const { return m_data.icon != 0; }
  const NotifyIconData& Data() const { return m_data; }

  // Menu 103.
  static const std::vector<TrayMenuItem>& Menu();

 private:
  NotifyIconData m_data;
  NotifyFn m_notify;
  TrackMenuFn m_track;
  CommandFn m_command;
};

}  // namespace tray
