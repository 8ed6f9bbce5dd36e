/*
 * Builds the dialog templates of the address range and find dialogs in code and runs both dialogs
 * on them. The range dialog borrows the caller's range: opening it copies the range into the
 * controls, UpdateControls keeps the release fields in step with the check box, and OK checks
 * everything before it writes back. Release time is kept in hours but shown in days when it
 * divides evenly, so loading and OK convert in opposite directions. The find dialog hands back one
 * address through the caller's pointer.
 */
#include "console/CfgASRange.h"

#include <limits>
#include <string>

#include "console/helpers.h"
#include "console/resource.h"
#include "platform/ui/controls.h"

namespace Helpers_CfgAs {
namespace {

using qm::ui::ControlKind;
using qm::ui::ControlTemplate;
using qm::ui::DialogTemplate;

// The three range templates share their controls; 209 hides the release
// and notify rows, 1171 locks the addresses.
DialogTemplate RangeTemplate(int id) {
  // An id that is neither of these two gets the blocked layout, the one with every row shown and
  // the addresses open to editing.
  const bool trusted = id == IDD_AS_RANGE_TRUSTED;
  const bool prev = id == IDD_AS_RANGE_PREVBLOCKED;
  // WS_DISABLED still lets OnInitDialog fill the address fields and OnOK read them, so a
  // previously blocked range keeps its ends while its release time and notify choice can change.
  const DWORD address = WS_TABSTOP | (prev ? WS_DISABLED : 0);
  const char* caption = trusted ? "Trusted IP Address Rule Details "
                        : prev  ? "Edit Previously Blocked IP Address"
                                : "Blocked IP Address Rule Details";
  std::vector<ControlTemplate> controls{
      {IDC_STATIC, ControlKind::Static, prev ? "IP address range:" : "IP Address Range:", 0, 7, 7,
       120, 8},
      {IDC_STATIC, ControlKind::Static, "From:", 0, 14, 22, 24, 8},
      {IDC_AS_FROM, ControlKind::IpAddress, "", address, 42, 20, 100, 14},
      {IDC_STATIC, ControlKind::Static, "To:", 0, 14, 40, 24, 8},
      {IDC_AS_TO, ControlKind::IpAddress, "", address, 42, 38, 100, 14},
  };
  if (!trusted) controls.push_back({IDC_STATIC, ControlKind::Static, "Time:", 0, 14, 58, 24, 8});
  // Both branches use the same control id, so OnInitDialog can set the time text without knowing
  // which template is in use.
  if (trusted)
    controls.push_back({IDC_AS_TIME, ControlKind::Edit, "Time", ES_READONLY | ES_AUTOHSCROLL, 42,
                        56, 120, 12, 0, true});
  else
    controls.push_back({IDC_AS_TIME, ControlKind::Static, "Time", 0, 42, 58, 120, 8});
  // For trusted ranges these rows are hidden, not left out, because OnInitDialog, UpdateControls
  // and OnOK look up each control by id. Hidden values also survive an edit: a release time of 36
  // hours is loaded, read back and stored as 36.
  controls.push_back({IDC_AS_UNBLOCK, ControlKind::CheckBox, trusted ? "Unblock" : "Unblock after",
                      BS_AUTOCHECKBOX | WS_TABSTOP, 14, 74, 60, 10, 0, trusted});
  controls.push_back({IDC_AS_RELEASE, ControlKind::Edit, "", ES_AUTOHSCROLL | WS_TABSTOP, 78, 72,
                      36, 12, 0, trusted});
  controls.push_back({IDC_AS_RELEASE_UNIT, ControlKind::ComboBox, "",
                      CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 118, 72, 44, 40, 0, trusted});
  controls.push_back({IDC_STATIC, ControlKind::Static, "Notify:", 0, 14, 92, 24, 8, 0, trusted});
  controls.push_back({IDC_AS_NOTIFY, ControlKind::ComboBox, "",
                      CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 42, 90, 44, 40, 0, trusted});
  controls.push_back({IDOK, ControlKind::PushButton, prev ? "Re-Block" : "OK",
                      BS_DEFPUSHBUTTON | WS_TABSTOP, 174, 7, 50, 14});
  controls.push_back({IDCANCEL, ControlKind::PushButton, "Cancel", WS_TABSTOP, 174, 24, 50, 14});
  return DialogTemplate(id, caption, 231, 110, std::move(controls));
}

// Built once and handed out by address, so a pointer from AddressSetTemplate stays good while the
// program runs.
const DialogTemplate kTrustedRangeTemplate = RangeTemplate(IDD_AS_RANGE_TRUSTED);
const DialogTemplate kBlockedRangeTemplate = RangeTemplate(IDD_AS_RANGE_BLOCKED);
const DialogTemplate kPrevBlockedRangeTemplate = RangeTemplate(IDD_AS_RANGE_PREVBLOCKED);
const DialogTemplate kFindTemplate{
    IDD_AS_FIND, "Find IP Address", 186, 50,
    {
        {IDC_STATIC, ControlKind::Static, "Enter IP Address  to find", 0, 7, 7, 110, 8},
        {IDC_AS_FIND_ADDRESS, ControlKind::IpAddress, "", WS_TABSTOP, 7, 20, 100, 14},
        {IDOK, ControlKind::PushButton, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 129, 7, 50, 14},
        {IDCANCEL, ControlKind::PushButton, "Cancel", WS_TABSTOP, 129, 24, 50, 14},
    }};

// GetAddress answers how many of the four fields are filled in; a partly typed address such as
// 10.0.0 counts 3 and is refused.
bool Complete(const qm::ui::IpAddress* control, DWORD& address) {
  return control->GetAddress(address) == 4;
}

}  // namespace

const DialogTemplate* AddressSetTemplate(int id) {
  switch (id) {
    case IDD_AS_RANGE_TRUSTED:
      return &kTrustedRangeTemplate;
    case IDD_AS_RANGE_BLOCKED:
      return &kBlockedRangeTemplate;
    case IDD_AS_RANGE_PREVBLOCKED:
      return &kPrevBlockedRangeTemplate;
    case IDD_AS_FIND:
      return &kFindTemplate;
    default:
      return nullptr;
  }
}

// An unknown id, or that of the find template, falls back to the trusted template, since the other
// dialog lacks the controls used here. The range is not owned and must outlive the dialog, which
// reads it on opening and writes it on OK.
CNewASRangeDialog::CNewASRangeDialog(ASRange::CRange* range, int templateId, HWND owner)
    : Dialog(AddressSetTemplate(templateId) && templateId != IDD_AS_FIND
                 ? *AddressSetTemplate(templateId)
                 : kTrustedRangeTemplate,
             owner),
      m_pRange(range) {
  MapCommand(IDC_AS_UNBLOCK, BN_CLICKED, [this] { UpdateControls(); });
  // Waiting until the field loses focus keeps UpdateControls from wiping a 0 while the user is
  // still typing.
  MapCommand(IDC_AS_RELEASE, EN_KILLFOCUS, [this] { UpdateControls(); });
}

BOOL CNewASRangeDialog::OnInitDialog() {
  const ASRange::CRange& r = *m_pRange;
  // A range with either end 0 is treated as new, and both address fields stay blank.
  if (r.Start != 0 && r.End != 0) {
    Item<qm::ui::IpAddress>(IDC_AS_FROM)->SetAddress(r.Start);
    Item<qm::ui::IpAddress>(IDC_AS_TO)->SetAddress(r.End);
  }
  ::SetDlgItemText(hwnd(), IDC_AS_TIME, r.GetPutTimeText().c_str());
  auto* unit = Item<qm::ui::ComboBox>(IDC_AS_RELEASE_UNIT);
  unit->AddString("hours");
  unit->AddString("days");
  // Whole days are shown as days: 48 becomes 2 days, while 36 stays 36 hours. No release time (0)
  // also counts as days, and UpdateControls then empties the number.
  const bool days = r.release_hours % 24 == 0;
  unit->SetCurSel(days ? 1 : 0);
  ::SetDlgItemInt(hwnd(), IDC_AS_RELEASE, static_cast<UINT>(days ? r.release_hours / 24
                                                                  : r.release_hours),
                  TRUE);
  ::CheckDlgButton(hwnd(), IDC_AS_UNBLOCK, r.release_hours != 0 ? BST_CHECKED : BST_UNCHECKED);
  auto* notify = Item<qm::ui::ComboBox>(IDC_AS_NOTIFY);
  notify->AddString("yes");
  notify->AddString("no");
  // Only 1 selects "yes"; any other stored value shows as "no" and is written back as 0 on OK.
  notify->SetCurSel(r.notify != 1 ? 1 : 0);
  // Has to come after the check box and the number are set, because it reads both.
  UpdateControls();
  // The trusted template hides the release and notify rows: no empty band.
  CompactToShownControls();
  return TRUE;
}

void CNewASRangeDialog::UpdateControls() {
  const bool unblock = ::IsDlgButtonChecked(hwnd(), IDC_AS_UNBLOCK) == BST_CHECKED;
  ::EnableWindow(Item<qm::ui::Edit>(IDC_AS_RELEASE)->hwnd(), unblock);
  ::EnableWindow(Item<qm::ui::ComboBox>(IDC_AS_RELEASE_UNIT)->hwnd(), unblock);
  BOOL translated = FALSE;
  const UINT value = ::GetDlgItemInt(hwnd(), IDC_AS_RELEASE, &translated, TRUE);
  // Text that is not a number is cleared only while the box is off; with the box on it stays, so
  // that OnOK can report it. A valid number such as 5 stays in the disabled field, but OnOK
  // ignores it.
  if ((translated && value == 0) || (!unblock && !translated))
    ::SetDlgItemText(hwnd(), IDC_AS_RELEASE, "");
}

void CNewASRangeDialog::OnOK() {
  auto* from = Item<qm::ui::IpAddress>(IDC_AS_FROM);
  auto* to = Item<qm::ui::IpAddress>(IDC_AS_TO);
  DWORD start = 0, end = 0;
  if (to->IsBlank() && Complete(from, start)) to->SetAddress(start);
  if (!Complete(from, start) || !Complete(to, end) || end < start) {
    ShowErrorBox(hwnd(), IDS_AS_FROM_BELOW_TO);
    return;
  }
  // An unchecked box leaves this at 0, which OnInitDialog reads as no release time. The 64-bit
  // type lets the days be multiplied before the range check: 89478485 days give 2147483640 hours
  // and fit, one day more does not.
  std::int64_t hours = 0;
  if (::IsDlgButtonChecked(hwnd(), IDC_AS_UNBLOCK) == BST_CHECKED) {
    BOOL translated = FALSE;
    // Read as signed, so that -3 arrives as -3 and is refused below instead of looking like a huge
    // count.
    const auto value =
        static_cast<std::int32_t>(::GetDlgItemInt(hwnd(), IDC_AS_RELEASE, &translated, TRUE));
    hours = value;
    if (Item<qm::ui::ComboBox>(IDC_AS_RELEASE_UNIT)->GetCurSel() == 1) hours *= 24;
    // A number of days past the largest hour count would wrap negative.
    if (!translated || value < 0 || hours > std::numeric_limits<std::int32_t>::max()) {
      ShowErrorBox(hwnd(), IDS_POSITIVE_NUMBER);
      return;
    }
  }
  auto* notify = Item<qm::ui::ComboBox>(IDC_AS_NOTIFY);
  std::string chosen;
  // With nothing selected the first entry, "yes", is taken.
  notify->GetLBText(notify->GetCurSel() < 0 ? 0 : notify->GetCurSel(), chosen);
  m_pRange->Start = start;
  m_pRange->End = end;
  m_pRange->release_hours = static_cast<std::int32_t>(hours);
  m_pRange->notify = chosen == "yes" ? 1 : 0;
  EndDialog(1);
}

CFindIpASRangeDialog::CFindIpASRangeDialog(std::uint32_t* address, HWND owner)
    : Dialog(kFindTemplate, owner), m_pAddress(address) {}

// An incomplete address keeps the dialog open and leaves the caller's value untouched.
void CFindIpASRangeDialog::OnOK() {
  DWORD address = 0;
  if (!Complete(Item<qm::ui::IpAddress>(IDC_AS_FIND_ADDRESS), address)) {
    ShowErrorBox(hwnd(), IDS_AS_FROM_BELOW_TO);
    return;
  }
  *m_pAddress = address;
  EndDialog(1);
}

// The result 0 is what tells Cancel apart from an OK on 255.255.255.255.
void CFindIpASRangeDialog::OnCancel() {
  *m_pAddress = 0xFFFFFFFFu;
  EndDialog(0);
}

}  // namespace Helpers_CfgAs
