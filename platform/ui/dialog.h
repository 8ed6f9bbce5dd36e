// Dialogs: a presenter over the controls its template describes.
//
// Writing one:
//
//   class CFindDialog : public qm::ui::Dialog {
//    public:
//     explicit CFindDialog(HWND owner) : Dialog(kFindTemplate, owner) {
//       MapCommand(IDC_NAME, EN_CHANGE, [this] { OnNameChanged(); });
//       MapNotify(IDC_LIST, LVN_ITEMCHANGED, [this](NMHDR& h) { return OnItemChanged(h); });
//       MapMessage(WM_APP + 1, [this](WPARAM w, LPARAM l) { return OnDone(w, l); });
//     }
//    protected:
//     BOOL OnInitDialog() override;   // controls exist; fill them
//     void OnOK() override;           // read fields, then EndDialog(IDOK)
//   };
//
//   CFindDialog dlg(owner);
//   if (dlg.DoModal() == IDOK) ...
//
// The message map holds (control id, notification code) -> handler for
// WM_COMMAND and WM_NOTIFY, and message -> handler for any other message
// (WM_TIMER, private messages posted by workers). IDOK and IDCANCEL without
// a handler of their own call OnOK / OnCancel.
//
// The window of a dialog (and its controls) exists from DoModal or Create
// until EndDialog's modal loop returns or DestroyWindow; the C++ object
// outlives it, so a modal dialog's fields are read after DoModal.
//
// The DialogHost is what shows dialogs: the Qt binding makes widgets and
// runs a modal loop modal to the owner only; the test host runs a script.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/dialog_template.h"
#include "platform/ui/export.h"
#include "platform/ui/window.h"

namespace qm::ui {

class Dialog;
class PropertySheet;

// What a binding provides to show windows. Called on the GUI thread.
class QM_UI_API DialogHost {
 public:
  virtual ~DialogHost() = default;
  // The dialog-unit base of a font (its average character width and height
  // in pixels at the screen's resolution).
  virtual DialogBaseUnits BaseUnits(const DialogFont& font) = 0;
  // The screen's work area in pixels.
  virtual RECT ScreenRect() = 0;
  // The dialog's window and all its controls exist (geometry in pixels):
  // make the view, attach a WindowView to every window that needs one and
  // render the model. For a page of a sheet, the page's parent is the sheet.
  virtual void CreateView(Dialog& dialog) = 0;
  // Shows the dialog modal to its owner and returns once dialog.IsEnded().
  // Posted messages and timers keep running meanwhile.
  virtual void RunModal(Dialog& dialog) = 0;
  // A property sheet's window exists (its pages are made later, each with
  // CreateView when first shown): make its frame, tabs and buttons.
  virtual void CreateSheetView(PropertySheet& sheet) = 0;
  // The window is about to be destroyed: let go of its view.
  virtual void DestroyView(Window& window) = 0;
  // Brings a top-level window to the front.
  virtual void Activate(Window& window) = 0;
};

// Binds the process's host (null: the built-in headless one, which ends every
// modal dialog with IDCANCEL and logs it); answers the previous one.
QM_UI_API DialogHost* BindDialogHost(DialogHost* host);
QM_UI_API DialogHost& CurrentDialogHost();

// The innermost dialog running modally (DoModal) on the GUI thread, or
// null: the window a box or dialog that its caller opens without an owner
// of its own belongs to, as Win32's active window is during a modal loop.
QM_UI_API HWND GetActiveModalWindow();

// Where a top-level window of `size` goes: centred on its owner when that is
// a visible window, otherwise on the screen's work area, and moved inside
// the work area.
QM_UI_API RECT PlaceTopLevel(SIZE size, HWND owner, DialogHost& host);

class QM_UI_API Dialog : public Window {
 public:
  using CommandHandler = std::function<void()>;
  using NotifyHandler = std::function<LRESULT(NMHDR& header)>;
  using MessageHandler = std::function<LRESULT(WPARAM wParam, LPARAM lParam)>;

  // The template must outlive the dialog.
  explicit Dialog(const DialogTemplate& tmpl, HWND owner = nullptr);
  ~Dialog() override;

