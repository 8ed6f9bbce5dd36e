/*
 * Replaces the on-screen menu: Track stores a copy of its arguments and returns at once with the
 * oldest queued answer, without waiting for a user.
 */
#include "platform/shell/recording_menu_host.h"

namespace qm::shell {

RecordingMenuHost::RecordingMenuHost() { m_previous = BindMenuHost(this); }

RecordingMenuHost::~RecordingMenuHost() { BindMenuHost(m_previous); }

UINT RecordingMenuHost::Track(HWND owner, const std::vector<MenuItemView>& items, POINT at) {
  m_shown.push_back({owner, items, at});
  if (m_answers.empty()) return 0;
  const UINT id = m_answers.front();
  m_answers.pop_front();
  return id;
}

}  // namespace qm::shell
