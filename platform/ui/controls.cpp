#include "platform/ui/controls.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <numeric>

#include "platform/ui/internal/window_table.h"

namespace qm::ui {
namespace {

int CompareNoCase(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int ca = std::tolower(static_cast<unsigned char>(a[i]));
    int cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) {
      return ca < cb ? -1 : 1;
    }
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && CompareNoCase(text.substr(0, prefix.size()), prefix) == 0;
}

bool AllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Cuts UTF-8 text to at most `limit` bytes without splitting a character.
std::string CutToLimit(std::string text, size_t limit) {
  if (text.size() <= limit) {
    return text;
  }
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  text.resize(end);
  return text;
}

HWND g_focus = nullptr;

}  // namespace

// --- Control ---------------------------------------------------------------------

void Control::Create(Window& parent, const ControlTemplate& tmpl, const RECT& pixels) {
  DWORD style = tmpl.style | WS_CHILD | (tmpl.hidden ? 0 : WS_VISIBLE);
  // The kind decides the button type when the style names none of its own.
  DWORD type = style & BS_TYPEMASK;
  auto setType = [&style](DWORD t) { style = (style & ~BS_TYPEMASK) | t; };
  if (kind_ == ControlKind::CheckBox && type != BS_CHECKBOX && type != BS_AUTOCHECKBOX && type != BS_3STATE &&
      type != BS_AUTO3STATE) {
    setType(BS_AUTOCHECKBOX);
  } else if (kind_ == ControlKind::RadioButton && type != BS_RADIOBUTTON && type != BS_AUTORADIOBUTTON) {
    setType(BS_AUTORADIOBUTTON);
  } else if (kind_ == ControlKind::PushButton && type != BS_PUSHBUTTON && type != BS_DEFPUSHBUTTON) {
    setType(BS_PUSHBUTTON);
  } else if (kind_ == ControlKind::ComboBox && (style & CBS_DROPDOWNLIST) == 0) {
    style |= CBS_DROPDOWNLIST;
  }
  CreateWindowModel(&parent, nullptr, tmpl.id, style, tmpl.exStyle, tmpl.text, pixels);
  OnCreated(tmpl);
}

void Control::NotifyCommand(UINT code) {
  if (!exists() || parent() == nullptr) {
    return;
  }
  parent()->WindowProc(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id()), static_cast<WORD>(code)),
                       reinterpret_cast<LPARAM>(hwnd()));
}

LRESULT Control::NotifyParent(NMHDR& header, UINT code) {
  if (!exists() || parent() == nullptr) {
    return 0;
  }
  header.hwndFrom = hwnd();
  header.idFrom = static_cast<UINT_PTR>(id());
  header.code = code;
  return parent()->WindowProc(WM_NOTIFY, static_cast<WPARAM>(id()), reinterpret_cast<LPARAM>(&header));
}

void Control::UserFocus(bool gained) {
  if (gained) {
    g_focus = hwnd();
  } else if (g_focus == hwnd()) {
    g_focus = nullptr;
  }
  NotifyView(Change::Focus);
}

// --- Static ------------------------------------------------------------------------

HICON Static::SetIcon(HICON icon) {
  HICON previous = icon_;
  icon_ = icon;
  NotifyView(Change::State);
  return previous;
}

void Static::UserClick() {
  if (enabled() && (style() & SS_NOTIFY) != 0) {
    NotifyCommand(STN_CLICKED);
  }
}

// --- Edit ----------------------------------------------------------------------------

void Edit::OnCreated(const ControlTemplate&) {
  limit_ = kDefaultLimit;
  modified_ = false;
}

void Edit::LimitText(int maxBytes) { limit_ = maxBytes <= 0 ? 0x7FFFFFFE : maxBytes; }

void Edit::SetReadOnly(bool readOnly) { ModifyStyle(readOnly ? 0 : ES_READONLY, readOnly ? ES_READONLY : 0); }

bool Edit::IsReadOnly() const { return (style() & ES_READONLY) != 0; }
bool Edit::IsMultiLine() const { return (style() & ES_MULTILINE) != 0; }
bool Edit::IsPassword() const { return (style() & ES_PASSWORD) != 0; }
bool Edit::IsDigitsOnly() const { return (style() & ES_NUMBER) != 0; }

void Edit::SetText(std::string text) {
  StoreText(std::move(text));
  modified_ = false;
  // Win32 reports a program's change of a single-line edit, not of a
  // multi-line one.
  if (!IsMultiLine()) {
    NotifyCommand(EN_CHANGE);
  }
}

void Edit::AppendText(std::string_view more) {
  StoreText(text() + std::string(more));
  NotifyCommand(EN_CHANGE);
}

bool Edit::UserType(std::string typed) {
  if (!exists() || !enabled() || IsReadOnly()) {
    return false;
  }
  if (IsDigitsOnly() && !AllDigits(typed)) {
    return false;
  }
  typed = CutToLimit(std::move(typed), static_cast<size_t>(limit_));
  if (typed == text()) {
    return true;
  }
  StoreText(std::move(typed));
  modified_ = true;
  NotifyCommand(EN_CHANGE);
  return true;
}

