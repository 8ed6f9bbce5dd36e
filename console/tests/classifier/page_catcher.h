// A sheet provider that keeps the one page a node adds.
#pragma once

#include "platform/mmc/mmc.h"
#include "platform/mmc/property_page.h"

class PageCatcher final : public qm::ComObject<IPropertySheetCallback> {
 public:
  CSnapInPropertyPage* page = nullptr;
  HRESULT AddPage(HPROPSHEETPAGE p) override {
    page = dynamic_cast<CSnapInPropertyPage*>(p);
    return S_OK;
  }
  HRESULT RemovePage(HPROPSHEETPAGE) override { return E_NOTIMPL; }
};
