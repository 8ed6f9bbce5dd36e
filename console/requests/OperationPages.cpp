/*
 * Shows a map's HTTP methods as list rows and edits them in a working copy, where row i stands for
 * items[i]. The Change button opens a dialog on the selected item; the Outlook Web Access box
 * works on the copy as a whole, after which the rows are built again. UpdateControls then brings
 * the button and the box in line with the copy. Edits leave by one of two routes: OnApply writes
 * the map in normal mode when the page owns the handle, and OnKillActive calls SendNotice
 * otherwise. owaLast_ tells OnApply which kind of change came last.
 */
#include "console/requests/OperationPages.h"

#include <new>
#include <utility>

#include "Common/foundation/check.h"
#include "Common/foundation/util.h"
#include "console/IDSItem.h"
#include "console/helpers.h"
#include "console/requests/DialogFields.h"
#include "console/requests/RuleMapTemplates.h"
#include "console/resources.h"
#include "platform/ui/controls.h"

namespace RequestElemMap {

using qm::ui::Button;
using qm::ui::ListView;

namespace {
constexpr int IDS_HTTP_METHOD = 112;
constexpr int IDS_WEIGHT = 137;
constexpr int IDS_REQUEST = 138;
constexpr int IDS_WEIGHT_RANGE = 139;
constexpr int IDS_ALLOW = 149;
constexpr int IDS_DENY = 150;
constexpr int IDS_STATUS = 152;
constexpr int IDS_NOTIFY = 194;
constexpr int IDS_AUTOBLOCKIP = 199;
constexpr int IDS_RULES_PROPERTIES = 205;
// A number of characters for LimitText, not the largest weight; OnOK checks the value itself.
constexpr int kWeightLimit = 255;

constexpr const char* kMethodHint = "To change the status of a HTTP Method, highlight it, and select Change.";
constexpr const char* kMethodCaption = "HTTP Method Rule Details ";
}  // namespace

// ---- the HTTP-method page ----------------------------------------------------

CIDSRequestMapPage::CIDSRequestMapPage(LONG_PTR handle, MapRef map, bool owner, std::string title,
                                       bool adminMode)
    : CRuleMapPage(kRequestMapPageTemplate, std::move(title), handle, owner, std::move(map),
                   adminMode) {
  MapCommand(IDC_METHOD_CHANGE, BN_CLICKED, [this] { OnChange(); });
  MapCommand(IDC_METHOD_OWA, BN_CLICKED, [this] { OnOWA(); });
  MapNotify(IDC_METHOD_LIST, LVN_ITEMCHANGED, [this](NMHDR&) -> LRESULT {
    UpdateControls();
    return 0;
  });
}

BOOL CIDSRequestMapPage::OnInitDialog() {
  // The columns come before the rows, because SetRow writes into columns 0 to 3.
  SetUpColumns();
  FillRows();
  UpdateControls();
  if (HWND sheet = GetParent(hwnd()))
    SetWindowText(sheet, console::LoadString8(IDS_RULES_PROPERTIES).c_str());
  if (auto* hint = Item<qm::ui::Static>(IDC_METHOD_HINT)) hint->SetText(kMethodHint);
  return TRUE;
}

void CIDSRequestMapPage::SetUpColumns() {
  ListView* list = Item<ListView>(IDC_METHOD_LIST);
  if (!list) return;
  list->SetExtendedStyle(list->GetExtendedStyle() | LVS_EX_FULLROWSELECT);
  RECT client{};
  GetClientRect(list->hwnd(), &client);
  // Four columns share five parts: 2w + w + 2w/3 + 4w/3 = 5w. A client width of 313 gives w = 60
  // and columns of 120, 60, 40 and 80, which is 300 with 13 left free.
  const int w = (client.right - client.left - 13) / 5;
  const bool admin = AdminMode();
  list->InsertColumn(0, console::LoadString8(admin ? IDS_REQUEST : IDS_HTTP_METHOD), LVCFMT_LEFT,
                     2 * w);
  list->InsertColumn(1, console::LoadString8(admin ? IDS_WEIGHT : IDS_STATUS), LVCFMT_LEFT, w);
  list->InsertColumn(2, console::LoadString8(IDS_NOTIFY), LVCFMT_LEFT, 2 * w / 3);
  list->InsertColumn(3, console::LoadString8(IDS_AUTOBLOCKIP), LVCFMT_LEFT, 4 * w / 3);
}

void CIDSRequestMapPage::SetRow(int row) {
  ListView* list = Item<ListView>(IDC_METHOD_LIST);
  // at() throws on a row outside the items, so the list and the working copy have to keep the same
  // order and length.
  const STokenRule& item = WorkingCopy().items.at(static_cast<std::size_t>(row));
  list->SetItemText(row, 1, AdminMode() ? item.weight : WeightToAllowText(item.weight));
  list->SetItemText(row, 0, item.appears);
  list->SetItemText(row, 2, item.notify);
  list->SetItemText(row, 3, item.auto_block_ip);
}

void CIDSRequestMapPage::FillRows() {
  ListView* list = Item<ListView>(IDC_METHOD_LIST);
  if (!list) return;
  list->DeleteAllItems();
  const auto& items = WorkingCopy().items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const int row = list->InsertItem(static_cast<int>(i), items[i].appears);
    SetRow(row);
  }
}

