// Popup menus, kept in their Win32 shape (LoadMenu, GetSubMenu,
// SetMenuDefaultItem, TrackPopupMenu, DestroyMenu), over a MenuHost the
// process binds (the Qt binding: QMenu; tests: RecordingMenuHost).
//
// Menus come from templates held as data, registered per module under an id
// (as a resource script's MENU would be). Handles are looked up in a table
// and never reused: a destroyed menu's handle is refused. Destroying a menu
// destroys its submenus.
//
// TrackPopupMenu shows the menu at a screen point and returns when it closes;
// the chosen command is posted to the owner window as WM_COMMAND (low word
// of wParam: the id) unless TPM_NONOTIFY, and is the answer with
// TPM_RETURNCMD. The default item is shown emphasised (bold).
//
// Threads: menus are made on any thread; TrackPopupMenu runs on the GUI
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/shell/export.h"
#include "platform/ui/ui_types.h"

struct HMENU__;
using HMENU = HMENU__*;

inline constexpr UINT TPM_LEFTBUTTON = 0x0000;
inline constexpr UINT TPM_RIGHTBUTTON = 0x0002;
inline constexpr UINT TPM_NONOTIFY = 0x0080;
inline constexpr UINT TPM_RETURNCMD = 0x0100;

namespace qm::shell {

// One item of a menu template: a command (id and text), a separator (id 0,
// no text, no popup) or a submenu (its text and items).
struct MenuItemTemplate {
  UINT id = 0;
  std::string text;
  std::vector<MenuItemTemplate> popup;
};

// Registers (or replaces) a module's menu; module names are compared
// without regard to case.
QM_SHELL_API void RegisterMenu(std::string_view module, int id, std::vector<MenuItemTemplate> items);

// One item as the host shows it.
struct MenuItemView {
  UINT id = 0;
  std::string text;
  bool separator = false;
  bool isDefault = false;
  std::vector<MenuItemView> popup;  // a submenu's items
};

// Shows menus. GUI thread.
class QM_SHELL_API MenuHost {
 public:
  virtual ~MenuHost() = default;
  // Shows the items at the screen point and returns the chosen command id,
  // or 0 when the menu was dismissed.
  virtual UINT Track(HWND owner, const std::vector<MenuItemView>& items, POINT at) = 0;
  // The mouse pointer's position on the screen.
  virtual POINT CursorPos() = 0;
};

// Binds the process's host (null: none, so TrackPopupMenu fails); answers
// the previous one.
QM_SHELL_API MenuHost* BindMenuHost(MenuHost* host);

// The items of a live menu as a host shows them (empty for a bad handle).
QM_SHELL_API std::vector<MenuItemView> MenuItems(HMENU menu);

}  // namespace qm::shell

// The registered menu (null, ERROR_RESOURCE_NAME_NOT_FOUND, when there is none).
QM_SHELL_API HMENU LoadMenu(std::string_view module, int id);
// An empty popup menu.
QM_SHELL_API HMENU CreatePopupMenu();
// Appends a command (id, text) or, with id 0 and no text, a separator.
QM_SHELL_API BOOL AppendMenuItem(HMENU menu, UINT id, const char* text);
// The submenu at a position; null when that item has none.
QM_SHELL_API HMENU GetSubMenu(HMENU menu, int position);
QM_SHELL_API int GetMenuItemCount(HMENU menu);
// The command id at a position; 0 for a separator, 0xFFFFFFFF for a
// submenu or a bad position.
QM_SHELL_API UINT GetMenuItemID(HMENU menu, int position);
// Makes the item the default one (byPosition: item is a position, else a
// command id); 0xFFFFFFFF clears it.
QM_SHELL_API BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition);
QM_SHELL_API BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner,
                                 const RECT* unused);
QM_SHELL_API BOOL DestroyMenu(HMENU menu);
QM_SHELL_API BOOL GetCursorPos(POINT* point);
