// A property-sheet provider for tests: keeps the pages a node or manager
// adds, or refuses every page once refuseFrom holds a failure.
#pragma once

#include <vector>

#include "platform/mmc/property_page.h"

namespace console_test {

class RecordingSheetCallback final : public qm::ComObject<IPropertySheetCallback> {
 public:
  std::vector<CSnapInPropertyPage*> pages;
  HRESULT refuseFrom = S_OK;
  HRESULT AddPage(HPROPSHEETPAGE page) override {
    if (FAILED(refuseFrom)) return refuseFrom;
    pages.push_back(dynamic_cast<CSnapInPropertyPage*>(page));
    return S_OK;
  }
  HRESULT RemovePage(HPROPSHEETPAGE) override { return E_NOTIMPL; }
};

}  // namespace console_test
