/*
 * Builds the two pages for parameter and value maps and carries their edits back to the map.
 * AddTargetMapPage adds the signature page first and the length page second, each with its own
 * working copy of the map. Leaving the length page checks its fields, stores them in its copy and
 * sends that copy as a sibling notice, from which the signature page takes the blocking settings.
 * On apply the signature page writes its whole view through WriteMap; the length page then sets
 * its own few fields directly on the map and saves. That order keeps signature edits and length
 * settings from overwriting each other.
 */
#include "console/requests/ParameterPages.h"

#include <algorithm>
#include <new>
#include <optional>
#include <utility>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/foundation/util.h"
#include "console/IDSItem.h"
#include "console/helpers.h"
#include "console/requests/DialogFields.h"
#include "console/requests/ParameterDialog.h"
#include "console/requests/RequestStrings.h"
#include "platform/ui/controls.h"

namespace RequestElemMap {

using qm::ui::ControlKind;
using qm::ui::Edit;
using qm::ui::ListView;

namespace {
constexpr const char* kParameterHint = "Add, Edit or Remove Request Parameters.";
constexpr const char* kTokenName = "Token";
constexpr const char* kParameterTitle = "Deny/Allow";
constexpr const char* kLengthTitle = "Length";
constexpr DWORD kEdit = ES_AUTOHSCROLL | WS_TABSTOP;
constexpr DWORD kList = CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;
constexpr int kValueLimit = 255;
}  // namespace

// Some texts here are placeholders that OnInitDialog replaces: the heading becomes "Control
// Parameters", and outside administrator mode the threshold label becomes "Maximum length:" and
// the empty unit label "byte(s)".
const qm::ui::DialogTemplate kLengthPageTemplate{
    IDD_LENGTH_PAGE, "Parameters", 252, 218,
    {
        {IDC_LENGTH_HEADING, ControlKind::Group, "Control Parameter Length", 0, 7, 7, 238, 60},
        {IDC_LENGTH_THRESHOLD_LABEL, ControlKind::Static, "&Threshold:", 0, 16, 24, 70, 8},
        {IDC_LENGTH_THRESHOLD, ControlKind::Edit, "", kEdit, 90, 22, 60, 14},
        {IDC_LENGTH_UNIT_LABEL, ControlKind::Static, "", 0, 156, 24, 50, 8},
        {IDC_LENGTH_WEIGHT_LABEL, ControlKind::Static, "&Weight:", 0, 16, 44, 70, 8},
        {IDC_LENGTH_WEIGHT, ControlKind::Edit, "", kEdit, 90, 42, 60, 14},
        {IDC_STATIC, ControlKind::Static, "Notify:", 0, 16, 80, 60, 8},
        {IDC_BLOCK_NOTIFY, ControlKind::ComboBox, "", kList, 90, 78, 60, 40},
        {IDC_STATIC, ControlKind::Static, "Enable:", 0, 16, 98, 60, 8},
        {IDC_BLOCK_ENABLE, ControlKind::ComboBox, "", kList, 90, 96, 60, 40},
        {IDC_STATIC, ControlKind::Static, "AutoBlockIP:", 0, 16, 116, 60, 8},
        {IDC_BLOCK_AUTOBLOCK, ControlKind::ComboBox, "", kList, 90, 114, 60, 40},
        {IDC_BLOCK_UNBLOCK, ControlKind::CheckBox, "Unblock after", BS_AUTOCHECKBOX | WS_TABSTOP, 16,
         134, 70, 10},
        {IDC_BLOCK_RELEASE, ControlKind::Edit, "", kEdit, 90, 132, 40, 14},
        {IDC_BLOCK_UNIT, ControlKind::ComboBox, "", kList, 136, 132, 50, 40},
    },
    WS_CHILD | WS_CAPTION};

// ---- the parameter signature page ----------------------------------------------

CIDSTargetMapParameterPage::CIDSTargetMapParameterPage(LONG_PTR handle, MapRef map, bool owner,
                                                       std::string title, bool adminMode)
    : CRuleListPage(std::move(title), handle, owner, std::move(map), adminMode) {}

// The comparison is exact, case included. Items with another appears value, such as the threshold
// and weight, stay in the working copy but get no row.
bool CIDSTargetMapParameterPage::ShowsItem(const STokenRule& item) const {
  return item.appears == kTokenName;
}

BOOL CIDSTargetMapParameterPage::OnInitDialog() {
  // Widths are shares of a seventh of the list, in integer arithmetic: a width of 700 gives w =
  // 100 and columns of 162, 100, 75, 100, 83, 83 and 100. The column order must match the cell
  // indexes in AddParamToRaw.
  const int w = ListWidth() / 7;
  InitList({{RequestText(IDS_COL_PARAMETER), 13 * w / 8},
            {RequestText(IDS_COL_STATUS), w},
            {RequestText(IDS_COL_NOTIFY), 3 * w / 4},
            {RequestText(IDS_COL_AUTOBLOCK), w},
            {RequestText(IDS_COL_GET), 5 * w / 6},
            {RequestText(IDS_COL_POST), 5 * w / 6},
            {RequestText(IDS_COL_COOKIE), w}});
  Item<qm::ui::Static>(IDC_RULE_LIST_HINT)->SetText(kParameterHint);
  return TRUE;
}

void CIDSTargetMapParameterPage::AddParamToRaw(const STokenRule& item, int row) {
  // An empty FtMask reads as 78, so an item without a mask still gets definite answers from the
  // bit tests below.
  const unsigned mask = ReadFtMask(item.FtMask);
  // The parse comes before the first SetItemText, so a row is never left half updated by a bad
  // expression. Plain signatures skip it, since characters special to the expression language are
  // ordinary text there.
  if (mask & FtRegex) {
    const int code = ParseRuleRegExp(item.signature);
    if (code != 0) {
      g_Logger.logEvent(ProLogger::eError,
                        "CParameterRollupDialog::AddParamToRaw() parsing error for '%s', code = %d",
                        item.signature.c_str(), code);
      return;
    }
  }
  ListView& list = List();
  list.SetItemText(row, 0, item.signature);
  // Only the exact texts "1" and "65535" write the status cell; another weight, such as "10",
  // writes nothing there.
  if (item.weight == "1") list.SetItemText(row, 1, RequestText(IDS_TITLE_ALLOW));
  if (item.weight == "65535") list.SetItemText(row, 1, RequestText(IDS_TITLE_DENY));
  list.SetItemText(row, 2, item.notify);
  list.SetItemText(row, 3, item.auto_block_ip);
  list.SetItemText(row, 4, (mask & FtGet) ? "yes" : "no");
  list.SetItemText(row, 5, (mask & FtPost) ? "yes" : "no");
  list.SetItemText(row, 6, (mask & FtCookie) ? "yes" : "no");
}

// The dialog works on the item itself and stores into it only when its own checks pass, so the
// result just tells the caller whether there is a change to show.
bool CIDSTargetMapParameterPage::EditItem(STokenRule& item) {
  CParameterRollupDialog dialog(&item, hwnd());
  return dialog.DoModal() == IDOK;
}

// Takes over the settings edited on the length page, so that this page's later WriteMap carries
// the new values and not those read when the sheet was opened. Frequency notices are ignored. The
// answer is 0 throughout because a nonzero answer to PSM_QUERYSIBLINGS would stop the sheet from
// passing the notice on.
LRESULT CIDSTargetMapParameterPage::OnQuerySiblings(WPARAM wParam, LPARAM lParam) {
  const SSiblingNotice* notice = ForeignNotice(wParam, lParam);
  if (!notice || (notice->kind != SSiblingNotice::kMain && notice->kind != SSiblingNotice::kAllow))
    return 0;
  SMap& copy = WorkingCopy();
  copy.notify = notice->copy->notify;
  copy.enable = notice->copy->enable;
  copy.auto_block_ip = notice->copy->auto_block_ip;
  copy.release_hours = notice->copy->release_hours;
  // Either copy may have no items, so both are tested before element 0 is touched.
  if (!copy.items.empty() && !notice->copy->items.empty())
    copy.items[0].signature = notice->copy->items[0].signature;
  return 0;
}

// Nothing is checked here, so this page can always be left; the length page, by contrast, can
// refuse.
BOOL CIDSTargetMapParameterPage::OnKillActive() { return SendNotice(); }

BOOL CIDSTargetMapParameterPage::OnApply() {
  // The description is the general page's to write: the map's, as it
  // stands after that page's apply.
  if (!WriteMap(Map(), EditedView(Map().description))) return FALSE;
  // Reached only after a successful write, so the console is not told of a change that did not
  // happen.
  PropertyChangeNotify(4);
  return TRUE;
}

// ---- the length page ------------------------------------------------------------------

CIDSTargetMapPage::CIDSTargetMapPage(LONG_PTR handle, MapRef map, bool owner, std::string title,
                                     bool adminMode)
    : CRuleMapPage(kLengthPageTemplate, std::move(title), handle, owner, std::move(map), adminMode),
      m_blocking(*this, {}) {
  // EN_CHANGE also fires when code sets an edit box's text, which is why OnInitDialog clears the
  // modified flag as its last step.
  for (int id : {IDC_LENGTH_THRESHOLD, IDC_LENGTH_WEIGHT})
    MapCommand(id, EN_CHANGE, [this] { SetModified(true); });
  for (int id : {IDC_BLOCK_NOTIFY, IDC_BLOCK_ENABLE, IDC_BLOCK_UNIT})
    MapCommand(id, CBN_SELCHANGE, [this] { SetModified(true); });
  // These controls decide which blocking fields are usable, so the enabling is refreshed as well
  // as the modified flag set.
  for (const auto& t : CBlockingFields::EnableTriggers())
    MapCommand(t.id, t.code, [this] {
      m_blocking.UpdateEnabling();
      SetModified(true);
    });
}

BOOL CIDSTargetMapPage::OnInitDialog() {
  const SMap& copy = WorkingCopy();
  Edit* threshold = Item<Edit>(IDC_LENGTH_THRESHOLD);
  Edit* weight = Item<Edit>(IDC_LENGTH_WEIGHT);
  threshold->LimitText(kValueLimit);
  weight->LimitText(kValueLimit);
  // Position gives the items their meaning: with two or more, item 0 is the threshold and item 1
  // the weight; a single item is the weight. Items "300" and "10" fill threshold 300 and weight
  // 10, while "10" alone fills the weight and hides the threshold. OnKillActive must read the
  // boxes back by the same rule.
  if (copy.items.size() >= 2) {
    threshold->SetText(copy.items[0].signature);
    weight->SetText(copy.items[1].signature);
  } else {
    if (!copy.items.empty()) weight->SetText(copy.items[0].signature);
    threshold->SetVisible(false);
    Item<qm::ui::Static>(IDC_LENGTH_THRESHOLD_LABEL)->SetVisible(false);
  }
  // Hiding comes after filling: a hidden weight box still holds its text, so OnKillActive writes
  // the same weight back outside administrator mode.
  if (copy.items.empty() || !AdminMode()) {
    weight->SetVisible(false);
    Item<qm::ui::Static>(IDC_LENGTH_WEIGHT_LABEL)->SetVisible(false);
  }
  if (!AdminMode()) {
    Item<qm::ui::Static>(IDC_LENGTH_THRESHOLD_LABEL)->SetText("Maximum length:");
    Item<qm::ui::Static>(IDC_LENGTH_UNIT_LABEL)->SetText("byte(s)");
  }
  Item<qm::ui::Control>(IDC_LENGTH_HEADING)->SetText("Control Parameters");
  // Anything but "no" is shown as "yes", an empty value included, and leaving the page then stores
  // the shown word.
  FillList(*this, IDC_BLOCK_ENABLE, {"yes", "no"}, copy.enable == "no" ? "no" : "yes");
  m_blocking.Fill(copy.notify, copy.auto_block_ip, copy.release_hours);
  if (HWND sheet = GetParent(hwnd()))
    SetWindowText(sheet, RequestText(IDS_RULES_PROPERTIES).c_str());
  // Filling the controls is no change of the user's.
  SetModified(false);
  return TRUE;
}

BOOL CIDSTargetMapPage::OnKillActive() {
  // The release time is the one field that can be refused, so it is taken before the working copy
  // is touched; a refusal leaves the copy unchanged and the page active.
  const std::optional<std::string> release = m_blocking.TakeReleaseHours();
  if (!release) return FALSE;  // the group showed its error box
  SMap& copy = WorkingCopy();
  if (copy.items.size() >= 2) {
    copy.items[0].signature = ItemText(*this, IDC_LENGTH_THRESHOLD);
    copy.items[1].signature = ItemText(*this, IDC_LENGTH_WEIGHT);
  } else if (copy.items.size() == 1) {
    copy.items[0].signature = ItemText(*this, IDC_LENGTH_WEIGHT);
  }
  copy.notify = m_blocking.Notify();
  copy.enable = SelectedText(*this, IDC_BLOCK_ENABLE);
  copy.auto_block_ip = m_blocking.AutoBlockIp();
  copy.release_hours = *release;
  // The sheet also sends the kill-active notification to the active page before OK or Apply, so
  // the copy and the notice are up to date when the pages apply.
  return SendNotice();
}

// Sets single fields instead of using WriteMap: this page's copy does not take in the signature
// page's edits, and writing all of it would undo what that page has just stored.
BOOL CIDSTargetMapPage::OnApply() {
  const SMap& copy = WorkingCopy();
  CRequestElemMap& map = Map();
  // The description is the general page's: the map keeps its own.
  map.notify = copy.notify;
  map.enable = copy.enable;
  map.auto_block_ip = copy.auto_block_ip;
  map.release_hours = copy.release_hours;
  // Limits the copy to the threshold and weight and to items present on both sides: five items
  // here and one in the map give n = 1.
  const std::size_t n = std::min({std::size_t{2}, copy.items.size(), map.items.size()});
  for (std::size_t i = 0; i < n; ++i) map.items[i].signature = copy.items[i].signature;
  if (FAILED(map.SaveItemDescription())) {
    console::ShowMessageBox(hwnd(), "Operation failed!", kProductName8,
                            MB_OK | MB_ICONERROR | MB_TASKMODAL);
    return FALSE;
  }
  return TRUE;
}

// ---- entry point ------------------------------------------------------------------------

HRESULT AddTargetMapPage(const MapRef& map, LPPROPERTYSHEETCALLBACK provider, LONG_PTR handle,
                         IUnknown* /*caller*/, DATA_OBJECT_TYPES /*type*/, bool owner) {
  check_NE_error(provider != nullptr && map != nullptr, E_POINTER);
  // Read once, so that both pages are built for the same mode.
  const bool adminMode = !isNotAdminMode();
  // The signature page must be added first, because the sheet applies pages in order and the
  // length page has to write last. It alone receives the caller's owner flag; the length page gets
  // false, so the notify handle never has two owners.
  auto* parameters = new (std::nothrow)
      CIDSTargetMapParameterPage(handle, map, owner, kParameterTitle, adminMode);
  check_NE_error(parameters != nullptr, E_OUTOFMEMORY);
  checkHR_NE_error(AddPageTo(provider, parameters));
  auto* length = new (std::nothrow) CIDSTargetMapPage(handle, map, false, kLengthTitle, adminMode);
  check_NE_error(length != nullptr, E_OUTOFMEMORY);
  checkHR_NE_error(AddPageTo(provider, length));
  return S_OK;
}

}  // namespace RequestElemMap
