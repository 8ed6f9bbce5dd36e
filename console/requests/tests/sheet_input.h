// What the rule-sheet tests share: a sheet callback that keeps the pages it
// is given, and the user's input into a dialog's controls.
#pragma once

#include <string>
#include <vector>

#include "platform/com/unknown.h"
#include "platform/mmc/mmc.h"
#include "platform/mmc/property_page.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"

namespace sheet_test {

class KeepingSheetCallback final : public qm::ComObject<IPropertySheetCallback> {
 public:
  std::vector<CSnapInPropertyPage*> pages;
  HRESULT AddPage(HPROPSHEETPAGE page) override {
    pages.push_back(dynamic_cast<CSnapInPropertyPage*>(page));
    return S_OK;
  }
  HRESULT RemovePage(HPROPSHEETPAGE) override { return E_NOTIMPL; }
};

inline std::string Selected(qm::ui::Dialog& d, int id) {
  std::string text;
  auto* combo = d.Item<qm::ui::ComboBox>(id);
  combo->GetLBText(combo->GetCurSel(), text);
  return text;
}

inline void Choose(qm::ui::Dialog& d, int id, const std::string& text) {
  auto* combo = d.Item<qm::ui::ComboBox>(id);
  combo->UserSelect(combo->FindStringExact(-1, text));
}

inline void Type(qm::ui::Dialog& d, int id, const std::string& text) {
  auto* edit = d.Item<qm::ui::Edit>(id);
  edit->SetText("");
  edit->UserType(text);
}

inline void Click(qm::ui::Dialog& d, int id) { d.Item<qm::ui::Button>(id)->UserClick(); }

}  // namespace sheet_test
