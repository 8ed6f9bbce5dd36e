/*
 * Moves blocking settings between rule texts and dialog controls. Fill turns the stored hours into
 * an amount with a unit and sets the lists and the check box, then UpdateEnabling greys what does
 * not apply. The dialog re-runs UpdateEnabling on the commands listed by EnableTriggers, and
 * TakeReleaseHours converts the amount back to hours. The controls hold the state between these
 * calls.
 */
#include "console/requests/BlockingFields.h"

#include <cctype>
#include <climits>

#include "console/helpers.h"
#include "console/requests/DialogFields.h"
#include "console/resource.h"
#include "platform/ui/controls.h"

namespace RequestElemMap {

using qm::ui::Button;
using qm::ui::ComboBox;
using qm::ui::Edit;

const std::vector<CBlockingFields::Trigger>& CBlockingFields::EnableTriggers() {
  // The edit reports on losing the focus, not on each keystroke, because UpdateEnabling empties a
  // 0 and would otherwise do so while the user is typing.
  static const std::vector<Trigger> triggers{
      {IDC_BLOCK_UNBLOCK, BN_CLICKED},
      {IDC_BLOCK_AUTOBLOCK, CBN_SELCHANGE},
      {IDC_BLOCK_RELEASE, EN_KILLFOCUS},
  };
  return triggers;
}

CBlockingFields::CBlockingFields(qm::ui::Dialog& dialog, Orders orders)
    : dialog_(dialog), orders_(std::move(orders)) {}

long CBlockingFields::ReadHours(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // Up to this bound value * 10 + 9 still fits a long, so the next step cannot overflow.
    if (value > (LONG_MAX - 9) / 10) break;  // an absurd length stops the reading
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

// Whole days are shown as days: "48" becomes 2 days and "30" stays 30 hours. "0" or an empty text
// counts as 0 days, clears the check box, and the final UpdateEnabling empties the edit. A notify
// text other than "no" selects yes; an autoBlockIp text other than "yes" selects no.
void CBlockingFields::Fill(std::string_view notify, std::string_view autoBlockIp,
                           std::string_view releaseHours) {
  FillList(dialog_, IDC_BLOCK_NOTIFY, orders_.notify, notify == "no" ? "no" : "yes");
  FillList(dialog_, IDC_BLOCK_AUTOBLOCK, orders_.autoBlock, autoBlockIp == "yes" ? "yes" : "no");
  Edit* edit = dialog_.Item<Edit>(IDC_BLOCK_RELEASE);
  std::string shown(releaseHours);
  long hours = ReadHours(releaseHours);
  bool days = hours % 24 == 0;
  if (days) shown = std::to_string(hours / 24);
  if (edit) edit->SetText(shown);
  FillList(dialog_, IDC_BLOCK_UNIT, {"hours", "days"}, days ? "days" : "hours");
  if (Button* box = dialog_.Item<Button>(IDC_BLOCK_UNBLOCK))
    box->SetCheck(hours != 0 ? BST_CHECKED : BST_UNCHECKED);
  UpdateEnabling();
}

void CBlockingFields::UpdateEnabling() {
  Button* box = dialog_.Item<Button>(IDC_BLOCK_UNBLOCK);
  Edit* edit = dialog_.Item<Edit>(IDC_BLOCK_RELEASE);
  ComboBox* unit = dialog_.Item<ComboBox>(IDC_BLOCK_UNIT);
  // A list without a selection gives "" and so counts as blocking.
  bool blocking = AutoBlockIp() != "no";
  bool checked = box && box->GetCheck() == BST_CHECKED;
  if (box) box->SetEnabled(blocking);
  if (edit) edit->SetEnabled(blocking && checked);
  if (unit) unit->SetEnabled(blocking && checked);
  if (!edit) return;
  auto value = qm::ui::TranslateDialogInt(edit->text(), true);
  // Text that is no number is emptied if the box is unticked; with a ticked box it stays for
  // TakeReleaseHours to refuse.
  bool zero = value ? static_cast<int>(*value) == 0 : !checked;
  if (zero) edit->SetText("");
}

std::string CBlockingFields::Notify() const { return SelectedText(dialog_, IDC_BLOCK_NOTIFY); }
std::string CBlockingFields::AutoBlockIp() const { return SelectedText(dialog_, IDC_BLOCK_AUTOBLOCK); }

std::optional<std::string> CBlockingFields::TakeReleaseHours() const {
  Button* box = dialog_.Item<Button>(IDC_BLOCK_UNBLOCK);
  if (!box || box->GetCheck() != BST_CHECKED) return std::string("0");
  Edit* edit = dialog_.Item<Edit>(IDC_BLOCK_RELEASE);
  auto read = qm::ui::TranslateDialogInt(edit ? edit->text() : std::string(), true);
  // Unreadable text becomes -1, so one test covers it and negative numbers.
  int value = read ? static_cast<int>(*read) : -1;
  if (value < 0) {
    ShowErrorBox(dialog_.hwnd(), IDS_POSITIVE_NUMBER);
    return std::nullopt;
  }
  if (SelectedText(dialog_, IDC_BLOCK_UNIT) == "days") {
    // Checked before multiplying: above 89478485 days the hours would overflow an int.
    if (value > INT_MAX / 24) {
      ShowErrorBox(dialog_.hwnd(), IDS_POSITIVE_NUMBER);
      return std::nullopt;
    }
    value *= 24;
  }
  return std::to_string(value);
}

}  // namespace RequestElemMap
