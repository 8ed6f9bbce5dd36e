/*
 * Runs a sheet from Create to Close, with sheet and pages talking through direct WindowProc calls:
 * pages send PSM_ messages, and the sheet sends PSN_ codes in WM_NOTIFY and acts on the answers.
 * pages_ and changed_ run in parallel, one flag for each page, and active_ is an index into them
 * or -1. A page's handler may close the sheet, which empties both vectors at once, so exists() has
 * to be tested again after calling into a page.
 */
#include "platform/ui/property_sheet.h"

#include <algorithm>

#include "platform/ui/message_loop.h"

namespace qm::ui {

// --- PropertyPage ---------------------------------------------------------------

PropertyPage::PropertyPage(const DialogTemplate& tmpl, std::string title) : Dialog(tmpl), title_(std::move(title)) {}

// Virtual calls made from here reach PropertyPage's versions, because the derived part of the page
// is already gone.
PropertyPage::~PropertyPage() { DestroyWindowModel(); }

void PropertyPage::SetTitle(std::string title) {
  title_ = std::move(title);
  if (sheet_ != nullptr) {
    sheet_->NotifyView(Change::Items, sheet_->GetPageIndex(this));
  }
}

void PropertyPage::SetModified(bool changed) {
  if (sheet_ != nullptr && sheet_->exists()) {
    sheet_->WindowProc(changed ? PSM_CHANGED : PSM_UNCHANGED, reinterpret_cast<WPARAM>(hwnd()), 0);
  }
}

LRESULT PropertyPage::QuerySiblings(WPARAM wParam, LPARAM lParam) {
  return sheet_ != nullptr && sheet_->exists() ? sheet_->WindowProc(PSM_QUERYSIBLINGS, wParam, lParam) : 0;
}

LRESULT PropertyPage::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == PSM_QUERYSIBLINGS) {
    LRESULT answer = OnQuerySiblings(wParam, lParam);
    return answer != 0 ? answer : Dialog::WindowProc(message, wParam, lParam);
  }
  auto* header = reinterpret_cast<NMHDR*>(lParam);
  // The order of the tests matters: lParam is a header only for WM_NOTIFY, so it is not
  // dereferenced before the message is known. Comparing hwndFrom keeps out notifications from the
  // page's own controls.
  if (message != WM_NOTIFY || header == nullptr || sheet_ == nullptr || header->hwndFrom != sheet_->hwnd()) {
    return Dialog::WindowProc(message, wParam, lParam);
  }
  // The sheet's notifications: the virtual call, then the message map.
  switch (header->code) {
    case PSN_SETACTIVE: {
      BOOL ok = OnSetActive();
      LRESULT mapped = Dialog::WindowProc(message, wParam, lParam);
      return ok ? mapped : -1;
    }
    case PSN_KILLACTIVE: {
      // A veto from the virtual call skips the message map. Otherwise a non-zero answer from the
      // map is the veto, and both reach KillActive as TRUE.
      if (!OnKillActive()) {
        return TRUE;  // stay on the page
      }
      return Dialog::WindowProc(message, wParam, lParam) != 0 ? TRUE : FALSE;
    }
    case PSN_APPLY: {
      if (!OnApply()) {
        return PSNRET_INVALID_NOCHANGEPAGE;
      }
      return Dialog::WindowProc(message, wParam, lParam);
    }
    case PSN_RESET:
      OnReset();
      return Dialog::WindowProc(message, wParam, lParam);
    default:
      return Dialog::WindowProc(message, wParam, lParam);
  }
}

// --- PropertySheet ------------------------------------------------------------------

PropertySheet::PropertySheet(std::string caption, HWND owner) : sheetOwner_(owner) { StoreText(std::move(caption)); }

// The pages go while the sheet's members are still intact, since each page holds a raw pointer to
// it. This path does not run the closed handler, and a task that Close left queued finds life_
// expired.
PropertySheet::~PropertySheet() {
  DestroyWindowModel();
  pages_.clear();
  retired_.clear();
}

void PropertySheet::AddPage(std::unique_ptr<PropertyPage> page) {
  if (!page) {
    return;
  }
  page->sheet_ = this;
  pages_.push_back(std::move(page));
  changed_.push_back(false);
  NotifyView(Change::Items, GetPageCount() - 1);
}

PropertyPage* PropertySheet::GetPage(int index) const {
  return index >= 0 && index < GetPageCount() ? pages_[static_cast<size_t>(index)].get() : nullptr;
}

