/*
 * Each helper looks its control up by id at the time of the call and treats a missing one as empty
 * text or as nothing to do, so callers need no null test of their own.
 */
#include "console/requests/DialogFields.h"

#include "platform/ui/controls.h"

namespace RequestElemMap {

using qm::ui::ComboBox;
using qm::ui::Edit;

std::string SelectedText(const qm::ui::Dialog& dialog, int id) {
  std::string text;
  if (ComboBox* combo = dialog.Item<ComboBox>(id)) combo->GetLBText(combo->GetCurSel(), text);
  return text;
}

void FillList(qm::ui::Dialog& dialog, int id, const std::vector<std::string>& items,
              std::string_view select) {
  ComboBox* combo = dialog.Item<ComboBox>(id);
  if (!combo) return;
  combo->ResetContent();
  int chosen = -1;
  for (const std::string& item : items) {
    const int index = combo->AddString(item);
    // The index comes from AddString rather than from a counter; with equal items the last one is
    // selected, and -1 leaves none selected.
    if (item == select) chosen = index;
  }
  combo->SetCurSel(chosen);
}

std::string ItemText(const qm::ui::Dialog& dialog, int id) {
  const Edit* edit = dialog.Item<Edit>(id);
  return edit ? edit->text() : std::string();
}

void SetItemText(qm::ui::Dialog& dialog, int id, const std::string& text) {
  if (Edit* edit = dialog.Item<Edit>(id)) edit->SetText(text);
}

std::optional<int> ItemInt(const qm::ui::Dialog& dialog, int id) {
  const auto value = qm::ui::TranslateDialogInt(ItemText(dialog, id), true);
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace RequestElemMap
