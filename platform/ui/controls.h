// The control model: one class per control kind, with the operations and
// notifications of the Win32 controls the console and the tray use.
//
// Two kinds of calls change a control:
//   - program calls (SetText, SetCheck, SetCurSel, SetItemState ...) follow
//     the Win32 rules for what they notify: a single-line edit raises
//     EN_CHANGE for a program's text change, a multi-line edit does not;
//     SetCheck raises no BN_CLICKED and SetCurSel no CBN_SELCHANGE; list-view
//     state changes raise LVN_ITEMCHANGED whoever makes them;
//   - User* calls are what a binding calls for the user's input (typing,
//     clicking, selecting); they apply the user's rules (the edit's limit and
//     digits-only, a disabled control ignores input, an automatic check box
//     toggles) and raise the notification once.
// Notifications go to the parent window at once (WM_COMMAND or WM_NOTIFY to
// its WindowProc), on the GUI thread.
//
// Controls are made by their dialog from its template (dialog.h) and live
// while the dialog's window does.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/dialog_template.h"
#include "platform/ui/export.h"
#include "platform/ui/window.h"

// --- notification records -----------------------------------------------------

struct LVITEM {
  UINT mask = 0;
  int iItem = 0;
  int iSubItem = 0;
  UINT state = 0;
  UINT stateMask = 0;
  char* pszText = nullptr;  // LVN_GETDISPINFO: a buffer of cchTextMax bytes to fill, or point elsewhere
  int cchTextMax = 0;
  int iImage = 0;
  LPARAM lParam = 0;
};

struct NMLISTVIEW {
  NMHDR hdr;
  int iItem = -1;
  int iSubItem = 0;
  UINT uNewState = 0;
  UINT uOldState = 0;
  UINT uChanged = 0;
  POINT ptAction;
  LPARAM lParam = 0;
};

struct NMLVDISPINFO {
  NMHDR hdr;
  LVITEM item;
};

struct NMLVCACHEHINT {
  NMHDR hdr;
  int iFrom = 0;
  int iTo = 0;
};

struct NMIPADDRESS {
  NMHDR hdr;
  int iField = 0;
  int iValue = 0;
};

constexpr DWORD MAKEIPADDRESS(BYTE b1, BYTE b2, BYTE b3, BYTE b4) {
  return (static_cast<DWORD>(b1) << 24) | (static_cast<DWORD>(b2) << 16) | (static_cast<DWORD>(b3) << 8) | b4;
}
constexpr BYTE FIRST_IPADDRESS(DWORD a) { return static_cast<BYTE>((a >> 24) & 0xFF); }
constexpr BYTE SECOND_IPADDRESS(DWORD a) { return static_cast<BYTE>((a >> 16) & 0xFF); }
constexpr BYTE THIRD_IPADDRESS(DWORD a) { return static_cast<BYTE>((a >> 8) & 0xFF); }
constexpr BYTE FOURTH_IPADDRESS(DWORD a) { return static_cast<BYTE>(a & 0xFF); }

namespace qm::ui {

class QM_UI_API Control : public Window {
 public:
  ControlKind kind() const { return kind_; }
  // Makes the control's window as a child of `parent` (pixels).
  void Create(Window& parent, const ControlTemplate& tmpl, const RECT& pixels);

  // Binding input: the control gained or lost the keyboard focus.
  virtual void UserFocus(bool gained);

 protected:
  explicit Control(ControlKind kind) : kind_(kind) {}
  // WM_COMMAND to the parent: MAKEWPARAM(id, code), the control's handle.
  void NotifyCommand(UINT code);
  // WM_NOTIFY to the parent; fills in the header. Answers the parent's answer.
  LRESULT NotifyParent(NMHDR& header, UINT code);
  // Called once the window exists, to take the template's text and styles.
  virtual void OnCreated(const ControlTemplate&) {}

