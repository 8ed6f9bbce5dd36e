/*
 * Runs dialogs as window models built from templates, while a DialogHost supplies the views and
 * the modal loop. Creation builds the window and its controls, asks the host for a view and then
 * sends WM_INITDIALOG; after that WindowProc routes messages to mapped handlers or to the On*
 * methods. DoModal stays in the host's loop and tears the dialog down itself, so EndDialog only
 * records a modal result but destroys a modeless window at once. Keyboard input is resolved over
 * the children in their order. The Win32-named functions at the end turn handles into these
 * objects and forward the call.
 */
#include "platform/ui/dialog.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/base/text.h"
#include "platform/ui/internal/window_table.h"

namespace qm::ui {
namespace {

// Shows nothing: every modal dialog ends with IDCANCEL, logged.
class HeadlessHost : public DialogHost {
 public:
  DialogBaseUnits BaseUnits(const DialogFont&) override { return DialogBaseUnits{6, 13}; }
  RECT ScreenRect() override { return RECT{0, 0, 1920, 1080}; }
  void CreateView(Dialog&) override {}
  // Returning at once is enough: EndDialog only stores the result of a modal dialog, and DoModal
  // destroys the window after this call.
  void RunModal(Dialog& dialog) override {
    Diagnostic("no dialog host: dialog " + std::to_string(dialog.Template().id) + " ended with IDCANCEL");
    dialog.EndDialog(IDCANCEL);
  }
  void CreateSheetView(PropertySheet&) override {}
  void DestroyView(Window&) override {}
  void Activate(Window&) override {}
};

HeadlessHost g_headless;

// Decides by control kind alone; a child window that is not a Control never counts as taking
// input.
bool TakesInput(const Window& w) {
  const auto* c = dynamic_cast<const Control*>(&w);
  if (c == nullptr) {
    return false;
  }
  switch (c->kind()) {
    case ControlKind::Static:
    case ControlKind::Icon:
    case ControlKind::Group:
    case ControlKind::Progress:
    case ControlKind::Animation:
      return false;
    default:
      return true;
  }
}

bool Reachable(const Window& w) { return w.exists() && w.visible() && w.enabled(); }

// The group of the child at `index`: [first, last] indexes.
std::pair<size_t, size_t> GroupOf(const std::vector<Window*>& children, size_t index) {
  // A group runs from a child with WS_GROUP to just before the next one. With the style on
  // children 0 and 3 of five, index 1 gives {0, 2} and index 4 gives {3, 4}. Children before the
  // first WS_GROUP form a group from 0. `index` must be valid.
  size_t first = index;
  while (first > 0 && (children[first]->style() & WS_GROUP) == 0) {
    --first;
  }
  size_t last = index;
  while (last + 1 < children.size() && (children[last + 1]->style() & WS_GROUP) == 0) {
    ++last;
  }
  return {first, last};
}

// Whether the child at `index` is a Tab stop: a radio button only when it
// stands for its group (checked, or the first when none is).
bool IsTabStop(const std::vector<Window*>& children, size_t index) {
  const Window& w = *children[index];
  if (!Reachable(w) || !TakesInput(w)) {
    return false;
  }
  const auto* button = dynamic_cast<const Button*>(&w);
  if (button == nullptr || button->kind() != ControlKind::RadioButton) {
    return true;
  }
  if (button->GetCheck() == BST_CHECKED) {
    return true;
  }
  // An unchecked radio button gives way to a checked one in its group, but only if that one can be
  // reached; otherwise a hidden or disabled choice would leave the group with no Tab stop.
  const auto [first, last] = GroupOf(children, index);
  for (size_t i = first; i <= last; ++i) {
    const auto* radio = dynamic_cast<const Button*>(children[i]);
    if (radio != nullptr && radio->kind() == ControlKind::RadioButton && Reachable(*radio) &&
        radio->GetCheck() == BST_CHECKED) {
      return false;
    }
  }
  // Nothing reachable is checked, so the first reachable radio button stands for the group.
  for (size_t i = first; i < index; ++i) {
    const auto* radio = dynamic_cast<const Button*>(children[i]);
    if (radio != nullptr && radio->kind() == ControlKind::RadioButton && Reachable(*radio)) {
      return false;
    }
  }
  return true;
}

// The position of `hwnd` among the children, or size() when it is none of them.
size_t IndexOf(const std::vector<Window*>& children, HWND hwnd) {
  for (size_t i = 0; i < children.size(); ++i) {
    // A null handle must match nothing, not even a child that has no handle; callers read size()
    // as "no starting point".
    if (hwnd != nullptr && children[i]->hwnd() == hwnd) {
      return i;
    }
  }
  return children.size();
}

// "&x" in a caption (not "&&"): x in lower case, or 0.
char MnemonicOf(const std::string& text) {
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '&') {
      if (text[i + 1] != '&') {
        return qm::AsciiToLower(text[i + 1]);
      }
      // Skips the second half of "&&", so that it cannot start a mnemonic: "A&&B" gives 0, while
      // "&&&x" gives x.
      ++i;
    }
  }
  return 0;
}
std::atomic<DialogHost*> g_host{nullptr};