int CIDSRequestMapPage::SelectedRow() const {
  const ListView* list = Item<ListView>(IDC_METHOD_LIST);
  return list ? list->GetNextItem(-1, LVNI_SELECTED) : -1;
}

void CIDSRequestMapPage::UpdateControls() {
  if (auto* change = Item<Button>(IDC_METHOD_CHANGE)) change->SetEnabled(SelectedRow() >= 0);
  // The box is worked out from the methods themselves, so changing one method in the dialog can
  // check or clear it.
  if (auto* owa = Item<Button>(IDC_METHOD_OWA))
    owa->SetCheck(COperationMap::CheckOWAMethods(WorkingCopy()) ? BST_CHECKED : BST_UNCHECKED);
}

void CIDSRequestMapPage::OnChange() {
  const int row = SelectedRow();
  if (row < 0 || static_cast<std::size_t>(row) >= WorkingCopy().items.size()) return;
  // The dialog gets a pointer into the items vector, so nothing may add or remove items until
  // DoModal has returned and the row is shown again.
  CReqMapPropDialog dialog(AdminMode() ? IDD_METHOD_ADMIN : IDD_METHOD_NORMAL,
                           &WorkingCopy().items[static_cast<std::size_t>(row)], hwnd());
  if (dialog.DoModal() == IDOK) {
    SetRow(row);
    SetModified(true);
    owaLast_ = false;
  }
  UpdateControls();
}

void CIDSRequestMapPage::OnOWA() {
  owaLast_ = true;
  const auto* owa = Item<Button>(IDC_METHOD_OWA);
  COperationMap::ApplyOWAMethods(WorkingCopy(), owa && owa->GetCheck() == BST_CHECKED);
  // The call may change several rows, so the list is rebuilt; that also drops the selection, and
  // UpdateControls then disables Change.
  FillRows();
  UpdateControls();
}

BOOL CIDSRequestMapPage::OnKillActive() {
  // The exact opposite of the test in OnApply: a page either writes the map there or sends its
  // notice here, not both.
  if (!AdminMode() && OwnsHandle()) return TRUE;
  return SendNotice();
}

BOOL CIDSRequestMapPage::OnApply() {
  if (AdminMode() || !OwnsHandle()) return TRUE;
  // A failed write returns before the notification, so no change is announced that was not stored.
  if (!WriteMap(Map(), EditedView(Map().description))) return FALSE;
  // After a click on the box the value is 1 if CheckOWAMethods holds for the working copy and 2 if
  // not. A later change through the dialog resets owaLast_ and gives 3, as does a page without
  // changes.
  const LPARAM param = !owaLast_ ? 3 : COperationMap::CheckOWAMethods(WorkingCopy()) ? 1 : 2;
  PropertyChangeNotify(param);
  return TRUE;
}