 private:
  ControlKind kind_;
};

// Static text, static icon, group box.
class QM_UI_API Static : public Control {
 public:
  explicit Static(ControlKind kind = ControlKind::Static) : Control(kind) {}
  HICON GetIcon() const { return icon_; }
  // STM_SETICON: answers the previous icon.
  HICON SetIcon(HICON icon);
  // Binding input: a click (STN_CLICKED with SS_NOTIFY).
  void UserClick();

 private:
  HICON icon_ = nullptr;
};

class QM_UI_API Edit : public Control {
 public:
  Edit() : Control(ControlKind::Edit) {}
  // EM_LIMITTEXT: the most bytes the user may type (0: no practical limit).
  // Text a program sets is not cut.
  void LimitText(int maxBytes);
  int GetLimitText() const { return limit_; }
  void SetReadOnly(bool readOnly);
  bool IsReadOnly() const;
  bool IsMultiLine() const;
  bool IsPassword() const;
  bool IsDigitsOnly() const;
  // A program's change: raises EN_CHANGE for a single-line edit only.
  void SetText(std::string text) override;
  // EM_SETSEL / EM_REPLACESEL over the whole text: appends at the end.
  void AppendText(std::string_view text);
  bool GetModify() const { return modified_; }
  void SetModify(bool modified) { modified_ = modified; }

  // Binding input: the user replaced the text. Refused (false) when the
  // edit is read-only or disabled, or for a non-digit in a digits-only edit;
  // cut to the limit. Raises EN_CHANGE once when the text changed.
  bool UserType(std::string text);
  void UserFocus(bool gained) override;

  static constexpr int kDefaultLimit = 32767;

 protected:
  void OnCreated(const ControlTemplate& tmpl) override;

 private:
  int limit_ = kDefaultLimit;
  bool modified_ = false;
};

class QM_UI_API Button : public Control {
 public:
  explicit Button(ControlKind kind) : Control(kind) {}
  bool IsDefault() const;
  void SetDefault(bool isDefault);
  bool IsThreeState() const;
  bool IsAutomatic() const;
  // BM_GETCHECK / BM_SETCHECK; no BN_CLICKED. Setting BST_INDETERMINATE on a
  // two-state box checks it.
  int GetCheck() const { return check_; }
  void SetCheck(int state);
  // BM_SETIMAGE for BS_BITMAP buttons; answers the previous bitmap.
  HBITMAP SetBitmap(HBITMAP bitmap);
  HBITMAP GetBitmap() const { return bitmap_; }

  // Binding input: the user clicked. Ignored when disabled. An automatic
  // check box toggles (three-state: unchecked, checked, indeterminate); an
  // automatic radio button checks itself and clears the others of its group.
  // Raises BN_CLICKED once.
  void UserClick();

 private:
  int check_ = BST_UNCHECKED;
  HBITMAP bitmap_ = nullptr;
};

// The items of a combo box or list box: text and item data, sorted without
// regard to case when the style asks for it.
class QM_UI_API ItemList {
 public:
  int Add(std::string text, bool sorted);
  int Insert(int index, std::string text);
  int Delete(int index);  // answers the count left, or -1
  void Clear() { items_.clear(); }
  int Count() const { return static_cast<int>(items_.size()); }
  bool Valid(int index) const { return index >= 0 && index < Count(); }
  const std::string& Text(int index) const { return items_.at(static_cast<size_t>(index)).text; }
  LPARAM Data(int index) const { return items_.at(static_cast<size_t>(index)).data; }
  void SetData(int index, LPARAM data) { items_.at(static_cast<size_t>(index)).data = data; }
  // The first item from after `start` (wrapping) whose text equals `text`
  // (exact) or begins with it (prefix), without regard to case; -1 if none.
  int Find(int start, std::string_view text, bool exact) const;

