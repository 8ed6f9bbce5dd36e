#include "platform/ui/dialog.h"

#include <atomic>
#include <string>

#include "platform/ui/internal/window_table.h"

namespace qm::ui {
namespace {

// Shows nothing: every modal dialog ends with IDCANCEL, logged.
class HeadlessHost : public DialogHost {
 public:
  DialogBaseUnits BaseUnits(const DialogFont&) override { return DialogBaseUnits{6, 13}; }
  RECT ScreenRect() override { return RECT{0, 0, 1920, 1080}; }
  void CreateView(Dialog&) override {}
  void RunModal(Dialog& dialog) override {
    Diagnostic("no dialog host: dialog " + std::to_string(dialog.Template().id) + " ended with IDCANCEL");
    dialog.EndDialog(IDCANCEL);
  }
  void CreateSheetView(PropertySheet&) override {}
  void DestroyView(Window&) override {}
  void Activate(Window&) override {}
};

HeadlessHost g_headless;
std::atomic<DialogHost*> g_host{nullptr};

// A top-level window of `size` centred on the owner, or on the screen.
RECT PlaceTopLevel(SIZE size, HWND owner, DialogHost& host) {
  RECT around = host.ScreenRect();
  if (Window* o = FromHandle(owner)) {
    around = o->ScreenRect();
  }
  LONG left = around.left + (around.width() - size.cx) / 2;
  LONG top = around.top + (around.height() - size.cy) / 2;
  return RECT{left, top, left + size.cx, top + size.cy};
}

}  // namespace

DialogHost* BindDialogHost(DialogHost* host) { return g_host.exchange(host); }

DialogHost& CurrentDialogHost() {
  DialogHost* host = g_host.load();
  return host != nullptr ? *host : g_headless;
}

Dialog::Dialog(const DialogTemplate& tmpl, HWND owner) : template_(&tmpl), ownerAtStart_(owner) {}

Dialog::~Dialog() { DestroyWindowModel(); }

bool Dialog::CreateDialogWindow(Window* parent, HWND owner) {
  if (exists() || (owner != nullptr && !IsWindow(owner))) {
    return false;
  }
  DialogHost& host = CurrentDialogHost();
  DialogBaseUnits base = host.BaseUnits(template_->font);
  RECT size = MapDialogRect(RECT{0, 0, template_->cx, template_->cy}, base);
  RECT rect = parent != nullptr ? size : PlaceTopLevel(SIZE{size.right, size.bottom}, owner, host);
  DWORD style = (template_->style & ~WS_VISIBLE) | (parent != nullptr ? WS_CHILD : 0);
  controls_.clear();
  ended_ = false;
  result_ = 0;
  CreateWindowModel(parent, owner, parent != nullptr ? template_->id : 0, style, 0, template_->caption, rect);
  for (const ControlTemplate& ct : template_->controls) {
    std::unique_ptr<Control> control = MakeControl(ct.kind);
    control->Create(*this, ct, MapDialogRect(RECT{ct.x, ct.y, ct.x + ct.cx, ct.y + ct.cy}, base));
    controls_.push_back(std::move(control));
  }
  host.CreateView(*this);
  WindowProc(WM_INITDIALOG, 0, 0);
  return true;
}

INT_PTR Dialog::DoModal() {
  if (exists()) {
    return -1;
  }
  modal_ = true;
  if (!CreateDialogWindow(nullptr, ownerAtStart_)) {
    modal_ = false;
    return -1;
  }
  DialogHost& host = CurrentDialogHost();
  if (!ended_ && exists()) {
    SetVisible(true);
    host.RunModal(*this);
  }
  if (!ended_) {
    Diagnostic("dialog " + std::to_string(template_->id) + " left its modal loop without EndDialog");
    result_ = IDCANCEL;
    ended_ = true;
  }
  if (exists()) {
    host.DestroyView(*this);
    DestroyWindowModel();
  }
  modal_ = false;
  return result_;
}

BOOL Dialog::Create(HWND owner) {
  if (exists()) {
    return FALSE;
  }
  modal_ = false;
  if (!CreateDialogWindow(nullptr, owner != nullptr ? owner : ownerAtStart_)) {
    return FALSE;
  }
  if (exists() && (template_->style & WS_VISIBLE) != 0) {
    SetVisible(true);
  }
  return TRUE;
}

void Dialog::EndDialog(INT_PTR result) {
  result_ = result;
  ended_ = true;
  if (!modal_ && exists()) {
    // A modeless dialog goes at once; its control objects stay until the
    // dialog is made again or deleted, so a handler on the stack returns safely.
    CurrentDialogHost().DestroyView(*this);
    DestroyWindowModel();
  }
}

void Dialog::OnDestroyWindow() { OnDestroy(); }

void Dialog::MapCommand(int id, UINT code, CommandHandler handler) {
  commands_[{static_cast<WORD>(id), static_cast<WORD>(code)}] = std::move(handler);
}

void Dialog::MapNotify(int id, UINT code, NotifyHandler handler) { notifies_[{id, code}] = std::move(handler); }

void Dialog::MapMessage(UINT message, MessageHandler handler) { messages_[message] = std::move(handler); }

LRESULT Dialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (auto it = messages_.find(message); it != messages_.end()) {
    // Copied: the handler may change the map.
    MessageHandler handler = it->second;
    return handler(wParam, lParam);
  }
  switch (message) {
    case WM_INITDIALOG:
      return OnInitDialog();
    case WM_COMMAND: {
      WORD id = LOWORD(wParam);
      WORD code = HIWORD(wParam);
      if (auto it = commands_.find({id, code}); it != commands_.end()) {
        CommandHandler handler = it->second;
        handler();
        return 0;
      }
      if (code == BN_CLICKED && id == IDOK) {
        OnOK();
      } else if (code == BN_CLICKED && id == IDCANCEL) {
        OnCancel();
      }
      return 0;
    }
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lParam);
      if (header == nullptr) {
        return 0;
      }
      if (auto it = notifies_.find({static_cast<int>(header->idFrom), header->code}); it != notifies_.end()) {
        NotifyHandler handler = it->second;
        return handler(*header);
      }
      return 0;
    }
    case WM_CLOSE:
      return WindowProc(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    default:
      return 0;
  }
}