int PropertySheet::GetPageIndex(const PropertyPage* page) const {
  for (int i = 0; i < GetPageCount(); ++i) {
    if (pages_[static_cast<size_t>(i)].get() == page) {
      return i;
    }
  }
  return -1;
}

bool PropertySheet::IsApplyEnabled() const {
  return exists() && std::find(changed_.begin(), changed_.end(), true) != changed_.end();
}

BOOL PropertySheet::Create() {
  // Close empties pages_, so a sheet that has closed needs new pages before it can be created
  // again.
  if (pages_.empty() || exists() || (sheetOwner_ != nullptr && !IsWindow(sheetOwner_))) {
    return FALSE;
  }
  DialogHost& host = CurrentDialogHost();
  // Big enough for the largest page; the binding adds its frame, tabs and buttons.
  SIZE size;
  // Width and height are maximised separately: pages of 200x100 and 150x180 pixels give 200x180.
  // Each page is converted with the base units of its own font.
  for (const auto& page : pages_) {
    RECT r = MapDialogRect(RECT{0, 0, page->Template().cx, page->Template().cy},
                           host.BaseUnits(page->Template().font));
    size.cx = std::max(size.cx, r.right);
    size.cy = std::max(size.cy, r.bottom);
  }
  // Pages from an earlier run may still be waiting for their task. They are deleted here, so
  // Create must not be called from one of their handlers.
  retired_.clear();
  CreateWindowModel(nullptr, sheetOwner_, 0, WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 0, text(),
                    PlaceTopLevel(size, sheetOwner_, host));
  std::fill(changed_.begin(), changed_.end(), false);
  active_ = -1;
  host.CreateSheetView(*this);
  // A start index of 5 with three pages shows page 2, and a negative one shows page 0. The check
  // for empty pages_ above keeps the clamp's bounds valid.
  ShowPage(std::clamp(start_, 0, GetPageCount() - 1));
  return TRUE;
}

LRESULT PropertySheet::SendPageNotify(PropertyPage& page, UINT code, LPARAM lParam) {
  // The structure lives on the stack for this one synchronous call, so a page must not keep the
  // pointer.
  PSHNOTIFY notify;
  notify.hdr.hwndFrom = hwnd();
  notify.hdr.idFrom = 0;
  notify.hdr.code = code;
  notify.lParam = lParam;
  return page.WindowProc(WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&notify));
}

// Does not ask the front page for leave; callers run KillActive first where a veto should count.
// ApplyAll skips that, so it can always bring a refusing page forward.
bool PropertySheet::ShowPage(int index) {
  PropertyPage* page = GetPage(index);
  if (page == nullptr || !exists()) {
    return false;
  }
  if (PropertyPage* front = GetActivePage(); front != nullptr && front != page && front->exists()) {
    front->SetVisible(false);
  }
  // Set before the window is created, so that OnInitDialog already sees this page as the active
  // one.
  active_ = index;
  if (!page->exists()) {
    // A page's window and its OnInitDialog come when it is first shown.
    page->CreateDialogWindow(this, nullptr);
  }
  if (!exists() || !page->exists()) {
    return false;  // closed from the page's initialisation
  }
  page->SetVisible(true);
  NotifyView(Change::State, index);
  SendPageNotify(*page, PSN_SETACTIVE);
  return true;
}

bool PropertySheet::KillActive() {
  PropertyPage* front = GetActivePage();
  if (front == nullptr || !front->exists()) {
    return true;
  }
  return SendPageNotify(*front, PSN_KILLACTIVE) == FALSE;
}

bool PropertySheet::ApplyAll(bool ok) {
  // Every created page is notified, whether or not its changed_ flag is set.
  for (int i = 0; i < GetPageCount() && exists(); ++i) {
    PropertyPage* page = GetPage(i);
    if (!page->exists()) {
      continue;  // never shown: nothing to apply
    }
    LRESULT answer = SendPageNotify(*page, PSN_APPLY, ok ? TRUE : FALSE);
    // If page 1 of three refuses, page 0 has already applied and page 2 is not asked. The flags
    // stay set, so Apply remains enabled and the next attempt notifies page 0 again.
    if (answer == PSNRET_INVALID || answer == PSNRET_INVALID_NOCHANGEPAGE) {
      if (i != active_) {
        ShowPage(i);
      }
      return false;
    }
  }
  if (!exists()) {
    return false;
  }
  std::fill(changed_.begin(), changed_.end(), false);
  NotifyView(Change::State);
  return true;
}

bool PropertySheet::UserSelectPage(int index) {
  if (!exists() || GetPage(index) == nullptr) {
    return false;
  }
  if (index == active_) {
    return true;
  }
  if (!KillActive()) {
    return false;
  }
  return ShowPage(index);
}

