/*
 * Keeps a map of tray icon widgets and changes it on the GUI thread, whichever thread asks. Show,
 * Hide and ShowBalloon copy their arguments into a closure for OnGuiThread, so a call from another
 * thread returns before the icon changes. Clicks go the other way: the widget's signal becomes one
 * or two mouse messages for the owner. A timer drives Poll, which drops the icons when the tray
 * disappears and reports each change of state.
 */
#include "platform/shell/qt/qt_notification_area.h"

#include <QThread>
#include <QTimer>

#include "platform/ui/qt/qt_resources.h"

namespace qm::shell::qt {

namespace {

QSystemTrayIcon::MessageIcon balloonIcon(DWORD infoFlags) {
  switch (infoFlags) {
    case NIIF_INFO:
      return QSystemTrayIcon::Information;
    case NIIF_WARNING:
      return QSystemTrayIcon::Warning;
    case NIIF_ERROR:
      return QSystemTrayIcon::Critical;
    default:
      return QSystemTrayIcon::NoIcon;
  }
}

}  // namespace

// The first probe runs here, so Available has a real answer before the area is bound and can be
// asked.
QtNotificationArea::QtNotificationArea(Probe probe, std::chrono::milliseconds pollInterval)
    : m_probe(probe ? std::move(probe) : Probe(&QSystemTrayIcon::isSystemTrayAvailable)),
      m_context(std::make_unique<QObject>()) {
  m_available = m_probe();
  m_poll = new QTimer(m_context.get());
  m_poll->setInterval(static_cast<int>(pollInterval.count()));
  QObject::connect(m_poll, &QTimer::timeout, m_context.get(), [this] { Poll(); });
  m_poll->start();
  m_previous = BindNotificationArea(this);
}

QtNotificationArea::~QtNotificationArea() {
  // Rebinding comes first, so calls made from here on go to the previous area and not to icons
  // being deleted.
  BindNotificationArea(m_previous);
  for (auto& [key, icon] : m_icons) delete icon;
}

bool QtNotificationArea::Available() const { return m_available; }

void QtNotificationArea::OnGuiThread(std::function<void()> work) {
  if (QThread::currentThread() == m_context->thread()) {
    work();
    return;
  }
  QMetaObject::invokeMethod(m_context.get(), std::move(work), Qt::QueuedConnection);
}

void QtNotificationArea::Show(const NotifyIconState& state) {
  OnGuiThread([this, state] {
    const Key key{state.owner, state.id};
    // A new key yields a null entry, filled in below; an existing icon is updated in place, so its
    // signal is connected just once.
    QSystemTrayIcon*& icon = m_icons[key];
    if (!icon) {
      icon = new QSystemTrayIcon;
      QObject::connect(icon, &QSystemTrayIcon::activated, icon, [key](QSystemTrayIcon::ActivationReason why) {
        switch (why) {
          case QSystemTrayIcon::Context:
            DeliverIconMessage(key.first, key.second, WM_RBUTTONDOWN);
            DeliverIconMessage(key.first, key.second, WM_RBUTTONUP);
            break;
          case QSystemTrayIcon::Trigger:
            DeliverIconMessage(key.first, key.second, WM_LBUTTONDOWN);
            DeliverIconMessage(key.first, key.second, WM_LBUTTONUP);
            break;
          case QSystemTrayIcon::DoubleClick:
            DeliverIconMessage(key.first, key.second, WM_LBUTTONDBLCLK);
            break;
          default:
            break;
        }
      });
    }
    // Without setIcon the image stays as it was, while the tip is written on each call.
    if (state.setIcon) icon->setIcon(qm::ui::qt::IconOf(state.icon));
    icon->setToolTip(QString::fromStdString(state.tip));
    icon->show();
  });
}

void QtNotificationArea::Hide(HWND owner, UINT id) {
  OnGuiThread([this, key = Key{owner, id}] { Forget(key); });
}

void QtNotificationArea::ShowBalloon(HWND owner, UINT id, const Balloon& balloon) {
  OnGuiThread([this, key = Key{owner, id}, balloon] {
    // Looked up when the work runs, not when it was queued: the icon may have been hidden in
    // between.
    const auto it = m_icons.find(key);
    if (it == m_icons.end()) return;
    it->second->showMessage(QString::fromStdString(balloon.title), QString::fromStdString(balloon.text),
                            balloonIcon(balloon.infoFlags), static_cast<int>(balloon.timeoutMs));
  });
}

void QtNotificationArea::Forget(const Key& key) {
  const auto it = m_icons.find(key);
  if (it == m_icons.end()) return;
  it->second->hide();
  it->second->deleteLater();  // its own signal may be on the stack
  // Erased last: Poll passes a reference to the key inside this very node, so key must not be read
  // afterwards.
  m_icons.erase(it);
}

void QtNotificationArea::Poll() {
  const bool now = m_probe();
  // Just a change goes further, so owners are not told again on each tick.
  if (now == m_available) return;
  m_available = now;
  if (!now) {
    while (!m_icons.empty()) Forget(m_icons.begin()->first);
  }
  NotificationAreaChanged(now);
}

QSystemTrayIcon* QtNotificationArea::IconFor(HWND owner, UINT id) const {
  const auto it = m_icons.find({owner, id});
  return it == m_icons.end() ? nullptr : it->second;
}

}  // namespace qm::shell::qt
