// The notification area of the desktop (QSystemTrayIcon) under
// Shell_NotifyIcon (platform/shell/notify_icon.h).
//
// One QSystemTrayIcon per (owner window, id); the icon's image comes from
// platform/ui's icon handles (qm::ui::qt::IconOf). The user's clicks reach
// the owner as its callback message: a right click as WM_RBUTTONDOWN and
// WM_RBUTTONUP, a click as WM_LBUTTONDOWN and WM_LBUTTONUP, a double click as
// WM_LBUTTONDBLCLK. Balloons are the icon's messages (warning, information
// or error icon, with the time-out given).
//
// Whether the desktop has a notification area is polled on the GUI thread;
// when it goes away the icons go with it, and when it comes back
// NotificationAreaChanged tells the owners ("TaskbarCreated").
//
// Shell_NotifyIcon may be called on any thread: the widgets are changed on
// the GUI thread (queued from others). Make it on the GUI thread after the
// QApplication; it binds itself and unbinds when destroyed.
#pragma once

#include <QObject>
#include <QSystemTrayIcon>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "platform/shell/notify_icon.h"
#include "platform/shell/qt/export.h"

class QTimer;

namespace qm::shell::qt {

class QM_SHELL_QT_API QtNotificationArea final : public NotificationArea {
 public:
  // Whether the desktop shows a notification area now (GUI thread); by
  // default QSystemTrayIcon::isSystemTrayAvailable.
  using Probe = std::function<bool()>;
  explicit QtNotificationArea(Probe probe = {},
                              std::chrono::milliseconds pollInterval = std::chrono::seconds(2));
  ~QtNotificationArea() override;
  QtNotificationArea(const QtNotificationArea&) = delete;
  QtNotificationArea& operator=(const QtNotificationArea&) = delete;

  bool Available() const override;
  void Show(const NotifyIconState& icon) override;
  void Hide(HWND owner, UINT id) override;
  void ShowBalloon(HWND owner, UINT id, const Balloon& balloon) override;

  // Asks the probe now (the timer does so every poll interval). GUI thread.
  void Poll();
  // The widget of an icon, or null. GUI thread.
  QSystemTrayIcon* IconFor(HWND owner, UINT id) const;

 private:
  using Key = std::pair<HWND, UINT>;
  // Runs `work` on the GUI thread: now when called there, else queued.
  void OnGuiThread(std::function<void()> work);
  void Forget(const Key& key);

  Probe m_probe;
  std::atomic<bool> m_available{false};
  std::unique_ptr<QObject> m_context;  // GUI thread; queued work runs there
  QTimer* m_poll = nullptr;
  std::map<Key, QSystemTrayIcon*> m_icons;
  NotificationArea* m_previous = nullptr;
};

}  // namespace qm::shell::qt