bool PropertySheet::UserOk() {
  // Kill-active comes first, so a veto by the front page stops the sheet before any page has
  // applied.
  if (!exists() || !KillActive() || !ApplyAll(true)) {
    return false;
  }
  Close();
  return true;
}

bool PropertySheet::UserApply() {
  if (!exists() || !KillActive()) {
    return false;
  }
  return ApplyAll(false);
}

void PropertySheet::UserCancel() {
  if (!exists()) {
    return;
  }
  // No kill-active is sent and the answers are ignored, so a page can't veto a cancel.
  for (int i = 0; i < GetPageCount() && exists(); ++i) {
    PropertyPage* page = GetPage(i);
    if (page->exists()) {
      SendPageNotify(*page, PSN_RESET);
    }
  }
  Close();
}

void PropertySheet::SetTitle(std::string title, DWORD flags) {
  StoreText((flags & PSH_PROPTITLE) != 0 ? title + " Properties" : std::move(title));
}

void PropertySheet::Close() {
  if (!exists()) {
    return;
  }
  CurrentDialogHost().DestroyView(*this);
  DestroyWindowModel();
  active_ = -1;
  // Ownership moves to retired_ instead of ending here, because the call to Close may have come
  // from a handler of one of these pages.
  for (auto& page : pages_) {
    retired_.push_back(std::move(page));
  }
  pages_.clear();
  changed_.clear();
  // The sheet may be deleted before the task runs. The weak pointer shows that without touching
  // the sheet, so it must be tested before any member is used.
  auto finish = [this, life = std::weak_ptr<int>(life_)] {
    if (life.expired()) {
      return;  // the sheet went first and took its pages with it
    }
    retired_.clear();
    if (closed_) {
      // Runs a copy, so a handler that calls SetClosedHandler does not destroy the function being
      // executed.
      auto closed = closed_;
      closed(*this);
    }
  };
  MessageLoop* loop = CurrentMessageLoop();
  if (loop != nullptr) {
    loop->Post(finish);
  } else {
    // Without a loop the pages are deleted and the closed handler runs before Close returns.
    finish();
  }
}

LRESULT PropertySheet::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  auto pageIndexOf = [this](WPARAM page) {
    for (int i = 0; i < GetPageCount(); ++i) {
      if (reinterpret_cast<WPARAM>(pages_[static_cast<size_t>(i)]->hwnd()) == page) {
        return i;
      }
    }
    return -1;
  };
  switch (message) {
    case PSM_CHANGED:
    case PSM_UNCHANGED: {
      // A handle that belongs to no page gives -1, and the message is ignored.
      int i = pageIndexOf(wParam);
      if (i >= 0) {
        changed_[static_cast<size_t>(i)] = message == PSM_CHANGED;
        NotifyView(Change::State);
      }
      return 0;
    }
    case PSM_QUERYSIBLINGS:
      // Created pages in order until one answers.
      for (int i = 0; i < GetPageCount(); ++i) {
        PropertyPage* page = GetPage(i);
        if (page->exists()) {
          LRESULT answer = page->WindowProc(PSM_QUERYSIBLINGS, wParam, lParam);
          if (answer != 0) {
            return answer;
          }
        }
      }
      return 0;
    case PSM_SETTITLE:
      SetTitle(lParam != 0 ? reinterpret_cast<const char*>(lParam) : "", static_cast<DWORD>(wParam));
      return 0;
    case PSM_SETCURSEL: {
      // A page handle in lParam takes precedence over the index in wParam. An unknown handle
      // becomes -1, which UserSelectPage refuses.
      int index = lParam != 0 ? pageIndexOf(static_cast<WPARAM>(lParam)) : static_cast<int>(wParam);
      return UserSelectPage(index) ? TRUE : FALSE;
    }
    case PSM_PRESSBUTTON:
      // The answer is 0 whatever happens, so the sender does not learn of a veto; PSM_APPLY does
      // report the result.
      switch (static_cast<int>(wParam)) {
        case PSBTN_OK: UserOk(); break;
        case PSBTN_APPLYNOW: UserApply(); break;
        case PSBTN_CANCEL: UserCancel(); break;
        default: break;
      }
      return 0;
    case PSM_APPLY:
      return UserApply() ? TRUE : FALSE;
    case PSM_GETCURRENTPAGEHWND: {
      PropertyPage* page = GetActivePage();
      return page != nullptr ? reinterpret_cast<LRESULT>(page->hwnd()) : 0;
    }
    default:
      return 0;
  }
}

}  // namespace qm::ui
