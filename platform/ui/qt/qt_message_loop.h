// The GUI thread's message loop (platform/ui/message_loop.h) driven by Qt's
// event loop: posted tasks become queued calls on the GUI thread, in posting
// order; timers are QTimers; Quit ends QCoreApplication::exec.
#pragma once

#include <QObject>
#include <map>
#include <memory>

#include "platform/ui/message_loop.h"
#include "platform/ui/qt/export.h"

class QTimer;

namespace qm::ui::qt {

class QM_UI_QT_API QtMessageLoop final : public MessageLoop {
 public:
  // Make it on the GUI thread after the QApplication; it binds itself as the
  // process's loop and gives the previous binding back when destroyed.
  QtMessageLoop();
  ~QtMessageLoop() override;
  QtMessageLoop(const QtMessageLoop&) = delete;
  QtMessageLoop& operator=(const QtMessageLoop&) = delete;

  void Post(std::function<void()> task) override;
  TimerToken StartTimer(std::chrono::milliseconds interval, std::function<void()> tick) override;
  void StopTimer(TimerToken token) override;
  bool IsGuiThread() const override;
  void Quit(int exitCode) override;

 private:
  // Lives on the GUI thread; queued calls run there, and are dropped with it.
  std::unique_ptr<QObject> m_context;
  std::map<TimerToken, QTimer*> m_timers;
  TimerToken m_next = 1;
  MessageLoop* m_previous = nullptr;
};

// True once Quit has ended the application's loop: modal runs end too.
QM_UI_QT_API bool QuitRequested();

}  // namespace qm::ui::qt
