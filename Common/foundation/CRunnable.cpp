#include "Common/foundation/CRunnable.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "Common/foundation/ProLogger.h"

namespace {

constexpr DWORD kKilledExitCode = 0xFFFFFFFFu;

// Holds a new thread until start() has recorded it ("created suspended").
struct StartGate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard<std::mutex> guard(mutex);
    open = true;
    cv.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
};

}  // namespace

unsigned runnableThreadProc(void* object) {
  if (object == nullptr) return kKilledExitCode;
  return static_cast<CRunnable*>(object)->run(nullptr);
}

CRunnable::CRunnable() : m_hStopEvent(CreateEvent(nullptr, TRUE, FALSE, nullptr)) {}

CRunnable::~CRunnable() {
  stop(1000);
  joinOrEndProcess("CRunnable");
}

void EndProcessForStuckThread(const char* owner, unsigned threadId, DWORD boundMs) {
  g_Logger.logEvent(ProLogger::eError,
                    "%s: thread %u did not end within %u ms; the process ends with status 1",
                    owner, threadId, static_cast<unsigned>(boundMs));
  std::fprintf(stderr, "%s: thread %u did not end within %u ms; the process ends with status 1\n",
               owner, threadId, static_cast<unsigned>(boundMs));
  std::fflush(nullptr);
  ::_exit(1);
}

void CRunnable::joinOrEndProcess(const char* owner) {
  if (waitForExit(kExitBoundMs)) return;
  // The thread still uses this object: its memory cannot go, and waiting
  // without end would leave the process hung.
  const qm::kernel::Thread* stuck = m_thread ? m_thread.get() : m_abandoned.get();
  EndProcessForStuckThread(owner, stuck ? static_cast<unsigned>(stuck->Id()) : 0u, kExitBoundMs);
}

bool CRunnable::waitForExit(DWORD milliseconds) {
  for (qm::kernel::Thread* t : {m_thread.get(), m_abandoned.get()}) {
    if (t == nullptr) continue;
    if (milliseconds == INFINITE) {
      t->JoinForever();
    } else if (!t->Join(std::chrono::milliseconds(milliseconds))) {
      return false;
    }
  }
  return true;
}

HRESULT CRunnable::start() {
  if (m_thread) return E_UNEXPECTED;
  if (m_abandoned) {
    if (m_abandoned->Running()) {
      g_Logger.logEvent(ProLogger::eError,
                        "CRunnable::start: thread %u of the last stop is still running",
                        static_cast<unsigned>(m_abandoned->Id()));
      return E_UNEXPECTED;
    }
    m_abandoned->Join(std::chrono::milliseconds(0));
    m_abandoned.reset();
  }
  m_bStopRequested.store(false, std::memory_order_release);
  m_bTerminated.store(false, std::memory_order_release);
  if (m_hStopEvent) ResetEvent(m_hStopEvent.get());

  auto gate = std::make_shared<StartGate>();
  auto thread = std::make_unique<qm::kernel::Thread>();
  if (!thread->Start([this, gate]() -> DWORD {
        gate->Pass();
        return runnableThreadProc(this);
      })) {
    DWORD error = GetLastError();
    return HRESULT_FROM_WIN32(error != ERROR_SUCCESS ? error : ERROR_NOT_ENOUGH_MEMORY);
  }
  while (thread->Id() == 0) std::this_thread::yield();
  m_dwThreadId.store(static_cast<DWORD>(thread->Id()), std::memory_order_release);
  m_thread = std::move(thread);
  m_bHasThread.store(true, std::memory_order_release);
  gate->Open();
  return S_OK;
}

HRESULT CRunnable::stop(DWORD milliseconds) {
  if (!m_thread) return E_UNEXPECTED;
  m_bStopRequested.store(true, std::memory_order_release);
  if (m_hStopEvent) SetEvent(m_hStopEvent.get());
  bool ended;
  if (milliseconds == INFINITE) {
    m_thread->JoinForever();
    ended = true;
  } else {
    ended = m_thread->Join(std::chrono::milliseconds(milliseconds));
  }
  if (ended) {
    m_dwExitCode = m_thread->ExitCode();
    m_bTerminated.store(false, std::memory_order_release);
    m_bHasThread.store(false, std::memory_order_release);
    m_thread.reset();
  } else {
    g_Logger.logEvent(
        ProLogger::eError, "CRunnable::stop: thread %u did not end within %u ms; marked terminated",
        static_cast<unsigned>(m_dwThreadId.load()), static_cast<unsigned>(milliseconds));
    m_dwExitCode = kKilledExitCode;
    m_bTerminated.store(true, std::memory_order_release);
    m_bHasThread.store(false, std::memory_order_release);
    m_abandoned = std::move(m_thread);
  }
  return S_OK;
}

DWORD CRunnable::getExitCode() const {
  if (m_thread) return m_thread->ExitCode();
  return m_dwExitCode;
}