void Dialog::UserPressEnter() {
  if (!exists()) {
    return;
  }
  int id = IDOK;
  for (Window* child : children()) {
    auto* button = dynamic_cast<Button*>(child);
    if (button != nullptr && button->kind() == ControlKind::PushButton && button->IsDefault()) {
      id = button->id();
      break;
    }
  }
  Window* target = child(id);
  if (target != nullptr && (!target->enabled() || !target->visible())) {
    return;
  }
  WindowProc(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
             reinterpret_cast<LPARAM>(target != nullptr ? target->hwnd() : nullptr));
}

void Dialog::UserCancel() {
  if (exists()) {
    Window* cancel = child(IDCANCEL);
    WindowProc(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
               reinterpret_cast<LPARAM>(cancel != nullptr ? cancel->hwnd() : nullptr));
  }
}

}  // namespace qm::ui

using qm::ui::FromHandle;
using qm::ui::Window;

BOOL EndDialog(HWND dialog, INT_PTR result) {
  auto* d = qm::ui::FromHandleAs<qm::ui::Dialog>(dialog);
  if (d == nullptr) {
    return FALSE;
  }
  d->EndDialog(result);
  return TRUE;
}

BOOL DestroyWindow(HWND hwnd) {
  Window* w = FromHandle(hwnd);
  if (w == nullptr) {
    return FALSE;
  }
  if (w->parent() == nullptr) {
    qm::ui::CurrentDialogHost().DestroyView(*w);
  }
  w->DestroyWindowModel();
  return TRUE;
}

BOOL SetForegroundWindow(HWND hwnd) {
  Window* w = FromHandle(hwnd);
  if (w == nullptr) {
    return FALSE;
  }
  qm::ui::CurrentDialogHost().Activate(*w);
  return TRUE;
}