void Edit::UserFocus(bool gained) {
  Control::UserFocus(gained);
  NotifyCommand(gained ? EN_SETFOCUS : EN_KILLFOCUS);
}

// --- Button -------------------------------------------------------------------------------

bool Button::IsDefault() const { return (style() & BS_TYPEMASK) == BS_DEFPUSHBUTTON; }

void Button::SetDefault(bool isDefault) {
  if (kind() != ControlKind::PushButton) {
    return;
  }
  ModifyStyle(BS_TYPEMASK, isDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
}

bool Button::IsThreeState() const {
  DWORD type = style() & BS_TYPEMASK;
  return type == BS_3STATE || type == BS_AUTO3STATE;
}

bool Button::IsAutomatic() const {
  DWORD type = style() & BS_TYPEMASK;
  return type == BS_AUTOCHECKBOX || type == BS_AUTO3STATE || type == BS_AUTORADIOBUTTON;
}

void Button::SetCheck(int state) {
  if (kind() == ControlKind::PushButton) {
    return;
  }
  if (state != BST_UNCHECKED && state != BST_INDETERMINATE) {
    state = BST_CHECKED;
  }
  if (state == BST_INDETERMINATE && !IsThreeState()) {
    state = BST_CHECKED;
  }
  if (state != check_) {
    check_ = state;
    NotifyView(Change::State);
  }
}

HBITMAP Button::SetBitmap(HBITMAP bitmap) {
  HBITMAP previous = bitmap_;
  bitmap_ = bitmap;
  NotifyView(Change::State);
  return previous;
}

void Button::UserClick() {
  if (!exists() || !enabled()) {
    return;
  }
  if (IsAutomatic()) {
    if (kind() == ControlKind::RadioButton) {
      // The group runs from the nearest WS_GROUP control at or before this
      // one to the next WS_GROUP control.
      const auto& siblings = parent()->children();
      auto self = std::find(siblings.begin(), siblings.end(), this);
      auto first = self;
      while (first != siblings.begin() && ((*first)->style() & WS_GROUP) == 0) {
        --first;
      }
      for (auto it = first; it != siblings.end(); ++it) {
        if (it != first && ((*it)->style() & WS_GROUP) != 0) {
          break;
        }
        auto* radio = dynamic_cast<Button*>(*it);
        if (radio != nullptr && radio != this && radio->kind() == ControlKind::RadioButton) {
          radio->SetCheck(BST_UNCHECKED);
        }
      }
      SetCheck(BST_CHECKED);
    } else if (IsThreeState()) {
      SetCheck(check_ == BST_UNCHECKED ? BST_CHECKED
                                       : (check_ == BST_CHECKED ? BST_INDETERMINATE : BST_UNCHECKED));
    } else {
      SetCheck(check_ == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED);
    }
  }
  NotifyCommand(BN_CLICKED);
}

// --- ItemList --------------------------------------------------------------------------------

int ItemList::Add(std::string text, bool sorted) {
  size_t index = items_.size();
  if (sorted) {
    // After every item that sorts at or before it.
    index = static_cast<size_t>(std::upper_bound(items_.begin(), items_.end(), text,
                                                 [](const std::string& t, const Item& item) {
                                                   return CompareNoCase(t, item.text) < 0;
                                                 }) -
                                items_.begin());
  }
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), Item{std::move(text), 0});
  return static_cast<int>(index);
}

int ItemList::Insert(int index, std::string text) {
  if (index < 0 || index > Count()) {
    if (index != -1) {
      return -1;
    }
    index = Count();
  }
  items_.insert(items_.begin() + index, Item{std::move(text), 0});
  return index;
}

int ItemList::Delete(int index) {
  if (!Valid(index)) {
    return -1;
  }
  items_.erase(items_.begin() + index);
  return Count();
}

int ItemList::Find(int start, std::string_view text, bool exact) const {
  int n = Count();
  if (n == 0) {
    return -1;
  }
  int from = (start < 0 || start >= n) ? 0 : start + 1;
  for (int k = 0; k < n; ++k) {
    int i = (from + k) % n;
    const std::string& t = items_[static_cast<size_t>(i)].text;
    if (exact ? CompareNoCase(t, text) == 0 : StartsWithNoCase(t, text)) {
      return i;
    }
  }
  return -1;
}

// --- ComboBox ------------------------------------------------------------------------------------

bool ComboBox::IsDropDownList() const { return (style() & CBS_DROPDOWNLIST) == CBS_DROPDOWNLIST; }
bool ComboBox::IsSorted() const { return (style() & CBS_SORT) != 0; }

int ComboBox::AddString(std::string text) {
  int index = items_.Add(std::move(text), IsSorted());
  if (cur_ >= index) {
    ++cur_;
  }
  NotifyView(Change::Items, index);
  return index;
}

