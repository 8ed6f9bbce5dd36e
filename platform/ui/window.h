// The window table and the model every window shares.
//
// A Window is the model of one window: its handle, parent, control id,
// style, text, enabled and visible state and its rectangle. It exists as a
// C++ object before and after its window: the handle is made when the window
// is created and withdrawn when it is destroyed, and handles are never
// reused. Every call that takes an HWND looks the handle up in the process's
// table first, so a handle of a closed window is refused (IsWindow is FALSE)
// and never dereferenced.
//
// Thread rules: windows are created, changed and destroyed on the GUI thread
// only (the thread of the bound MessageLoop). From any other thread only
// IsWindow, PostMessage, SetTimer and KillTimer may be called.
//
// Views: a binding (the Qt view, a test host) attaches a WindowView to each
// window it renders; the model calls it after every change with what changed,
// and the view re-reads what it shows. User input comes back through the
// controls' User* calls (controls.h), which change the model and raise the
// notifications a user's action raises.
//
// Coordinates are pixels: a top-level window's rectangle is in screen
// coordinates, a child's in its parent's client coordinates. The model has no
// frame: a window's client area is its whole rectangle.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/export.h"
#include "platform/ui/ui_types.h"

namespace qm::ui {

class Window;

// What changed in a window's model.
enum class Change {
  Created,    // the window exists now (its handle is valid)
  Destroyed,  // the window is being destroyed; the view lets go of it
  Text,       // window text / caption
  Enabled,
  Visible,
  Geometry,
  Style,      // style bits (read-only edit, default button ...)
  State,      // control state: check, selection, position, address fields ...
  Items,      // the items or columns of a list, combo or list view
  Focus,
};

class QM_UI_API WindowView {
 public:
  virtual ~WindowView() = default;
  // Called on the GUI thread after the model changed. `index` names the item
  // for changes of one item of a list (-1: all or not applicable).
  virtual void OnModelChanged(Window& window, Change what, int index) = 0;
};

class QM_UI_API Window {
 public:
  Window();
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Null until the window is created, and again once it is destroyed.
  HWND hwnd() const { return hwnd_; }
  bool exists() const { return hwnd_ != nullptr; }
  Window* parent() const { return parent_; }
  // The owner of a top-level window (dialogs, sheets); null for children.
  HWND owner() const { return owner_; }
  int id() const { return id_; }
  DWORD style() const { return style_; }
  DWORD exStyle() const { return exStyle_; }

  const std::string& text() const { return text_; }
  // A program sets the text (SetWindowText). Controls add their own rules
  // (an edit raises EN_CHANGE for it, a combo box selects the matching item).
  virtual void SetText(std::string text);

  bool enabled() const { return enabled_; }
  // Answers whether it was disabled before (EnableWindow).
  bool SetEnabled(bool enabled);
  bool visible() const { return visible_; }
  // Answers whether it was visible before (ShowWindow).
  bool SetVisible(bool visible);
  RECT rect() const { return rect_; }
  void SetRect(const RECT& rect);
  // The rectangle in screen coordinates.
  RECT ScreenRect() const;
  // The tip a view shows while the pointer rests on the window (TTM_ADDTOOL).
  const std::string& toolTip() const { return toolTip_; }
  void SetToolTip(std::string tip);
  void ModifyStyle(DWORD remove, DWORD add);
  void ModifyExStyle(DWORD remove, DWORD add);

  // The child windows in creation order; the child with a control id.
  const std::vector<Window*>& children() const { return children_; }
  Window* child(int id) const;
  template <class T>
  T* item(int id) const {
    return dynamic_cast<T*>(child(id));
  }

  void SetView(WindowView* view) { view_ = view; }
  WindowView* view() const { return view_; }

  // Handles a message sent or posted to the window (GUI thread). The base
  // answers 0.
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

  // Destroys the window (children first): their handles are withdrawn, their
  // timers killed, their views told. The object stays.
  void DestroyWindowModel();

