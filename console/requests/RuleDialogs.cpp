/*
 * Edits one signature rule: OnInitDialog fills the controls from the item, and OnOK checks them,
 * builds an edited copy and moves it into the item before closing with IDOK. The blocking group is
 * created only in OnInitDialog, so the change handlers and OnOK test it before use. With a null
 * item nothing is filled and OnOK does nothing, which leaves cancelling as the way out.
 */
#include "console/requests/RuleDialogs.h"

#include "console/helpers.h"
#include "console/requests/DialogFields.h"
#include "console/requests/RuleMapTemplates.h"
#include "console/requests/RuleTexts.h"
#include "console/resource.h"
#include "console/resources.h"
#include "platform/ui/controls.h"

namespace RequestElemMap {

namespace {
constexpr int IDS_ANYWHERE = 143;
constexpr int IDS_RIGHT = 144;
constexpr int kTextLimit = 255;
constexpr std::size_t kExceptLimit = 1023;
}  // namespace

// templateId_ keeps the id of the template actually chosen, not the argument, so OnOK's test
// matches the controls on screen.
CTargetRollupPenaltyDialog::CTargetRollupPenaltyDialog(int templateId, STokenRule* item,
                                                       bool adminMode, HWND owner)
    : Dialog(SignatureTemplate(templateId), owner),
      templateId_(SignatureTemplate(templateId).id),
      item_(item),
      adminMode_(adminMode) {
  for (const auto& trigger : CBlockingFields::EnableTriggers())
    MapCommand(trigger.id, trigger.code, [this] {
      if (blocking_) blocking_->UpdateEnabling();
    });
}

BOOL CTargetRollupPenaltyDialog::OnInitDialog() {
  if (!item_) return TRUE;
  if (auto* signature = Item<qm::ui::Edit>(IDC_SIGNATURE_TEXT)) signature->LimitText(kTextLimit);
  if (auto* weight = Item<qm::ui::Edit>(IDC_RULE_WEIGHT)) weight->LimitText(kTextLimit);
  SetItemText(*this, IDC_SIGNATURE_TEXT, item_->signature);
  // Outside administrator mode the box gets a fixed "65535", which passes OnOK's check for a
  // positive number.
  SetItemText(*this, IDC_RULE_WEIGHT, adminMode_ ? item_->weight : std::string("65535"));
  SetItemText(*this, IDC_SIGNATURE_EXCEPT, item_->exeptions);

  const std::string anywhere = console::LoadString8(IDS_ANYWHERE);
  const std::string right = console::LoadString8(IDS_RIGHT);
  // An allow item that has no signature yet starts at the right-hand position.
  const bool atRight = item_->appears == "right" || (item_->allow && item_->signature.empty());
  FillList(*this, IDC_SIGNATURE_APPEARS, {anywhere, right}, atRight ? right : anywhere);

  blocking_ = std::make_unique<CBlockingFields>(*this, CBlockingFields::Orders{});
  blocking_->Fill(item_->notify, item_->auto_block_ip, item_->release_hours);
  FillList(*this, IDC_BLOCK_ENABLE, {"yes", "no"}, WeightToEnable(item_->weight));
  blocking_->UpdateEnabling();
  // The deny and allow templates hide rows the administrator's shows: the
  // shown ones close up.
  CompactToShownControls();
  if (auto* signature = Item<qm::ui::Edit>(IDC_SIGNATURE_TEXT)) SetFocus(signature->hwnd());
  // FALSE tells the dialog manager that the focus was set here; TRUE would move it to the default
  // control.
  return FALSE;
}

void CTargetRollupPenaltyDialog::OnOK() {
  if (!item_ || !blocking_) return;
  // Every field is checked before any is stored: a refused OK leaves the
  // item as it was.
  const std::optional<int> weight = ItemInt(*this, IDC_RULE_WEIGHT);
  // A missing number, 0 and negative values are refused; 1 is the lowest weight accepted.
  if (!weight || *weight <= 0) {
    ShowErrorBox(hwnd(), IDS_POSITIVE_NUMBER);
    return;
  }
  const std::optional<std::string> release = blocking_->TakeReleaseHours();
  if (!release) return;

  // Starting from a copy of the item keeps the fields this dialog does not show.
  STokenRule edited = *item_;
  edited.weight = std::to_string(*weight);
  edited.signature = ItemText(*this, IDC_SIGNATURE_TEXT);
  edited.exeptions = ItemText(*this, IDC_SIGNATURE_EXCEPT).substr(0, kExceptLimit);
  edited.appears = SelectedText(*this, IDC_SIGNATURE_APPEARS);
  edited.notify = blocking_->Notify();
  // Must follow the assignment from the weight box: in the other templates the yes/no choice
  // decides the weight and replaces the number read above.
  if (templateId_ != IDD_SIGNATURE_ADMIN)
    edited.weight = DenyToWeight(SelectedText(*this, IDC_BLOCK_ENABLE));
  edited.auto_block_ip = blocking_->AutoBlockIp();
  edited.release_hours = *release;
  *item_ = std::move(edited);
  EndDialog(IDOK);
}

}  // namespace RequestElemMap
