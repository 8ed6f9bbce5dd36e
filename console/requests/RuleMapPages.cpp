/*
 * Chooses the pages of a rule map's property sheet and supplies what they share. ShowPropertyPage
 * picks them by map class and console mode, and each page copies the map when it is constructed.
 * Pages exchange edits by sending a notice that points at their working copy; the general page
 * takes the items from main-map notices and writes them with its description on apply. The notice
 * points into the sending page, so receivers must copy what they need during the call. The first
 * page added gets the owner flag, any second page does not.
 */
#include "console/requests/RuleMapPages.h"

#include <new>
#include <utility>

#include "Common/foundation/check.h"
#include "Common/foundation/util.h"
#include "console/IDSItem.h"
#include "console/helpers.h"
#include "console/requests/RuleMapTemplates.h"
#include "console/resources.h"
#include "platform/ui/controls.h"
#include "platform/ui/property_sheet.h"

namespace RequestElemMap {

namespace {
constexpr int IDS_GENERAL = 212;
constexpr std::size_t kDescriptionLimit = 255;
}  // namespace

MapRef AllowChild(const MapRef& map) {
  if (!map || !map->AllowMap()) return nullptr;
  // This shared_ptr constructor points at the child but shares the parent's reference count, so
  // the child is never deleted on its own.
  return MapRef(map, map->AllowMap());
}

MapRef FrequencyChild(const MapRef& map) {
  // The class test must come before the cast below, which is valid only for these two classes.
  if (!map || (map->GetMapClass() != MapClass::TargetRollupPenalty &&
               map->GetMapClass() != MapClass::HeaderRollupPenalty))
    return nullptr;
  auto* signatures = static_cast<CTargetRollupPenalty*>(map.get());
  if (!signatures->FrequencyMap()) return nullptr;
  return MapRef(map, signatures->FrequencyMap());
}

// ---- CRuleMapPage -----------------------------------------------------------

CRuleMapPage::CRuleMapPage(const qm::ui::DialogTemplate& tmpl, std::string title, LONG_PTR handle,
                           bool owner, MapRef map, bool adminMode)
    : CSnapInPropertyPage(tmpl, std::move(title), handle, owner),
      map_(std::move(map)),
      copy_(map_.get()),
      adminMode_(adminMode) {
  // The initialisers above rely on map_ being declared before copy_: the parameter has been moved
  // from by then, so the copy must be made from map_.
  notice_.kind = map_ && map_->IsAllowMap() ? SSiblingNotice::kAllow : SSiblingNotice::kMain;
  // Points into this very object, so a page must stay at one address for as long as its notice is
  // in use.
  notice_.copy = &copy_;
}

BOOL CRuleMapPage::SendNotice() {
  QuerySiblings(reinterpret_cast<WPARAM>(this), reinterpret_cast<LPARAM>(&notice_));
  return TRUE;
}

const SSiblingNotice* CRuleMapPage::ForeignNotice(WPARAM wParam, LPARAM lParam) const {
  // The sheet sends the message to the sender too; comparing wParam with this page, which
  // SendNotice passes there, keeps a page from taking its own copy.
  if (wParam == reinterpret_cast<WPARAM>(this) || lParam == 0) return nullptr;
  const auto* notice = reinterpret_cast<const SSiblingNotice*>(lParam);
  return notice->copy ? notice : nullptr;
}

bool CRuleMapPage::WriteMap(CRequestElemMap& map, const SMap& edited) {
  if (SUCCEEDED(map.ChangeItem(&edited))) return true;
  console::ShowMessageBox(hwnd(), "Operation failed!", kProductName8,
                          MB_OK | MB_ICONERROR | MB_TASKMODAL);
  return false;
}

// The description goes into a separate view, so the working copy is unchanged if the write then
// fails.
SMap CRuleMapPage::EditedView(const std::string& description) const {
  SMap view;
  view.Assign(copy_);
  view.description = description;
  return view;
}

// ---- the general page -------------------------------------------------------

CIDSItemGenericMapPage::CIDSItemGenericMapPage(MapRef map, LONG_PTR handle, bool owner,
                                               std::string title, bool adminMode)
    : CRuleMapPage(kGeneralMapPageTemplate, std::move(title), handle, owner, std::move(map),
                   adminMode) {
  MapCommand(IDC_MAP_DESCRIPTION, EN_CHANGE, [this] { SetModified(true); });
  MapCommand(IDC_MAP_NAME, EN_CHANGE, [this] { SetModified(true); });
}

// A map without a kind is shown under its rawname.
BOOL CIDSItemGenericMapPage::OnInitDialog() {
  // The name the Requests list gives the map ("HTTP Methods" for the event
  // "Operation"), so the sheet speaks of what was opened.
  if (auto* name = Item<qm::ui::Edit>(IDC_MAP_NAME))
    name->SetText(WorkingCopy().kind.empty() ? WorkingCopy().rawname : WorkingCopy().kind);
  if (auto* attribute = Item<qm::ui::Edit>(IDC_MAP_ATTRIBUTE)) attribute->SetText(WorkingCopy().map);
  if (auto* description = Item<qm::ui::Edit>(IDC_MAP_DESCRIPTION)) {
    description->LimitText(static_cast<int>(kDescriptionLimit));
    description->SetText(WorkingCopy().description);
  }
  // Filling the boxes is no change of the user's.
  SetModified(false);
  return TRUE;
}

LRESULT CIDSItemGenericMapPage::OnQuerySiblings(WPARAM wParam, LPARAM lParam) {
  const SSiblingNotice* notice = ForeignNotice(wParam, lParam);
  // Allow and frequency notices carry the items of child maps, which must not replace those of the
  // main map.
  if (notice && notice->kind == SSiblingNotice::kMain) WorkingCopy().CopyItems(notice->copy);
  return 0;
}

// Where this page is followed by another, it applies first, so the description it writes is the
// one the later page finds in the map and keeps.
BOOL CIDSItemGenericMapPage::OnApply() {
  auto* description = Item<qm::ui::Edit>(IDC_MAP_DESCRIPTION);
  const SMap edited =
      EditedView(description ? description->text() : WorkingCopy().description);
  if (!WriteMap(Map(), edited)) return FALSE;
  PropertyChangeNotify(0);
  return TRUE;
}

// ---- entry points -----------------------------------------------------------

HRESULT AddPageTo(LPPROPERTYSHEETCALLBACK provider, CSnapInPropertyPage* page) {
  const HRESULT hr = provider->AddPage(page->Create());
  // A refused page belongs to nobody, so it is freed here; callers must not use the pointer after
  // a failure. Once accepted, it is left to the sheet.
  if (FAILED(hr)) delete page;
  return hr;
}

HRESULT AddGeneralPage(const MapRef& map, LPPROPERTYSHEETCALLBACK provider, LONG_PTR handle,
                       IUnknown* /*caller*/, DATA_OBJECT_TYPES /*type*/, bool owner) {
  check_NE_error(provider != nullptr && map != nullptr, E_POINTER);
  auto* page = new (std::nothrow) CIDSItemGenericMapPage(map, handle, owner,
                                                         console::LoadString8(IDS_GENERAL),
                                                         !isNotAdminMode());
  check_NE_error(page != nullptr, E_OUTOFMEMORY);
  checkHR_NE_error(AddPageTo(provider, page));
  return S_OK;
}

HRESULT ShowPropertyPage(const MapRef& map, LPPROPERTYSHEETCALLBACK provider, LONG_PTR handle,
                         IUnknown* caller, DATA_OBJECT_TYPES type) {
  check_NE_error(provider != nullptr && map != nullptr, E_POINTER);
  const bool adminMode = !isNotAdminMode();
  // A failing step returns at once with its error, and pages already added stay with the provider.
  switch (map->GetMapClass()) {
    case MapClass::Operation:
      // Administrators get the general page in front, as owner of the notify handle. In the other
      // mode the class's own page stands alone and must be the owner itself. The Target case
      // follows the same pattern.
      if (adminMode) {
        checkHR_NE_error(AddGeneralPage(map, provider, handle, caller, type, true));
        checkHR_NE_error(AddOperationsMapPage(map, provider, handle, caller, type, false));
      } else {
        checkHR_NE_error(AddOperationsMapPage(map, provider, handle, caller, type, true));
      }
      return S_OK;
    case MapClass::Target:
      if (adminMode) {
        checkHR_NE_error(AddGeneralPage(map, provider, handle, caller, type, true));
        checkHR_NE_error(AddTargetMapPage(map, provider, handle, caller, type, false));
      } else {
        checkHR_NE_error(AddTargetMapPage(map, provider, handle, caller, type, true));
      }
      return S_OK;
    case MapClass::TargetRollupPenalty:
    case MapClass::HeaderRollupPenalty:
      checkHR_NE_error(AddRollupPenaltyMapPage(map, provider, handle, caller, type, true));
      // The frequency page is added only when the map has such a child. Its reference keeps the
      // parent map alive as well, so the page may outlast this local variable.
      if (MapRef frequency = FrequencyChild(map))
        checkHR_NE_error(
            AddRollupPenaltyURLMapPage(frequency, provider, handle, caller, type, false));
      return S_OK;
    // Plain maps leave the switch and get just the general page, in either mode.
    case MapClass::Plain:
      break;
  }
  checkHR_NE_error(AddGeneralPage(map, provider, handle, caller, type, true));
  return S_OK;
}

}  // namespace RequestElemMap
