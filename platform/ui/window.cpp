/*
 * Keeps the window model and puts the Win32-style calls on top of it. A handle is a key into one
 * process-wide table; each call looks up its Window there and answers a handle it cannot find with
 * a failure value. The Window holds text, style, position and children, and reports changes to a
 * view if one is attached. CreateWindowModel enters a window into the table and DestroyWindowModel
 * takes it out, and a handle is of use only between the two.
 */
#include "platform/ui/window.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/ui/internal/window_table.h"

namespace qm::ui {
namespace {

// A string_view need not end in a zero byte, so its length goes along as the precision, which
// printf expects to be an int.
void StderrSink(std::string_view line) {
  std::fprintf(stderr, "ui: %.*s\n", static_cast<int>(line.size()), line.data());
}

// Atomic, so the sink can be swapped while another thread reports. It is never null, which lets
// Diagnostic call it without a check.
std::atomic<DiagnosticSink> g_sink{&StderrSink};

}  // namespace

// Returns the sink that was in force, so a caller can put it back later. Null selects stderr
// again.
DiagnosticSink SetDiagnosticSink(DiagnosticSink sink) {
  return g_sink.exchange(sink != nullptr ? sink : &StderrSink);
}

// The pointer is loaded before the call, so a replaced sink may still be running on another thread
// just after the swap and has to remain callable.
void Diagnostic(std::string_view line) { g_sink.load()(line); }

// --- the table ---------------------------------------------------------------

WindowTable& WindowTable::Instance() {
  // Built on first use, so windows made during static initialisation find a finished table.
  static WindowTable table;
  return table;
}

// The table keeps a plain pointer and does not own the window, so Remove has to run before the
// Window is freed.
HWND WindowTable::Add(Window* window, HWND owner) {
  std::lock_guard lock(mutex_);
  // Handles are even numbers from 0x10000 up, never reused, so a stale
  // handle can only miss.
  next_ += 2;
  HWND hwnd = reinterpret_cast<HWND>(next_);
  entries_[next_] = Entry{window, owner, ++sequence_};
  return hwnd;
}

void WindowTable::Remove(HWND hwnd) {
  std::lock_guard lock(mutex_);
  entries_.erase(reinterpret_cast<std::uintptr_t>(hwnd));
}

bool WindowTable::Contains(HWND hwnd) const {
  std::lock_guard lock(mutex_);
  return entries_.count(reinterpret_cast<std::uintptr_t>(hwnd)) != 0;
}

// The lock ends with the call and covers the table alone. The pointer is good only while the
// caller can be sure that the window is not being destroyed.
Window* WindowTable::Find(HWND hwnd) const {
  if (hwnd == nullptr) {
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  auto it = entries_.find(reinterpret_cast<std::uintptr_t>(hwnd));
  return it == entries_.end() ? nullptr : it->second.window;
}

// Gives the window the highest sequence number, which makes it the newest in the eyes of
// LastPopup.
void WindowTable::Touch(HWND hwnd) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(reinterpret_cast<std::uintptr_t>(hwnd));
  if (it != entries_.end()) {
    it->second.sequence = ++sequence_;
  }
}

// The map has no useful order, so every entry is checked for the visible window with this owner
// and the highest sequence. With popups numbered 5 and 7 the second wins, until the first is
// hidden and shown again and gets a higher number. Only direct ownership counts, and with no match
// the owner itself is returned.
HWND WindowTable::LastPopup(HWND owner) const {
  std::lock_guard lock(mutex_);
  HWND best = owner;
  std::uint64_t bestSequence = 0;
  for (const auto& [value, entry] : entries_) {
    if (entry.owner == owner && entry.window->visible() && entry.sequence > bestSequence) {
      best = reinterpret_cast<HWND>(value);
      bestSequence = entry.sequence;
    }
  }
  return best;
}

// --- Window --------------------------------------------------------------------

Window::Window() = default;

// Does nothing if the model was already destroyed. The derived part is gone by now, so an
// OnDestroyWindow override there is not reached from here; a class that needs it calls
// DestroyWindowModel earlier.
Window::~Window() { DestroyWindowModel(); }

// A window has a parent or an owner, not both: given a parent, the owner is dropped. The members
// are filled in before Add, so a window found through the table is complete. The parent's list
// only refers to the child and does not own it.
void Window::CreateWindowModel(Window* parent, HWND owner, int id, DWORD style, DWORD exStyle, std::string text,
                               const RECT& rect) {
  parent_ = parent;
  owner_ = parent != nullptr ? nullptr : owner;
  id_ = id;
  style_ = style;
  exStyle_ = exStyle;
  text_ = std::move(text);
  enabled_ = (style & WS_DISABLED) == 0;
  visible_ = (style & WS_VISIBLE) != 0;
  rect_ = rect;
  hwnd_ = WindowTable::Instance().Add(this, owner_);
  if (parent_ != nullptr) {
    parent_->children_.push_back(this);
  }
}

// The order matters. The hook runs while the handle and the children still work, the view and the
// timers are dealt with while hwnd_ is still valid, and leaving the parent's list comes last. A
// second call returns at once.
void Window::DestroyWindowModel() {
  if (hwnd_ == nullptr) {
    return;
  }
  OnDestroyWindow();
  // Children go first, last made first.
  while (!children_.empty()) {
    // The child takes itself off children_, which is what ends this loop. That works because a
    // child is listed only while it has a handle; without one it would return early and stay in
    // the list.
    children_.back()->DestroyWindowModel();
  }
  NotifyView(Change::Destroyed);
  view_ = nullptr;
  internal::KillTimersOf(hwnd_);
  WindowTable::Instance().Remove(hwnd_);
  hwnd_ = nullptr;
  if (parent_ != nullptr) {
    auto& siblings = parent_->children_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
  }
}

void Window::SetText(std::string text) { StoreText(std::move(text)); }

// Notifies even when the new text equals the old, unlike the setters for the enabled state,
// visibility and position.
void Window::StoreText(std::string text) {
  text_ = std::move(text);
  NotifyView(Change::Text);
}

// The result tells whether the window was disabled before, as EnableWindow expects, and not
// whether anything changed. The style bit follows the flag so that the two agree.
bool Window::SetEnabled(bool enabled) {
  bool wasDisabled = !enabled_;
  if (enabled_ != enabled) {
    enabled_ = enabled;
    style_ = enabled ? (style_ & ~WS_DISABLED) : (style_ | WS_DISABLED);
    NotifyView(Change::Enabled);
  }
  return wasDisabled;
}

bool Window::SetVisible(bool visible) {
  bool wasVisible = visible_;
  if (visible_ != visible) {
    visible_ = visible;
    style_ = visible ? (style_ | WS_VISIBLE) : (style_ & ~WS_VISIBLE);
    // Showing a window makes it the newest popup. Before creation there is no handle and thus no
    // entry to update.
    if (visible && hwnd_ != nullptr) {
      WindowTable::Instance().Touch(hwnd_);
    }
    NotifyView(Change::Visible);
  }
  return wasVisible;
}

void Window::SetRect(const RECT& rect) {
  if (!(rect_ == rect)) {
    rect_ = rect;
    NotifyView(Change::Geometry);
  }
}

// Each rect_ is relative to its parent, so the corners of all ancestors are added up: a child at
// 10,20 in a parent at 100,50 is at 110,70 on the screen. Both edges move alike, which keeps the
// size.
RECT Window::ScreenRect() const {
  RECT r = rect_;
  for (const Window* p = parent_; p != nullptr; p = p->parent_) {
    r.left += p->rect_.left;
    r.right += p->rect_.left;
    r.top += p->rect_.top;
    r.bottom += p->rect_.top;
  }
  return r;
}

// Reported as a style change, so that is the notice on which a view can pick up a new tip.
void Window::SetToolTip(std::string tip) {
  toolTip_ = std::move(tip);
  NotifyView(Change::Style);
}

// The bits in remove go first, so a bit named in both arguments ends up set. The flags are derived
// again from the new style, but the view gets one Style notice and no Visible or Enabled.
void Window::ModifyStyle(DWORD remove, DWORD add) {
  DWORD style = (style_ & ~remove) | add;
  if (style != style_) {
    style_ = style;
    enabled_ = (style & WS_DISABLED) == 0;
    visible_ = (style & WS_VISIBLE) != 0;
    NotifyView(Change::Style);
  }
}

void Window::ModifyExStyle(DWORD remove, DWORD add) {
  DWORD exStyle = (exStyle_ & ~remove) | add;
  if (exStyle != exStyle_) {
    exStyle_ = exStyle;
    NotifyView(Change::Style);
  }
}

// Looks at direct children only, in the order they were made; with duplicate ids the first one
// wins.
Window* Window::child(int id) const {
  for (Window* c : children_) {
    if (c->id_ == id) {
      return c;
    }
  }
  return nullptr;
}

LRESULT Window::WindowProc(UINT /*message*/, WPARAM /*wParam*/, LPARAM /*lParam*/) { return 0; }

// Without a view a change is just stored. Call this after the new state is in place, since the
// view is handed the window to read from.
void Window::NotifyView(Change what, int index) {
  if (view_ != nullptr) {
    view_->OnModelChanged(*this, what, index);
  }
}

Window* FromHandle(HWND hwnd) { return WindowTable::Instance().Find(hwnd); }

std::string WindowText(HWND hwnd) {
  Window* w = FromHandle(hwnd);
  return w != nullptr ? w->text() : std::string();
}

// Returns the number of characters copied without the terminator: "hello" into 4 bytes gives "hel"
// and 3. The check comes first because a maxCount of 0 would turn into a huge size_t after the
// subtraction.
int CopyText(const std::string& text, char* buffer, int maxCount) {
  if (buffer == nullptr || maxCount <= 0) {
    return 0;
  }
  size_t n = std::min(text.size(), static_cast<size_t>(maxCount - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace qm::ui

using qm::ui::FromHandle;
using qm::ui::Window;

BOOL IsWindow(HWND hwnd) { return qm::ui::WindowTable::Instance().Contains(hwnd) ? TRUE : FALSE; }

// A child answers with its parent and a top-level window with its owner, so null can mean either a
// bad handle or a window with neither.
HWND GetParent(HWND hwnd) {
  Window* w = FromHandle(hwnd);
  if (w == nullptr) {
    return nullptr;
  }
  return w->parent() != nullptr ? w->parent()->hwnd() : w->owner();
}

HWND GetDlgItem(HWND dialog, int id) {
  Window* w = FromHandle(dialog);
  Window* c = w != nullptr ? w->child(id) : nullptr;
  return c != nullptr ? c->hwnd() : nullptr;
}

int GetDlgCtrlID(HWND hwnd) {
  Window* w = FromHandle(hwnd);
  return w != nullptr ? w->id() : 0;
}

BOOL SetWindowText(HWND hwnd, const char* text) {
  Window* w = FromHandle(hwnd);
  if (w == nullptr) {
    return FALSE;
  }
  w->SetText(text != nullptr ? text : "");
  return TRUE;
}

int GetWindowText(HWND hwnd, char* buffer, int maxCount) {
  Window* w = FromHandle(hwnd);
  if (w == nullptr) {
    // The buffer is emptied for a bad handle too, so a caller that ignores the result does not
    // read garbage.
    if (buffer != nullptr && maxCount > 0) {
      buffer[0] = '\0';
    }
    return 0;
  }
  return qm::ui::CopyText(w->text(), buffer, maxCount);
}

int GetWindowTextLength(HWND hwnd) {
  Window* w = FromHandle(hwnd);
  return w != nullptr ? static_cast<int>(w->text().size()) : 0;
}

// TRUE means that the window was disabled before. FALSE covers both an enabled window and a bad
// handle, so the result does not show success.
BOOL EnableWindow(HWND hwnd, BOOL enable) {
  Window* w = FromHandle(hwnd);
  return w != nullptr && w->SetEnabled(enable != FALSE) ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hwnd) {
  Window* w = FromHandle(hwnd);
  return w != nullptr && w->enabled() ? TRUE : FALSE;
}

BOOL ShowWindow(HWND hwnd, int command) {
  Window* w = FromHandle(hwnd);
  if (w == nullptr) {
    return FALSE;
  }
  return w->SetVisible(command != SW_HIDE) ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hwnd) {
  // Visible only when it and every parent are.
  for (Window* w = FromHandle(hwnd); w != nullptr; w = w->parent()) {
    if (!w->visible()) {
      return FALSE;
    }
    // The top of the parent chain ends the walk with TRUE, so the FALSE after the loop is reached
    // only if the handle names no window.
    if (w->parent() == nullptr) {
      return TRUE;
    }
  }
  return FALSE;
}

// Moving comes first and keeps the size; sizing then counts from the new corner. A rectangle
// 10,10,60,30 moved to 100,100 with SWP_NOSIZE becomes 100,100,150,120. The position is relative
// to the parent, and SWP_SHOWWINDOW wins over SWP_HIDEWINDOW.
BOOL SetWindowPos(HWND hwnd, HWND /*insertAfter*/, int x, int y, int cx, int cy, UINT flags) {
  Window* w = FromHandle(hwnd);
  if (w == nullptr) {
    return FALSE;
  }
  RECT r = w->rect();
  if ((flags & SWP_NOMOVE) == 0) {
    LONG width = r.width();
    LONG height = r.height();
    r.left = x;
    r.top = y;
    r.right = x + width;
    r.bottom = y + height;
  }
  if ((flags & SWP_NOSIZE) == 0) {
    r.right = r.left + cx;
    r.bottom = r.top + cy;
  }
  w->SetRect(r);
  if ((flags & SWP_SHOWWINDOW) != 0) {
    w->SetVisible(true);
  } else if ((flags & SWP_HIDEWINDOW) != 0) {
    w->SetVisible(false);
  }
  return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int cx, int cy, BOOL /*repaint*/) {
  return SetWindowPos(hwnd, nullptr, x, y, cx, cy, SWP_NOZORDER);
}

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  Window* w = FromHandle(hwnd);
  if (w == nullptr || rect == nullptr) {
    return FALSE;
  }
  *rect = w->ScreenRect();
  return TRUE;
}

// No frame is modelled, so the client area is as large as the window and starts at 0,0.
BOOL GetClientRect(HWND hwnd, RECT* rect) {
  Window* w = FromHandle(hwnd);
  if (w == nullptr || rect == nullptr) {
    return FALSE;
  }
  *rect = RECT{0, 0, w->rect().width(), w->rect().height()};
  return TRUE;
}

// Since the client area starts at the window's own corner, adding the screen position is enough:
// 5,5 in a window at 110,70 becomes 115,75. ScreenToClient subtracts the same corner.
BOOL ClientToScreen(HWND hwnd, POINT* point) {
  Window* w = FromHandle(hwnd);
  if (w == nullptr || point == nullptr) {
    return FALSE;
  }
  RECT r = w->ScreenRect();
  point->x += r.left;
  point->y += r.top;
  return TRUE;
}

BOOL ScreenToClient(HWND hwnd, POINT* point) {
  Window* w = FromHandle(hwnd);
  if (w == nullptr || point == nullptr) {
    return FALSE;
  }
  RECT r = w->ScreenRect();
  point->x -= r.left;
  point->y -= r.top;
  return TRUE;
}

// LastPopup returns its argument when it finds no popup, so a bad handle has to be turned away
// here or it would come back as if it were valid.
HWND GetLastActivePopup(HWND hwnd) {
  if (!IsWindow(hwnd)) {
    return nullptr;
  }
  return qm::ui::WindowTable::Instance().LastPopup(hwnd);
}