// The dialogs running modally on the GUI thread, the innermost last.
std::vector<HWND>& ModalStack() {
  static std::vector<HWND> stack;
  return stack;
}

}  // namespace

// Drops dead handles from the top while looking, because a dialog's window can be destroyed before
// its DoModal call has removed the entry.
HWND GetActiveModalWindow() {
  std::vector<HWND>& stack = ModalStack();
  while (!stack.empty() && !IsWindow(stack.back())) stack.pop_back();
  return stack.empty() ? nullptr : stack.back();
}

// The host is borrowed, so it must stay alive while bound. The previous one is answered so that a
// caller can put it back; null brings the headless host into use.
DialogHost* BindDialogHost(DialogHost* host) { return g_host.exchange(host); }

RECT PlaceTopLevel(SIZE size, HWND owner, DialogHost& host) {
  const RECT screen = host.ScreenRect();
  RECT around = screen;
  // Only a window the user can see is something to centre on: the console's
  // own frame window is a model without a size and never shown.
  if (Window* o = FromHandle(owner)) {
    const RECT r = o->ScreenRect();
    if (o->visible() && r.width() > 0 && r.height() > 0) {
      around = r;
    }
  }
  // The offset goes negative when the dialog is larger than its owner, which then overhangs
  // evenly: 600 wide over an owner of 400 starts 100 to its left. A 400x300 dialog centred on a
  // 1920x1080 screen lands at 760, 390.
  LONG left = around.left + (around.width() - size.cx) / 2;
  LONG top = around.top + (around.height() - size.cy) / 2;
  // Never outside the screen; a window larger than the screen shows its
  // top-left corner (caption and first controls).
  left = std::max(screen.left, std::min(left, screen.right - size.cx));
  top = std::max(screen.top, std::min(top, screen.bottom - size.cy));
  return RECT{left, top, left + size.cx, top + size.cy};
}

DialogHost& CurrentDialogHost() {
  DialogHost* host = g_host.load();
  return host != nullptr ? *host : g_headless;
}

// Only the template's address is kept, so the template must outlive the dialog. The owner is used
// by DoModal, and by Create when it is given none.
Dialog::Dialog(const DialogTemplate& tmpl, HWND owner) : template_(&tmpl), ownerAtStart_(owner) {}

// A derived class's part is already gone here, so virtual calls made during this teardown reach
// Dialog's own versions, not the derived overrides.
Dialog::~Dialog() { DestroyWindowModel(); }

// Shared by modal, modeless and child dialogs. With a parent the window becomes a WS_CHILD at 0, 0
// with the template's id; without one it is placed by its owner. Fails if the dialog already
// exists or the owner handle is dead.
bool Dialog::CreateDialogWindow(Window* parent, HWND owner) {
  if (exists() || (owner != nullptr && !IsWindow(owner))) {
    return false;
  }
  DialogHost& host = CurrentDialogHost();
  DialogBaseUnits base = host.BaseUnits(template_->font);
  RECT size = MapDialogRect(RECT{0, 0, template_->cx, template_->cy}, base);
  RECT rect = parent != nullptr ? size : PlaceTopLevel(SIZE{size.right, size.bottom}, owner, host);
  // WS_VISIBLE is held back so that the window stays hidden until WM_INITDIALOG has been handled;
  // DoModal and Create show it afterwards.
  DWORD style = (template_->style & ~WS_VISIBLE) | (parent != nullptr ? WS_CHILD : 0);
  // The controls of an earlier run live until this point. The result is reset before WM_INITDIALOG
  // goes out, since a handler may call EndDialog there and DoModal reads ended_ afterwards.
  controls_.clear();
  ended_ = false;
  result_ = 0;
  CreateWindowModel(parent, owner, parent != nullptr ? template_->id : 0, style, 0, template_->caption, rect);
  for (const ControlTemplate& ct : template_->controls) {
    std::unique_ptr<Control> control = MakeControl(ct.kind);
    // Maps the right and bottom edges rather than the width and height, so edges that meet in
    // dialog units also meet in pixels.
    control->Create(*this, ct, MapDialogRect(RECT{ct.x, ct.y, ct.x + ct.cx, ct.y + ct.cy}, base));
    controls_.push_back(std::move(control));
  }
  host.CreateView(*this);
  // FALSE means the handler placed the focus itself. The window is checked again because EndDialog
  // in the handler destroys a modeless dialog; the answer is still true then, so callers must
  // check too.
  if (WindowProc(WM_INITDIALOG, 0, 0) != FALSE && exists()) {
    if (HWND first = NextTabItem(nullptr, false)) {
      SetFocus(first);
    }
  }
  return true;
}