  const DialogTemplate& Template() const { return *template_; }
  // The owner the next DoModal or Create uses.
  void SetOwner(HWND owner) { ownerAtStart_ = owner; }
  // Runs the dialog modally; answers the EndDialog result, or -1 when the
  // window could not be made (the owner is not a window).
  INT_PTR DoModal();
  // Makes the window modeless (shown when the template has WS_VISIBLE);
  // FALSE when it exists already or the owner is not a window.
  BOOL Create(HWND owner = nullptr);
  // Ends a modal dialog with `result` (its loop returns); a modeless dialog's
  // window is destroyed.
  void EndDialog(INT_PTR result);
  bool IsEnded() const { return ended_; }
  INT_PTR Result() const { return result_; }
  bool IsModal() const { return modal_; }

  template <class T>
  T* Item(int id) const {
    return item<T>(id);
  }

  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

  // Binding input: Enter (the default push button, else IDOK), Escape and
  // the close box (IDCANCEL), sent as BN_CLICKED commands when the button is
  // there and enabled (IDCANCEL always).
  void UserPressEnter();
  void UserCancel();

  // The keyboard, as the dialog manager moves it:
  //   - Tab goes through the controls in template order, to each control
  //     that takes input and is visible and enabled: edits, lists, combos,
  //     list views, push buttons, check boxes and IP-address fields, and any
  //     other control marked WS_TABSTOP (the resource compiler's defaults for
  //     the first kinds); a group of radio buttons is one stop, its checked
  //     button (or its first);
  //   - a group runs from a WS_GROUP control to the control before the next
  //     one; the arrow keys move inside it, and checking follows the focus
  //     among automatic radio buttons;
  //   - after WM_INITDIALOG answers TRUE the focus is on the first Tab stop.
  // The next Tab stop after `from` (null: from the start), backwards with
  // `previous`, wrapping; null when there is none.
  HWND NextTabItem(HWND from, bool previous) const;
  // The next control of `from`'s group that takes input, wrapping.
  HWND NextGroupItem(HWND from, bool previous) const;
  // Binding input: Tab / Shift+Tab and the arrow keys from the control with
  // the focus; an "&x" mnemonic (Alt+x): a button is clicked, a label sends
  // the focus to the next Tab stop after it. Answers whether a control
  // took the key.
  bool UserTab(bool previous);
  bool UserArrow(bool previous);
  bool UserMnemonic(char key);
  // Whether a visible, enabled control's caption has "&key".
  bool HasMnemonic(char key) const;

  // For a template that serves several uses and hides some of its controls
  // in this one: closes every band between the visible controls that is
  // wider than the template's usual spacing (12 dialog units) down to 6
  // units, moving everything below it up, and makes the window as high as
  // its lowest visible control and a 7-unit margin (a drop-down list counts
  // as closed, one line high). No empty band stays where hidden controls
  // are. Call from OnInitDialog, after showing and hiding.
  void CompactToShownControls();

 protected:
  // WM_INITDIALOG: the controls exist. Answers TRUE to let the focus go to
  // the first control.
  virtual BOOL OnInitDialog() { return TRUE; }
  virtual void OnOK() { EndDialog(IDOK); }
  virtual void OnCancel() { EndDialog(IDCANCEL); }
  // WM_DESTROY, before the controls go.
  virtual void OnDestroy() {}

  void MapCommand(int id, UINT code, CommandHandler handler);
  void MapNotify(int id, UINT code, NotifyHandler handler);
  void MapMessage(UINT message, MessageHandler handler);

  // Makes the window and the controls in `parent` (pages) or as a top-level
  // window owned by `owner`, asks the host for the view and sends
  // WM_INITDIALOG. Answers false when the owner is not a window.
  bool CreateDialogWindow(Window* parent, HWND owner);
  void OnDestroyWindow() override;

 private:
  const DialogTemplate* template_;
  HWND ownerAtStart_;
  bool modal_ = false;
  bool ended_ = false;
  INT_PTR result_ = 0;
  std::vector<std::unique_ptr<Control>> controls_;
  std::map<std::pair<int, UINT>, CommandHandler> commands_;
  std::map<std::pair<int, UINT>, NotifyHandler> notifies_;
  std::map<UINT, MessageHandler> messages_;
};

}  // namespace qm::ui

// GUI thread: ends the dialog whose window this is.
QM_UI_API BOOL EndDialog(HWND dialog, INT_PTR result);
// The dialog's next Tab stop or group member after `control` (Dialog::NextTabItem).
QM_UI_API HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous);
QM_UI_API HWND GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous);
