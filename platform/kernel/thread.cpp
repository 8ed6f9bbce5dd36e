#include "platform/kernel/thread.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "platform/base/hresult.h"
#include "platform/kernel/kernel.h"

namespace qm::kernel {

struct Thread::State {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  DWORD exitCode = STILL_ACTIVE;
  std::atomic<pid_t> tid{0};
};

Thread::~Thread() { Detach(); }

bool Thread::Start(std::function<DWORD()> body) {
  if (state_ && Running()) {
    SetLastError(ERROR_BUSY);
    return false;
  }
  if (thread_.joinable()) thread_.join();  // ended: collect it
  auto state = std::make_shared<State>();
  try {
    thread_ = std::thread([state, body = std::move(body)]() mutable {
      state->tid.store(::gettid(), std::memory_order_release);
      DWORD code = body();
      std::lock_guard<std::mutex> guard(state->mutex);
      state->exitCode = code;
      state->done = true;
      state->ended.notify_all();
    });
  } catch (const std::system_error&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  state_ = std::move(state);
  return true;
}

bool Thread::Join(std::chrono::milliseconds bound) {
  if (!state_) return true;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->ended.wait_for(lock, bound, [&] { return state_->done; })) return false;
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

void Thread::JoinForever() {
  if (thread_.joinable()) thread_.join();
}

void Thread::Detach() {
  if (thread_.joinable()) {
    if (Running()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

bool Thread::Running() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> guard(state_->mutex);
  return !state_->done;
}

DWORD Thread::ExitCode() const {
  if (!state_) return 0;
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->exitCode;
}

pid_t Thread::Id() const { return state_ ? state_->tid.load(std::memory_order_acquire) : 0; }

}  // namespace qm::kernel