// ---- the HTTP-method rule dialog -------------------------------------------

CReqMapPropDialog::CReqMapPropDialog(int templateId, STokenRule* item, HWND owner)
    : Dialog(templateId == IDD_METHOD_NORMAL ? kMethodNormalTemplate : kMethodAdminTemplate, owner),
      templateId_(templateId == IDD_METHOD_NORMAL ? IDD_METHOD_NORMAL : IDD_METHOD_ADMIN),
      item_(item) {
  for (const auto& trigger : CBlockingFields::EnableTriggers())
    MapCommand(trigger.id, trigger.code, [this] {
      // blocking_ is null until OnInitDialog has made the group, and stays null without an item.
      if (blocking_) blocking_->UpdateEnabling();
    });
}

BOOL CReqMapPropDialog::OnInitDialog() {
  if (!item_) return TRUE;
  if (auto* label = Item<qm::ui::Static>(IDC_METHOD_LABEL)) label->SetText("HTTP Method:");
  SetText(kMethodCaption);
  if (auto* weight = Item<qm::ui::Edit>(IDC_RULE_WEIGHT)) weight->LimitText(kWeightLimit);
  SetItemText(*this, IDC_METHOD_NAME, item_->appears);
  SetItemText(*this, IDC_RULE_WEIGHT, item_->weight);
  FillList(*this, IDC_METHOD_STATUS, {"deny", "allow"}, WeightToAllowText(item_->weight));
  blocking_ = std::make_unique<CBlockingFields>(*this, CBlockingFields::Orders{});
  blocking_->Fill(item_->notify, item_->auto_block_ip, item_->release_hours);
  if (auto* status = Item<qm::ui::ComboBox>(IDC_METHOD_STATUS)) SetFocus(status->hwnd());
  return FALSE;
}

void CReqMapPropDialog::OnOK() {
  if (!item_ || !blocking_) return;
  // Every field is checked before any is stored. The normal-mode dialog
  // takes the weight from the Status list and does not read its hidden box.
  std::string weight;
  if (templateId_ == IDD_METHOD_ADMIN) {
    const std::optional<int> typed = ItemInt(*this, IDC_RULE_WEIGHT);
    // 1 and 255 are accepted, 0 and 256 refused.
    if (!typed || *typed < 1 || *typed > 255) {
      ShowErrorBox(hwnd(), IDS_WEIGHT_RANGE);
      return;
    }
    weight = std::to_string(*typed);
  } else {
    weight = AllowToWeightText(SelectedText(*this, IDC_METHOD_STATUS));
  }
  const std::optional<std::string> release = blocking_->TakeReleaseHours();
  if (!release) return;
  item_->weight = weight;
  item_->notify = blocking_->Notify();
  item_->auto_block_ip = blocking_->AutoBlockIp();
  item_->release_hours = *release;
  EndDialog(IDOK);
}

// ---- entry point -------------------------------------------------------------

HRESULT AddOperationsMapPage(const MapRef& map, LPPROPERTYSHEETCALLBACK provider, LONG_PTR handle,
                             IUnknown* /*caller*/, DATA_OBJECT_TYPES /*type*/, bool owner) {
  check_NE_error(provider != nullptr && map != nullptr, E_POINTER);
  const bool adminMode = !isNotAdminMode();
  std::string title = console::LoadString8(map->IsAllowMap() ? IDS_ALLOW : IDS_DENY);
  if (!adminMode) title.clear();
  // nothrow turns a failed allocation into a null pointer, which the next check pairs with
  // E_OUTOFMEMORY; a plain new would throw instead.
  auto* page = new (std::nothrow) CIDSRequestMapPage(handle, map, owner, std::move(title), adminMode);
  check_NE_error(page != nullptr, E_OUTOFMEMORY);
  checkHR_NE_error(AddPageTo(provider, page));
  return S_OK;
}

}  // namespace RequestElemMap
