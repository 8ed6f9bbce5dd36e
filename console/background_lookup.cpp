/*
 * Runs one resolver call on a detached thread and hands the answer to a window. The worker and the
 * caller share one BackgroundLookup: the worker stores the answer under the mutex, then posts the
 * window's message, and the window calls Result() in response. A process-wide counter covers each
 * worker from just before its thread starts until its captures are released.
 */
#include "console/background_lookup.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "Common/foundation/ProLogger.h"
#include "console/module.h"
#include "platform/com/rpc/apartment.h"
#include "platform/ui/message_loop.h"

namespace console {
namespace {

std::atomic<int> g_running{0};

}  // namespace

std::shared_ptr<BackgroundLookup> BackgroundLookup::Start(std::string address, HWND window,
                                                          UINT message, Resolve resolve,
                                                          const char* who) {
  auto lookup = std::make_shared<BackgroundLookup>();
  // Counted before the thread exists, so Running() cannot miss a worker that has just started; the
  // catch block takes the count back.
  g_running.fetch_add(1);
  try {
    // Keeps the module loaded while the thread runs its code.
    auto moduleLock = std::make_unique<ModuleLock>();
    std::thread([lookup, address = std::move(address), window, message,
                 resolve = std::move(resolve), moduleLock = std::move(moduleLock)]() mutable {
      {
        const HRESULT init = CoInitialize(nullptr);
        Answer answer = resolve(address);
        {
          // The answer is stored before the message is posted, so a window that handles the
          // message finds Result() filled.
          std::lock_guard<std::mutex> lock(lookup->m_mutex);
          lookup->m_answer = std::move(answer);
        }
        // Dropped when the window has closed meanwhile.
        PostMessage(window, message, 0, 0);
        // Only a successful CoInitialize, S_FALSE included, may be balanced by CoUninitialize.
        if (SUCCEEDED(init)) CoUninitialize();
        // The captures are released by hand before the count drops. Once Running() no longer
        // counts this worker, it holds neither the resolver, the shared state nor the module lock.
        resolve = nullptr;
        lookup.reset();
        moduleLock.reset();
      }
      g_running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    g_running.fetch_sub(1);
    g_Logger.logEvent(ProLogger::eError, "%s: the DNS lookup cannot start: %s", who, e.what());
    return nullptr;
  }
  return lookup;
}

std::optional<BackgroundLookup::Answer> BackgroundLookup::Result() const {
  // The copy is made under the lock because the worker may be storing the answer at the same
  // moment; before that the result is empty.
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_answer;
}

int BackgroundLookup::Running() { return g_running.load(); }

}  // namespace console
