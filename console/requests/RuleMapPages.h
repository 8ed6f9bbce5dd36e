// The property pages of the Requests node's rule maps: what every page
// shares (the working copy, the sibling notice, the owner of the console's
// notify handle), the entry points that fill a map's sheet by the map's
// class, and the general page.
//
//   HRESULT hr = RequestElemMap::ShowPropertyPage(map, provider, handle, caller, type);
//
// A page holds a reference to its map, so the map outlives the node's list
// while the sheet is open. The pages edit their working copies only; the
// page that writes the sheet back (the owner of the notify handle) takes
// the other pages' copies through their sibling notices and writes the map
// on apply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Common/rulemaps/RequestElemMap.h"
#include "platform/mmc/mmc.h"
#include "platform/mmc/property_page.h"

namespace RequestElemMap {

using MapRef = std::shared_ptr<CRequestElemMap>;

// What a page passes to the other pages of its sheet (PSM_QUERYSIBLINGS,
// wParam the sending page, lParam the notice).
struct SSiblingNotice {
  enum Kind : std::int32_t { kMain = 1, kAllow = 2, kFrequency = 3 };
  std::int32_t kind = 0;
  SMap* copy = nullptr;  // the sender's working copy, owned by the sender
};

// A child of a map as a reference that keeps the whole map alive (null when
// the map has no such child).
MapRef AllowChild(const MapRef& map);
MapRef FrequencyChild(const MapRef& map);

// The base of every rule-map page.
class CRuleMapPage : public CSnapInPropertyPage {
 public:
  // The working copy is made from the map now; the notice is of kind 2 for
  // an allow map, otherwise 1 (a page of a frequency child sets kind 3).
  CRuleMapPage(const qm::ui::DialogTemplate& tmpl, std::string title, LONG_PTR handle, bool owner,
               MapRef map, bool adminMode);

  CRequestElemMap& Map() const { return *map_; }
  const MapRef& MapReference() const { return map_; }
  SMap& WorkingCopy() { return copy_; }
  const SMap& WorkingCopy() const { return copy_; }
  SSiblingNotice& Notice() { return notice_; }
  bool OwnsHandle() const { return m_bOwnsHandle; }
  bool AdminMode() const { return adminMode_; }

 protected:
  // Sends this page's notice to the sheet; always answers TRUE (the page may
  // be left).
  BOOL SendNotice();
  // The notice of a PSM_QUERYSIBLINGS when it comes from another page and
  // carries a working copy; null otherwise.
  const SSiblingNotice* ForeignNotice(WPARAM wParam, LPARAM lParam) const;
  // ChangeItem on the map; a failure shows "Operation failed!" and answers
  // false.
  bool WriteMap(CRequestElemMap& map, const SMap& edited);
  // A view of the working copy (same items) carrying the description to
  // write.
  SMap EditedView(const std::string& description) const;

 private:
  MapRef map_;
  SMap copy_;
  SSiblingNotice notice_;
  bool adminMode_;
};

// The general page: name, description and map attribute of a map.
class CIDSItemGenericMapPage : public CRuleMapPage {
 public:
  CIDSItemGenericMapPage(MapRef map, LONG_PTR handle, bool owner, std::string title, bool adminMode);

 protected:
  BOOL OnInitDialog() override;
  BOOL OnApply() override;
  LRESULT OnQuerySiblings(WPARAM wParam, LPARAM lParam) override;
};

// The entry points: each takes the sheet's callback, the console's notify
// handle, the caller's data object and its type; the Add...Page operations
// also the owner flag. Failures are logged and returned: E_POINTER for a
// null provider or map, E_OUTOFMEMORY when a page cannot be made, the
// provider's error from AddPage.

// All pages of a map, chosen by its class and the console's mode.
HRESULT ShowPropertyPage(const MapRef& map, LPPROPERTYSHEETCALLBACK provider, LONG_PTR handle,
                         IUnknown* caller, DATA_OBJECT_TYPES type);
HRESULT AddGeneralPage(const MapRef& map, LPPROPERTYSHEETCALLBACK provider, LONG_PTR handle,
                       IUnknown* caller, DATA_OBJECT_TYPES type, bool owner);
// HTTP methods.
HRESULT AddOperationsMapPage(const MapRef& map, LPPROPERTYSHEETCALLBACK provider, LONG_PTR handle,
                             IUnknown* caller, DATA_OBJECT_TYPES type, bool owner);
// URL and header signatures.
HRESULT AddRollupPenaltyMapPage(const MapRef& map, LPPROPERTYSHEETCALLBACK provider, LONG_PTR handle,
                                IUnknown* caller, DATA_OBJECT_TYPES type, bool owner);
// Request frequency: map is the frequency child (FrequencyChild).
HRESULT AddRollupPenaltyURLMapPage(const MapRef& map, LPPROPERTYSHEETCALLBACK provider,
                                   LONG_PTR handle, IUnknown* caller, DATA_OBJECT_TYPES type,
                                   bool owner);
// Parameter signatures and lengths.
HRESULT AddTargetMapPage(const MapRef& map, LPPROPERTYSHEETCALLBACK provider, LONG_PTR handle,
                         IUnknown* caller, DATA_OBJECT_TYPES type, bool owner);

// Hands a page to the provider; a page the provider refuses is freed.
HRESULT AddPageTo(LPPROPERTYSHEETCALLBACK provider, CSnapInPropertyPage* page);

}  // namespace RequestElemMap