int ComboBox::InsertString(int index, std::string text) {
  int at = items_.Insert(index, std::move(text));
  if (at < 0) {
    return CB_ERR;
  }
  if (cur_ >= at) {
    ++cur_;
  }
  NotifyView(Change::Items, at);
  return at;
}

int ComboBox::DeleteString(int index) {
  int left = items_.Delete(index);
  if (left < 0) {
    return CB_ERR;
  }
  if (cur_ == index) {
    cur_ = -1;
    StoreText(std::string());
  } else if (cur_ > index) {
    --cur_;
  }
  NotifyView(Change::Items, -1);
  return left;
}

void ComboBox::ResetContent() {
  items_.Clear();
  cur_ = -1;
  StoreText(std::string());
  NotifyView(Change::Items, -1);
}

int ComboBox::SetCurSel(int index) {
  if (!items_.Valid(index)) {
    cur_ = -1;
    StoreText(std::string());
    NotifyView(Change::State);
    return CB_ERR;
  }
  cur_ = index;
  StoreText(items_.Text(index));
  NotifyView(Change::State);
  return index;
}

LPARAM ComboBox::GetItemData(int index) const { return items_.Valid(index) ? items_.Data(index) : CB_ERR; }

int ComboBox::SetItemData(int index, LPARAM data) {
  if (!items_.Valid(index)) {
    return CB_ERR;
  }
  items_.SetData(index, data);
  return 0;
}

bool ComboBox::GetLBText(int index, std::string& text) const {
  if (!items_.Valid(index)) {
    text.clear();
    return false;
  }
  text = items_.Text(index);
  return true;
}

int ComboBox::GetLBTextLen(int index) const {
  return items_.Valid(index) ? static_cast<int>(items_.Text(index).size()) : CB_ERR;
}

int ComboBox::FindString(int start, std::string_view prefix) const { return items_.Find(start, prefix, false); }

int ComboBox::FindStringExact(int start, std::string_view text) const { return items_.Find(start, text, true); }

int ComboBox::SelectString(int start, std::string_view prefix) {
  int index = items_.Find(start, prefix, false);
  if (index < 0) {
    return CB_ERR;
  }
  return SetCurSel(index);
}

void ComboBox::SetText(std::string text) {
  if (!IsDropDownList()) {
    cur_ = -1;
    StoreText(std::move(text));
    return;
  }
  // A drop-down list shows only its items: the text selects the item.
  int index = items_.Find(-1, text, true);
  if (index >= 0) {
    SetCurSel(index);
  }
}

void ComboBox::UserSelect(int index) {
  if (!exists() || !enabled() || !items_.Valid(index) || index == cur_) {
    return;
  }
  SetCurSel(index);
  NotifyCommand(CBN_SELCHANGE);
}

void ComboBox::UserType(std::string text) {
  if (!exists() || !enabled() || IsDropDownList() || text == this->text()) {
    return;
  }
  cur_ = -1;
  StoreText(std::move(text));
  NotifyCommand(CBN_EDITCHANGE);
}

// --- ListBox ---------------------------------------------------------------------------------------

bool ListBox::IsSorted() const { return (style() & LBS_SORT) != 0; }
bool ListBox::IsMultiSel() const { return (style() & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL)) != 0; }

int ListBox::AddString(std::string text) {
  int index = items_.Add(std::move(text), IsSorted());
  selected_.insert(selected_.begin() + index, false);
  if (cur_ >= index) {
    ++cur_;
  }
  NotifyView(Change::Items, index);
  return index;
}

int ListBox::InsertString(int index, std::string text) {
  int at = items_.Insert(index, std::move(text));
  if (at < 0) {
    return LB_ERR;
  }
  selected_.insert(selected_.begin() + at, false);
  if (cur_ >= at) {
    ++cur_;
  }
  NotifyView(Change::Items, at);
  return at;
}

int ListBox::DeleteString(int index) {
  int left = items_.Delete(index);
  if (left < 0) {
    return LB_ERR;
  }
  selected_.erase(selected_.begin() + index);
  if (cur_ == index) {
    cur_ = -1;
  } else if (cur_ > index) {
    --cur_;
  }
  NotifyView(Change::Items, -1);
  return left;
}

void ListBox::ResetContent() {
  items_.Clear();
  selected_.clear();
  cur_ = -1;
  NotifyView(Change::Items, -1);
}

int ListBox::SetCurSel(int index) {
  if (IsMultiSel()) {
    return LB_ERR;
  }
  std::fill(selected_.begin(), selected_.end(), false);
  if (!items_.Valid(index)) {
    cur_ = -1;
    NotifyView(Change::State);
    return LB_ERR;
  }
  cur_ = index;
  selected_[static_cast<size_t>(index)] = true;
  NotifyView(Change::State);
  return index;
}

