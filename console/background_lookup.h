// A reverse-DNS lookup on a worker thread for a window (the event dialog of
// the Training Data list, the event-details page). The worker enters COM,
// makes the resolver call, keeps the answer in the state it shares with the
// window, and posts a message to the window, which then reads the answer.
// Once the window has closed the message is dropped and the state goes with
// the worker. The snap-in stays loaded while a worker runs its code.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/hresult.h"
#include "platform/ui/ui_types.h"

namespace console {

class BackgroundLookup {
 public:
  struct Answer {
    HRESULT result = E_FAIL;
    bool created = false;  // the resolver object could be made
    std::string name;
  };
  // The call the worker makes for the address (inside COM on its thread).
  using Resolve = std::function<Answer(const std::string& address)>;

  // Starts the worker for `address`; it posts `message` to `window` when it
  // has the answer. Null when its thread cannot start (logged under `who`).
  static std::shared_ptr<BackgroundLookup> Start(std::string address, HWND window, UINT message,
                                                 Resolve resolve, const char* who);

  // The answer once the worker has it.
  std::optional<Answer> Result() const;

  // Workers whose thread still runs, of every window.
  static int Running();

 private:
  mutable std::mutex m_mutex;
  std::optional<Answer> m_answer;
};

}  // namespace console
