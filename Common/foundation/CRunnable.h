// CRunnable: the thread base of the service's long-running workers.
//
// A worker derives from CRunnable, supplies run() and is driven by start()
// and stop(). No thread is ever killed: stop() asks (the stop-requested flag
// and the stop event below, plus whatever events the worker signals itself
// before calling stop), waits up to its bound, and past the bound logs, marks
// the worker terminated and reports the exit code 0xFFFFFFFF; the thread then
// finishes on its own. run() loops must therefore wait on a stop event (their
// own, or stopEvent()) or poll isStopRequested().
//
// Lifetime: the thread uses the object, so the object must outlive it. A
// derived worker whose thread uses the derived class's members stops that
// thread in its own destructor and then calls joinOrEndProcess. The base
// destructor stops with 1,000 ms and does the same. Memory is never freed
// under a running thread and no destructor waits for ever: a thread still
// running kExitBoundMs later is logged and the process ends with status 1
// (a service that cannot stop must not stay "running").
//
// start() and stop() are called from one controlling thread at a time; the
// flags are atomics read by the worker.
#pragma once

#include <atomic>
#include <memory>

#include "platform/base/hresult.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/thread.h"

class CRunnable {
 public:
  CRunnable();
  virtual ~CRunnable();
  CRunnable(const CRunnable&) = delete;
  CRunnable& operator=(const CRunnable&) = delete;

  // The thread's body, called with a null parameter; answers the thread's
  // exit code.
  virtual DWORD run(void* param) = 0;
  // E_UNEXPECTED when a thread exists (started and not yet stopped), or when
  // the thread of an earlier stop that ran out of time is still finishing.
  // Otherwise clears both flags, resets the stop event and starts the thread
  // (it runs only once the object has recorded it); S_OK, or the HRESULT of
  // the system's error when no thread can be created.
  virtual HRESULT start();
  // E_UNEXPECTED without a thread. Otherwise sets stop requested and the stop
  // event and waits up to milliseconds (INFINITE allowed) for the thread to
  // end. Ended: its exit code is kept and terminated is cleared. Not ended:
  // logged, terminated is set, the exit code is 0xFFFFFFFF and the thread is
  // left to finish. Either way the object has no thread afterwards; S_OK.
  // Stop requested stays set until the next start.
  virtual HRESULT stop(DWORD milliseconds);

  bool isStopRequested() const { return m_bStopRequested.load(std::memory_order_acquire); }
  bool isTerminated() const { return m_bTerminated.load(std::memory_order_acquire); }
  // Whether a thread exists (started and not yet stopped; it may have
  // returned already).
  bool hasThread() const { return m_bHasThread.load(std::memory_order_acquire); }
  // STILL_ACTIVE (259) while a thread exists and has not returned; after
  // stop, the thread's answer, or 0xFFFFFFFF when stop ran out of time; 0
  // before the first start.
  DWORD getExitCode() const;
  DWORD getThreadId() const { return m_dwThreadId.load(std::memory_order_acquire); }
  // Waits up to milliseconds (INFINITE allowed) until no thread of this
  // object runs, including one that a stop left to finish; true when none
  // runs. A derived worker's destructor uses it before its members go.
  bool waitForExit(DWORD milliseconds);
  // A manual-reset event that stop() sets and start() resets, for run loops
  // that have no stop event of their own.
  HANDLE stopEvent() const { return m_hStopEvent.get(); }

  // How long joinOrEndProcess waits for the thread.
  static constexpr DWORD kExitBoundMs = 10000;
  // Waits up to kExitBoundMs until no thread of this object runs; past it,
  // logs the stuck thread as `owner`'s and ends the process with status 1.
  void joinOrEndProcess(const char* owner);

 protected:
  std::atomic<bool> m_bStopRequested{false};
  std::atomic<bool> m_bTerminated{false};

 private:
  std::unique_ptr<qm::kernel::Thread> m_thread;     // the running thread
  std::unique_ptr<qm::kernel::Thread> m_abandoned;  // past a stop's bound, still finishing
  std::atomic<bool> m_bHasThread{false};  // m_thread is set (readable from any thread)
  std::atomic<DWORD> m_dwThreadId{0};
  DWORD m_dwExitCode = 0;
  qm::kernel::UniqueHandle m_hStopEvent;
};

// The thread procedure that start() runs: a null object ends with exit code
// 0xFFFFFFFF; otherwise the object's run(nullptr) and its answer.
unsigned runnableThreadProc(void* object);

// Logs that `owner`'s thread did not end within boundMs, then ends the
// process with status 1 (no thread is killed, and none is waited for
// without end).
[[noreturn]] void EndProcessForStuckThread(const char* owner, unsigned threadId, DWORD boundMs);