int ListBox::GetSel(int index) const {
  if (!items_.Valid(index)) {
    return LB_ERR;
  }
  return selected_[static_cast<size_t>(index)] ? 1 : 0;
}

int ListBox::SetSel(int index, bool select) {
  if (!IsMultiSel()) {
    return LB_ERR;
  }
  if (index == -1) {
    std::fill(selected_.begin(), selected_.end(), select);
  } else if (items_.Valid(index)) {
    selected_[static_cast<size_t>(index)] = select;
  } else {
    return LB_ERR;
  }
  NotifyView(Change::State);
  return 0;
}

int ListBox::GetSelCount() const {
  if (!IsMultiSel()) {
    return LB_ERR;
  }
  return static_cast<int>(std::count(selected_.begin(), selected_.end(), true));
}

std::vector<int> ListBox::GetSelItems() const {
  std::vector<int> out;
  for (size_t i = 0; i < selected_.size(); ++i) {
    if (selected_[i]) {
      out.push_back(static_cast<int>(i));
    }
  }
  return out;
}

bool ListBox::GetText(int index, std::string& text) const {
  if (!items_.Valid(index)) {
    text.clear();
    return false;
  }
  text = items_.Text(index);
  return true;
}

LPARAM ListBox::GetItemData(int index) const { return items_.Valid(index) ? items_.Data(index) : LB_ERR; }

int ListBox::SetItemData(int index, LPARAM data) {
  if (!items_.Valid(index)) {
    return LB_ERR;
  }
  items_.SetData(index, data);
  return 0;
}

int ListBox::FindStringExact(int start, std::string_view text) const { return items_.Find(start, text, true); }

void ListBox::UserSelect(int index) {
  if (!exists() || !enabled() || !items_.Valid(index)) {
    return;
  }
  if (IsMultiSel()) {
    selected_[static_cast<size_t>(index)] = !selected_[static_cast<size_t>(index)];
    cur_ = index;
    NotifyView(Change::State);
  } else {
    if (index == cur_) {
      return;
    }
    SetCurSel(index);
  }
  if ((style() & LBS_NOTIFY) != 0) {
    NotifyCommand(LBN_SELCHANGE);
  }
}

void ListBox::UserDoubleClick(int index) {
  if (exists() && enabled() && items_.Valid(index) && (style() & LBS_NOTIFY) != 0) {
    NotifyCommand(LBN_DBLCLK);
  }
}

// --- ListView ----------------------------------------------------------------------------------------

bool ListView::IsOwnerData() const { return (style() & LVS_OWNERDATA) != 0; }
bool ListView::IsSingleSel() const { return (style() & LVS_SINGLESEL) != 0; }

DWORD ListView::SetExtendedStyle(DWORD ex) {
  DWORD previous = exStyle();
  ModifyExStyle(0xFFFFFFFFu, ex);
  return previous;
}

int ListView::InsertColumn(int index, std::string text, int format, int width) {
  if (index < 0) {
    return -1;
  }
  index = std::min(index, GetColumnCount());
  columns_.insert(columns_.begin() + index, ListViewColumn{std::move(text), format, width});
  NotifyView(Change::Items, -1);
  return index;
}

bool ListView::DeleteColumn(int index) {
  if (index < 0 || index >= GetColumnCount()) {
    return false;
  }
  columns_.erase(columns_.begin() + index);
  for (Row& row : rows_) {
    if (static_cast<size_t>(index) < row.texts.size()) {
      row.texts.erase(row.texts.begin() + index);
    }
  }
  NotifyView(Change::Items, -1);
  return true;
}

const ListViewColumn* ListView::GetColumn(int index) const {
  return index >= 0 && index < GetColumnCount() ? &columns_[static_cast<size_t>(index)] : nullptr;
}

bool ListView::SetColumnWidth(int index, int width) {
  if (index < 0 || index >= GetColumnCount()) {
    return false;
  }
  columns_[static_cast<size_t>(index)].width = width;
  NotifyView(Change::Items, -1);
  return true;
}

int ListView::InsertItem(int index, std::string text, LPARAM data) {
  if (IsOwnerData() || index < 0) {
    return -1;
  }
  index = std::min(index, GetItemCount());
  Row row;
  row.texts.push_back(std::move(text));
  row.data = data;
  rows_.insert(rows_.begin() + index, std::move(row));
  if (mark_ >= index) {
    ++mark_;
  }
  NotifyView(Change::Items, index);
  return index;
}

bool ListView::SetItemText(int item, int subItem, std::string text) {
  if (IsOwnerData() || !ValidItem(item) || subItem < 0 || subItem >= std::max(GetColumnCount(), 1)) {
    return false;
  }
  auto& texts = rows_[static_cast<size_t>(item)].texts;
  if (texts.size() <= static_cast<size_t>(subItem)) {
    texts.resize(static_cast<size_t>(subItem) + 1);
  }
  texts[static_cast<size_t>(subItem)] = std::move(text);
  NotifyView(Change::Items, item);
  return true;
}

