// The messages of the tray's windows: what the worker threads post to the
// listener window and to the open dialogs, and the tray menu's commands.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/win_types.h"

namespace tray {

// The message parameters, as wide as a pointer.
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

inline constexpr UINT kIconCallback = 1024;      // WM_USER: the icon's mouse messages
inline constexpr UINT kOpenAlertDialog = 1027;   // listener: open dialog 108
inline constexpr UINT kShowNewTexts = 1028;      // dialog 108 or 209: show the new texts
inline constexpr UINT kOpenRecentAlerts = 1029;  // listener: open dialog 209
inline constexpr UINT kOpenAttention = 1031;     // listener: open dialog 218
inline constexpr UINT kImportStatus = 1036;      // listener: text "computer:status"
inline constexpr UINT kCreateConfiguration = 1037;
// Tray-private: the icon is a widget of the GUI thread, so the handlers ask
// the listener to set it (wParam: 1 with the alert balloon) and to raise the
// attention dialog.
inline constexpr UINT kRefreshIcon = 1038;
inline constexpr UINT kRaiseAttention = 1039;
inline constexpr UINT kQuitTray = 1279;
inline constexpr UINT kCommand = 0x0111;  // WM_COMMAND

// Menu 103.
inline constexpr UINT kCmdAbout = 104;
inline constexpr UINT kCmdClose = 105;
inline constexpr UINT kCmdSettings = 106;
inline constexpr UINT kCmdShowLog = 107;

// Mouse messages the icon reports.
inline constexpr UINT kLButtonDown = 0x0201;
inline constexpr UINT kLButtonUp = 0x0202;
inline constexpr UINT kLButtonDblClk = 0x0203;
inline constexpr UINT kRButtonDown = 0x0204;
inline constexpr UINT kRButtonUp = 0x0205;

// The windows a message can go to.
enum class TrayWindow { Listener, AlertDialog, RecentAlerts, Attention };

// One posted message. Texts travel by value with the message, so nothing is
// freed by hand and two quick alerts each keep their own line.
struct TrayMessage {
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  std::string text;
};

// Posts to a tray window from any thread; delivered queued on the GUI thread.
// A message to a window that is not open is dropped.
class TrayPoster {
 public:
  virtual ~TrayPoster() = default;
  virtual void Post(TrayWindow to, TrayMessage message) = 0;
};

}  // namespace tray
