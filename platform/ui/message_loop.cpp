/*
 * Carries window messages and timers to the GUI thread through whichever MessageLoop is bound in
 * g_loop. PostMessage queues a task, SetTimer starts a loop timer, and both look the window up
 * again by handle when they fire, so a window destroyed in between is skipped. HeadlessLoop runs
 * queued tasks in batches, then due timers, against the steady clock or one moved by hand. Its
 * task queue is shared between threads under a mutex, while its timers are touched without one and
 * so belong to the GUI thread.
 */
#include "platform/ui/message_loop.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/base/hresult.h"
#include "platform/ui/internal/text.h"
#include "platform/ui/internal/window_table.h"

namespace qm::ui {
namespace {

std::atomic<MessageLoop*> g_loop{nullptr};

std::string HandleText(HWND hwnd) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%#lx", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(hwnd)));
  return buffer;
}

// With no loop bound there is no GUI thread to compare with, so any thread passes.
bool OnGuiThread() {
  MessageLoop* loop = g_loop.load();
  return loop == nullptr || loop->IsGuiThread();
}

// The running (window, id) timers. Changed on the GUI thread only; read
// under the lock from any thread for KillTimer's answer.
class Timers {
 public:
  static Timers& Instance() {
    static Timers timers;
    return timers;
  }

  void Start(HWND hwnd, UINT_PTR id, UINT elapseMs) {
    MessageLoop* loop = g_loop.load();
    if (loop == nullptr || FromHandle(hwnd) == nullptr) {
      return;  // the window went while the request was queued
    }
    // Setting a running timer again replaces it; without this the old token would be lost and its
    // timer would tick on.
    Stop(hwnd, id);
    // Win32 raises a time-out under 10 ms to 10 ms.
    auto interval = std::chrono::milliseconds(std::max<UINT>(elapseMs, 10));
    TimerToken token = loop->StartTimer(interval, [hwnd, id] {
      Window* w = FromHandle(hwnd);
      if (w == nullptr) {
        Timers::Instance().Stop(hwnd, id);
        return;
      }
      w->WindowProc(WM_TIMER, id, 0);
    });
    std::lock_guard lock(mutex_);
    running_[{hwnd, id}] = token;
  }

  bool Running(HWND hwnd, UINT_PTR id) const {
    std::lock_guard lock(mutex_);
    return running_.count({hwnd, id}) != 0;
  }

  bool Stop(HWND hwnd, UINT_PTR id) {
    TimerToken token = 0;
    {
      std::lock_guard lock(mutex_);
      auto it = running_.find({hwnd, id});
      if (it == running_.end()) {
        return false;
      }
      token = it->second;
      running_.erase(it);
    }
    // Called after the lock is released, so mutex_ is not held while loop code runs.
    if (MessageLoop* loop = g_loop.load()) {
      loop->StopTimer(token);
    }
    return true;
  }

  void StopAll(HWND hwnd) {
    // Ids are gathered first because Stop takes the same non-recursive mutex and erases from the
    // map being walked.
    std::vector<UINT_PTR> ids;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [key, token] : running_) {
        if (key.first == hwnd) {
          ids.push_back(key.second);
        }
      }
    }
    for (UINT_PTR id : ids) {
      Stop(hwnd, id);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<HWND, UINT_PTR>, TimerToken> running_;
};

}  // namespace

namespace internal {
void KillTimersOf(HWND hwnd) { Timers::Instance().StopAll(hwnd); }
}  // namespace internal

// Hands back the old loop so that a caller can restore it; neither is deleted here.
MessageLoop* BindMessageLoop(MessageLoop* loop) { return g_loop.exchange(loop); }

MessageLoop* CurrentMessageLoop() { return g_loop.load(); }

// --- HeadlessLoop ----------------------------------------------------------------

HeadlessLoop::HeadlessLoop(Clock clock)
    : clock_(clock), guiThread_(std::this_thread::get_id()), start_(std::chrono::steady_clock::now()) {}

HeadlessLoop::~HeadlessLoop() = default;

void HeadlessLoop::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  posted_.notify_all();
}

TimerToken HeadlessLoop::StartTimer(std::chrono::milliseconds interval, std::function<void()> tick) {
  TimerToken token = nextToken_++;
  // The first tick comes one full interval after the start. timers_ has no lock, so SetTimer posts
  // requests from other threads instead of calling in directly.
  timers_[token] = Timer{interval, Now() + interval, std::move(tick)};
  return token;
}