std::string ListView::GetItemText(int item, int subItem) const {
  if (!ValidItem(item) || subItem < 0) {
    return std::string();
  }
  if (!IsOwnerData()) {
    const auto& texts = rows_[static_cast<size_t>(item)].texts;
    return static_cast<size_t>(subItem) < texts.size() ? texts[static_cast<size_t>(subItem)] : std::string();
  }
  // The parent fills the buffer, or points the item at a text of its own.
  char buffer[MAX_PATH] = {};
  NMLVDISPINFO info;
  info.item.mask = LVIF_TEXT;
  info.item.iItem = item;
  info.item.iSubItem = subItem;
  info.item.pszText = buffer;
  info.item.cchTextMax = static_cast<int>(sizeof buffer);
  const_cast<ListView*>(this)->NotifyParent(info.hdr, LVN_GETDISPINFO);
  if (info.item.pszText == nullptr) {
    return std::string();
  }
  if (info.item.pszText == buffer) {
    return std::string(buffer, strnlen(buffer, sizeof buffer));
  }
  return std::string(info.item.pszText);
}

bool ListView::DeleteItem(int index) {
  if (!ValidItem(index)) {
    return false;
  }
  if (IsOwnerData()) {
    return false;
  }
  rows_.erase(rows_.begin() + index);
  if (mark_ == index) {
    mark_ = -1;
  } else if (mark_ > index) {
    --mark_;
  }
  NotifyView(Change::Items, -1);
  return true;
}

bool ListView::DeleteAllItems() {
  rows_.clear();
  ownerDataCount_ = 0;
  ownerDataState_.clear();
  mark_ = -1;
  ensureVisible_ = -1;
  NotifyView(Change::Items, -1);
  return true;
}

LPARAM ListView::GetItemData(int item) const {
  return !IsOwnerData() && ValidItem(item) ? rows_[static_cast<size_t>(item)].data : 0;
}

bool ListView::SetItemData(int item, LPARAM data) {
  if (IsOwnerData() || !ValidItem(item)) {
    return false;
  }
  rows_[static_cast<size_t>(item)].data = data;
  return true;
}

int ListView::FindItemByData(LPARAM data, int start) const {
  if (IsOwnerData()) {
    return -1;
  }
  for (int i = std::max(start + 1, 0); i < GetItemCount(); ++i) {
    if (rows_[static_cast<size_t>(i)].data == data) {
      return i;
    }
  }
  return -1;
}

bool ListView::SortItems(const std::function<int(LPARAM, LPARAM)>& compare) {
  if (IsOwnerData() || !compare) {
    return false;
  }
  std::vector<size_t> order(rows_.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return compare(rows_[a].data, rows_[b].data) < 0; });
  std::vector<Row> sorted;
  sorted.reserve(rows_.size());
  int mark = -1;
  for (size_t i = 0; i < order.size(); ++i) {
    if (static_cast<int>(order[i]) == mark_) {
      mark = static_cast<int>(i);
    }
    sorted.push_back(std::move(rows_[order[i]]));
  }
  rows_ = std::move(sorted);
  mark_ = mark;
  NotifyView(Change::Items, -1);
  return true;
}

bool ListView::SetItemCount(int count) {
  if (count < 0) {
    return false;
  }
  if (!IsOwnerData()) {
    return true;  // only a size hint
  }
  ownerDataCount_ = count;
  ownerDataState_.resize(static_cast<size_t>(count), 0);
  if (mark_ >= count) {
    mark_ = -1;
  }
  NotifyView(Change::Items, -1);
  return true;
}

int ListView::GetItemCount() const {
  return IsOwnerData() ? ownerDataCount_ : static_cast<int>(rows_.size());
}

UINT ListView::GetItemState(int item, UINT mask) const {
  if (!ValidItem(item)) {
    return 0;
  }
  UINT state = IsOwnerData() ? ownerDataState_[static_cast<size_t>(item)] : rows_[static_cast<size_t>(item)].state;
  return state & mask;
}

void ListView::NotifyItemChanged(int item, UINT oldState, UINT newState) {
  NMLISTVIEW info;
  info.iItem = item;
  info.uOldState = oldState;
  info.uNewState = newState;
  info.uChanged = LVIF_STATE;
  info.lParam = item >= 0 ? GetItemData(item) : 0;
  NotifyParent(info.hdr, LVN_ITEMCHANGED);
}

void ListView::ChangeState(int item, UINT newState, UINT mask, bool notify) {
  UINT& state = IsOwnerData() ? ownerDataState_[static_cast<size_t>(item)] : rows_[static_cast<size_t>(item)].state;
  UINT old = state;
  UINT next = (old & ~mask) | (newState & mask);
  if (next == old) {
    return;
  }
  state = next;
  NotifyView(Change::State, item);
  if (notify) {
    NotifyItemChanged(item, old, next);
  }
}

