/*
 * Builds the property sheet of one address set and saves what the user changes. AddAddressSetPages
 * creates a general and an addresses page in admin mode, or the addresses page alone otherwise,
 * and each page works on its own copy of the set. When a page loses focus it sends its data to its
 * sibling through QuerySiblings, so the page that stores has the other's edits as well. A helper
 * chosen by the set's id adapts the addresses page's columns, label and range dialog. On the
 * addresses page, list row i stands for m_def.ranges[i], and each change has to keep the two in
 * step.
 */
#include "console/CfgASPages.h"

#include <ctime>
#include <new>

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/foundation/ProLogger.h"
#include "console/CfgASRange.h"
#include "console/IDSItem.h"
#include "console/helpers.h"
#include "console/resource.h"
#include "console/resources.h"
#include "platform/com/com_error.h"

namespace Helpers_CfgAs {
namespace {

using qm::ui::ControlKind;
using qm::ui::DialogTemplate;
using qm::ui::ListView;

constexpr DWORD kPageStyle = WS_CHILD | WS_CAPTION;
constexpr DWORD kEtchedHorz = 0x0010u;

// ES_WANTRETURN lets Enter start a new line in the description instead of pressing the sheet's
// default button.
const DialogTemplate kGeneralTemplate{
    IDD_AS_GENERAL, "General", 252, 218,
    {
        {IDC_STATIC, ControlKind::Icon, "211", 0, 7, 7, 20, 20},
        {IDC_STATIC, ControlKind::Static, "&Name:", 0, 36, 14, 40, 8},
        {IDC_AS_NAME, ControlKind::Edit, "", ES_AUTOHSCROLL | WS_TABSTOP, 80, 12, 165, 14},
        {IDC_STATIC, ControlKind::Static, "", kEtchedHorz, 7, 36, 238, 1},
        {IDC_STATIC, ControlKind::Static, "Description (optional):", 0, 7, 46, 120, 8},
        {IDC_AS_DESCRIPTION, ControlKind::Edit, "",
         ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL | WS_TABSTOP, 7, 58, 238, 60},
    },
    kPageStyle};

// Single selection matches SelectedRow, which reports one row. LVS_SHOWSELALWAYS keeps that row
// visibly marked while a button has the focus. There is no sort style, so rows stay where they are
// inserted.
const DialogTemplate kAddressesTemplate{
    IDD_AS_ADDRESSES, "Addresses", 252, 218,
    {
        {IDC_AS_LIST_LABEL, ControlKind::Static, "Client Set IP Addresses:", 0, 7, 7, 238, 8},
        {IDC_AS_LIST, ControlKind::ListView, "",
         LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_TABSTOP, 7, 18, 238, 150},
        {IDC_AS_ADD, ControlKind::PushButton, "Add...", WS_TABSTOP, 7, 176, 50, 14},
        {IDC_AS_EDIT, ControlKind::PushButton, "Edit...", WS_TABSTOP, 63, 176, 50, 14},
        {IDC_AS_REMOVE, ControlKind::PushButton, "Remove", WS_TABSTOP, 119, 176, 50, 14},
        {IDC_AS_FIND_IP, ControlKind::PushButton, "Find IP", WS_TABSTOP, 195, 176, 50, 14},
    },
    kPageStyle};

// The width unit of a list of n columns: (client width - 13) / n.
int ColumnUnit(ListView& list, int n) {
  // A client width of 413 gives 200 for two columns and 80 for five; the division rounds down, so
  // the columns do not exceed the space.
  RECT rc{};
  ::GetClientRect(list.hwnd(), &rc);
  return (rc.right - rc.left - 13) / n;
}

void FromToColumns(ListView& list, int w) {
  list.InsertColumn(0, console::LoadString8(IDS_AS_FROM), LVCFMT_LEFT, w);
  list.InsertColumn(1, console::LoadString8(IDS_AS_TO), LVCFMT_LEFT, w);
}

void FromToTexts(ListView& list, const ASRange::CRange& range, int row) {
  list.SetItemText(row, 0, range.GetStartText());
  list.SetItemText(row, 1, range.GetEndText());
}

void LogComError(const char* format, HRESULT hr) {
  // The format needs a %x and then a %s, in this order, for the code and its text.
  g_Logger.logEvent(ProLogger::eError, format, static_cast<unsigned>(hr),
                    qm::ComErrorText(_com_error(hr)).c_str());
}

}  // namespace

// The page constructor dereferences the result, so a page may be created just with one of these
// two ids.
const DialogTemplate* AddressSetPageTemplate(int id) {
  if (id == IDD_AS_GENERAL) return &kGeneralTemplate;
  if (id == IDD_AS_ADDRESSES) return &kAddressesTemplate;
  return nullptr;
}

// --- helpers --------------------------------------------------------------------

void CIDSItemASAddressesPageHelperTrusted::InitColumns(ListView& list) {
  FromToColumns(list, ColumnUnit(list, 2));
}
void CIDSItemASAddressesPageHelperTrusted::SetItemTexts(ListView& list, const ASRange::CRange& range,
                                                        int row) {
  FromToTexts(list, range, row);
}
int CIDSItemASAddressesPageHelperTrusted::GetRangeDialogId() { return IDD_AS_RANGE_TRUSTED; }
std::string CIDSItemASAddressesPageHelperTrusted::GetLabel() { return "Trusted IP Addresses:"; }

void CIDSItemASAddressesPageHelperBlockedIP::InitColumns(ListView& list) {
  const int w = ColumnUnit(list, 5);
  FromToColumns(list, w);
  // The factors share out five units: 1 + 1 + 7/6 + 7/6 + 2/3 = 5. With w = 80 the widths are 80,
  // 80, 93, 93 and 53, together 399.
  list.InsertColumn(2, console::LoadString8(IDS_AS_TIME), LVCFMT_LEFT, 7 * w / 6);
  list.InsertColumn(3, console::LoadString8(IDS_AS_UNBLOCK_AFTER), LVCFMT_LEFT, 7 * w / 6);
  list.InsertColumn(4, console::LoadString8(IDS_AS_NOTIFY), LVCFMT_LEFT, 2 * w / 3);
}
void CIDSItemASAddressesPageHelperBlockedIP::SetItemTexts(ListView& list, const ASRange::CRange& range,
                                                          int row) {
  FromToTexts(list, range, row);
  list.SetItemText(row, 2, range.GetPutTimeText());
  list.SetItemText(row, 3, range.GetReleaseText());
  list.SetItemText(row, 4, range.GetNotifyText());
}
int CIDSItemASAddressesPageHelperBlockedIP::GetRangeDialogId() { return IDD_AS_RANGE_BLOCKED; }
std::string CIDSItemASAddressesPageHelperBlockedIP::GetLabel() { return "Blocked IP Addresses:"; }

void CIDSItemASAddressesPageHelperPrevBlocked::InitColumns(ListView& list) {
  const int w = ColumnUnit(list, 3);
  FromToColumns(list, w);
  list.InsertColumn(2, console::LoadString8(IDS_AS_TIME), LVCFMT_LEFT, w);
}
void CIDSItemASAddressesPageHelperPrevBlocked::SetItemTexts(ListView& list, const ASRange::CRange& range,
                                                            int row) {
  FromToTexts(list, range, row);
  list.SetItemText(row, 2, range.GetPutTimeText());
}
int CIDSItemASAddressesPageHelperPrevBlocked::GetRangeDialogId() { return IDD_AS_RANGE_PREVBLOCKED; }
std::string CIDSItemASAddressesPageHelperPrevBlocked::GetLabel() {
  return "Previously Blocked IP Addresses:";
}

bool CIDSItemASAddressesPageHelperPrevBlocked::OnRangeEdited(const ASRange::CRange& range) {
  // Adds the edited range to the blocked ranges as soon as the dialog is confirmed, not on Apply.
  // True tells OnEdit to take the range out of this set; after a failure it returns false and the
  // row stays.
  CIDSAdminConfig admin;
  HRESULT hr = admin.GetAdminConfig(m_pConnectInfo);
  if (SUCCEEDED(hr)) hr = admin.AddToBlockedRange({range});
  if (FAILED(hr)) {
    LogComError("CIDSItemASAddressesPageHelperPrevBlocked::OnRangeEdited: error 0x%x %s", hr);
    return false;
  }
  return true;
}

std::unique_ptr<CIDSItemASAddressesPageHelper> MakeAddressesPageHelper(const std::string& id,
                                                                       const CONNECTINFO* info) {
  // The ids are compared exactly, including case. Null is a valid answer for other sets: the page
  // then shows plain From and To columns and uses the trusted range dialog.
  if (id == "internal") return std::make_unique<CIDSItemASAddressesPageHelperTrusted>();
  if (id == "blocked") return std::make_unique<CIDSItemASAddressesPageHelperBlockedIP>();
  if (id == "prevblocked") return std::make_unique<CIDSItemASAddressesPageHelperPrevBlocked>(info);
  return nullptr;
}

// --- both pages -----------------------------------------------------------------

CIDSItemASPage::CIDSItemASPage(int templateId, const char* className, const CONNECTINFO* info,
                               LONG_PTR handle, const CASDef& def, bool ownsHandle,
                               const std::string& title)
    : CSnapInPropertyPage(*AddressSetPageTemplate(templateId), title, handle, ownsHandle),
      m_pConnectInfo(info),
      m_def(def),
      m_className(className) {}

std::unique_ptr<CASDef> CIDSItemASPage::GetData() {
  // Gives the caller a copy to change freely; m_def stays as it is. A null result has already been
  // reported to the user, so callers just stop.
  std::unique_ptr<CASDef> copy(new (std::nothrow) CASDef(m_def));
  if (!copy) ShowErrorBox(hwnd(), IDS_AS_NO_MEMORY);
  return copy;
}

HRESULT CIDSItemASPage::ChangeItem(const CASDef* def) {
  if (!def) return E_POINTER;
  // The configuration is read anew for each save, and the whole set goes out under its id: name,
  // description and ranges together. Stale ranges in def would therefore replace the stored ones,
  // which is why the pages exchange data first.
  CIDSAdminConfig admin;
  HRESULT hr = admin.GetAdminConfig(m_pConnectInfo);
  if (SUCCEEDED(hr)) hr = admin.SetExcludeSet(def->id, def->name, def->description, def->ranges);
  if (FAILED(hr)) {
    const std::string format = std::string(m_className) + "::ChangeItem: error 0x%x %s";
    LogComError(format.c_str(), hr);
    return hr;
  }
  admin.ResetEA(0);
  return S_OK;
}

bool CIDSItemASPage::Store() {
  // False keeps the sheet open through OnApply. GetData has shown its own message by then, so the
  // box below is for a failed save.
  std::unique_ptr<CASDef> data = GetData();
  if (!data) return false;
  if (FAILED(ChangeItem(data.get()))) {
    console::ShowMessageBox(hwnd(), "Operation failed!", kProductName8,
                            MB_OK | MB_ICONERROR | MB_TASKMODAL);
    return false;
  }
  // Sent after a successful save only; the node's list is refilled when the notification reaches
  // OnPropChange.
  PropertyChangeNotify(0);
  return true;
}

// --- general page ---------------------------------------------------------------

CIDSItemASGeneralPage::CIDSItemASGeneralPage(const CONNECTINFO* info, LONG_PTR handle,
                                             const CASDef& def, bool ownsHandle,
                                             const std::string& title)
    : CIDSItemASPage(IDD_AS_GENERAL, "CIDSItemASGeneralPage", info, handle, def, ownsHandle, title) {
  // Filling the edits in OnInitDialog can raise EN_CHANGE too; the flag keeps that from marking an
  // untouched page as modified.
  for (int id : {IDC_AS_NAME, IDC_AS_DESCRIPTION})
    MapCommand(id, EN_CHANGE, [this] {
      if (!m_initialising) SetModified();
    });
}

BOOL CIDSItemASGeneralPage::OnInitDialog() {
  m_initialising = true;
  // Limits what the user can type, to 255 characters in each field.
  for (int id : {IDC_AS_NAME, IDC_AS_DESCRIPTION}) item<qm::ui::Edit>(id)->LimitText(255);
  item<qm::ui::Edit>(IDC_AS_NAME)->SetText(SetDisplayName(m_def.id, m_def.name));
  item<qm::ui::Edit>(IDC_AS_DESCRIPTION)->SetText(m_def.description);
  m_initialising = false;
  // The sheet is "Rules Properties" from its first page on, not only once
  // the addresses page has been shown.
  if (Sheet()) Sheet()->SetTitle(console::LoadString8(IDS_RULES_PROPERTIES));
  return TRUE;
}

std::unique_ptr<CASDef> CIDSItemASGeneralPage::GetData() {
  // The base copy supplies the id and the ranges; name and description come from the edits, so
  // m_def may hold older texts than the screen.
  std::unique_ptr<CASDef> data = CIDSItemASPage::GetData();
  if (data) {
    data->name = item<qm::ui::Edit>(IDC_AS_NAME)->text();
    data->description = item<qm::ui::Edit>(IDC_AS_DESCRIPTION)->text();
  }
  return data;
}

bool CIDSItemASGeneralPage::Validate() {
  // Both leaving the page and applying ask this, so an empty name neither reaches the sibling nor
  // gets stored.
  if (!item<qm::ui::Edit>(IDC_AS_NAME)->text().empty()) return true;
  ShowErrorBox(hwnd(), IDS_AS_NAME_EMPTY);
  return false;
}

BOOL CIDSItemASGeneralPage::OnKillActive() {
  // FALSE keeps the user on this page until a name is entered.
  if (!Validate()) return FALSE;
  // The data lives just for the duration of the call, so a sibling has to copy what it wants. The
  // page's own address goes along for the receiver to recognise its own message.
  if (std::unique_ptr<CASDef> data = GetData())
    QuerySiblings(reinterpret_cast<WPARAM>(this), reinterpret_cast<LPARAM>(data.get()));
  return TRUE;
}

BOOL CIDSItemASGeneralPage::OnApply() {
  if (!Validate()) return FALSE;
  return Store() ? TRUE : FALSE;
}

LRESULT CIDSItemASGeneralPage::OnQuerySiblings(WPARAM wParam, LPARAM lParam) {
  const auto* sender = reinterpret_cast<const CASDef*>(lParam);
  // The message also reaches its sender, which has nothing to learn from it. From the addresses
  // page just the ranges are taken, as the name and description are edited here.
  if (wParam == reinterpret_cast<WPARAM>(this) || !sender) return 0;
  m_def.ranges = sender->ranges;
  return 0;
}

// --- addresses page -------------------------------------------------------------

CIDSItemASAddressesPage::CIDSItemASAddressesPage(std::unique_ptr<CIDSItemASAddressesPageHelper> helper,
                                                 const CONNECTINFO* info, LONG_PTR handle,
                                                 const CASDef& def, bool ownsHandle,
                                                 const std::string& title, bool adminMode)
    : CIDSItemASPage(IDD_AS_ADDRESSES, "CIDSItemASAddressesPage", info, handle, def, ownsHandle,
                     title),
      m_pHelper(std::move(helper)),
      m_adminMode(adminMode) {
  // The commands are bound in the constructor, before the window exists, so the handlers look up
  // their controls when they run.
  MapCommand(IDC_AS_ADD, BN_CLICKED, [this] { OnAdd(); });
  MapCommand(IDC_AS_EDIT, BN_CLICKED, [this] { OnEdit(); });
  MapCommand(IDC_AS_REMOVE, BN_CLICKED, [this] { OnRemove(); });
  MapCommand(IDC_AS_FIND_IP, BN_CLICKED, [this] { OnFind(); });
  // Covers selection by mouse and keyboard. The methods that add or remove rows call UpdateButtons
  // themselves.
  MapNotify(IDC_AS_LIST, LVN_ITEMCHANGED, [this](NMHDR&) {
    UpdateButtons();
    return LRESULT{0};
  });
  MapNotify(IDC_AS_LIST, LVN_COLUMNCLICK, [this](NMHDR& header) {
    OnColumnClick(reinterpret_cast<NMLISTVIEW&>(header).iSubItem);
    return LRESULT{0};
  });
}

ListView& CIDSItemASAddressesPage::List() const { return *item<ListView>(IDC_AS_LIST); }

BOOL CIDSItemASAddressesPage::OnInitDialog() {
  ListView& list = List();
  list.SetExtendedStyle(list.GetExtendedStyle() | LVS_EX_FULLROWSELECT);
  // Columns have to exist before AddRow fills their cells, and the rows before UpdateButtons,
  // which looks at the selection and the count.
  if (m_pHelper)
    m_pHelper->InitColumns(list);
  else
    FromToColumns(list, ColumnUnit(list, 2));
  for (const ASRange::CRange& range : m_def.ranges) AddRow(range);
  UpdateButtons();
  if (m_pHelper) item<qm::ui::Static>(IDC_AS_LIST_LABEL)->SetText(m_pHelper->GetLabel());
  if (Sheet()) Sheet()->SetTitle(console::LoadString8(IDS_RULES_PROPERTIES));
  return TRUE;
}

void CIDSItemASAddressesPage::SetRowTexts(const ASRange::CRange& range, int row) {
  if (m_pHelper)
    m_pHelper->SetItemTexts(List(), range, row);
  else
    FromToTexts(List(), range, row);
}

void CIDSItemASAddressesPage::AddRow(const ASRange::CRange& range) {
  ListView& list = List();
  // Inserting at the current count appends the row, which matches push_back on the ranges.
  // SetRowTexts then fills the remaining columns.
  const int row = list.InsertItem(list.GetItemCount(), range.GetStartText());
  SetRowTexts(range, row);
}

void CIDSItemASAddressesPage::Refill() {
  List().DeleteAllItems();
  for (const ASRange::CRange& range : m_def.ranges) AddRow(range);
  UpdateButtons();
}

// Returns -1 when nothing is selected; callers test for that before using it as an index.
int CIDSItemASAddressesPage::SelectedRow() const { return List().GetNextItem(-1, LVNI_SELECTED); }

void CIDSItemASAddressesPage::UpdateButtons() {
  // Edit and Remove need a selected row, Find just a non-empty list. Whether ranges may be added
  // is up to the helper; without one the button keeps its state.
  const bool selected = SelectedRow() >= 0;
  item<qm::ui::Button>(IDC_AS_EDIT)->SetEnabled(selected);
  item<qm::ui::Button>(IDC_AS_REMOVE)->SetEnabled(selected);
  item<qm::ui::Button>(IDC_AS_FIND_IP)->SetEnabled(List().GetItemCount() > 0);
  if (m_pHelper) item<qm::ui::Button>(IDC_AS_ADD)->SetEnabled(m_pHelper->CanAddRanges());
}

void CIDSItemASAddressesPage::OnAdd() {
  // The new range starts with address 0 at both ends and the present time. It joins the set only
  // when the dialog returns 1, the value of IDOK.
  ASRange::CRange range;
  range.Start = 0;
  range.End = 0;
  range.put_time = std::time(nullptr);
  range.release_hours = 0;
  range.notify = 0;
  const int dialogId = m_pHelper ? m_pHelper->GetRangeDialogId() : IDD_AS_RANGE_TRUSTED;
  if (CNewASRangeDialog(&range, dialogId, hwnd()).DoModal() == 1) {
    m_def.ranges.push_back(range);
    AddRow(range);
    SetModified();
  }
  UpdateButtons();
}

void CIDSItemASAddressesPage::OnEdit() {
  const int row = SelectedRow();
  if (row < 0 || row >= static_cast<int>(m_def.ranges.size())) return;
  // A reference into the vector, so the dialog works on the stored range itself. It is invalid
  // once the range is erased below and must not be used after that.
  ASRange::CRange& range = m_def.ranges[static_cast<std::size_t>(row)];
  const int dialogId = m_pHelper ? m_pHelper->GetRangeDialogId() : IDD_AS_RANGE_TRUSTED;
  if (CNewASRangeDialog(&range, dialogId, hwnd()).DoModal() == 1) {
    SetRowTexts(range, row);
    // The helper has to see the range before it is erased. True means that it now belongs to
    // another set, so the range and its row leave this one together.
    if (m_pHelper && m_pHelper->OnRangeEdited(range)) {
      m_def.ranges.erase(m_def.ranges.begin() + row);
      List().DeleteItem(row);
    }
    SetModified();
  }
  UpdateButtons();
}

void CIDSItemASAddressesPage::OnRemove() {
  const int row = SelectedRow();
  if (row < 0 || row >= static_cast<int>(m_def.ranges.size())) return;
  // Range and row go at the same index; dropping just one would shift each later row onto the
  // wrong range.
  m_def.ranges.erase(m_def.ranges.begin() + row);
  List().DeleteItem(row);
  SetModified();
  UpdateButtons();
}

void CIDSItemASAddressesPage::OnFind() {
  std::uint32_t address = 0;
  if (CFindIpASRangeDialog(&address, hwnd()).DoModal() == 1) {
    // The index of the range found serves directly as the row number; a negative one means that no
    // range holds the address.
    const int row = m_def.FindAddress(address);
    ListView& list = List();
    // Index -1 addresses all rows: the old selection is cleared first, also when the search then
    // finds nothing.
    list.SetItemState(-1, 0, LVIS_SELECTED | LVIS_FOCUSED);
    if (row < 0) {
      console::ShowMessageBox(hwnd(), "Requested IP Address not found!", "Find IP Address",
                              MB_OK | MB_ICONWARNING);
    } else {
      list.SetItemState(row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
      list.EnsureVisible(row);
    }
  }
  UpdateButtons();
}

void CIDSItemASAddressesPage::OnColumnClick(int column) {
  // Just the first column sorts, and an empty list leaves the direction unchanged.
  if (column != 0 || List().GetItemCount() == 0) return;
  m_sortDescending = !m_sortDescending;
  // The ranges themselves are sorted and the list is rebuilt from them. Sorting the view alone
  // would break the match between row and index that editing and removing depend on.
  CRangeList sorted;
  sorted.assign(m_def.ranges.begin(), m_def.ranges.end());
  sorted.SortRangeList(!m_sortDescending);
  m_def.ranges.assign(sorted.begin(), sorted.end());
  Refill();
}

BOOL CIDSItemASAddressesPage::OnKillActive() {
  // The sheet also sends this to the active page before an Apply, so the general page has the
  // latest ranges when it stores.
  if (std::unique_ptr<CASDef> data = GetData())
    QuerySiblings(reinterpret_cast<WPARAM>(this), reinterpret_cast<LPARAM>(data.get()));
  return TRUE;
}

BOOL CIDSItemASAddressesPage::OnApply() {
  // In admin mode the general page saves the whole set, including the ranges received from here; a
  // second save from this page would be redundant.
  if (m_adminMode) return TRUE;
  return Store() ? TRUE : FALSE;
}

LRESULT CIDSItemASAddressesPage::OnQuerySiblings(WPARAM wParam, LPARAM lParam) {
  auto* sender = reinterpret_cast<CASDef*>(lParam);
  if (wParam == reinterpret_cast<WPARAM>(this) || !sender) return 0;
  // The order matters: this page's ranges go into the sender's temporary copy first, so the
  // assignment after it brings in the new name and description without losing ranges edited here.
  sender->ranges = m_def.ranges;
  m_def = *sender;
  return 0;
}

// --- the sheet ------------------------------------------------------------------

HRESULT AddAddressSetPages(LPPROPERTYSHEETCALLBACK provider, LONG_PTR handle, const CASDef& def,
                           const CONNECTINFO* info, bool adminMode) {
  if (!provider) return E_POINTER;
  std::vector<CSnapInPropertyPage*> pages;
  // One page owns the handle in either mode: the general page here, or the addresses page, which
  // gets !adminMode, when it is alone.
  if (adminMode) {
    auto* general = new (std::nothrow)
        CIDSItemASGeneralPage(info, handle, def, true, console::LoadString8(IDS_AS_GENERAL));
    if (!general) return E_OUTOFMEMORY;
    pages.push_back(general);
  }
  auto* addresses = new (std::nothrow) CIDSItemASAddressesPage(
      MakeAddressesPageHelper(def.id, info), info, handle, def, !adminMode,
      adminMode ? console::LoadString8(IDS_AS_ADDRESSES) : std::string(), adminMode);
  if (!addresses) {
    // No page has been handed to the sheet at this point, so those already created are freed here.
    for (CSnapInPropertyPage* page : pages) delete page;
    return E_OUTOFMEMORY;
  }
  pages.push_back(addresses);
  // The sheet owns a page once it took it; one it refused is ours to free.
  HRESULT result = S_OK;
  // After the first failure the remaining pages are no longer offered, just deleted. If the
  // general page is taken and the addresses page refused, the first stays with the sheet, the
  // second is freed and the error is returned.
  for (CSnapInPropertyPage* page : pages) {
    if (SUCCEEDED(result)) result = provider->AddPage(page->Create());
    if (FAILED(result)) delete page;
  }
  return result;
}

}  // namespace Helpers_CfgAs