INT_PTR Dialog::DoModal() {
  if (exists()) {
    return -1;
  }
  // Set before creation because EndDialog, called from WM_INITDIALOG, would otherwise take the
  // dialog for a modeless one and destroy it on the spot.
  modal_ = true;
  if (!CreateDialogWindow(nullptr, ownerAtStart_)) {
    modal_ = false;
    return -1;
  }
  DialogHost& host = CurrentDialogHost();
  // A dialog ended during WM_INITDIALOG is never shown and skips the loop, but its result is still
  // answered.
  if (!ended_ && exists()) {
    // Kept aside because the window may be gone when RunModal returns, and the stack entry still
    // has to be found.
    const HWND self = hwnd();
    ModalStack().push_back(self);
    SetVisible(true);
    host.RunModal(*this);
    std::vector<HWND>& stack = ModalStack();
    // Removed by value, not popped: GetActiveModalWindow may already have dropped this entry.
    stack.erase(std::remove(stack.begin(), stack.end(), self), stack.end());
  }
  if (!ended_) {
    Diagnostic("dialog " + std::to_string(template_->id) + " left its modal loop without EndDialog");
    result_ = IDCANCEL;
    ended_ = true;
  }
  if (exists()) {
    // The view goes first, while the window model it belongs to still exists.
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
  // WM_INITDIALOG may have ended the dialog already; Create still answers TRUE then.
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
  // Both parts are cut to 16 bits to match what WindowProc unpacks from wParam: an id of -1 is
  // stored, and arrives, as 65535. Mapping the same pair again replaces the handler.
  commands_[{static_cast<WORD>(id), static_cast<WORD>(code)}] = std::move(handler);
}

void Dialog::MapNotify(int id, UINT code, NotifyHandler handler) { notifies_[{id, code}] = std::move(handler); }

void Dialog::MapMessage(UINT message, MessageHandler handler) { messages_[message] = std::move(handler); }

LRESULT Dialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // A mapped message bypasses everything below: a handler for WM_COMMAND, for instance, keeps the
  // command map, OnOK and OnCancel from being reached.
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
      // Reached only when no handler is mapped for the pair, so mapping IDOK or IDCANCEL replaces
      // OnOK or OnCancel.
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
      // Closing takes the same path as the Cancel button, so a handler mapped for IDCANCEL also
      // sees it.
      return WindowProc(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    default:
      return 0;
  }
}

