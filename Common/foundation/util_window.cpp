#include "Common/foundation/util_window.h"

#include <optional>
#include <string>

#include "platform/ui/dialog.h"
#include "platform/ui/resources.h"
#include "platform/ui/window.h"

namespace {

// The start of a span of `size` centred in [from, from + extent).
LONG Centred(LONG from, LONG extent, LONG size) { return from + (extent - size) / 2; }

}  // namespace

void centerWindow(HWND window, bool onScreen) {
  qm::ui::Window* w = qm::ui::FromHandle(window);
  if (w == nullptr) {
    return;
  }
  RECT rect;
  GetWindowRect(window, &rect);
  const LONG width = rect.width();
  const LONG height = rect.height();
  const RECT screen = qm::ui::CurrentDialogHost().ScreenRect();

  HWND parent = GetParent(window);
  LONG left = Centred(screen.left, screen.width(), width);
  LONG top = Centred(screen.top, screen.height(), height);
  if (!onScreen && parent != nullptr) {
    RECT area;
    GetClientRect(parent, &area);
    POINT origin{0, 0};
    ClientToScreen(parent, &origin);
    LONG x = origin.x + (area.width() - width) / 2;
    if (area.width() > width && x + width <= screen.right) {
      left = x;
    }
    LONG y = origin.y + (area.height() - height) / 2;
    if (area.height() > height && y + height <= screen.bottom) {
      top = y;
    }
  }
  if (w->parent() != nullptr) {
    POINT p{left, top};
    ScreenToClient(w->parent()->hwnd(), &p);
    left = p.x;
    top = p.y;
  }
  SetWindowPos(window, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void switchToWindow(HWND window) {
  if (!IsWindow(window)) {
    return;
  }
  SetForegroundWindow(GetLastActivePopup(window));
}

void setWindowTextChecked(HWND window, const char* text) {
  if (window != nullptr && IsWindow(window)) {
    SetWindowText(window, text);
  }
}

void setWindowTextFromResource(HWND window, UINT stringId) {
  std::optional<std::string> text = qm::ui::LoadStringText(stringId);
  if (text) {
    setWindowTextChecked(window, text->c_str());
  }
}