bool ListView::SetItemState(int item, UINT state, UINT mask) {
  if (item == -1) {
    if (IsSingleSel() && (mask & state & LVIS_SELECTED) != 0) {
      return false;  // one selection at most
    }
    bool owner = IsOwnerData();
    bool any = false;
    for (int i = 0; i < GetItemCount(); ++i) {
      UINT before = GetItemState(i, mask);
      if (before != (state & mask)) {
        any = true;
      }
      ChangeState(i, state, mask, !owner);
    }
    if (owner && any) {
      NotifyItemChanged(-1, 0, state & mask);
    }
    return true;
  }
  if (!ValidItem(item)) {
    return false;
  }
  // One focused item; in a single-selection list one selected item. The
  // other item lets go first, as Win32 reports it.
  UINT exclusive = (mask & state & LVIS_FOCUSED) | (IsSingleSel() ? (mask & state & LVIS_SELECTED) : 0);
  if (exclusive != 0) {
    for (int i = 0; i < GetItemCount(); ++i) {
      if (i != item && GetItemState(i, exclusive) != 0) {
        ChangeState(i, 0, exclusive, true);
      }
    }
  }
  ChangeState(item, state, mask, true);
  return true;
}

int ListView::GetNextItem(int start, UINT flags) const {
  for (int i = std::max(start + 1, 0); i < GetItemCount(); ++i) {
    UINT want = 0;
    if ((flags & LVNI_SELECTED) != 0) {
      want |= LVIS_SELECTED;
    }
    if ((flags & LVNI_FOCUSED) != 0) {
      want |= LVIS_FOCUSED;
    }
    if (GetItemState(i, want) == want) {
      return i;
    }
  }
  return -1;
}

int ListView::GetSelectedCount() const {
  int n = 0;
  for (int i = 0; i < GetItemCount(); ++i) {
    if (GetItemState(i, LVIS_SELECTED) != 0) {
      ++n;
    }
  }
  return n;
}

int ListView::SetSelectionMark(int item) {
  int previous = mark_;
  mark_ = item;
  return previous;
}

bool ListView::EnsureVisible(int item, bool /*partialOk*/) {
  if (!ValidItem(item)) {
    return false;
  }
  ensureVisible_ = item;
  NotifyView(Change::State, item);
  return true;
}

void ListView::NotifyItem(UINT code, int item, int subItem) {
  NMLISTVIEW info;
  info.iItem = item;
  info.iSubItem = subItem;
  info.lParam = item >= 0 ? GetItemData(item) : 0;
  NotifyParent(info.hdr, code);
}

void ListView::UserCacheHint(int from, int to) {
  if (!exists() || !IsOwnerData() || from > to) {
    return;
  }
  NMLVCACHEHINT hint;
  hint.iFrom = std::max(from, 0);
  hint.iTo = std::min(to, GetItemCount() - 1);
  if (hint.iFrom > hint.iTo) {
    return;
  }
  NotifyParent(hint.hdr, LVN_ODCACHEHINT);
}

