// Popup menus (platform/shell/popup_menu.h) as QMenus: the items, separators
// and submenus of the menu, the default item bold, shown at the screen point
// until the user chooses or dismisses it. GUI thread. Make it after the
// QApplication; it binds itself and unbinds when destroyed.
#pragma once

#include "platform/shell/popup_menu.h"
#include "platform/shell/qt/export.h"

namespace qm::shell::qt {

class QM_SHELL_QT_API QtMenuHost final : public MenuHost {
 public:
  QtMenuHost();
  ~QtMenuHost() override;
  QtMenuHost(const QtMenuHost&) = delete;
  QtMenuHost& operator=(const QtMenuHost&) = delete;

  UINT Track(HWND owner, const std::vector<MenuItemView>& items, POINT at) override;
  POINT CursorPos() override;

 private:
  MenuHost* m_previous = nullptr;
};

}  // namespace qm::shell::qt
