// Small readers and writers of dialog controls that the rule pages and
// dialogs share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/dialog.h"

namespace RequestElemMap {

// The selected text of a list ("" without a selection or without the list).
std::string SelectedText(const qm::ui::Dialog& dialog, int id);
// Fills a list with the items and selects the one equal to `select` (none
// when no item is).
void FillList(qm::ui::Dialog& dialog, int id, const std::vector<std::string>& items,
              std::string_view select);
// An edit's text ("" without the edit); SetItemText does nothing without it.
std::string ItemText(const qm::ui::Dialog& dialog, int id);
void SetItemText(qm::ui::Dialog& dialog, int id, const std::string& text);
// An edit's text read as a signed 32-bit decimal number.
std::optional<int> ItemInt(const qm::ui::Dialog& dialog, int id);

}  // namespace RequestElemMap