void ListView::UserClickItem(int item, bool extend) {
  if (!exists() || !enabled()) {
    return;
  }
  if (item != -1 && !ValidItem(item)) {
    return;
  }
  if (item == -1) {
    if (!extend) {
      SetItemState(-1, 0, LVIS_SELECTED);
    }
  } else if (extend && !IsSingleSel()) {
    UINT selected = GetItemState(item, LVIS_SELECTED);
    SetItemState(item, (selected ^ LVIS_SELECTED) | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    mark_ = item;
  } else {
    for (int i = 0; i < GetItemCount(); ++i) {
      if (i != item && GetItemState(i, LVIS_SELECTED) != 0) {
        ChangeState(i, 0, LVIS_SELECTED, true);
      }
    }
    SetItemState(item, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    mark_ = item;
  }
  NotifyItem(NM_CLICK, item, 0);
}

void ListView::UserDoubleClickItem(int item) {
  if (exists() && enabled()) {
    NotifyItem(NM_DBLCLK, item, 0);
  }
}

void ListView::UserRightClickItem(int item) {
  if (!exists() || !enabled()) {
    return;
  }
  if (item >= 0 && ValidItem(item) && GetItemState(item, LVIS_SELECTED) == 0) {
    for (int i = 0; i < GetItemCount(); ++i) {
      if (i != item && GetItemState(i, LVIS_SELECTED) != 0) {
        ChangeState(i, 0, LVIS_SELECTED, true);
      }
    }
    SetItemState(item, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    mark_ = item;
  }
  NotifyItem(NM_RCLICK, item, 0);
}

void ListView::UserClickColumn(int column) {
  if (exists() && enabled() && column >= 0 && column < GetColumnCount()) {
    NotifyItem(LVN_COLUMNCLICK, -1, column);
  }
}

// --- ProgressBar ----------------------------------------------------------------------------------

DWORD ProgressBar::SetRange(int low, int high) {
  DWORD previous = (static_cast<DWORD>(low_) & 0xFFFF) | ((static_cast<DWORD>(high_) & 0xFFFF) << 16);
  low_ = low;
  high_ = high;
  pos_ = std::clamp(pos_, std::min(low_, high_), std::max(low_, high_));
  NotifyView(Change::State);
  return previous;
}

int ProgressBar::SetPos(int pos) {
  int previous = pos_;
  pos_ = std::clamp(pos, std::min(low_, high_), std::max(low_, high_));
  if (pos_ != previous) {
    NotifyView(Change::State);
  }
  return previous;
}

int ProgressBar::OffsetPos(int delta) {
  long long next = static_cast<long long>(pos_) + delta;
  next = std::clamp<long long>(next, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  return SetPos(static_cast<int>(next));
}

// --- RichEdit ------------------------------------------------------------------------------------------

void RichEdit::SetTabStops(std::vector<LONG> twips) {
  tabStops_ = std::move(twips);
  NotifyView(Change::Style);
}

COLORREF RichEdit::SetBackgroundColor(bool useSystemColor, COLORREF color) {
  COLORREF previous = background_;
  systemBackground_ = useSystemColor;
  if (!useSystemColor) {
    background_ = color;
  }
  NotifyView(Change::Style);
  return previous;
}

void RichEdit::SetReadOnly(bool readOnly) { ModifyStyle(readOnly ? 0 : ES_READONLY, readOnly ? ES_READONLY : 0); }

bool RichEdit::IsReadOnly() const { return (style() & ES_READONLY) != 0; }

DWORD RichEdit::SetEventMask(DWORD mask) {
  DWORD previous = eventMask_;
  eventMask_ = mask;
  return previous;
}

void RichEdit::AppendText(std::string_view more) { StoreText(text() + std::string(more)); }

bool RichEdit::UserType(std::string typed) {
  if (!exists() || !enabled() || IsReadOnly()) {
    return false;
  }
  if (typed == text()) {
    return true;
  }
  StoreText(std::move(typed));
  if ((eventMask_ & ENM_CHANGE) != 0) {
    NotifyCommand(EN_CHANGE);
  }
  return true;
}

// --- IpAddress ------------------------------------------------------------------------------------------

bool IpAddress::IsBlank() const {
  return std::none_of(std::begin(fields_), std::end(fields_), [](const std::optional<int>& f) { return f.has_value(); });
}

int IpAddress::GetAddress(DWORD& address) const {
  address = 0;
  int filled = 0;
  for (int i = 0; i < 4; ++i) {
    address <<= 8;
    if (fields_[i]) {
      address |= static_cast<DWORD>(*fields_[i]);
      ++filled;
    }
  }
  return filled;
}

void IpAddress::SetAddress(DWORD address) {
  for (int i = 0; i < 4; ++i) {
    fields_[i] = static_cast<int>((address >> (24 - 8 * i)) & 0xFF);
  }
  SyncText();
}

void IpAddress::ClearAddress() {
  for (auto& f : fields_) {
    f.reset();
  }
  SyncText();
}

std::optional<int> IpAddress::GetField(int field) const {
  return field >= 0 && field < 4 ? fields_[field] : std::nullopt;
}

void IpAddress::SyncText() {
  std::string text;
  if (!IsBlank()) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) {
        text += '.';
      }
      if (fields_[i]) {
        text += std::to_string(*fields_[i]);
      }
    }
  }
  StoreText(std::move(text));
  NotifyView(Change::State);
}

void IpAddress::SetText(std::string text) {
  std::optional<int> parsed[4];
  std::string_view rest(text);
  for (int i = 0; i < 4 && !rest.empty(); ++i) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    if (part.empty() || !AllDigits(part)) {
      continue;
    }
    parsed[i] = part.size() > 3 ? 255 : std::min(std::stoi(std::string(part)), 255);
  }
  for (int i = 0; i < 4; ++i) {
    fields_[i] = parsed[i];
  }
  SyncText();
}

bool IpAddress::UserSetField(int field, std::string_view typed) {
  if (!exists() || !enabled() || field < 0 || field > 3 || !AllDigits(typed)) {
    return false;
  }
  std::optional<int> value;
  if (!typed.empty()) {
    value = typed.size() > 3 ? 255 : std::min(std::stoi(std::string(typed)), 255);
  }
  if (value == fields_[field]) {
    return true;
  }
  fields_[field] = value;
  SyncText();
  NMIPADDRESS info;
  info.iField = field;
  info.iValue = value.value_or(-1);
  NotifyParent(info.hdr, IPN_FIELDCHANGED);
  NotifyCommand(EN_CHANGE);
  return true;
}

// --- Animation --------------------------------------------------------------------------------------------

bool Animation::Open(std::string clip) {
  clip_ = std::move(clip);
  playing_ = false;
  NotifyView(Change::State);
  return true;
}

bool Animation::Play(int from, int to, int repeat) {
  if (clip_.empty()) {
    return false;
  }
  playing_ = true;
  repeat_ = repeat;
  from_ = std::max(0, from);
  to_ = to;
  NotifyView(Change::State);
  return true;
}

