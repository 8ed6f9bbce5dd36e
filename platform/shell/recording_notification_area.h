// A notification area for tests: records what it is asked to show, answers
// availability as the test sets it, and lets the test act on an icon as a
// user would.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/export.h"
#include "platform/shell/notify_icon.h"

namespace qm::shell {

class QM_SHELL_API RecordingNotificationArea final : public NotificationArea {
 public:
  struct Call {
    enum Kind { Show, Hide, Balloon } kind = Show;
    HWND owner = nullptr;
    UINT id = 0;
    HICON icon = nullptr;
    bool setIcon = false;
    std::string tip;
    qm::shell::Balloon balloon;
  };

  // Binds itself as the process's area; unbinds in the destructor.
  RecordingNotificationArea();
  ~RecordingNotificationArea() override;

  bool Available() const override;
  void Show(const NotifyIconState& icon) override;
  void Hide(HWND owner, UINT id) override;
  void ShowBalloon(HWND owner, UINT id, const qm::shell::Balloon& balloon) override;

  // The area goes away or comes back (NotificationAreaChanged follows).
  void SetAvailable(bool available);
  // The user's mouse message on an icon.
  BOOL Click(HWND owner, UINT id, UINT mouseMessage);

  std::vector<Call> Calls() const;
  void ClearCalls();

 private:
  mutable std::mutex m_lock;
  bool m_available = true;
  std::vector<Call> m_calls;
  NotificationArea* m_previous = nullptr;
};

}  // namespace qm::shell
