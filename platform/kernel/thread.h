// Threads with an exit code and a bounded join.
//
// No thread is ever killed. A controller asks a worker to stop through its
// own events or flags, then joins it with a bound; a worker that outlives the
// bound keeps running and is detached when its Thread object goes, and
// everything it uses must be kept alive by shared ownership until it ends.
//
//   qm::kernel::Thread worker;
//   worker.Start([&] { return DoWork(); });   // DWORD exit code
//   if (!worker.Join(std::chrono::milliseconds(1000))) { ... still running ... }
//   DWORD code = worker.ExitCode();           // STILL_ACTIVE while it runs
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/base/win_types.h"
#include "platform/kernel/export.h"

namespace qm::kernel {

class QM_KERNEL_API Thread {
 public:
  Thread() = default;
  // Detaches a thread that still runs (it finishes on its own).
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts body on a new thread. False (with the last error set) when a
  // thread of this object still runs or when none can be created.
  bool Start(std::function<DWORD()> body);

  // Waits up to bound for the thread to end; true when it has ended (or
  // there is none). After true the thread is joined and the object may be
  // started again.
  bool Join(std::chrono::milliseconds bound);
  // Waits without bound.
  void JoinForever();

  // Lets a running thread go: the object no longer refers to it.
  void Detach();

  bool Started() const { return state_ != nullptr; }
  bool Running() const;
  // STILL_ACTIVE (259) while the thread runs, then the body's answer; 0
  // without a thread.
  DWORD ExitCode() const;
  // The kernel thread id (0 before it is known or without a thread).
  pid_t Id() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace qm::kernel
