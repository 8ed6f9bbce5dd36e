// The process's window table: handle -> live window.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/ui/window.h"

namespace qm::ui {

class WindowTable {
 public:
  static WindowTable& Instance();
  HWND Add(Window* window, HWND owner);
  void Remove(HWND hwnd);
  bool Contains(HWND hwnd) const;
  // GUI thread: the window may be used only there.
  Window* Find(HWND hwnd) const;
  // The window was shown: it becomes the owner's latest pop-up.
  void Touch(HWND hwnd);
  HWND LastPopup(HWND owner) const;

 private:
  struct Entry {
    Window* window;
    HWND owner;
    std::uint64_t sequence;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::uintptr_t, Entry> entries_;
  std::uintptr_t next_ = 0x10000;
  std::uint64_t sequence_ = 0;
};

// Bounded copy with a NUL: at most maxCount-1 bytes; answers the bytes copied.
int CopyText(const std::string& text, char* buffer, int maxCount);

namespace internal {
// Stops every timer of a window that is being destroyed.
void KillTimersOf(HWND hwnd);
}  // namespace internal

}  // namespace qm::ui
