/*
 * Builds the dialog from a static template and moves one rule's text fields into its controls and
 * back. OnInitDialog splits the packed weight into requests, seconds and enable; OnOK checks the
 * numbers, joins the three again and writes through m_rule. The notify, blocking and release
 * fields go through m_blocking, which works on this dialog. The rule is held by plain pointer and
 * has to outlive the dialog.
 */
#include "console/requests/FrequencyDialog.h"

#include <optional>
#include <string>

#include "console/requests/DialogFields.h"
#include "console/requests/RequestStrings.h"
#include "console/requests/RuleTexts.h"
#include "console/resource.h"
#include "platform/ui/controls.h"

namespace RequestElemMap {

using qm::ui::ControlKind;
using qm::ui::Edit;

namespace {
constexpr DWORD kEdit = ES_AUTOHSCROLL | WS_TABSTOP;
constexpr DWORD kList = CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;
}  // namespace

// A control row gives id, kind, text and style, then x, y, width and height. The signature edit
// ends at 70 + 169 = 239, which leaves a margin of 7 in the width of 246; Cancel ends there too.
// The height of a combo box includes its drop-down list.
const qm::ui::DialogTemplate kFrequencyRuleTemplate{
    IDD_FREQUENCY_RULE, "Request Frequency Rule Details", 246, 160,
    {
        {IDC_STATIC, ControlKind::Static, "URL Signature:", 0, 7, 9, 60, 8},
        {IDC_FREQ_SIGNATURE, ControlKind::Edit, "", kEdit, 70, 7, 169, 14},
        {IDC_STATIC, ControlKind::Static, "Requests:", 0, 7, 29, 60, 8},
        {IDC_FREQ_REQUESTS, ControlKind::Edit, "", kEdit, 70, 27, 50, 14},
        {IDC_STATIC, ControlKind::Static, "Seconds:", 0, 130, 29, 40, 8},
        {IDC_FREQ_SECONDS, ControlKind::Edit, "", kEdit, 175, 27, 50, 14},
        {IDC_STATIC, ControlKind::Static, "Notify:", 0, 7, 49, 60, 8},
        {IDC_BLOCK_NOTIFY, ControlKind::ComboBox, "", kList, 70, 47, 50, 40},
        {IDC_STATIC, ControlKind::Static, "Enable:", 0, 130, 49, 40, 8},
        {IDC_BLOCK_ENABLE, ControlKind::ComboBox, "", kList, 175, 47, 50, 40},
        {IDC_STATIC, ControlKind::Static, "AutoBlockIP:", 0, 7, 69, 60, 8},
        {IDC_BLOCK_AUTOBLOCK, ControlKind::ComboBox, "", kList, 70, 67, 50, 40},
        {IDC_BLOCK_UNBLOCK, ControlKind::CheckBox, "Unblock after", BS_AUTOCHECKBOX | WS_TABSTOP, 7, 89,
         60, 10},
        {IDC_BLOCK_RELEASE, ControlKind::Edit, "", kEdit, 70, 87, 50, 14},
        {IDC_BLOCK_UNIT, ControlKind::ComboBox, "", kList, 130, 87, 50, 40},
        {IDOK, ControlKind::PushButton, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 128, 139, 50, 14},
        {IDCANCEL, ControlKind::PushButton, "Cancel", WS_TABSTOP, 189, 139, 50, 14},
    }};

CTargetRollupPenaltyURLDialog::CTargetRollupPenaltyURLDialog(STokenRule* rule, HWND owner)
    : Dialog(kFrequencyRuleTemplate, owner),
      m_rule(rule),
      m_blocking(*this, CBlockingFields::Orders{{"yes", "no"}, {"yes", "no"}}) {
  // The triggers come from the group itself, so its own list of ids and codes decides when the
  // enabling is worked out again.
  for (const auto& t : CBlockingFields::EnableTriggers())
    MapCommand(t.id, t.code, [this] { m_blocking.UpdateEnabling(); });
}

BOOL CTargetRollupPenaltyURLDialog::OnInitDialog() {
  SetText("Request Frequency Rule Details");
  if (!m_rule) return TRUE;
  Edit* signature = Item<Edit>(IDC_FREQ_SIGNATURE);
  signature->LimitText(255);
  signature->SetText(ShownFrequencySignature(m_rule->signature));
  // A signature for which IsAnyTargetPages holds is shown but cannot be edited; OnOK still reads
  // its text back through StoredFrequencySignature.
  if (IsAnyTargetPages(m_rule->signature)) signature->SetEnabled(false);
  FrequencyFields fields = SplitFrequencyWeight(m_rule->weight);
  Item<Edit>(IDC_FREQ_REQUESTS)->SetText(fields.requests);
  Item<Edit>(IDC_FREQ_SECONDS)->SetText(fields.seconds);
  // Anything but an exact "no" shows as "yes", so an empty enable part opens as "yes".
  FillList(*this, IDC_BLOCK_ENABLE, {"yes", "no"}, fields.enable == "no" ? "no" : "yes");
  // This dialog selects "no" only for an exact "no"; the group selects
  // "yes" only for an exact "yes".
  m_blocking.Fill(m_rule->notify, m_rule->auto_block_ip == "no" ? "no" : "yes",
                  m_rule->release_hours);
  ::SetFocus(signature->hwnd());
  // FALSE tells Windows that the focus is already set; TRUE would move it to the default control.
  return FALSE;
}

void CTargetRollupPenaltyURLDialog::OnOK() {
  if (!m_rule) return;
  // Requests and seconds: decimal numbers not below 0.
  const std::optional<int> requests = ItemInt(*this, IDC_FREQ_REQUESTS);
  // 0 passes and -1 does not; text that cannot be read as a number gives no value and fails the
  // same way.
  if (!requests || *requests < 0) {
    RequestErrorBox(hwnd(), IDS_POSITIVE_NUMBER);
    return;
  }
  const std::optional<int> seconds = ItemInt(*this, IDC_FREQ_SECONDS);
  if (!seconds || *seconds < 0) {
    RequestErrorBox(hwnd(), IDS_POSITIVE_NUMBER);
    return;
  }
  std::optional<std::string> release = m_blocking.TakeReleaseHours();
  if (!release) return;  // the group showed its error box
  m_rule->weight = FrequencyWeight(*requests, *seconds, SelectedText(*this, IDC_BLOCK_ENABLE));
  m_rule->signature = StoredFrequencySignature(Item<Edit>(IDC_FREQ_SIGNATURE)->text());
  m_rule->notify = m_blocking.Notify();
  m_rule->auto_block_ip = m_blocking.AutoBlockIp();
  m_rule->release_hours = *release;
  EndDialog(IDOK);
}

}  // namespace RequestElemMap
