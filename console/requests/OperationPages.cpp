#include "console/requests/OperationPages.h"

namespace RequestElemMap {

HRESULT AddOperationsMapPage(const MapRef&, LPPROPERTYSHEETCALLBACK, LONG_PTR, IUnknown*,
                             DATA_OBJECT_TYPES, bool) {
  return E_NOTIMPL;
}

}  // namespace RequestElemMap