void HeadlessLoop::StopTimer(TimerToken token) { timers_.erase(token); }

bool HeadlessLoop::IsGuiThread() const { return std::this_thread::get_id() == guiThread_; }

// Only raises a flag: Run returns after finishing the batch and the due timers in hand.
void HeadlessLoop::Quit(int exitCode) {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    exitCode_ = exitCode;
  }
  posted_.notify_all();
}

// The manual branch takes mutex_, so a caller must not hold it already.
std::chrono::milliseconds HeadlessLoop::Now() const {
  if (clock_ == Clock::Manual) {
    std::lock_guard lock(mutex_);
    return manualNow_;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
}

int HeadlessLoop::RunDueTimers() {
  int ran = 0;
  // The time is read once and each tick moves its timer past it, so a timer ticks at most once a
  // pass, even with a zero interval. With an interval of 50 and a due time of 100, a tick at 100
  // sets 150, and one at 230 sets 231.
  std::chrono::milliseconds now = Now();
  for (;;) {
    // The earliest due timer; a tick may start or stop timers.
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.due <= now && (next == timers_.end() || it->second.due < next->second.due)) {
        next = it;
      }
    }
    if (next == timers_.end()) {
      return ran;
    }
    // One tick per due time; a late timer does not tick to catch up.
    next->second.due = std::max(next->second.due + next->second.interval, now + std::chrono::milliseconds(1));
    if (next->second.due <= now) {
      next->second.due = now + next->second.interval;
    }
    // Copied because the tick may stop its own timer, which would destroy the stored function
    // while it runs.
    std::function<void()> tick = next->second.tick;
    tick();
    ++ran;
  }
}

// The maximum value means no timer. Adding it to start_ would overflow, so the waits check
// timers_.empty() first.
std::chrono::milliseconds HeadlessLoop::NextDue() const {
  std::chrono::milliseconds next = std::chrono::milliseconds::max();
  for (const auto& [token, timer] : timers_) {
    next = std::min(next, timer.due);
  }
  return next;
}

int HeadlessLoop::RunPending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    // Takes the whole queue at once: tasks run without the lock and may post more, which stay for
    // the next call, so timers get their turn.
    batch.swap(tasks_);
  }
  int ran = 0;
  for (auto& task : batch) {
    task();
    ++ran;
  }
  return ran + RunDueTimers();
}

// The condition is tested after a round of tasks and timers, so even a zero limit runs one round.
bool HeadlessLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    RunPending();
    if (done()) {
      return true;
    }
    // The lock is held from the queue check until the wait releases it, so a task posted in
    // between cannot be missed.
    std::unique_lock lock(mutex_);
    if (!tasks_.empty()) {
      continue;
    }
    auto wakeUp = end;
    // A manual clock does not move during the wait, so its timers give no time to wake at.
    if (clock_ == Clock::Steady && !timers_.empty()) {
      auto due = start_ + NextDue();
      wakeUp = std::min(wakeUp, due);
    }
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    posted_.wait_until(lock, wakeUp, [this] { return !tasks_.empty(); });
  }
}

int HeadlessLoop::Run() {
  for (;;) {
    RunPending();
    std::unique_lock lock(mutex_);
    if (quit_) {
      // Cleared so that Run can be called again.
      quit_ = false;
      return exitCode_;
    }
    if (!tasks_.empty()) {
      continue;
    }
    if (clock_ == Clock::Steady && !timers_.empty()) {
      // Waking at the due time leads back to RunPending, which ticks the timer.
      posted_.wait_until(lock, start_ + NextDue(), [this] { return !tasks_.empty() || quit_; });
    } else {
      posted_.wait(lock, [this] { return !tasks_.empty() || quit_; });
    }
  }
}

