/*
 * Notes each Show, Hide and ShowBalloon as one entry in a list, in call order, and keeps no
 * picture of which icons are currently up. One mutex guards the list and the availability flag, so
 * a test can read them while other threads call in.
 */
#include "platform/shell/recording_notification_area.h"

namespace qm::shell {

RecordingNotificationArea::RecordingNotificationArea() { m_previous = BindNotificationArea(this); }

RecordingNotificationArea::~RecordingNotificationArea() { BindNotificationArea(m_previous); }

bool RecordingNotificationArea::Available() const {
  std::lock_guard guard(m_lock);
  return m_available;
}

void RecordingNotificationArea::Show(const NotifyIconState& icon) {
  std::lock_guard guard(m_lock);
  m_calls.push_back({Call::Show, icon.owner, icon.id, icon.icon, icon.setIcon, icon.tip, {}});
}

void RecordingNotificationArea::Hide(HWND owner, UINT id) {
  std::lock_guard guard(m_lock);
  m_calls.push_back({Call::Hide, owner, id, nullptr, false, {}, {}});
}

void RecordingNotificationArea::ShowBalloon(HWND owner, UINT id, const qm::shell::Balloon& balloon) {
  std::lock_guard guard(m_lock);
  m_calls.push_back({Call::Balloon, owner, id, nullptr, false, {}, balloon});
}

// The lock is released before the announcement: a listener that asks Available on this thread
// would otherwise wait for a mutex its own caller holds.
void RecordingNotificationArea::SetAvailable(bool available) {
  {
    std::lock_guard guard(m_lock);
    m_available = available;
  }
  NotificationAreaChanged(available);
}

BOOL RecordingNotificationArea::Click(HWND owner, UINT id, UINT mouseMessage) {
  return DeliverIconMessage(owner, id, mouseMessage);
}

std::vector<RecordingNotificationArea::Call> RecordingNotificationArea::Calls() const {
  std::lock_guard guard(m_lock);
  // Returns a copy, so the caller can walk it while further calls are recorded.
  return m_calls;
}

void RecordingNotificationArea::ClearCalls() {
  std::lock_guard guard(m_lock);
  m_calls.clear();
}

}  // namespace qm::shell
