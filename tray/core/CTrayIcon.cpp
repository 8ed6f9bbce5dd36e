/*
 * Keeps one notification-area icon in step with the shell and turns its mouse messages into
 * commands. A single record, m_data, is changed and handed to the notify function on each call;
 * its icon field doubles as the "is shown" state that picks add, modify or delete.
 */
#include "tray/core/CTrayIcon.h"

#include <utility>

namespace tray {

CTrayIcon::CTrayIcon(UINT id, std::string tip, NotifyFn notify, TrackMenuFn track, CommandFn command)
    : m_notify(std::move(notify)), m_track(std::move(track)), m_command(std::move(command)) {
  m_data.id = id;
  m_data.tip = tip.substr(0, kTipMax);
}

CTrayIcon::~CTrayIcon() { SetIcon(0, nullptr); }

// Order matters: the entry at position 0 is the menu's default item and also what a double-click
// runs.
const std::vector<TrayMenuItem>& CTrayIcon::Menu() {
  static const std::vector<TrayMenuItem> items{
      {kCmdShowLog, "Show Security &Log"}, {0, ""}, {kCmdSettings, "&Settings..."}, {0, ""},
      {kCmdAbout, "&About Quillmarch NX"}, {0, ""}, {kCmdClose, "&Close"},
  };
  return items;
}

// Only stores the values; the shell learns of them with the next SetIcon, and only if both are
// non-zero.
void CTrayIcon::SetNotificationWnd(std::uintptr_t owner, UINT message) {
  m_data.owner = owner;
  m_data.callbackMessage = message;
}

BOOL CTrayIcon::SetIcon(int icon, const char* tip) {
  m_data.flags = 0;
  DWORD operation = NIM_DELETE;
  if (icon != 0) {
    const bool shown = m_data.icon != 0;
    m_data.icon = icon;
    m_data.flags |= NIF_ICON;
    operation = shown ? NIM_MODIFY : NIM_ADD;
  } else if (m_data.icon == 0) {
    return TRUE;  // nothing shown, nothing to remove
  }
  if (tip != nullptr) m_data.tip = std::string(tip).substr(0, kTipMax);
  if (!m_data.tip.empty()) m_data.flags |= NIF_TIP;
  if (m_data.callbackMessage != 0 && m_data.owner != 0) m_data.flags |= NIF_MESSAGE;
  const BOOL result = m_notify ? m_notify(operation, m_data) : FALSE;
  // A failed modify also clears the icon: after SetIcon(5) and a failing SetIcon(7), the next
  // SetIcon(7) is an add again.
  if (operation == NIM_DELETE || !result) m_data.icon = 0;
  return result;
}

BOOL CTrayIcon::SetIconById(int id, const std::string& tipOfId) {
  if (id == 0) return SetIcon(0, nullptr);
  // The tip is stored first because the null passed below means "keep it"; an empty text therefore
  // clears the old tip.
  m_data.tip = tipOfId.substr(0, kTipMax);
  return SetIcon(id, nullptr);
}

bool CTrayIcon::ShowBalloon(const char* title, const char* text) {
  if (title == nullptr || text == nullptr) return false;
  // Replaces the flags, so the modify touches the balloon alone; SetIcon builds its own flags
  // afresh.
  m_data.flags = NIF_INFO;
  m_data.infoFlags = NIIF_WARNING;
  m_data.info = std::string(text).substr(0, kInfoMax);
  m_data.infoTitle = std::string(title).substr(0, kTitleMax);
  m_data.timeout = 2000;
  if (m_notify) m_notify(NIM_MODIFY, m_data);  // a balloon on a hidden icon fails silently
  return true;
}

LRESULT CTrayIcon::OnTrayNotification(WPARAM id, LPARAM mouseMessage) {
  if (id != m_data.id) return 0;
  if (mouseMessage != kRButtonUp && mouseMessage != kLButtonDblClk) return 0;
  const std::vector<TrayMenuItem>& items = Menu();
  if (mouseMessage == kRButtonUp) {
    const UINT chosen = m_track ? m_track(items, 0) : 0;
    // 0 means that nothing was chosen, so no command goes out.
    if (chosen != 0 && m_command) m_command(chosen);
  } else if (m_command) {
    m_command(items[0].command);
  }
  return 1;
}

}  // namespace tray
