// Property sheets: modeless windows of tabbed pages, with OK, Cancel and
// Apply, run on the GUI thread.
//
// The rules the engine keeps:
//   - pages are added in order; a page's window (and its OnInitDialog) comes
//     when the page is first shown; tab titles may be empty;
//   - PSM_CHANGED from a page enables Apply, PSM_UNCHANGED withdraws that
//     page's change;
//   - OK and Apply send kill-active (PSN_KILLACTIVE) to the front page only;
//     a veto keeps the sheet as it is. Then PSN_APPLY goes to every page
//     whose window exists, in page order; the first page that refuses
//     (PSNRET_INVALID or PSNRET_INVALID_NOCHANGEPAGE) becomes the front page
//     and the apply stops there. After a full apply OK closes the sheet and
//     Apply leaves it open with Apply disabled;
//   - Cancel closes without applying (PSN_RESET to the created pages);
//   - PSM_QUERYSIBLINGS goes to the created pages in order until one answers
//     non-zero, and that answer is the sheet's;
//   - a page may set the sheet's caption (PSM_SETTITLE);
//   - switching tabs sends kill-active to the front page (a veto keeps it),
//     then set-active to the new one;
//   - when the sheet closes it destroys its window at once, then (from the
//     message loop, so that no page is deleted under its own handler)
//     deletes its pages and tells its owner (SetClosedHandler).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/export.h"

inline constexpr UINT PSM_SETCURSEL = WM_USER + 101;
inline constexpr UINT PSM_REMOVEPAGE = WM_USER + 102;
inline constexpr UINT PSM_ADDPAGE = WM_USER + 103;
inline constexpr UINT PSM_CHANGED = WM_USER + 104;
inline constexpr UINT PSM_CANCELTOCLOSE = WM_USER + 107;
inline constexpr UINT PSM_QUERYSIBLINGS = WM_USER + 108;
inline constexpr UINT PSM_UNCHANGED = WM_USER + 109;
inline constexpr UINT PSM_APPLY = WM_USER + 110;
inline constexpr UINT PSM_SETTITLE = WM_USER + 111;
inline constexpr UINT PSM_PRESSBUTTON = WM_USER + 113;
inline constexpr UINT PSM_GETCURRENTPAGEHWND = WM_USER + 118;

inline constexpr UINT PSN_FIRST = static_cast<UINT>(-200);
inline constexpr UINT PSN_SETACTIVE = PSN_FIRST - 0;
inline constexpr UINT PSN_KILLACTIVE = PSN_FIRST - 1;
inline constexpr UINT PSN_APPLY = PSN_FIRST - 2;
inline constexpr UINT PSN_RESET = PSN_FIRST - 3;
inline constexpr UINT PSN_HELP = PSN_FIRST - 5;
inline constexpr UINT PSN_QUERYCANCEL = PSN_FIRST - 9;

inline constexpr LRESULT PSNRET_NOERROR = 0;
inline constexpr LRESULT PSNRET_INVALID = 1;
inline constexpr LRESULT PSNRET_INVALID_NOCHANGEPAGE = 2;

inline constexpr int PSBTN_OK = 3;
inline constexpr int PSBTN_APPLYNOW = 4;
inline constexpr int PSBTN_CANCEL = 5;

inline constexpr DWORD PSH_PROPTITLE = 0x00000001u;

struct PSHNOTIFY {
  NMHDR hdr;
  LPARAM lParam = 0;
};

namespace qm::ui {

class PropertySheet;

// A page: a dialog shown inside a sheet. The sheet's notifications arrive as
// the virtual calls below (and through the message map as WM_NOTIFY with the
// PSN_ codes, for pages that prefer it).
class QM_UI_API PropertyPage : public Dialog {
 public:
  explicit PropertyPage(const DialogTemplate& tmpl, std::string title = std::string());
  ~PropertyPage() override;

  const std::string& Title() const { return title_; }
  void SetTitle(std::string title);
  // The sheet the page belongs to (null before AddPage).
  PropertySheet* Sheet() const { return sheet_; }

  // PSM_CHANGED / PSM_UNCHANGED to the sheet.
  void SetModified(bool changed = true);
  // PSM_QUERYSIBLINGS to the sheet; answers the first non-zero answer or 0.
  LRESULT QuerySiblings(WPARAM wParam, LPARAM lParam);

  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 protected:
  // PSN_SETACTIVE: the page comes to the front.
  virtual BOOL OnSetActive() { return TRUE; }
  // PSN_KILLACTIVE: answers TRUE to let the user leave the page.
  virtual BOOL OnKillActive() { return TRUE; }
  // PSN_APPLY: answers FALSE to refuse (the sheet stays, on this page).
  virtual BOOL OnApply() { return TRUE; }
  // PSN_RESET: the sheet is cancelled.
  virtual void OnReset() {}
  // PSM_QUERYSIBLINGS from another page (or this one); 0 passes it on.
  virtual LRESULT OnQuerySiblings(WPARAM /*wParam*/, LPARAM /*lParam*/) { return 0; }

 private:
  friend class PropertySheet;
  std::string title_;
  PropertySheet* sheet_ = nullptr;
};

class QM_UI_API PropertySheet : public Window {
 public:
  explicit PropertySheet(std::string caption, HWND owner = nullptr);
  ~PropertySheet() override;

  // Adds a page at the end (also while the sheet is open).
  void AddPage(std::unique_ptr<PropertyPage> page);
  // The page to show first (before Create).
  void SetStartPage(int index) { start_ = index; }
  // Makes the sheet's window and shows the start page; FALSE when it has no
  // pages, is open already, or the owner is not a window.
  BOOL Create();
  // Called once the sheet has closed and deleted its pages (the owner may
  // then delete the sheet, though not from inside the call).
  void SetClosedHandler(std::function<void(PropertySheet&)> handler) { closed_ = std::move(handler); }

  bool IsOpen() const { return exists(); }
  int GetPageCount() const { return static_cast<int>(pages_.size()); }
  PropertyPage* GetPage(int index) const;
  int GetPageIndex(const PropertyPage* page) const;
  int GetActiveIndex() const { return active_; }
  PropertyPage* GetActivePage() const { return GetPage(active_); }
  bool IsApplyEnabled() const;
  // PSM_SETTITLE: with PSH_PROPTITLE the caption is "<text> Properties".
  void SetTitle(std::string text, DWORD flags = 0);

  // Binding input (and PSM_SETCURSEL, PSM_PRESSBUTTON): a tab click, OK,
  // Apply, Cancel (also the close box and Escape). Each answers whether it
  // went through (a tab change or OK that a page vetoed answers false).
  bool UserSelectPage(int index);
  bool UserOk();
  bool UserApply();
  void UserCancel();

  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  friend class PropertyPage;
  bool ShowPage(int index);
  bool KillActive();
  bool ApplyAll(bool ok);
  LRESULT SendPageNotify(PropertyPage& page, UINT code, LPARAM lParam = 0);
  void Close();

  HWND sheetOwner_;
  std::vector<std::unique_ptr<PropertyPage>> pages_;
  std::vector<bool> changed_;
  int start_ = 0;
  int active_ = -1;
  std::function<void(PropertySheet&)> closed_;
  // Pages of a closed sheet wait here until the loop deletes them, so that
  // a page whose handler closed the sheet returns into a live object.
  std::vector<std::unique_ptr<PropertyPage>> retired_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace qm::ui