void HeadlessLoop::AdvanceTime(std::chrono::milliseconds step) {
  std::chrono::milliseconds target;
  {
    std::lock_guard lock(mutex_);
    target = manualNow_ + step;
  }
  // Walk from due time to due time so that ticks come in time order and a
  // timer due several times in the step ticks each time.
  for (;;) {
    // A 10 ms timer started at 0 and a step of 35 give ticks at 10, 20 and 30, and the clock ends
    // at 35.
    std::chrono::milliseconds next = NextDue();
    if (next > target) {
      break;
    }
    {
      std::lock_guard lock(mutex_);
      // An overdue timer must not set the clock back.
      manualNow_ = std::max(manualNow_, next);
    }
    RunDueTimers();
  }
  std::lock_guard lock(mutex_);
  manualNow_ = target;
}

// --- MessageWindow ------------------------------------------------------------------

MessageWindow::MessageWindow(Handler handler) : handler_(std::move(handler)) {
  CreateWindowModel(nullptr, nullptr, 0, 0, 0, std::string(), RECT{});
}

// Runs while handler_ still exists, since members are destroyed after this body.
MessageWindow::~MessageWindow() { DestroyWindowModel(); }

LRESULT MessageWindow::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  return handler_ ? handler_(message, wParam, lParam) : 0;
}

}  // namespace qm::ui

using qm::ui::FromHandle;
using qm::ui::Window;

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  qm::ui::MessageLoop* loop = qm::ui::g_loop.load();
  if (!IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (loop == nullptr) {
    qm::ui::Diagnostic("PostMessage without a message loop: message " + std::to_string(message) + " dropped");
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  loop->Post([hwnd, message, wParam, lParam] {
    Window* w = FromHandle(hwnd);
    if (w == nullptr) {
      qm::ui::Diagnostic("message " + std::to_string(message) + " for the closed window " +
                         qm::ui::HandleText(hwnd) + " dropped");
      return;
    }
    w->WindowProc(message, wParam, lParam);
  });
  // TRUE means queued, not delivered.
  return TRUE;
}

// Calls the window procedure directly, ahead of queued messages. An answer of 0 can mean refusal,
// no such window or the handler's own result.
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!qm::ui::OnGuiThread()) {
    qm::ui::Diagnostic("SendMessage from outside the GUI thread: message " + std::to_string(message) + " refused");
    return 0;
  }
  Window* w = FromHandle(hwnd);
  return w != nullptr ? w->WindowProc(message, wParam, lParam) : 0;
}

void PostQuitMessage(int exitCode) {
  if (qm::ui::MessageLoop* loop = qm::ui::g_loop.load()) {
    loop->Quit(exitCode);
  }
}

UINT RegisterWindowMessage(const char* name) {
  static std::mutex mutex;
  static std::map<std::string, UINT> numbers;
  if (name == nullptr || *name == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string key = qm::ui::internal::LowerAscii(name);
  std::lock_guard lock(mutex);
  // A known name keeps its number, as emplace does not overwrite. New names count up from 0xC000:
  // the third gets 0xC002, while the 16385th would get 0x10000, past the range, and is taken out
  // again.
  auto [it, added] = numbers.emplace(key, static_cast<UINT>(0xC000 + numbers.size()));
  if (it->second > 0xFFFF) {
    numbers.erase(it);
    return 0;
  }
  return it->second;
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, void* /*unusedTimerProc*/) {
  // 0 is the failure answer, so it cannot serve as an id.
  if (id == 0 || !IsWindow(hwnd)) {
    return 0;
  }
  qm::ui::MessageLoop* loop = qm::ui::g_loop.load();
  if (loop == nullptr) {
    qm::ui::Diagnostic("SetTimer without a message loop");
    return 0;
  }
  if (loop->IsGuiThread()) {
    qm::ui::Timers::Instance().Start(hwnd, id, elapseMs);
  } else {
    // From another thread the id is answered before the timer exists; Start checks the window
    // again when the request comes up.
    loop->Post([hwnd, id, elapseMs] { qm::ui::Timers::Instance().Start(hwnd, id, elapseMs); });
  }
  return id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  qm::ui::MessageLoop* loop = qm::ui::g_loop.load();
  if (loop == nullptr || loop->IsGuiThread()) {
    return qm::ui::Timers::Instance().Stop(hwnd, id) ? TRUE : FALSE;
  }
  // The answer is what ran at the moment of the call; the stop itself is queued and takes effect
  // later.
  bool running = qm::ui::Timers::Instance().Running(hwnd, id);
  loop->Post([hwnd, id] { qm::ui::Timers::Instance().Stop(hwnd, id); });
  return running ? TRUE : FALSE;
}
