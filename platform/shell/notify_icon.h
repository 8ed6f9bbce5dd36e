// The notification-area icon, kept in its Win32 shape (Shell_NotifyIcon with
// a NOTIFYICONDATAA record), over a NotificationArea the process binds (the
// Qt binding: QSystemTrayIcon; tests: RecordingNotificationArea).
//
// What it reproduces:
// - icons are named by (owner window, id); NIM_ADD of a named icon fails,
//   NIM_MODIFY and NIM_DELETE of an unknown one fail;
// - NIF_ICON, NIF_TIP, NIF_MESSAGE and NIF_INFO say which fields count; the
//   tool-tip is cut to 127 bytes, the balloon text to 255 and its title to
//   63 (never inside a UTF-8 character); the icon is copied during the call,
//   so the caller may destroy its handle at once;
// - where no notification area exists, NIM_ADD and NIM_MODIFY answer FALSE;
//   when the area goes away its icons are gone (the next NIM_MODIFY fails),
//   and when it comes back every window that had an icon is posted the
//   registered message "TaskbarCreated", so its owner adds its icon again;
// - mouse messages on an icon (WM_LBUTTONDBLCLK, WM_RBUTTONUP ...) are posted
//   to the owner window as its callback message, with the icon id as wParam
//   and the mouse message as lParam, when NIF_MESSAGE gave one; a message for
//   a window that no longer exists is dropped.
//
// What it leaves out: version 4 behaviour (NIM_SETVERSION), NIM_SETFOCUS,
// hidden/shared icon states, balloon icons of the caller's own.
//
// Threads: Shell_NotifyIcon may be called from any thread; the area's
// answers come from this layer's own record, so no call waits for the GUI
// thread.
#pragma once

#include <string>

#include "platform/base/win_types.h"
#include "platform/shell/export.h"
#include "platform/ui/ui_types.h"

inline constexpr DWORD NIM_ADD = 0x0;
inline constexpr DWORD NIM_MODIFY = 0x1;
inline constexpr DWORD NIM_DELETE = 0x2;
inline constexpr UINT NIF_MESSAGE = 0x01;
inline constexpr UINT NIF_ICON = 0x02;
inline constexpr UINT NIF_TIP = 0x04;
inline constexpr UINT NIF_INFO = 0x10;
inline constexpr DWORD NIIF_NONE = 0x0;
inline constexpr DWORD NIIF_INFO = 0x1;
inline constexpr DWORD NIIF_WARNING = 0x2;
inline constexpr DWORD NIIF_ERROR = 0x3;

// The 8-bit record (the fields of the layout with balloons). Text fields
// need no terminator: they are read up to their size.
struct NOTIFYICONDATAA {
  DWORD cbSize = sizeof(NOTIFYICONDATAA);
  HWND hWnd = nullptr;
  UINT uID = 0;
  UINT uFlags = 0;
  UINT uCallbackMessage = 0;
  HICON hIcon = nullptr;
  char szTip[128] = {};
  DWORD dwState = 0;
  DWORD dwStateMask = 0;
  char szInfo[256] = {};
  UINT uTimeout = 0;
  char szInfoTitle[64] = {};
  DWORD dwInfoFlags = 0;
};

// NIM_ADD, NIM_MODIFY or NIM_DELETE (see above); FALSE for anything else or
// a null record.
QM_SHELL_API BOOL Shell_NotifyIcon(DWORD message, NOTIFYICONDATAA* data);

namespace qm::shell {

// One icon as the area shows it.
struct NotifyIconState {
  HWND owner = nullptr;
  UINT id = 0;
  HICON icon = nullptr;  // valid during the call only
  bool setIcon = false;  // false: the icon stays as it is
  std::string tip;
};

struct Balloon {
  std::string title;
  std::string text;
  DWORD infoFlags = NIIF_NONE;  // NIIF_INFO, NIIF_WARNING, NIIF_ERROR
  UINT timeoutMs = 0;
};

// The place the icons are shown. Called with this layer's lock held, from
// whichever thread called Shell_NotifyIcon: an implementation copies what it
// needs and returns; it must not call back into Shell_NotifyIcon.
class QM_SHELL_API NotificationArea {
 public:
  virtual ~NotificationArea() = default;
  // Whether a notification area exists now (any thread).
  virtual bool Available() const = 0;
  // Shows the icon or changes it.
  virtual void Show(const NotifyIconState& icon) = 0;
  virtual void Hide(HWND owner, UINT id) = 0;
  virtual void ShowBalloon(HWND owner, UINT id, const Balloon& balloon) = 0;
};

// Binds the process's area (null: none, so every add fails); answers the
// previous one. The caller keeps `area` alive while bound.
QM_SHELL_API NotificationArea* BindNotificationArea(NotificationArea* area);

// Called by the bound area: the user acted on an icon. Posts the owner its
// callback message; FALSE when the icon, its callback or its window is gone.
QM_SHELL_API BOOL DeliverIconMessage(HWND owner, UINT id, UINT mouseMessage);

// Called by the bound area when it goes away (every icon is gone) or comes
// back (owners are posted "TaskbarCreated").
QM_SHELL_API void NotificationAreaChanged(bool available);

// The number of the registered message "TaskbarCreated".
QM_SHELL_API UINT TaskbarCreatedMessage();

// The byte length of text cut to at most max bytes without splitting a
// UTF-8 character (the tool-tip and balloon limits).
QM_SHELL_API std::size_t CutUtf8(const char* text, std::size_t size, std::size_t max);

}  // namespace qm::shell
