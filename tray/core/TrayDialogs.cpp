/*
 * Defines the tray's dialogs: a fixed template for each, and the handlers that move text and
 * choices between the controls and the tray manager. A dialog fills its controls in OnInitDialog,
 * and later events go through the mapped messages and commands. On closing, a dialog first tells
 * the manager if it keeps an open flag there, then ends its window and last calls a copied
 * callback, which lets the owner drop the object. The alert dialog is the one that acts: it stops
 * and starts the service on a chosen machine and may ask for a login first.
 */
#include "tray/core/TrayDialogs.h"

#include <string.h>
#include <strings.h>

#include <utility>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/product_version.h"
#include "platform/base/error_text.h"
#include "platform/ui/pickers.h"
#include "platform/ui/resources.h"

namespace tray {

using qm::ui::Button;
using qm::ui::ComboBox;
using qm::ui::ControlKind;
using qm::ui::DialogTemplate;
using qm::ui::Edit;
using qm::ui::ListBox;
using qm::ui::ListView;

namespace {

constexpr DWORD kDialogStyle = WS_VISIBLE | WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
constexpr const char* kImageModule = "rmapp";  // the program's pictures (tray_images)
constexpr DWORD kServiceStopped = 1;
constexpr DWORD kServiceStopPending = 3;

// The values double as row numbers of the action list, which OnInitDialog fills in the order
// start, stop, restart. Change both together.
enum Action { kActionStart = 0, kActionStop = 1, kActionRestart = 2 };

const char* ActionLabel(int action) {
  switch (action) {
    case kActionStart: return text::kStartIIS;
    case kActionRestart: return text::kRestartIIS;
    default: return text::kStopIIS;
  }
}

// The tray's owner is its hidden listener window, which has no size: a
// dialog that does not fit its owner is centred on the screen.
void CenterOnScreen(qm::ui::Dialog& dialog) {
  const RECT screen = qm::ui::CurrentDialogHost().ScreenRect();
  const RECT r = dialog.rect();
  // Half the free space goes on each side: a dialog 400 wide on a screen from 0 to 1920 gets left
  // = (1920 - 400) / 2 = 760 and right = 1160. Adding screen.left keeps this right for a screen
  // that does not begin at 0.
  const LONG left = screen.left + (screen.width() - r.width()) / 2;
  const LONG top = screen.top + (screen.height() - r.height()) / 2;
  dialog.SetRect(RECT{left, top, left + r.width(), top + r.height()});
}

}  // namespace

// ---- templates

const DialogTemplate& IISAdminTemplate() {
  static const DialogTemplate t{
      IDD_IISADMIN, "Security Alert Detail and Management Options", 316, 250,
      {
          {IDC_TARGET_COMPUTER, ControlKind::ComboBox, "", CBS_DROPDOWNLIST | WS_TABSTOP, 60, 8, 120, 12},
          {IDC_ACTION, ControlKind::ComboBox, "", CBS_DROPDOWNLIST, 186, 8, 70, 12, 0, true},
          {IDC_STATUS, ControlKind::Static, "", 0, 60, 26, 250, 26},
          {IDC_PICTURE, ControlKind::Icon, "207", SS_ICON, 8, 8, 44, 44},
          {IDOK, ControlKind::PushButton, "Stop IIS", WS_TABSTOP, 186, 56, 60, 14},
          {IDCANCEL, ControlKind::PushButton, "Cancel", 0, 250, 56, 60, 14, 0, true},
          {IDC_FIRST_TIME, ControlKind::Static, "", 0, 8, 230, 100, 10, 0, true},
          {IDC_EVENT_GROUP, ControlKind::Group, "Event Details", 0, 8, 74, 300, 150},
          {IDC_TRUSTED, ControlKind::PushButton, "Classify Event as Trusted", BS_BITMAP | WS_DISABLED | WS_TABSTOP, 16, 53, 120, 18, 0, true},
          {IDC_DETAILS, ControlKind::Edit, "", ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL, 16, 86, 284, 92},
          {IDC_TARGET_LABEL, ControlKind::Static, "Target:", 0, 16, 182, 40, 10},
          {IDC_TARGET_TEXT, ControlKind::Edit, "", ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL, 16, 194, 284, 26},
          {IDC_ACKNOWLEDGE, ControlKind::PushButton, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 250, 230, 58, 14},
      },
      kDialogStyle};
  return t;
}

const DialogTemplate& RecentAlertsTemplate() {
  static const DialogTemplate t{
      IDD_RECENT_ALERTS, "20 Most Recent Security Alerts", 420, 180,
      {
          {IDC_RECENT_LIST, ControlKind::ListBox, "", WS_VSCROLL | WS_HSCROLL, 8, 8, 404, 144},
          {IDOK, ControlKind::PushButton, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 184, 158, 52, 14},
      },
      kDialogStyle};
  return t;
}

const DialogTemplate& AttentionTemplate() {
  static const DialogTemplate t{
      IDD_ATTENTION, "Attention !", 260, 80,
      {
          {IDC_ATTENTION_TEXT, ControlKind::Static, "Security Alert Database Location was changed", 0, 8, 8, 244, 44},
          {IDOK, ControlKind::PushButton, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 104, 58, 52, 14},
      },
      kDialogStyle};
  return t;
}

const DialogTemplate& LoginTemplate() {
  static const DialogTemplate t{
      IDD_LOGIN, "Connect As", 200, 70,
      {
          {220, ControlKind::Static, "Login:", 0, 8, 10, 50, 10},
          {IDC_LOGIN_USER, ControlKind::Edit, "", ES_AUTOHSCROLL | WS_TABSTOP, 60, 8, 132, 12},
          {221, ControlKind::Static, "Password:", 0, 8, 28, 50, 10},
          {IDC_LOGIN_PASSWORD, ControlKind::Edit, "", ES_AUTOHSCROLL | ES_PASSWORD | WS_TABSTOP, 60, 26, 132, 12},
          {IDOK, ControlKind::PushButton, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 84, 48, 50, 14},
          {IDCANCEL, ControlKind::PushButton, "Cancel", WS_TABSTOP, 142, 48, 50, 14},
      },
      kDialogStyle};
  return t;
}

const DialogTemplate& ImportStatusTemplate() {
  static const DialogTemplate t{
      IDD_IMPORT_STATUS, "Import IIS Log Status", 300, 150,
      {
          {IDC_IMPORT_LIST, ControlKind::ListView, "", WS_BORDER | LVS_REPORT, 8, 8, 284, 114},
          {IDOK, ControlKind::PushButton, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 124, 128, 52, 14},
      },
      kDialogStyle};
  return t;
}

const DialogTemplate& LogTemplate() {
  // LVS_OWNERDATA makes the list keep only a row count and ask for each cell through
  // LVN_GETDISPINFO, so a long log need not be loaded. WS_THICKFRAME lets the user resize the
  // window, which the WM_SIZE handler of CLogDlg follows.
  static const DialogTemplate t{
      IDD_LOG, "Security Alert Log", 480, 260,
      {
          {IDC_LOG_LIST, ControlKind::ListView, "", WS_BORDER | LVS_REPORT | LVS_OWNERDATA, 0, 0, 480, 260},
      },
      kDialogStyle | WS_THICKFRAME};
  return t;
}

const DialogTemplate& AboutTemplate() {
  static const DialogTemplate t{
      IDD_ABOUT, "About Quillmarch Nexus", 240, 110,
      {
          {10002, ControlKind::Icon, "10002", SS_ICON, 8, 8, 40, 40},
          {IDC_ABOUT_TEXT, ControlKind::Edit, "", ES_MULTILINE | ES_READONLY, 56, 8, 176, 60},
          {IDC_ABOUT_ADDRESS, ControlKind::Static, "Quillmarch NX project", 0, 56, 72, 176, 10},
          {IDOK, ControlKind::PushButton, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 94, 90, 52, 14},
      },
      kDialogStyle};
  return t;
}

// ---- dialog 108

void ShowTrustedPicture(qm::ui::Dialog& dialog) {
  Button* trusted = dialog.Item<Button>(IDC_TRUSTED);
  if (trusted == nullptr) return;
  // The button takes the size of the picture, with its top left corner fixed: a picture of 120 by
  // 20 gives a button of 128 by 28. Without a picture the template's size stays.
  if (const auto picture = qm::ui::FindImage(kImageModule, std::to_string(IDB_TRUSTED))) {
    // The button's frame and pressed offset around the picture.
    constexpr LONG kFrame = 8;
    const RECT r = trusted->rect();
    trusted->SetRect(RECT{r.left, r.top, r.left + picture->width + kFrame, r.top + picture->height + kFrame});
  }
  trusted->SetBitmap(qm::ui::LoadBitmap(kImageModule, IDB_TRUSTED));
}

CIISAdminDialog::CIISAdminDialog(CTrayIconManager& manager, LoginAsk askLogin)
    : Dialog(IISAdminTemplate()), m_manager(manager), m_askLogin(std::move(askLogin)) {
  MapMessage(kShowNewTexts, [this](WPARAM, LPARAM) {
    ShowNewTexts();
    return 0;
  });
  MapCommand(IDC_ACTION, CBN_SELCHANGE, [this] { OnActionChanged(); });
  MapCommand(IDC_TARGET_COMPUTER, CBN_SELCHANGE, [this] { OnTargetChanged(); });
  MapCommand(IDOK, BN_CLICKED, [this] { OnRun(); });
  MapCommand(IDC_ACKNOWLEDGE, BN_CLICKED, [this] { OnAcknowledge(); });
  MapCommand(IDC_TRUSTED, BN_CLICKED, [this] { OnTrusted(); });
}

int CIISAdminDialog::SelectedAction() const { return Item<ComboBox>(IDC_ACTION)->GetCurSel(); }

// The row number is also the index of the target in the manager, so the list must keep the
// manager's order. Negative means nothing is chosen.
int CIISAdminDialog::SelectedTarget() const { return Item<ComboBox>(IDC_TARGET_COMPUTER)->GetCurSel(); }

void CIISAdminDialog::EnableTrusted(bool enable) {
  // Shown while it may be used.
  Button* trusted = Item<Button>(IDC_TRUSTED);
  trusted->SetEnabled(enable);
  trusted->SetVisible(enable);
}

BOOL CIISAdminDialog::OnInitDialog() {
  CenterOnScreen(*this);
  m_singleServer = m_manager.ReadWebFarmServers();
  m_manager.SetSingleServer(m_singleServer);
  const CTrayIconManager::Snapshot s = m_manager.Read();
  // Button 212 is drawn with bitmap 213 (its caption is the picture's text).
  ShowTrustedPicture(*this);
  Item<Edit>(IDC_DETAILS)->SetText(s.alertDetails);
  Item<Edit>(IDC_TARGET_TEXT)->SetText(s.alertTarget);
  Item<qm::ui::Static>(IDC_FIRST_TIME)->SetText(s.firstAlertTime);
  ComboBox* targets = Item<ComboBox>(IDC_TARGET_COMPUTER);
  for (const std::string& t : s.targets) targets->AddString(t);
  targets->SetCurSel(0);
  ComboBox* actions = Item<ComboBox>(IDC_ACTION);
  actions->AddString(text::kStartIIS);
  actions->AddString(text::kStopIIS);
  actions->AddString(text::kRestartIIS);
  DWORD state = 0;
  const HRESULT hr = m_manager.GetServiceStatus(CTrayIconManager::kIISService, 0, &state);
  // A service that is stopping counts as stopped here. If the state cannot be read, the dialog
  // assumes a running service and offers Stop.
  if (SUCCEEDED(hr) && (state == kServiceStopped || state == kServiceStopPending)) {
    SetAction(kActionStart);
    Item<qm::ui::Static>(IDC_STATUS)->SetText(text::kIISStoppedHint);
    // The trusted button is offered only with a single server whose service is down; RunAction
    // later shows it after a stop and hides it after a start.
    if (m_singleServer) EnableTrusted(true);
  } else {
    Item<qm::ui::Static>(IDC_STATUS)->SetText(text::kStopHint);
    SetAction(kActionStop);
  }
  // A non-zero protect value locks both the list and the button, so no action can be picked or run
  // from here.
  if (s.protect != 0) {
    actions->SetEnabled(false);
    Item<Button>(IDOK)->SetEnabled(false);
  }
  return TRUE;
}

void CIISAdminDialog::ShowNewTexts() {
  const CTrayIconManager::Snapshot s = m_manager.Read();
  // Button 212 is drawn with bitmap 213 (its caption is the picture's text).
  Item<Button>(IDC_TRUSTED)->SetBitmap(qm::ui::LoadBitmap(kImageModule, IDB_TRUSTED));
  Item<Edit>(IDC_DETAILS)->SetText(s.alertDetails);
  Item<Edit>(IDC_TARGET_TEXT)->SetText(s.alertTarget);
  // Within one run the time of the first alert must stay, so it is replaced only when the snapshot
  // marks a new run.
  if (s.newRun) Item<qm::ui::Static>(IDC_FIRST_TIME)->SetText(s.firstAlertTime);
  // Computers named by forwarded alerts since the dialog opened.
  ComboBox* targets = Item<ComboBox>(IDC_TARGET_COMPUTER);
  // Only the tail is added: with 2 rows in the list and 4 targets in the snapshot, targets 2 and 3
  // are appended. This relies on the manager adding new targets at the end, since rows and indexes
  // must match.
  for (std::size_t i = static_cast<std::size_t>(targets->GetCount()); i < s.targets.size(); ++i) {
    targets->AddString(s.targets[i]);
  }
}

// Sets the caption as well, because a selection made by code sends no CBN_SELCHANGE and
// OnActionChanged would not run.
void CIISAdminDialog::SetAction(int action) {
  Item<ComboBox>(IDC_ACTION)->SetCurSel(action);
  Item<Button>(IDOK)->SetText(ActionLabel(action));
}

void CIISAdminDialog::OnActionChanged() { Item<Button>(IDOK)->SetText(ActionLabel(SelectedAction())); }

void CIISAdminDialog::OnTargetChanged() {
  const int target = SelectedTarget();
  if (target < 0) return;
  DWORD state = 0;
  if (FAILED(m_manager.GetServiceStatus(CTrayIconManager::kIISService, static_cast<std::size_t>(target), &state))) {
    return;
  }
  if (state == kServiceStopped) {
    Item<qm::ui::Static>(IDC_STATUS)->SetText(text::kStopped);
    SetAction(kActionStart);
  } else {
    Item<qm::ui::Static>(IDC_STATUS)->SetText(text::kRestarted);
    SetAction(kActionStop);
  }
}

// Goes through three gates in order: a valid choice, the operator's consent, and a login if the
// target needs one. Without a login function the action runs directly.
void CIISAdminDialog::OnRun() {
  const int target = SelectedTarget();
  const int action = SelectedAction();
  if (target < 0 || action < 0) return;
  const auto index = static_cast<std::size_t>(target);
  if (!ConfirmAction(index, action)) return;
  if (!m_manager.TargetNeedsLogin(index) || !m_askLogin) {
    RunAction(index, action);
    return;
  }
  // The dialog may be gone when the login ends: go on through its handle.
  const HWND self = hwnd();
  // Target and action are captured as they were at the click, so a change in the lists while the
  // login is open has no effect on this run.
  m_askLogin(m_manager.Target(index).machine,
             [this, self, index, action](std::optional<std::pair<std::string, std::string>> account) {
               if (account) {
                 m_manager.SetTargetLogin(index, account->first, account->second);
                 // The manager has been given the account, so this copy of the password is wiped.
                 // explicit_bzero is used because a plain memset on memory about to be freed may
                 // be optimised away.
                 if (!account->second.empty()) ::explicit_bzero(account->second.data(), account->second.size());
               }
               // After Cancel the call still goes, as this machine.
               if (IsWindow(self)) RunAction(index, action);
             });
}

bool CIISAdminDialog::ConfirmAction(std::size_t target, int action) {
  if (action != kActionStop && action != kActionRestart) return true;
  const std::string question =
      qm::ui::FormatString(action == kActionStop ? text::kAskStop : text::kAskRestart, {m_manager.Target(target).machine});
  // No is the default: a stray Enter leaves the site up.
  return ::MessageBox(hwnd(), question.c_str(), text::kProduct, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
}

void CIISAdminDialog::ShowFailure(HRESULT hr, const char* failureText) {
  // A call the service refused says so, in the service's words.
  if (hr == E_ACCESSDENIED) {
    // System messages can end in a line break, which has no place in the label. An empty message
    // falls back to the caller's text.
    std::string denied = qm::SystemMessageText(static_cast<std::uint32_t>(hr));
    while (!denied.empty() && (denied.back() == '\n' || denied.back() == '\r')) denied.pop_back();
    Item<qm::ui::Static>(IDC_STATUS)->SetText(denied.empty() ? failureText : denied);
    return;
  }
  Item<qm::ui::Static>(IDC_STATUS)->SetText(failureText);
}

// Restart has no call of its own: it passes through both blocks, OperateService(target, 0) and
// then OperateService(target, 1). If the second fails, the list already stands on Start, so
// pressing the button again tries only the start.
void CIISAdminDialog::RunAction(std::size_t target, int action) {
  qm::ui::Static* status = Item<qm::ui::Static>(IDC_STATUS);
  if (action == kActionStop || action == kActionRestart) {
    status->SetText(text::kStopping);
    const HRESULT hr = m_manager.OperateService(target, 0);
    if (FAILED(hr)) {
      ShowFailure(hr, text::kCouldNotStop);
      return;  // no start after a failed stop
    }
    status->SetText(text::kStopped);
    SetAction(kActionStart);
    // A restart does not show the button here, because the service is about to come up again.
    if (m_singleServer && action != kActionRestart) EnableTrusted(true);
    Item<qm::ui::Static>(IDC_FIRST_TIME)->SetText("");
    m_manager.StartNewRun();
  }
  if (action == kActionStart || action == kActionRestart) {
    status->SetText(text::kStarting);
    const HRESULT hr = m_manager.OperateService(target, 1);
    if (FAILED(hr)) {
      ShowFailure(hr, text::kCouldNotStart);
      return;
    }
    status->SetText(text::kRestarted);
    SetAction(kActionStop);
    if (m_singleServer) EnableTrusted(false);
    Item<qm::ui::Static>(IDC_FIRST_TIME)->SetText("");
    m_manager.StartNewRun();
  }
}

// The control is cleared first, while the window still exists. The callback is copied before
// EndDialog and called last, as the owner lets go of this dialog in it; no member should be used
// after that call.
void CIISAdminDialog::Close(INT_PTR result) {
  Item<qm::ui::Static>(IDC_FIRST_TIME)->SetText("");
  m_manager.StartNewRun();
  m_manager.SetAlertDialogOpen(false);
  std::function<void()> closed = onClosed;
  EndDialog(result);
  if (closed) closed();
}

void CIISAdminDialog::OnCancel() { Close(IDCANCEL); }

void CIISAdminDialog::OnAcknowledge() {
  ::MessageBox(hwnd(), "Security Alert Acknowledged.", text::kProduct, MB_OK | MB_ICONWARNING);
  Close(IDC_ACKNOWLEDGE);
}

void CIISAdminDialog::OnTrusted() {
  if (::MessageBox(hwnd(), "Do you really want to classify this event as 'Trusted' and add to the training database?",
                   text::kProduct, MB_YESNO | MB_ICONQUESTION) != IDYES) {
    return;
  }
  const int target = SelectedTarget();
  const HRESULT hr = m_manager.ClassifyCurrentAlert(target < 0 ? 0 : static_cast<std::size_t>(target));
  if (SUCCEEDED(hr)) {
    ::MessageBox(hwnd(), "Trusted event has been added to training database", text::kProduct,
                 MB_OK | MB_ICONWARNING);
  }
}

// ---- dialog 209

CRecentAlertsDialog::CRecentAlertsDialog(CTrayIconManager& manager, std::string firstLine)
    : Dialog(RecentAlertsTemplate()), m_manager(manager), m_firstLine(std::move(firstLine)) {}

BOOL CRecentAlertsDialog::OnInitDialog() {
  CenterOnScreen(*this);
  Item<ListBox>(IDC_RECENT_LIST)->InsertString(0, m_firstLine);
  return TRUE;
}

void CRecentAlertsDialog::AddLine(const std::string& line) {
  ListBox* list = Item<ListBox>(IDC_RECENT_LIST);
  if (list == nullptr) return;
  // The newest line is at the top, so the oldest falls off the bottom: a full list that gets one
  // more line loses its last row.
  list->InsertString(0, line);
  while (list->GetCount() > static_cast<int>(kRecentAlertLines)) list->DeleteString(list->GetCount() - 1);
}

// OK and Cancel run the same clean-up, so either one lowers the manager's open flag.
void CRecentAlertsDialog::OnOK() { OnCancel(); }

void CRecentAlertsDialog::OnCancel() {
  m_manager.SetRecentAlertsOpen(false);
  std::function<void()> closed = onClosed;
  EndDialog(IDOK);
  if (closed) closed();
}

// ---- dialog 218

CAttentionDialog::CAttentionDialog(CTrayIconManager& manager) : Dialog(AttentionTemplate()), m_manager(manager) {}

BOOL CAttentionDialog::OnInitDialog() {
  CenterOnScreen(*this);
  Item<qm::ui::Static>(IDC_ATTENTION_TEXT)->SetText(m_manager.Read().attentionText);
  return TRUE;
}

void CAttentionDialog::OnOK() {
  m_manager.SetAttentionOpen(false);
  std::function<void()> closed = onClosed;
  EndDialog(IDOK);
  if (closed) closed();
}

void CAttentionDialog::OnCancel() { OnOK(); }

// ---- dialog 217

CLoginDlg::CLoginDlg(std::string machine, Done done)
    : Dialog(LoginTemplate()), m_machine(std::move(machine)), m_done(std::move(done)) {}

BOOL CLoginDlg::OnInitDialog() {
  CenterOnScreen(*this);
  SetText("Connect to " + m_machine + " as:");
  return TRUE;
}

void CLoginDlg::OnOK() {
  Edit* password = Item<Edit>(IDC_LOGIN_PASSWORD);
  std::pair<std::string, std::string> account{Item<Edit>(IDC_LOGIN_USER)->text(), password->text()};
  password->SetText("");
  // Taken out of the member so that it fires once at most and does not depend on the dialog. The
  // password field is already cleared by now, and the local copy is wiped after the callback,
  // which receives a copy of its own.
  Done done = std::move(m_done);
  EndDialog(IDOK);
  if (done) done(account);
  if (!account.second.empty()) ::explicit_bzero(account.second.data(), account.second.size());
}

void CLoginDlg::OnCancel() {
  Done done = std::move(m_done);
  EndDialog(IDCANCEL);
  // nullopt tells the caller that no account was given, which differs from an account with empty
  // fields.
  if (done) done(std::nullopt);
}

// ---- dialog 220

CIISImportNotifyDialog::CIISImportNotifyDialog(std::string firstStatus)
    : Dialog(ImportStatusTemplate()), m_firstStatus(std::move(firstStatus)) {}

BOOL CIISImportNotifyDialog::OnInitDialog() {
  CenterOnScreen(*this);
  ListView* list = Item<ListView>(IDC_IMPORT_LIST);
  RECT client{};
  GetClientRect(list->hwnd(), &client);
  const int width = client.right - client.left;
  // The name column takes about a sixth of the width: for a client width of 313, (313 - 13) / 2 =
  // 150 and 150 / 3 = 50.
  list->InsertColumn(0, text::kComputer, LVCFMT_LEFT, ((width - 13) / 2) / 3);
  list->InsertColumn(1, text::kStatus, LVCFMT_LEFT, 1000);
  AddStatus(m_firstStatus);
  return TRUE;
}

void CIISImportNotifyDialog::AddStatus(const std::string& status) {
  if (!exists()) return;
  // Expects "computer:status" and splits at the first colon, so "WEB1:done at 10:30" gives "WEB1"
  // and "done at 10:30". A text without a colon, or with nothing before it, is ignored.
  const std::size_t colon = status.find(':');
  if (colon == std::string::npos || colon == 0) return;
  const std::string computer = status.substr(0, colon);
  ListView* list = Item<ListView>(IDC_IMPORT_LIST);
  // There is at most one row for each computer, so the search can stop at the first match. The old
  // row goes and the new one is put on top, which keeps the latest status first.
  for (int row = 0; row < list->GetItemCount(); ++row) {
    if (::strcasecmp(list->GetItemText(row, 0).c_str(), computer.c_str()) == 0) {
      list->DeleteItem(row);
      break;
    }
  }
  list->InsertItem(0, computer);
  list->SetItemText(0, 1, status.substr(colon + 1));
}

void CIISImportNotifyDialog::OnOK() {
  std::function<void()> closed = onClosed;
  EndDialog(IDOK);
  if (closed) closed();
}

void CIISImportNotifyDialog::OnCancel() { OnOK(); }

// ---- dialog 210

CLogDlg::CLogDlg(CacheFactory makeCache) : Dialog(LogTemplate()), m_makeCache(std::move(makeCache)) {
  MapNotify(IDC_LOG_LIST, LVN_GETDISPINFO, [this](NMHDR& h) { return OnGetDispInfo(h); });
  MapNotify(IDC_LOG_LIST, LVN_ODCACHEHINT, [this](NMHDR& h) { return OnCacheHint(h); });
  MapMessage(WM_SIZE, [this](WPARAM, LPARAM) {
    RECT client{};
    GetClientRect(hwnd(), &client);
    if (ListView* list = Item<ListView>(IDC_LOG_LIST)) list->SetRect(client);
    return 0;
  });
}

// Without a factory, or if it returns null, the window works with no cache, so the handlers test
// m_cache before use.
void CLogDlg::MakeCache() { m_cache = m_makeCache ? m_makeCache() : nullptr; }

BOOL CLogDlg::OnInitDialog() {
  CenterOnScreen(*this);
  // Keeps Reopen from replacing the cache while the columns and the count are being taken from it.
  m_initialising = true;
  m_open = true;
  MakeCache();
  ListView* list = Item<ListView>(IDC_LOG_LIST);
  RECT client{};
  GetClientRect(hwnd(), &client);
  list->SetRect(client);
  list->SetExtendedStyle(LVS_EX_FULLROWSELECT | LVS_EX_HEADERDRAGDROP);
  if (m_cache) {
    // Columns come first, then the count, which is all an owner-data list needs to show its rows;
    // the texts follow on demand.
    m_cache->InsertColumns(*list);
    list->SetItemCount(static_cast<int>(m_cache->GetTotalRecords()));
  }
  m_initialising = false;
  return TRUE;
}

void CLogDlg::Reopen() {
  if (m_initialising || !exists()) return;
  SetForegroundWindow(hwnd());
  MakeCache();  // the count stays as it was
}

LRESULT CLogDlg::OnGetDispInfo(NMHDR& header) {
  auto& info = reinterpret_cast<NMLVDISPINFO&>(header);
  if (info.item.pszText == nullptr || info.item.cchTextMax <= 0) return 0;
  std::string cell = m_cache ? m_cache->CellText(info.item.iItem, info.item.iSubItem) : std::string();
  // cchTextMax includes the closing zero: for a cell of 10 characters and a cchTextMax of 8, 7
  // characters are copied and pszText[7] becomes the zero. A longer copy would run past the list's
  // buffer.
  const std::size_t n = std::min(cell.size(), static_cast<std::size_t>(info.item.cchTextMax - 1));
  cell.copy(info.item.pszText, n);
  info.item.pszText[n] = '\0';
  return 0;
}

LRESULT CLogDlg::OnCacheHint(NMHDR& header) {
  const auto& hint = reinterpret_cast<NMLVCACHEHINT&>(header);
  // A hint only saves time, so its result is not checked: the CellText of IntrusionLogPages loads
  // a missing row itself.
  if (m_cache) m_cache->CacheHint(hint.iFrom, hint.iTo);
  return 0;
}

void CLogDlg::OnCancel() {
  m_open = false;
  std::function<void()> closed = onClosed;
  EndDialog(IDCANCEL);
  if (closed) closed();
}

// ---- dialog 10001

CAboutDialog::CAboutDialog(CTrayIconManager& manager) : Dialog(AboutTemplate()), m_manager(manager) {}

BOOL CAboutDialog::OnInitDialog() {
  CenterOnScreen(*this);
  Item<Edit>(IDC_ABOUT_TEXT)
      ->SetText(std::string(text::kProduct) + " Version: " + qm::productVersion() + "    Date: " +
                qm::productReleaseDate() + "\n\nA learning web-application firewall and intrusion-detection system.");
  return TRUE;
}

void CAboutDialog::OnOK() {
  // The same order as in the other dialogs with a flag: lower it, copy the callback, end the
  // window, call back.
  m_manager.SetAboutOpen(false);
  std::function<void()> closed = onClosed;
  EndDialog(IDOK);
  if (closed) closed();
}

void CAboutDialog::OnCancel() { OnOK(); }

}  // namespace tray
