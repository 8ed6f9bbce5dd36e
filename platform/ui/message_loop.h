// The GUI thread's message loop, posted messages, message-only windows and
// timers.
//
// A process that shows windows binds one MessageLoop: the Qt binding drives
// it from Qt's event loop; tests and programs without a toolkit use the
// HeadlessLoop below. Everything the model does happens on that loop's thread.
//
// PostMessage may be called from any thread: the message is queued and
// delivered to the window's WindowProc on the GUI thread in posting order. A
// message for a window that no longer exists when its turn comes is dropped
// (logged), never delivered. Timers belong to a (window, id) pair: SetTimer
// again replaces the running timer, KillTimer stops it, and destroying the
// window stops all of its timers; each tick is a WM_TIMER (wParam: the id)
// on the GUI thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/ui/export.h"
#include "platform/ui/window.h"

namespace qm::ui {

using TimerToken = std::uint64_t;

class QM_UI_API MessageLoop {
 public:
  virtual ~MessageLoop() = default;
  // Queues `task` to run on the GUI thread after everything posted before
  // it. Any thread.
  virtual void Post(std::function<void()> task) = 0;
  // Starts a repeating timer whose ticks run on the GUI thread; answers a
  // token unique for the life of the loop. GUI thread.
  virtual TimerToken StartTimer(std::chrono::milliseconds interval, std::function<void()> tick) = 0;
  // Stops a timer: no tick runs after this returns. GUI thread.
  virtual void StopTimer(TimerToken token) = 0;
  // True on the GUI thread.
  virtual bool IsGuiThread() const = 0;
  // Ends the loop's Run with an exit code (PostQuitMessage). Any thread.
  virtual void Quit(int exitCode) = 0;
};

// Binds the process's loop (null: none); answers the previous one. The caller
// keeps the loop alive while bound.
QM_UI_API MessageLoop* BindMessageLoop(MessageLoop* loop);
QM_UI_API MessageLoop* CurrentMessageLoop();

// A loop without a toolkit. The thread that makes it is its GUI thread.
// Timers run on a clock of the loop's own: a manual clock that moves only
// with AdvanceTime (tests), or the steady clock.
class QM_UI_API HeadlessLoop : public MessageLoop {
 public:
  enum class Clock { Manual, Steady };
  explicit HeadlessLoop(Clock clock = Clock::Manual);
  ~HeadlessLoop() override;

  void Post(std::function<void()> task) override;
  TimerToken StartTimer(std::chrono::milliseconds interval, std::function<void()> tick) override;
  void StopTimer(TimerToken token) override;
  bool IsGuiThread() const override;
  void Quit(int exitCode) override;

  // Runs the tasks queued so far (not those they post) and the timers that
  // are due; answers how many ran. GUI thread.
  int RunPending();
  // Runs tasks and timers until `done` answers true (checked after each) or
  // `limit` of real time passes; answers `done()`. GUI thread.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Runs until Quit; answers the exit code. GUI thread.
  int Run();
  // Manual clock: moves time on and runs every tick that falls due, in time
  // order (a timer due several times ticks once per interval passed).
  void AdvanceTime(std::chrono::milliseconds step);
  std::chrono::milliseconds Now() const;

 private:
  struct Timer {
    std::chrono::milliseconds interval;
    std::chrono::milliseconds due;
    std::function<void()> tick;
  };
  int RunDueTimers();
  std::chrono::milliseconds NextDue() const;

  Clock clock_;
  std::thread::id guiThread_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::milliseconds manualNow_{0};
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
  std::map<TimerToken, Timer> timers_;  // GUI thread only
  TimerToken nextToken_ = 1;
  bool quit_ = false;
  int exitCode_ = 0;
};

// A hidden window that only receives messages (a listener for a worker's
// posts). Its window exists from construction to destruction.
class QM_UI_API MessageWindow : public Window {
 public:
  using Handler = std::function<LRESULT(UINT message, WPARAM wParam, LPARAM lParam)>;
  explicit MessageWindow(Handler handler);
  ~MessageWindow() override;
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  Handler handler_;
};

}  // namespace qm::ui

// Any thread. FALSE (ERROR_INVALID_WINDOW_HANDLE) when the window does not
// exist, or when no loop is bound.
QM_UI_API BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// GUI thread: delivers at once and answers the window's answer; 0 for a
// window that does not exist or a call from another thread (logged).
QM_UI_API LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Any thread: ends the bound loop's Run.
QM_UI_API void PostQuitMessage(int exitCode);
// Any thread: a message number (0xC000..0xFFFF) for a name, the same for the
// same name without regard to case for the life of the process; 0 for an
// empty name.
QM_UI_API UINT RegisterWindowMessage(const char* name);
// Any thread: starts or replaces the (window, id) timer; answers the id, or
// 0 when the window does not exist (or id is 0). From another thread the
// timer starts once the GUI thread takes the request.
QM_UI_API UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, void* unusedTimerProc = nullptr);
// Any thread: stops the (window, id) timer; FALSE when there was none.
QM_UI_API BOOL KillTimer(HWND hwnd, UINT_PTR id);
