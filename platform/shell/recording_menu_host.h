// A menu host for tests: records every menu shown and answers the commands
// the test queued (0, dismissed, when none is left).
#pragma once

#include <deque>
#include <vector>

#include "platform/shell/export.h"
#include "platform/shell/popup_menu.h"

namespace qm::shell {

class QM_SHELL_API RecordingMenuHost final : public MenuHost {
 public:
  struct Shown {
    HWND owner = nullptr;
    std::vector<MenuItemView> items;
    POINT at;
  };

  // Binds itself as the process's host; unbinds in the destructor.
  RecordingMenuHost();
  ~RecordingMenuHost() override;

  UINT Track(HWND owner, const std::vector<MenuItemView>& items, POINT at) override;
  POINT CursorPos() override { return cursor; }

  // The next menu shown answers this command.
  void Choose(UINT id) { m_answers.push_back(id); }
  const std::vector<Shown>& Menus() const { return m_shown; }

  POINT cursor{100, 200};

 private:
  std::deque<UINT> m_answers;
  std::vector<Shown> m_shown;
  MenuHost* m_previous = nullptr;
};

}  // namespace qm::shell