 private:
  struct Item {
    std::string text;
    LPARAM data = 0;
  };
  std::vector<Item> items_;
};

class QM_UI_API ComboBox : public Control {
 public:
  ComboBox() : Control(ControlKind::ComboBox) {}
  bool IsDropDownList() const;
  bool IsSorted() const;
  int AddString(std::string text);  // CB_ADDSTRING: the new index
  int InsertString(int index, std::string text);  // -1: at the end; never sorted
  int DeleteString(int index);  // the count left, or CB_ERR
  void ResetContent();
  int GetCount() const { return items_.Count(); }
  int GetCurSel() const { return cur_; }
  // No CBN_SELCHANGE. -1 clears; an index out of range clears and answers CB_ERR.
  int SetCurSel(int index);
  LPARAM GetItemData(int index) const;  // CB_ERR for a bad index
  int SetItemData(int index, LPARAM data);
  // The item's text; empty (and false) for a bad index.
  bool GetLBText(int index, std::string& text) const;
  int GetLBTextLen(int index) const;
  int FindString(int start, std::string_view prefix) const;
  int FindStringExact(int start, std::string_view text) const;
  // Selects the first item beginning with `prefix`; answers it or CB_ERR.
  int SelectString(int start, std::string_view prefix);
  // The window text: the selected item's text (the edit's text in a drop-down).
  void SetText(std::string text) override;

  // Binding input: the user picked an item. Raises CBN_SELCHANGE once when
  // the selection changed.
  void UserSelect(int index);
  // Binding input (CBS_DROPDOWN): the user typed in the edit part. Raises CBN_EDITCHANGE.
  void UserType(std::string text);

 private:
  ItemList items_;
  int cur_ = -1;
};

class QM_UI_API ListBox : public Control {
 public:
  ListBox() : Control(ControlKind::ListBox) {}
  bool IsSorted() const;
  bool IsMultiSel() const;
  int AddString(std::string text);
  int InsertString(int index, std::string text);
  int DeleteString(int index);
  void ResetContent();
  int GetCount() const { return items_.Count(); }
  int GetCurSel() const { return cur_; }
  int SetCurSel(int index);  // single-selection boxes
  int GetSel(int index) const;  // >0 selected, 0 not, LB_ERR bad index
  int SetSel(int index, bool select);  // multi-selection boxes; -1: all
  int GetSelCount() const;
  std::vector<int> GetSelItems() const;
  bool GetText(int index, std::string& text) const;
  LPARAM GetItemData(int index) const;
  int SetItemData(int index, LPARAM data);
  int FindStringExact(int start, std::string_view text) const;

  // Binding input: the user selected an item (toggled in multi-selection
  // boxes). Raises LBN_SELCHANGE once with LBS_NOTIFY.
  void UserSelect(int index);
  void UserDoubleClick(int index);

 private:
  ItemList items_;
  int cur_ = -1;
  std::vector<bool> selected_;
};

struct ListViewColumn {
  std::string text;
  int format = LVCFMT_LEFT;
  int width = 0;
};

class QM_UI_API ListView : public Control {
 public:
  ListView() : Control(ControlKind::ListView) {}
  bool IsOwnerData() const;
  bool IsSingleSel() const;
  DWORD GetExtendedStyle() const { return exStyle(); }
  DWORD SetExtendedStyle(DWORD exStyle);  // answers the previous one

  // Columns.
  int InsertColumn(int index, std::string text, int format = LVCFMT_LEFT, int width = -1);
  bool DeleteColumn(int index);
  int GetColumnCount() const { return static_cast<int>(columns_.size()); }
  const ListViewColumn* GetColumn(int index) const;
  bool SetColumnWidth(int index, int width);

  // Items (not owner-data).
  int InsertItem(int index, std::string text, LPARAM data = 0);
  bool SetItemText(int item, int subItem, std::string text);
  // The text of an item; owner-data lists ask their parent (LVN_GETDISPINFO).
  std::string GetItemText(int item, int subItem) const;
  bool DeleteItem(int index);
  bool DeleteAllItems();
  LPARAM GetItemData(int item) const;
  bool SetItemData(int item, LPARAM data);
  // LVFI_PARAM: the first item after `start` holding `data`, or -1.
  int FindItemByData(LPARAM data, int start = -1) const;
  // Sorts the items by their data with `compare` (< 0, 0, > 0); selection and
  // focus move with their items.
  bool SortItems(const std::function<int(LPARAM, LPARAM)>& compare);

