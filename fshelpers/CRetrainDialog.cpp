/*
 * Keeps the retrain dialog's state apart from its view, and holds the process-wide pointer to the
 * interface that shows it. A view calls OnInitDialog first, reports ticks through SetChecked and
 * ends with OnCommand.
 */
#include "fshelpers/CRetrainDialog.h"

#include <atomic>
#include <utility>

namespace fshelpers {

namespace {
// Not owned: an interface must be unbound before it is destroyed.
std::atomic<RetrainUi*> g_ui{nullptr};
}  // namespace

RetrainUi* BindRetrainUi(RetrainUi* ui) { return g_ui.exchange(ui); }
RetrainUi* BoundRetrainUi() { return g_ui.load(); }

CRetrainDialog::CRetrainDialog() : m_caption(kRetrainDialogTemplate.caption) {
  for (const auto& control : kRetrainDialogTemplate.controls)
    if (control.kind == ControlKind::CheckBox) m_checks[control.id] = false;
}

bool CRetrainDialog::OnInitDialog() {
  m_caption = "Quillmarch NX";
  SetChecked(kRetrainCheckBox, true);
  // Clears the last answer, so one dialog object can be shown again.
  m_answered = false;
  m_retrainNow = false;
  m_endCode = 0;
  return true;
}

void CRetrainDialog::OnOK() {
  m_endCode = kIdOk;
  m_answered = true;
  m_retrainNow = IsChecked(kRetrainCheckBox);
}

void CRetrainDialog::OnCancel() { m_endCode = kIdCancel; }

void CRetrainDialog::OnCommand(int id) {
  if (id == kIdOk)
    OnOK();
  else if (id == kIdCancel)
    OnCancel();
}

bool CRetrainDialog::IsChecked(int id) const {
  const auto it = m_checks.find(id);
  return it != m_checks.end() && it->second;
}

void CRetrainDialog::SetChecked(int id, bool checked) {
  const auto it = m_checks.find(id);
  // Ids other than the template's check boxes are ignored, not added.
  if (it != m_checks.end()) it->second = checked;
}

}  // namespace fshelpers