bool Animation::Stop() {
  if (playing_) {
    playing_ = false;
    NotifyView(Change::State);
  }
  return true;
}

// --- factory and GetDlgItemInt -------------------------------------------------------------------------------

std::unique_ptr<Control> MakeControl(ControlKind kind) {
  switch (kind) {
    case ControlKind::Edit: return std::make_unique<Edit>();
    case ControlKind::Static:
    case ControlKind::Icon:
    case ControlKind::Group: return std::make_unique<Static>(kind);
    case ControlKind::PushButton:
    case ControlKind::CheckBox:
    case ControlKind::RadioButton: return std::make_unique<Button>(kind);
    case ControlKind::ComboBox: return std::make_unique<ComboBox>();
    case ControlKind::ListBox: return std::make_unique<ListBox>();
    case ControlKind::ListView: return std::make_unique<ListView>();
    case ControlKind::Progress: return std::make_unique<ProgressBar>();
    case ControlKind::RichEdit: return std::make_unique<RichEdit>();
    case ControlKind::IpAddress: return std::make_unique<IpAddress>();
    case ControlKind::Animation: return std::make_unique<Animation>();
  }
  return nullptr;
}

std::optional<UINT> TranslateDialogInt(std::string_view text, bool isSigned) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && text[i] == '-' && isSigned) {
    negative = true;
    ++i;
  }
  if (i == text.size()) {
    return std::nullopt;  // no digit
  }
  // Digits up to the end; the limit is that of the sign asked for.
  const unsigned long long limit = isSigned ? (negative ? 0x80000000ull : 0x7FFFFFFFull) : 0xFFFFFFFFull;
  unsigned long long value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > limit) {
      return std::nullopt;
    }
  }
  if (negative) {
    return static_cast<UINT>(-static_cast<long long>(value));
  }
  return static_cast<UINT>(value);
}

}  // namespace qm::ui

using qm::ui::Button;
using qm::ui::FromHandle;
using qm::ui::Window;

namespace {
Window* DialogItem(HWND dialog, int id) {
  Window* d = FromHandle(dialog);
  return d != nullptr ? d->child(id) : nullptr;
}
}  // namespace

BOOL SetDlgItemText(HWND dialog, int id, const char* text) {
  Window* item = DialogItem(dialog, id);
  if (item == nullptr) {
    return FALSE;
  }
  item->SetText(text != nullptr ? text : "");
  return TRUE;
}

UINT GetDlgItemText(HWND dialog, int id, char* buffer, int maxCount) {
  Window* item = DialogItem(dialog, id);
  if (item == nullptr) {
    if (buffer != nullptr && maxCount > 0) {
      buffer[0] = '\0';
    }
    return 0;
  }
  return static_cast<UINT>(qm::ui::CopyText(item->text(), buffer, maxCount));
}

UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL isSigned) {
  Window* item = DialogItem(dialog, id);
  std::optional<UINT> value;
  if (item != nullptr) {
    value = qm::ui::TranslateDialogInt(item->text(), isSigned != FALSE);
  }
  if (translated != nullptr) {
    *translated = value ? TRUE : FALSE;
  }
  return value.value_or(0);
}

BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned) {
  std::string text = isSigned ? std::to_string(static_cast<INT>(value)) : std::to_string(value);
  return SetDlgItemText(dialog, id, text.c_str());
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
  auto* button = dynamic_cast<Button*>(DialogItem(dialog, id));
  if (button == nullptr) {
    return FALSE;
  }
  button->SetCheck(static_cast<int>(check));
  return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
  auto* button = dynamic_cast<Button*>(DialogItem(dialog, id));
  return button != nullptr ? static_cast<UINT>(button->GetCheck()) : 0;
}

BOOL CheckRadioButton(HWND dialog, int first, int last, int check) {
  Window* d = FromHandle(dialog);
  if (d == nullptr) {
    return FALSE;
  }
  for (Window* child : d->children()) {
    auto* button = dynamic_cast<Button*>(child);
    if (button != nullptr && child->id() >= first && child->id() <= last) {
      button->SetCheck(child->id() == check ? BST_CHECKED : BST_UNCHECKED);
    }
  }
  return TRUE;
}

HWND SetFocus(HWND hwnd) {
  HWND previous = qm::ui::g_focus;
  if (previous == hwnd) {
    return previous;
  }
  if (auto* old = dynamic_cast<qm::ui::Control*>(FromHandle(previous))) {
    old->UserFocus(false);
  }
  qm::ui::g_focus = nullptr;
  if (auto* next = dynamic_cast<qm::ui::Control*>(FromHandle(hwnd))) {
    next->UserFocus(true);
  }
  return IsWindow(previous) ? previous : nullptr;
}

HWND GetFocus() { return IsWindow(qm::ui::g_focus) ? qm::ui::g_focus : nullptr; }
