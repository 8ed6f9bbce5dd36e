// The page families that are not built yet: their maps open no sheet.
#include "console/requests/RuleMapPages.h"

namespace RequestElemMap {

HRESULT AddRollupPenaltyMapPage(const MapRef&, LPPROPERTYSHEETCALLBACK, LONG_PTR, IUnknown*,
                                DATA_OBJECT_TYPES, bool) {
  return E_NOTIMPL;
}

HRESULT AddRollupPenaltyURLMapPage(const MapRef&, LPPROPERTYSHEETCALLBACK, LONG_PTR, IUnknown*,
                                   DATA_OBJECT_TYPES, bool) {
  return E_NOTIMPL;
}

HRESULT AddTargetMapPage(const MapRef&, LPPROPERTYSHEETCALLBACK, LONG_PTR, IUnknown*,
                         DATA_OBJECT_TYPES, bool) {
  return E_NOTIMPL;
}

}  // namespace RequestElemMap
