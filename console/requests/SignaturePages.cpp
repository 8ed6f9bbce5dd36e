/*
 * Shows the rules of a map in a list and lets the user add, edit and remove them in a working
 * copy; the map itself changes only on Apply. The base page keeps list rows and working copy in
 * step, while the derived pages supply columns, cells and the rule dialog. Pages of a sheet work
 * on separate copies and pass their items on in a notice when they are left. The page that owns
 * the handle collects these notices by kind and, on Apply, writes its map and whichever children
 * it has, so the notices must arrive before that.
 */
#include "console/requests/SignaturePages.h"

#include <new>
#include <utility>

#include "Common/foundation/check.h"
#include "Common/foundation/util.h"
#include "console/requests/FrequencyDialog.h"
#include "console/requests/RequestStrings.h"
#include "console/requests/RuleDialogs.h"
#include "console/requests/RuleMapTemplates.h"
#include "console/requests/RuleTexts.h"
#include "console/requests/SignatureColumns.h"
#include "platform/ui/controls.h"

namespace RequestElemMap {

using qm::ui::Button;
using qm::ui::ControlKind;
using qm::ui::ListView;

namespace {
constexpr const char* kFrequencyHint =
    "Add, Edit, or Remove any important URL Signatures that should be monitored for frequency "
    "of requests.";
constexpr const char* kFrequencyTitle = "Request Frequency";
}  // namespace

// The hint suits the signature page; the frequency page replaces it when it opens. LVS_SINGLESEL
// matters to the code, since SelectedRow() reports one row and the buttons act on that row alone.
const qm::ui::DialogTemplate kRuleListPageTemplate{
    IDD_RULE_LIST_PAGE, "Target Signatures", 320, 218,
    {
        {IDC_RULE_LIST_HINT, ControlKind::Static,
         "Add, Edit, or Remove Signatures for Web files, directories, characters, and file "
         "extensions.",
         0, 7, 7, 306, 18},
        {IDC_RULE_LIST, ControlKind::ListView, "",
         LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP, 7, 28, 306, 162},
        {IDC_RULE_ADD, ControlKind::PushButton, "Add...", WS_TABSTOP, 149, 197, 50, 14},
        {IDC_RULE_EDIT, ControlKind::PushButton, "Edit...", WS_TABSTOP, 206, 197, 50, 14},
        {IDC_RULE_REMOVE, ControlKind::PushButton, "Remove", WS_TABSTOP, 263, 197, 50, 14},
    },
    WS_CHILD | WS_CAPTION};

// ---- CRuleListPage ------------------------------------------------------------

CRuleListPage::CRuleListPage(std::string title, LONG_PTR handle, bool owner, MapRef map,
                             bool adminMode)
    : CRuleMapPage(kRuleListPageTemplate, std::move(title), handle, owner, std::move(map),
                   adminMode) {
  MapCommand(IDC_RULE_ADD, BN_CLICKED, [this] { OnAdd(); });
  MapCommand(IDC_RULE_EDIT, BN_CLICKED, [this] { OnEdit(); });
  MapCommand(IDC_RULE_REMOVE, BN_CLICKED, [this] { OnRemove(); });
  // This arrives for the row losing the selection as well as for the one gaining it, so
  // SetButtons() asks the list for its present state instead of reading the notification.
  MapNotify(IDC_RULE_LIST, LVN_ITEMCHANGED, [this](NMHDR&) -> LRESULT {
    SetButtons();
    return 0;
  });
}

ListView& CRuleListPage::List() const { return *Item<ListView>(IDC_RULE_LIST); }

// The search starts before the first row, and -1 comes back when nothing is selected.
int CRuleListPage::SelectedRow() const { return List().GetNextItem(-1, LVNI_SELECTED); }

// Client width in pixels, without the border; the zeroed rectangle makes it 0 if the call fails.
int CRuleListPage::ListWidth() const {
  RECT client{};
  GetClientRect(List().hwnd(), &client);
  return client.right - client.left;
}

// Counts shown items until the count reaches the row. With items A, B, C and B not shown, row 1
// gives index 2. A negative row never enters the loop and yields npos, which callers catch with
// their test against the item count.
std::size_t CRuleListPage::ItemOfRow(int row) const {
  const auto& items = WorkingCopy().items;
  int shown = 0;
  for (std::size_t i = 0; row >= 0 && i < items.size(); ++i)
    if (ShowsItem(items[i]) && shown++ == row) return i;
  return static_cast<std::size_t>(-1);
}

void CRuleListPage::InitList(const std::vector<std::pair<std::string, int>>& columns) {
  ListView& list = List();
  // Adds to the present extended styles so that none already set is lost.
  list.SetExtendedStyle(list.GetExtendedStyle() | LVS_EX_FULLROWSELECT);
  for (std::size_t c = 0; c < columns.size(); ++c)
    list.InsertColumn(static_cast<int>(c), columns[c].first, LVCFMT_LEFT, columns[c].second);
  // The row number advances for shown items only, which is the numbering ItemOfRow() reverses.
  int row = 0;
  for (const STokenRule& item : WorkingCopy().items) {
    if (!ShowsItem(item)) continue;
    // The row has to be inserted before SetRow(), because setting a cell's text does not create a
    // row.
    list.InsertItem(row, RowText(item));
    SetRow(item, row++);
  }
  // Nothing is selected yet, so Edit and Remove start disabled.
  SetButtons();
  if (HWND sheet = GetParent(hwnd()))
    SetWindowText(sheet, RequestText(IDS_RULES_PROPERTIES).c_str());
}

void CRuleListPage::SetButtons() {
  // The row is tested before Removable(), so an override is not asked here about a missing row.
  const int row = SelectedRow();
  Item<Button>(IDC_RULE_EDIT)->SetEnabled(row >= 0);
  Item<Button>(IDC_RULE_REMOVE)->SetEnabled(row >= 0 && Removable(row));
}

// The dialog fills a local item, so Cancel leaves the working copy untouched.
void CRuleListPage::OnAdd() {
  STokenRule item;
  // Set before the dialog opens, since the signature page picks its template by this flag.
  if (Map().IsAllowMap()) item.allow = true;
  if (EditItem(item)) {
    auto& items = WorkingCopy().items;
    // The item is moved from here, so the code below reads items.back(). Being last in the vector,
    // a shown item belongs at the end of the list, and the row order still matches the item order.
    // An item that is not shown is kept without a row.
    items.push_back(std::move(item));
    if (ShowsItem(items.back())) {
      const int row = List().GetItemCount();
      List().InsertItem(row, RowText(items.back()));
      SetRow(items.back(), row);
    }
    SetModified(true);
  }
  SetButtons();
}

void CRuleListPage::OnEdit() {
  const int row = SelectedRow();
  const std::size_t index = ItemOfRow(row);
  // Also covers the case without a selection, where the index is npos.
  if (index >= WorkingCopy().items.size()) return;
  // The dialog edits the item inside the working copy, so this relies on it leaving the item as it
  // was on Cancel.
  STokenRule& item = WorkingCopy().items[index];
  // The flag is set for an allow map's item, never cleared here.
  if (Map().IsAllowMap()) item.allow = true;
  if (EditItem(item)) {
    SetRow(item, row);
    SetModified(true);
  }
}

// The index is worked out while rows and items still match; then both are removed together.
// Removable() is asked again here, so the rule holds whatever the button's state. The deleted row
// takes the selection with it, hence the final SetButtons().
void CRuleListPage::OnRemove() {
  const int row = SelectedRow();
  const std::size_t index = ItemOfRow(row);
  auto& items = WorkingCopy().items;
  if (index >= items.size() || !Removable(row)) return;
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
  List().DeleteItem(row);
  SetModified(true);
  SetButtons();
}

// ---- the signature page ---------------------------------------------------------

CTargetRollupPenaltyPage::CTargetRollupPenaltyPage(MapRef map, MapRef allowChild,
                                                   MapRef frequencyChild, LONG_PTR handle,
                                                   bool owner, std::string title, bool adminMode)
    : CRuleListPage(std::move(title), handle, owner, std::move(map), adminMode),
      allow_(std::move(allowChild)),
      frequency_(std::move(frequencyChild)),
      allowCopy_(allow_.get()),
      frequencyCopy_(frequency_.get()) {
  // The notice kind decides which copy the owning page fills. A map of another class gives null
  // here and, like one of another token kind, keeps the kind it already had.
  auto* signatures = dynamic_cast<CTargetRollupPenalty*>(&Map());
  if (signatures && signatures->TokenKind() == CTargetRollupPenalty::kTokenURL)
    Notice().kind = SSiblingNotice::kFrequency;
}

BOOL CTargetRollupPenaltyPage::OnInitDialog() {
  // Headings, widths and the cells in SetRow() share one column order and must change together. A
  // column of width 0 is still inserted, so the column numbers are the same in each mode.
  const int headings[] = {IDS_COL_SIGNATURE, IDS_COL_APPEARS, IDS_COL_WEIGHT,   IDS_COL_EXCEPT,
                          IDS_COL_NOTIFY,    IDS_COL_ENABLE,  IDS_COL_AUTOBLOCK};
  const auto widths = SignatureColumnWidths(AdminMode(), Map().IsAllowMap(), ListWidth());
  std::vector<std::pair<std::string, int>> columns;
  for (std::size_t c = 0; c < widths.size(); ++c)
    columns.emplace_back(RequestText(headings[c]), widths[c]);
  InitList(columns);
  return TRUE;
}

void CTargetRollupPenaltyPage::SetRow(const STokenRule& item, int row) {
  ListView& list = List();
  list.SetItemText(row, 0, item.signature);
  list.SetItemText(row, 1, item.appears);
  list.SetItemText(row, 2, item.weight);
  list.SetItemText(row, 3, item.exeptions);
  list.SetItemText(row, 4, item.notify);
  // Enable has no field of its own: weight "1" shows as "no", while "5" shows as "yes".
  list.SetItemText(row, 5, WeightToEnable(item.weight));
  list.SetItemText(row, 6, item.auto_block_ip);
}

// Admin mode takes precedence, so an allow item opened there gets the admin dialog with its
// weight.
bool CTargetRollupPenaltyPage::EditItem(STokenRule& item) {
  const int templateId = AdminMode()   ? IDD_SIGNATURE_ADMIN
                         : item.allow ? IDD_SIGNATURE_ALLOW
                                      : IDD_SIGNATURE_DENY;
  CTargetRollupPenaltyDialog dialog(templateId, &item, AdminMode(), hwnd());
  return dialog.DoModal() == IDOK;
}

// Only the owning page collects, as it does the writing. The answer is 0 throughout, because a
// non-zero answer to PSM_QUERYSIBLINGS keeps the message from the remaining pages.
LRESULT CTargetRollupPenaltyPage::OnQuerySiblings(WPARAM wParam, LPARAM lParam) {
  if (!OwnsHandle()) return 0;
  const SSiblingNotice* notice = ForeignNotice(wParam, lParam);
  if (!notice) return 0;
  switch (notice->kind) {
    case SSiblingNotice::kMain:
      WorkingCopy().CopyItems(notice->copy);
      break;
    case SSiblingNotice::kAllow:
      allowCopy_.CopyItems(notice->copy);
      break;
    case SSiblingNotice::kFrequency:
      frequencyCopy_.CopyItems(notice->copy);
      break;
    default:
      break;
  }
  return 0;
}

// The owner already holds its edits in its own working copy. Another page must hand them over now;
// a property sheet deactivates the active page before it applies, so edits made just before Apply
// or OK are included.
BOOL CTargetRollupPenaltyPage::OnKillActive() {
  if (OwnsHandle()) return TRUE;
  return SendNotice();
}

// Pages without the handle report success and leave the writing to the owner. The map goes first,
// then the allow child, then the frequency child; a failed write ends the run with FALSE, before
// the change notification is sent.
BOOL CTargetRollupPenaltyPage::OnApply() {
  if (!OwnsHandle()) return TRUE;
  // No page of this sheet shows the description: the map's own is written.
  if (!WriteMap(Map(), EditedView(Map().description))) return FALSE;
  if (allow_) {
    // The rules come from the collected copy and the description from the child itself. It is set
    // after Assign() so that it replaces whatever the copy brought along.
    SMap edited;
    edited.Assign(allowCopy_);
    edited.description = allow_->description;
    if (!WriteMap(*allow_, edited)) return FALSE;
  }
  if (frequency_) {
    SMap edited;
    edited.Assign(frequencyCopy_);
    edited.description = frequency_->description;
    if (!WriteMap(*frequency_, edited)) return FALSE;
  }
  PropertyChangeNotify(4);
  return TRUE;
}

// ---- the request-frequency page ------------------------------------------------

CTargetRollupPenaltyURLPage::CTargetRollupPenaltyURLPage(MapRef frequencyMap, LONG_PTR handle,
                                                         bool owner, std::string title,
                                                         bool adminMode)
    : CRuleListPage(std::move(title), handle, owner, std::move(frequencyMap), adminMode) {
  // Makes the owning page store this page's items in its frequency copy.
  Notice().kind = SSiblingNotice::kFrequency;
}

BOOL CTargetRollupPenaltyURLPage::OnInitDialog() {
  Item<qm::ui::Static>(IDC_RULE_LIST_HINT)->SetText(kFrequencyHint);
  // Multiplying before dividing keeps the integer fractions close. A list 400 wide gives w = 80
  // and columns of 130, 80, 60, 50, 50 and 80.
  const int w = ListWidth() / 5;
  InitList({{RequestText(IDS_COL_URL_SIGNATURE), 13 * w / 8},
            {RequestText(IDS_COL_REQUESTS), w},
            {RequestText(IDS_COL_SECONDS), 3 * w / 4},
            {RequestText(IDS_COL_NOTIFY), 5 * w / 8},
            {RequestText(IDS_COL_ENABLE), 5 * w / 8},
            {RequestText(IDS_COL_AUTOBLOCK), w}});
  return TRUE;
}

std::string CTargetRollupPenaltyURLPage::RowText(const STokenRule& item) const {
  return ShownFrequencySignature(item.signature);
}

// A weight of "10:60:no" fills Requests with 10, Seconds with 60 and Enable with no. The signature
// is set here too, although RowText() supplied it on insertion, because an edited row is refreshed
// through this method alone.
void CTargetRollupPenaltyURLPage::SetRow(const STokenRule& rule, int row) {
  const FrequencyFields fields = SplitFrequencyWeight(rule.weight);
  ListView& list = List();
  list.SetItemText(row, 0, ShownFrequencySignature(rule.signature));
  list.SetItemText(row, 1, fields.requests);
  list.SetItemText(row, 2, fields.seconds);
  list.SetItemText(row, 3, rule.notify);
  list.SetItemText(row, 4, fields.enable);
  list.SetItemText(row, 5, rule.auto_block_ip);
}

bool CTargetRollupPenaltyURLPage::EditItem(STokenRule& rule) {
  CTargetRollupPenaltyURLDialog dialog(&rule, hwnd());
  return dialog.DoModal() == IDOK;
}

// Sends without asking who owns the handle, since this page has no OnApply() of its own to write
// its rules.
BOOL CTargetRollupPenaltyURLPage::OnKillActive() { return SendNotice(); }

// ---- entry points -----------------------------------------------------------------

HRESULT AddRollupPenaltyMapPage(const MapRef& map, LPPROPERTYSHEETCALLBACK provider,
                                LONG_PTR handle, IUnknown* /*caller*/,
                                DATA_OBJECT_TYPES /*type*/, bool owner) {
  // Both pointers are checked before the title below asks the map for its kind.
  check_NE_error(provider != nullptr && map != nullptr, E_POINTER);
  std::string title = RequestText(map->IsAllowMap() ? IDS_TITLE_ALLOW : IDS_TITLE_DENY);
  // Either child may be null. The non-throwing new turns a failed allocation into a null pointer,
  // which the next check reports as E_OUTOFMEMORY.
  auto* page = new (std::nothrow) CTargetRollupPenaltyPage(
      map, AllowChild(map), FrequencyChild(map), handle, owner, std::move(title), !isNotAdminMode());
  check_NE_error(page != nullptr, E_OUTOFMEMORY);
  checkHR_NE_error(AddPageTo(provider, page));
  return S_OK;
}

HRESULT AddRollupPenaltyURLMapPage(const MapRef& map, LPPROPERTYSHEETCALLBACK provider,
                                   LONG_PTR handle, IUnknown* /*caller*/,
                                   DATA_OBJECT_TYPES /*type*/, bool owner) {
  check_NE_error(provider != nullptr && map != nullptr, E_POINTER);
  // The map passed in is the frequency map itself, so there are no children to look up and the
  // title is fixed.
  auto* page = new (std::nothrow)
      CTargetRollupPenaltyURLPage(map, handle, owner, kFrequencyTitle, !isNotAdminMode());
  check_NE_error(page != nullptr, E_OUTOFMEMORY);
  checkHR_NE_error(AddPageTo(provider, page));
  return S_OK;
}

}  // namespace RequestElemMap