  // Owner-data lists: the count; the parent answers LVN_GETDISPINFO.
  bool SetItemCount(int count);
  int GetItemCount() const;

  // Item states (LVIS_SELECTED, LVIS_FOCUSED). item -1: every item. Raises
  // LVN_ITEMCHANGED for each item whose state changed (one with iItem -1 for
  // an owner-data list changed as a whole).
  bool SetItemState(int item, UINT state, UINT mask);
  UINT GetItemState(int item, UINT mask) const;
  // LVNI_ALL / LVNI_SELECTED / LVNI_FOCUSED, searching after `start` (-1: from the first).
  int GetNextItem(int start, UINT flags) const;
  int GetSelectedCount() const;
  int GetSelectionMark() const { return mark_; }
  int SetSelectionMark(int item);  // answers the previous mark
  // Asks the view to scroll the item into sight.
  bool EnsureVisible(int item, bool partialOk = false);
  int GetEnsureVisibleRequest() const { return ensureVisible_; }

  // Binding input: the view is about to show items from..to of an owner-data
  // list (LVN_ODCACHEHINT to the parent).
  void UserCacheHint(int from, int to);
  // Binding input: the user clicked an item (-1: empty space). `extend`
  // (Ctrl) toggles it in a multi-selection list; otherwise it becomes the
  // only selection. The item gets the focus and the selection mark; raises
  // LVN_ITEMCHANGED per changed item and then NM_CLICK.
  void UserClickItem(int item, bool extend = false);
  void UserDoubleClickItem(int item);
  void UserRightClickItem(int item);
  // Binding input: a click on a column header (LVN_COLUMNCLICK).
  void UserClickColumn(int column);

 private:
  struct Row {
    std::vector<std::string> texts;
    LPARAM data = 0;
    UINT state = 0;
  };
  void ChangeState(int item, UINT newState, UINT mask, bool notify);
  void NotifyItemChanged(int item, UINT oldState, UINT newState);
  void NotifyItem(UINT code, int item, int subItem);
  bool ValidItem(int item) const { return item >= 0 && item < GetItemCount(); }

  std::vector<ListViewColumn> columns_;
  std::vector<Row> rows_;
  int ownerDataCount_ = 0;
  std::vector<UINT> ownerDataState_;  // owner-data lists: state per item
  int mark_ = -1;
  int ensureVisible_ = -1;
};

class QM_UI_API ProgressBar : public Control {
 public:
  ProgressBar() : Control(ControlKind::Progress) {}
  // PBM_SETRANGE32: answers the previous range as MAKELONG(low, high) of the 16-bit parts.
  DWORD SetRange(int low, int high);
  int GetLow() const { return low_; }
  int GetHigh() const { return high_; }
  // PBM_SETPOS: clamped to the range; answers the previous position.
  int SetPos(int pos);
  int GetPos() const { return pos_; }
  int OffsetPos(int delta);

 private:
  int low_ = 0;
  int high_ = 100;
  int pos_ = 0;
};

class QM_UI_API RichEdit : public Control {
 public:
  RichEdit() : Control(ControlKind::RichEdit) {}
  // EM_SETPARAFORMAT's tab stops, in twips (1440 to the inch).
  void SetTabStops(std::vector<LONG> twips);
  const std::vector<LONG>& GetTabStops() const { return tabStops_; }
  // EM_SETBKGNDCOLOR: answers the previous colour (COLORREF, 0x00BBGGRR).
  COLORREF SetBackgroundColor(bool useSystemColor, COLORREF color);
  COLORREF GetBackgroundColor() const { return background_; }
  bool UsesSystemBackground() const { return systemBackground_; }
  void SetReadOnly(bool readOnly);
  bool IsReadOnly() const;
  // EM_SETEVENTMASK: answers the previous mask. With ENM_CHANGE the user's
  // edits raise EN_CHANGE; a program's never do.
  DWORD SetEventMask(DWORD mask);
  void AppendText(std::string_view text);
  // Binding input: the user edited the text.
  bool UserType(std::string text);