void Dialog::UserPressEnter() {
  if (!exists()) {
    return;
  }
  // IDOK stands unless a push button is marked default; the first such child wins.
  int id = IDOK;
  for (Window* child : children()) {
    auto* button = dynamic_cast<Button*>(child);
    if (button != nullptr && button->kind() == ControlKind::PushButton && button->IsDefault()) {
      id = button->id();
      break;
    }
  }
  Window* target = child(id);
  // A disabled or hidden target swallows the key. With no such control at all the command is still
  // sent, so OnOK works in a dialog without an OK button.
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

HWND Dialog::NextTabItem(HWND from, bool previous) const {
  const std::vector<Window*>& list = children();
  const size_t n = list.size();
  size_t at = IndexOf(list, from);
  // Takes up to n steps, the last landing on the start itself, so a lone Tab stop answers itself.
  // When `from` is not a child, `at` is n and the first step enters at either end. An empty list
  // never reaches the modulo.
  for (size_t step = 0; step < n; ++step) {
    if (at == n) {
      at = previous ? n - 1 : 0;
    } else {
      at = previous ? (at + n - 1) % n : (at + 1) % n;
    }
    if (IsTabStop(list, at)) {
      return list[at]->hwnd();
    }
  }
  return nullptr;
}

HWND Dialog::NextGroupItem(HWND from, bool previous) const {
  const std::vector<Window*>& list = children();
  const size_t at = IndexOf(list, from);
  if (at == list.size()) {
    return nullptr;
  }
  const auto [first, last] = GroupOf(list, at);
  const size_t size = last - first + 1;
  for (size_t step = 1; step < size; ++step) {
    // Going back adds size - step, which keeps the unsigned sum from dropping below zero. In group
    // 2..5, forward from 5 gives 2 + (3 + 1) % 4 = 2, and back from 2 gives 2 + (0 + 3) % 4 = 5.
    // The start itself is never answered.
    const size_t i = first + (at - first + (previous ? size - step : step)) % size;
    if (Reachable(*list[i]) && TakesInput(*list[i])) {
      return list[i]->hwnd();
    }
  }
  return nullptr;
}

bool Dialog::UserTab(bool previous) {
  if (!exists()) {
    return false;
  }
  Window* focus = FromHandle(GetFocus());
  // Focus outside the dialog's direct children counts as none, so Tab enters at the first stop, or
  // the last when going back.
  HWND next = NextTabItem(focus != nullptr && focus->parent() == this ? focus->hwnd() : nullptr, previous);
  if (next == nullptr) {
    return false;
  }
  SetFocus(next);
  return true;
}

bool Dialog::UserArrow(bool previous) {
  HWND focus = GetFocus();
  if (!exists() || FromHandle(focus) == nullptr || FromHandle(focus)->parent() != this) {
    return false;
  }
  HWND next = NextGroupItem(focus, previous);
  if (next == nullptr) {
    return false;
  }
  SetFocus(next);
  auto* radio = FromHandleAs<Button>(next);
  // Arrowing onto an automatic radio button also selects it. One already checked is left alone, so
  // that it raises no further BN_CLICKED.
  if (radio != nullptr && radio->kind() == ControlKind::RadioButton && radio->IsAutomatic() &&
      radio->GetCheck() != BST_CHECKED) {
    radio->UserClick();
  }
  return true;
}

bool Dialog::HasMnemonic(char key) const {
  key = qm::AsciiToLower(key);
  for (Window* w : children()) {
    // Key 0 must be ruled out, because MnemonicOf answers 0 for captions without a mnemonic and
    // they would all match.
    if (key != 0 && Reachable(*w) && MnemonicOf(w->text()) == key) {
      return true;
    }
  }
  return false;
}

// Closes the vertical gaps that hidden controls leave, then fits the dialog's height. The visible
// controls are merged into bands, each wide gap between bands becomes a shift, and controls move
// up by the shifts above them.
void Dialog::CompactToShownControls() {
  if (!exists()) return;
  const DialogBaseUnits base = CurrentDialogHost().BaseUnits(template_->font);
  // These measures are in dialog units so that they scale with the font: a gap above 12 units
  // shrinks to 6, and 7 stay free below the last control.
  const LONG wide = MapDialogRect(RECT{0, 0, 0, 12}, base).bottom;
  const LONG usual = MapDialogRect(RECT{0, 0, 0, 6}, base).bottom;
  const LONG margin = MapDialogRect(RECT{0, 0, 0, 7}, base).bottom;
  // A drop-down list's template height is that of its opened list; closed
  // it is one line (an edit's 14 units).
  const LONG closedCombo = MapDialogRect(RECT{0, 0, 0, 14}, base).bottom;
  auto bottomOf = [&](Window* w) {
    const auto* control = dynamic_cast<Control*>(w);
    const RECT r = w->rect();
    return control && control->kind() == ControlKind::ComboBox ? std::min(r.bottom, r.top + closedCombo)
                                                               : r.bottom;
  };
  // The vertical bands the visible controls cover, top down.
  std::vector<std::pair<LONG, LONG>> bands;
  for (Window* w : children())
    if (w->visible()) bands.emplace_back(w->rect().top, bottomOf(w));
  if (bands.empty()) return;
  std::sort(bands.begin(), bands.end());
  std::vector<std::pair<LONG, LONG>> merged{bands.front()};
  for (const auto& b : bands) {
    // Sorting by top means only the last band can overlap the next one. Bands 10-30, 20-50 and
    // 120-140 merge into 10-50 and 120-140.
    if (b.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, b.second);
    } else {
      merged.push_back(b);
    }
  }
  // Each wide gap moves what lies below it up.
  std::vector<std::pair<LONG, LONG>> shifts;  // (from y on, by)
  for (size_t i = 1; i < merged.size(); ++i) {
    const LONG gap = merged[i].first - merged[i - 1].second;
    // With `wide` 20 and `usual` 10, the gap of 70 between 50 and 120 gives a shift of 60 from y
    // 120 on, so that band starts at 60.
    if (gap > wide) shifts.emplace_back(merged[i].first, gap - usual);
  }
  // Shifts add up: a control below two wide gaps moves by both. They are keyed to positions before
  // the move, so each control must be looked up by its old top.
  auto shiftOf = [&](LONG y) {
    LONG by = 0;
    for (const auto& s : shifts)
      if (y >= s.first) by += s.second;
    return by;
  };
  // Hidden controls move as well, which keeps them in line with their neighbours.
  for (Window* w : children()) {
    const LONG by = shiftOf(w->rect().top);
    if (by == 0) continue;
    RECT r = w->rect();
    r.top -= by;
    r.bottom -= by;
    w->SetRect(r);
  }
  LONG bottom = 0;
  for (Window* w : children())
    if (w->visible()) bottom = std::max(bottom, bottomOf(w));
  RECT r = rect();
  MoveWindow(hwnd(), r.left, r.top, r.width(), bottom + margin, TRUE);
}

