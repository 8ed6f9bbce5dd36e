/*
 * Hands tasks and quit requests to one context object as queued calls, so other threads can ask
 * while the work runs on the GUI thread. Each instance remembers the loop that was bound before it
 * and rebinds that one when destroyed, so overlapping instances must go in reverse order of
 * creation.
 */
#include "platform/ui/qt/qt_message_loop.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <atomic>

namespace qm::ui::qt {

namespace {
std::atomic<bool> g_quitRequested{false};
}  // namespace

bool QuitRequested() { return g_quitRequested; }

QtMessageLoop::QtMessageLoop() : m_context(std::make_unique<QObject>()) {
  m_previous = BindMessageLoop(this);
}

QtMessageLoop::~QtMessageLoop() {
  BindMessageLoop(m_previous);
  // Deleting a timer also takes it off its parent m_context, so the context's own destruction
  // later does not delete it twice.
  for (auto& [token, timer] : m_timers) delete timer;
}

void QtMessageLoop::Post(std::function<void()> task) {
  QMetaObject::invokeMethod(m_context.get(), std::move(task), Qt::QueuedConnection);
}

TimerToken QtMessageLoop::StartTimer(std::chrono::milliseconds interval, std::function<void()> tick) {
  const TimerToken token = m_next++;
  auto* timer = new QTimer(m_context.get());
  timer->setInterval(static_cast<int>(interval.count()));
  QObject::connect(timer, &QTimer::timeout, m_context.get(), std::move(tick));
  timer->start();
  m_timers.emplace(token, timer);
  return token;
}

void QtMessageLoop::StopTimer(TimerToken token) {
  const auto it = m_timers.find(token);
  if (it == m_timers.end()) return;
  // A tick may be stopping its own timer: let Qt delete it once it returns.
  it->second->stop();
  it->second->deleteLater();
  m_timers.erase(it);
}

bool QtMessageLoop::IsGuiThread() const { return QThread::currentThread() == m_context->thread(); }

void QtMessageLoop::Quit(int exitCode) {
  QMetaObject::invokeMethod(
      m_context.get(),
      [exitCode] {
        // Set before exit, so a modal run that wakes as the loops end already sees it.
        g_quitRequested = true;
        QCoreApplication::exit(exitCode);
      },
      Qt::QueuedConnection);
}

}  // namespace qm::ui::qt
