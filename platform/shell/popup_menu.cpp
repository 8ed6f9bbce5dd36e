#include "platform/shell/popup_menu.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/base/hresult.h"
#include "platform/base/text.h"
#include "platform/ui/message_loop.h"

namespace {

constexpr DWORD kErrorInvalidMenuHandle = 1401;     // ERROR_INVALID_MENU_HANDLE
constexpr DWORD kErrorResourceNameNotFound = 1814;  // ERROR_RESOURCE_NAME_NOT_FOUND
constexpr UINT kNoItem = 0xFFFFFFFFu;

struct Item {
  UINT id = 0;
  std::string text;
  HMENU popup = nullptr;
  bool separator() const { return id == 0 && text.empty() && !popup; }
};

struct Menu {
  std::vector<Item> items;
  int defaultPosition = -1;
};

struct State {
  std::mutex lock;
  std::map<std::pair<std::string, int>, std::vector<qm::shell::MenuItemTemplate>> templates;
  std::map<HMENU, Menu> menus;
  std::uintptr_t next = 1;
  std::atomic<qm::shell::MenuHost*> host{nullptr};

  HMENU Make() {
    const auto handle = reinterpret_cast<HMENU>(next++ * 16);  // never reused
    menus[handle];
    return handle;
  }
  Menu* Find(HMENU menu) {
    const auto it = menus.find(menu);
    if (it != menus.end()) return &it->second;
    SetLastError(kErrorInvalidMenuHandle);
    return nullptr;
  }
  HMENU Build(const std::vector<qm::shell::MenuItemTemplate>& items) {
    const HMENU handle = Make();
    for (const auto& t : items) {
      Item item{t.id, t.text, t.popup.empty() ? nullptr : Build(t.popup)};
      menus[handle].items.push_back(std::move(item));
    }
    return handle;
  }
  void Destroy(HMENU menu) {
    const auto it = menus.find(menu);
    if (it == menus.end()) return;
    const Menu gone = std::move(it->second);
    menus.erase(it);
    for (const auto& item : gone.items) Destroy(item.popup);
  }
  std::vector<qm::shell::MenuItemView> Views(HMENU menu) {
    std::vector<qm::shell::MenuItemView> out;
    const auto it = menus.find(menu);
    if (it == menus.end()) return out;
    const Menu& m = it->second;
    for (std::size_t i = 0; i < m.items.size(); ++i) {
      const Item& item = m.items[i];
      out.push_back({item.id, item.text, item.separator(), static_cast<int>(i) == m.defaultPosition,
                     item.popup ? Views(item.popup) : std::vector<qm::shell::MenuItemView>{}});
    }
    return out;
  }
};

State& TheState() {
  static State* state = new State;  // lives as long as the process
  return *state;
}

}  // namespace

namespace qm::shell {

void RegisterMenu(std::string_view module, int id, std::vector<MenuItemTemplate> items) {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  s.templates[{qm::AsciiToLower(std::string(module)), id}] = std::move(items);
}

MenuHost* BindMenuHost(MenuHost* host) { return TheState().host.exchange(host); }

std::vector<MenuItemView> MenuItems(HMENU menu) {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  return s.Views(menu);
}

}  // namespace qm::shell

HMENU LoadMenu(std::string_view module, int id) {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  const auto it = s.templates.find({qm::AsciiToLower(std::string(module)), id});
  if (it == s.templates.end()) {
    SetLastError(kErrorResourceNameNotFound);
    return nullptr;
  }
  // A menu resource is a bar whose items are the popups.
  return s.Build(it->second);
}

HMENU CreatePopupMenu() {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  return s.Make();
}

BOOL AppendMenuItem(HMENU menu, UINT id, const char* text) {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  Menu* m = s.Find(menu);
  if (!m) return FALSE;
  m->items.push_back({id, text ? text : "", nullptr});
  return TRUE;
}

HMENU GetSubMenu(HMENU menu, int position) {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  Menu* m = s.Find(menu);
  if (!m || position < 0 || position >= static_cast<int>(m->items.size())) return nullptr;
  return m->items[static_cast<std::size_t>(position)].popup;
}

int GetMenuItemCount(HMENU menu) {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  Menu* m = s.Find(menu);
  return m ? static_cast<int>(m->items.size()) : -1;
}

UINT GetMenuItemID(HMENU menu, int position) {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  Menu* m = s.Find(menu);
  if (!m || position < 0 || position >= static_cast<int>(m->items.size())) return kNoItem;
  const Item& item = m->items[static_cast<std::size_t>(position)];
  return item.popup ? kNoItem : item.id;
}

BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition) {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  Menu* m = s.Find(menu);
  if (!m) return FALSE;
  if (item == kNoItem) {
    m->defaultPosition = -1;
    return TRUE;
  }
  for (std::size_t i = 0; i < m->items.size(); ++i) {
    const bool match = byPosition ? i == item : (m->items[i].id == item && !m->items[i].separator());
    if (match) {
      m->defaultPosition = static_cast<int>(i);
      return TRUE;
    }
  }
  return FALSE;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*) {
  State& s = TheState();
  std::vector<qm::shell::MenuItemView> items;
  {
    std::lock_guard guard(s.lock);
    if (!s.Find(menu)) return FALSE;
    items = s.Views(menu);
  }
  qm::shell::MenuHost* host = s.host.load();
  if (!host || !IsWindow(owner)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The host runs the menu's own loop; the menu may be destroyed meanwhile
  // (the snapshot is shown).
  const UINT chosen = host->Track(owner, items, POINT{x, y});
  if (chosen != 0 && !(flags & TPM_NONOTIFY)) {
    PostMessage(owner, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(chosen), 0), 0);
  }
  if (flags & TPM_RETURNCMD) return static_cast<BOOL>(chosen);
  return TRUE;
}

BOOL DestroyMenu(HMENU menu) {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  if (!s.Find(menu)) return FALSE;
  s.Destroy(menu);
  return TRUE;
}

BOOL GetCursorPos(POINT* point) {
  qm::shell::MenuHost* host = TheState().host.load();
  if (!point || !host) return FALSE;
  *point = host->CursorPos();
  return TRUE;
}