 protected:
  // Makes the window: registers its handle. A child becomes the last child of
  // `parent`; a top-level window may have an owner.
  void CreateWindowModel(Window* parent, HWND owner, int id, DWORD style, DWORD exStyle, std::string text,
                         const RECT& rect);
  // Tells the view (when there is one).
  void NotifyView(Change what, int index = -1);
  // Called by DestroyWindowModel before the children go (WM_DESTROY).
  virtual void OnDestroyWindow() {}
  // Stores the text and tells the view, without the rules of SetText.
  void StoreText(std::string text);

 private:
  HWND hwnd_ = nullptr;
  Window* parent_ = nullptr;
  HWND owner_ = nullptr;
  int id_ = 0;
  DWORD style_ = 0;
  DWORD exStyle_ = 0;
  std::string text_;
  std::string toolTip_;
  bool enabled_ = true;
  bool visible_ = false;
  RECT rect_;
  std::vector<Window*> children_;
  WindowView* view_ = nullptr;
};

// The window of a handle, or null for a handle that names no live window.
// GUI thread only.
QM_UI_API Window* FromHandle(HWND hwnd);
template <class T>
T* FromHandleAs(HWND hwnd) {
  return dynamic_cast<T*>(FromHandle(hwnd));
}

// The text of a window, empty for a bad handle.
QM_UI_API std::string WindowText(HWND hwnd);

// Where diagnostics of the window layer go (a dropped posted message, a
// dialog without a host ...). By default they go to standard error; a
// module routes them to its own log.
using DiagnosticSink = void (*)(std::string_view line);
QM_UI_API DiagnosticSink SetDiagnosticSink(DiagnosticSink sink);
QM_UI_API void Diagnostic(std::string_view line);

}  // namespace qm::ui

// --- the Win32 window calls (GUI thread unless said otherwise) --------------

// Any thread.
QM_UI_API BOOL IsWindow(HWND hwnd);

// GUI thread.
QM_UI_API HWND GetParent(HWND hwnd);
QM_UI_API HWND GetDlgItem(HWND dialog, int id);
QM_UI_API int GetDlgCtrlID(HWND hwnd);
QM_UI_API BOOL SetWindowText(HWND hwnd, const char* text);
// Copies at most maxCount-1 bytes and a NUL; answers the bytes copied.
QM_UI_API int GetWindowText(HWND hwnd, char* buffer, int maxCount);
QM_UI_API int GetWindowTextLength(HWND hwnd);
// Answers nonzero when the window was disabled before.
QM_UI_API BOOL EnableWindow(HWND hwnd, BOOL enable);
QM_UI_API BOOL IsWindowEnabled(HWND hwnd);
// Answers nonzero when the window was visible before.
QM_UI_API BOOL ShowWindow(HWND hwnd, int command);
QM_UI_API BOOL IsWindowVisible(HWND hwnd);
QM_UI_API BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
QM_UI_API BOOL MoveWindow(HWND hwnd, int x, int y, int cx, int cy, BOOL repaint);
// Screen coordinates.
QM_UI_API BOOL GetWindowRect(HWND hwnd, RECT* rect);
// Client coordinates: (0, 0, width, height).
QM_UI_API BOOL GetClientRect(HWND hwnd, RECT* rect);
QM_UI_API BOOL ClientToScreen(HWND hwnd, POINT* point);
QM_UI_API BOOL ScreenToClient(HWND hwnd, POINT* point);
QM_UI_API BOOL DestroyWindow(HWND hwnd);
// The most recently shown top-level window owned by `hwnd` that still
// exists, or `hwnd` itself.
QM_UI_API HWND GetLastActivePopup(HWND hwnd);
// Asks the host to bring the window to the front.
QM_UI_API BOOL SetForegroundWindow(HWND hwnd);
QM_UI_API HWND SetFocus(HWND hwnd);
QM_UI_API HWND GetFocus();
