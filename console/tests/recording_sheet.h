// A property-sheet provider for tests: keeps the pages a node or manager
// adds, or refuses every page once refuseFrom holds a failure.
#pragma once

#include <memory>
#include <vector>

#include "platform/mmc/property_page.h"
#include "platform/ui/property_sheet.h"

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

  // A sheet that owns the pages kept so far (not yet made).
  std::unique_ptr<qm::ui::PropertySheet> TakeSheet() {
    auto sheet = std::make_unique<qm::ui::PropertySheet>("");
    for (CSnapInPropertyPage* p : pages) sheet->AddPage(std::unique_ptr<qm::ui::PropertyPage>(p));
    pages.clear();
    return sheet;
  }
};

}  // namespace console_test