 private:
  std::vector<LONG> tabStops_;
  COLORREF background_ = 0xFFFFFF;
  bool systemBackground_ = true;
  DWORD eventMask_ = 0;
};

// Four fields, each blank or 0..255. The address is the 32-bit number with
// the first field in the most significant byte.
class QM_UI_API IpAddress : public Control {
 public:
  IpAddress() : Control(ControlKind::IpAddress) {}
  // IPM_ISBLANK: every field is blank.
  bool IsBlank() const;
  // IPM_GETADDRESS: stores the address (blank fields as 0) and answers the
  // number of fields that are not blank.
  int GetAddress(DWORD& address) const;
  // IPM_SETADDRESS: fills all four fields.
  void SetAddress(DWORD address);
  // IPM_CLEARADDRESS: blanks all four.
  void ClearAddress();
  // One field (0..3): its value, or nothing when blank.
  std::optional<int> GetField(int field) const;
  // The window text: "a.b.c.d" with blank fields empty ("" when all are blank).
  void SetText(std::string text) override;

  // Binding input: the user typed into a field. Empty text blanks it; a
  // number above 255 becomes 255; anything but digits is refused. Raises
  // IPN_FIELDCHANGED and then EN_CHANGE once when the field changed.
  bool UserSetField(int field, std::string_view text);

 private:
  void SyncText();
  std::optional<int> fields_[4];
};

class QM_UI_API Animation : public Control {
 public:
  Animation() : Control(ControlKind::Animation) {}
  // ACM_OPEN: a clip by resource name or number; empty closes.
  bool Open(std::string clip);
  void Close() { Open(std::string()); }
  // ACM_PLAY: frames from..to (-1: the last), repeated `repeat` times (-1: for ever).
  bool Play(int from = 0, int to = -1, int repeat = -1);
  bool Stop();
  const std::string& Clip() const { return clip_; }
  bool IsPlaying() const { return playing_; }
  int RepeatCount() const { return repeat_; }
  // The frames Play asked for (the last is -1: to the clip's end).
  int FirstFrame() const { return from_; }
  int LastFrame() const { return to_; }

 private:
  std::string clip_;
  bool playing_ = false;
  int repeat_ = 0;
  int from_ = 0;
  int to_ = -1;
};

// Makes the control model object for a kind.
QM_UI_API std::unique_ptr<Control> MakeControl(ControlKind kind);

// The reading of GetDlgItemInt: leading blanks are skipped, one "-" is taken
// only when `isSigned`, then one or more digits and nothing else; a "+",
// trailing blanks, any other character, or a value outside 32 bits (signed
// or unsigned as asked) give nothing.
QM_UI_API std::optional<UINT> TranslateDialogInt(std::string_view text, bool isSigned);

}  // namespace qm::ui

// --- the Win32 dialog-item calls (GUI thread) -----------------------------------

QM_UI_API BOOL SetDlgItemText(HWND dialog, int id, const char* text);
// Copies at most maxCount-1 bytes and a NUL; answers the bytes copied.
QM_UI_API UINT GetDlgItemText(HWND dialog, int id, char* buffer, int maxCount);
// 0 and *translated FALSE when the text is not a number (TranslateDialogInt).
QM_UI_API UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL isSigned);
QM_UI_API BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned);
QM_UI_API BOOL CheckDlgButton(HWND dialog, int id, UINT check);
QM_UI_API UINT IsDlgButtonChecked(HWND dialog, int id);
// Checks `check` and clears the other radio buttons with ids first..last.
QM_UI_API BOOL CheckRadioButton(HWND dialog, int first, int last, int check);