bool Dialog::UserMnemonic(char key) {
  if (!exists() || key == 0) {
    return false;
  }
  key = qm::AsciiToLower(key);
  const std::vector<Window*>& list = children();
  // Where a control with the letter sends the focus: a label (or a group
  // box) to the next control after it that takes input, anything else to itself.
  auto targetOf = [&](Window* w) -> Window* {
    auto* control = dynamic_cast<Control*>(w);
    if (control == nullptr || (control->kind() != ControlKind::Static && control->kind() != ControlKind::Group)) {
      return w;
    }
    // The next Tab stop after it (a group of options: its checked one), as
    // the dialog manager sends it; else the next control that takes input.
    const size_t at = IndexOf(list, w->hwnd());
    // NextTabItem wraps round, so a stop at or before the label means that none follows it. The
    // loop below can still find a control that is no Tab stop, such as an unchecked radio button
    // whose checked partner comes earlier.
    if (HWND stop = NextTabItem(w->hwnd(), false); stop != nullptr && IndexOf(list, stop) > at) {
      return FromHandle(stop);
    }
    for (size_t i = at + 1; i < list.size(); ++i) {
      if (Reachable(*list[i]) && TakesInput(*list[i])) {
        return list[i];
      }
    }
    return nullptr;
  };
  std::vector<Window*> named;
  for (Window* w : list) {
    // Controls that lead nowhere are left out here, which is why the targets below can be used
    // without a null check.
    if (Reachable(*w) && MnemonicOf(w->text()) == key && targetOf(w) != nullptr) {
      named.push_back(w);
    }
  }
  if (named.empty()) {
    return false;
  }
  // Several controls share the letter: it moves the focus on to the next of
  // them and clicks nothing.
  size_t next = 0;
  for (size_t i = 0; i < named.size(); ++i) {
    if (targetOf(named[i])->hwnd() == GetFocus()) {
      // With three controls sharing the letter and the focus on the third one's target, (2 + 1) %
      // 3 returns to the first. If none has the focus, the first is taken.
      next = (i + 1) % named.size();
    }
  }
  Window* target = targetOf(named[next]);
  SetFocus(target->hwnd());
  // Tests the control that carries the letter, not its target: a label in front of a button
  // focuses the button without clicking it.
  auto* button = dynamic_cast<Button*>(named[next]);
  if (named.size() == 1 && button != nullptr) {
    button->UserClick();
  }
  return true;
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

HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) {
  auto* d = qm::ui::FromHandleAs<qm::ui::Dialog>(dialog);
  return d != nullptr ? d->NextTabItem(control, previous != FALSE) : nullptr;
}

HWND GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous) {
  auto* d = qm::ui::FromHandleAs<qm::ui::Dialog>(dialog);
  return d != nullptr ? d->NextGroupItem(control, previous != FALSE) : nullptr;
}

BOOL DestroyWindow(HWND hwnd) {
  Window* w = FromHandle(hwnd);
  if (w == nullptr) {
    return FALSE;
  }
  // The host is told only about windows without a parent, and before the model goes. A modal
  // dialog destroyed this way without EndDialog makes DoModal answer IDCANCEL once RunModal
  // returns.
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
  // TRUE means only that the handle was valid; what Activate achieved is not reported.
  qm::ui::CurrentDialogHost().Activate(*w);
  return TRUE;
}
