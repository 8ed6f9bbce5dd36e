/*
 * Runs the modal dialogs for alert and blocking settings: OnInitDialog fills the controls from the
 * values, OnOK reads them back and ends the dialog. The mail, pager and blocking dialogs work
 * through pointers the caller passes in, which must stay valid until DoModal returns. The
 * recipient list and the notification filter keep their own copy, which the caller fetches after
 * IDOK.
 */
#include "console/policy/PolicyDialogs.h"

#include "console/PolicyManager.h"
#include "console/helpers.h"
#include "console/policy/PolicyTemplates.h"
#include "console/resource.h"
#include "platform/ui/controls.h"
#include "platform/ui/pickers.h"

using qm::ui::Button;
using qm::ui::ComboBox;
using qm::ui::Edit;
using qm::ui::ListView;
using namespace Policy;

namespace {

// Tool tips for row texts that the column cuts off.
constexpr DWORD kInfoTip = 0x0400u;

bool Checked(const qm::ui::Dialog& d, int id) { return d.item<Button>(id)->GetCheck() == BST_CHECKED; }
void Check(qm::ui::Dialog& d, int id, bool on) {
  d.item<Button>(id)->SetCheck(on ? BST_CHECKED : BST_UNCHECKED);
}

// The signed reading of an edit (GetDlgItemInt); nothing for a non-number.
std::optional<std::int32_t> SignedOf(const qm::ui::Dialog& d, int id) {
  const auto v = qm::ui::TranslateDialogInt(d.item<Edit>(id)->text(), true);
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// --- e-mail -------------------------------------------------------------------

CCEmailDialog::CCEmailDialog(std::string* smtpServer, std::string* fromEmail, std::string* notifyEmail,
                             HWND owner)
    : Dialog(kEmailTemplate, owner),
      m_smtpServer(smtpServer),
      m_fromEmail(fromEmail),
      m_notifyEmail(notifyEmail) {}

BOOL CCEmailDialog::OnInitDialog() {
  item<Edit>(IDC_MAIL_SMTP)->SetText(*m_smtpServer);
  item<Edit>(IDC_MAIL_FROM)->SetText(*m_fromEmail);
  item<Edit>(IDC_MAIL_TO)->SetText(*m_notifyEmail);
  return TRUE;
}

void CCEmailDialog::OnOK() {
  *m_smtpServer = item<Edit>(IDC_MAIL_SMTP)->text();
  *m_fromEmail = item<Edit>(IDC_MAIL_FROM)->text();
  *m_notifyEmail = item<Edit>(IDC_MAIL_TO)->text();
  EndDialog(IDOK);
}

// --- pager --------------------------------------------------------------------

CPagerDialog::CPagerDialog(std::int32_t* carrier, std::string* number, std::string* smtp,
                           std::string* fromEmail, const std::vector<PagingCarrier>* carriers, HWND owner)
    : Dialog(kPagerTemplate, owner),
      m_carrier(carrier),
      m_number(number),
      m_smtp(smtp),
      m_fromEmail(fromEmail),
      m_carriers(carriers) {}

BOOL CPagerDialog::OnInitDialog() {
  ComboBox* combo = item<ComboBox>(IDC_PAGER_CARRIER);
  // Each shown name keeps its position in the service's list.
  for (std::size_t i = 0; i < m_carriers->size(); ++i) {
    // A sorted combo box may show a name elsewhere than it was added, so the list position travels
    // as item data: for the carriers Zeta, Alpha, the second is shown at 0 with data 1. A negative
    // result means the name was not added.
    const int shown = combo->AddString((*m_carriers)[i].name);
    if (shown >= 0) combo->SetItemData(shown, static_cast<LPARAM>(i));
  }
  item<Edit>(IDC_PAGER_NUMBER)->SetText(*m_number);
  item<Edit>(IDC_MAIL_SMTP)->SetText(*m_smtp);
  item<Edit>(IDC_MAIL_FROM)->SetText(*m_fromEmail);
  if (!m_carriers->empty() && *m_carrier >= 0) {
    // A position past the end falls back to the first carrier, and a negative one selects nothing.
    // The loop then looks for the row whose item data matches, since row and position can differ.
    const auto wanted = static_cast<std::size_t>(*m_carrier) < m_carriers->size() ? *m_carrier : 0;
    for (int shown = 0; shown < combo->GetCount(); ++shown)
      if (combo->GetItemData(shown) == wanted) {
        combo->SetCurSel(shown);
        break;
      }
  }
  return TRUE;
}

void CPagerDialog::OnOK() {
  *m_number = item<Edit>(IDC_PAGER_NUMBER)->text();
  *m_smtp = item<Edit>(IDC_MAIL_SMTP)->text();
  *m_fromEmail = item<Edit>(IDC_MAIL_FROM)->text();
  const ComboBox* combo = item<ComboBox>(IDC_PAGER_CARRIER);
  const int shown = combo->GetCurSel();
  *m_carrier = shown >= 0 ? static_cast<std::int32_t>(combo->GetItemData(shown)) : -1;
  EndDialog(IDOK);
}

// --- Messenger-service recipients ---------------------------------------------

CNetSendDlg::CNetSendDlg(HWND owner) : Dialog(kNetSendTemplate, owner) {
  MapCommand(IDC_NETSEND_ADD, BN_CLICKED, [this] { OnAdd(); });
  MapCommand(IDC_NETSEND_REMOVE, BN_CLICKED, [this] { OnRemove(); });
}

std::vector<std::string> CNetSendDlg::Split(const std::string& text) {
  std::vector<std::string> rows;
  std::size_t at = 0;
  while (true) {
    // Skipping the semicolons first means that nothing between two of them makes no row: "a; b;;c"
    // gives a, b, c. A piece made of blanks alone still gives an empty row.
    at = text.find_first_not_of(';', at);
    if (at == std::string::npos) break;
    std::size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    std::size_t first = at, last = end;
    while (first < last && IsBlank(text[first])) ++first;
    while (last > first && IsBlank(text[last - 1])) --last;
    rows.push_back(text.substr(first, last - first));
    at = end;
  }
  return rows;
}

std::string CNetSendDlg::Join(const std::vector<std::string>& rows) {
  std::string text;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Compares with the row just before, so a, a, b, a becomes "a;b;a": a repeat further away
    // stays. The comparison is case-sensitive.
    if (i > 0 && rows[i] == rows[i - 1]) continue;
    if (i > 0) text += ';';
    text += rows[i];
  }
  return text;
}

BOOL CNetSendDlg::OnInitDialog() {
  ListView* list = item<ListView>(IDC_NETSEND_LIST);
  list->SetExtendedStyle(list->GetExtendedStyle() | LVS_EX_FULLROWSELECT | kInfoTip);
  list->InsertColumn(0, "Computer", LVCFMT_LEFT, 1000);
  for (const std::string& row : Split(m_text)) list->InsertItem(list->GetItemCount(), row);
  return TRUE;
}

void CNetSendDlg::OnAdd() {
  qm::ui::ComputerRequest request;
  request.owner = hwnd();
  request.title = "Select Computer";
  auto chosen = qm::ui::RunComputerPicker(request);
  if (!chosen) return;
  if (chosen->size() > kMaxComputerName) chosen->resize(kMaxComputerName);
  ListView* list = item<ListView>(IDC_NETSEND_LIST);
  list->InsertItem(list->GetItemCount(), *chosen);
}

void CNetSendDlg::OnRemove() {
  ListView* list = item<ListView>(IDC_NETSEND_LIST);
  // The mark is checked against the count because it may be -1 when no row was picked, or past the
  // end after deletions.
  const int mark = list->GetSelectionMark();
  if (mark >= 0 && mark < list->GetItemCount()) list->DeleteItem(mark);
}

void CNetSendDlg::OnOK() {
  const ListView* list = item<ListView>(IDC_NETSEND_LIST);
  std::vector<std::string> rows;
  for (int i = 0; i < list->GetItemCount(); ++i) rows.push_back(list->GetItemText(i, 0));
  // The text is rebuilt from the rows, so additions and removals reach m_text at OK and not
  // before.
  m_text = Join(rows);
  EndDialog(IDOK);
}

namespace Policy {

// --- notification filter ------------------------------------------------------

namespace {
// Pairs a check box with its bit. One table drives both showing and reading, so a new box needs a
// single entry to work in both directions.
struct FilterBox {
  int id;
  std::int32_t bit;
};
constexpr FilterBox kFilterBoxes[] = {{IDC_FILTER_RULES, kNotifyRules},
                                      {IDC_FILTER_BLOCKED, kNotifyBlocked},
                                      {IDC_FILTER_BEHAVIORAL, kNotifyBehavioral},
                                      {IDC_FILTER_FREQUENCY, kNotifyFrequency}};
}  // namespace

CNotifyFilterDialog::CNotifyFilterDialog(std::int32_t value, HWND owner)
    : Dialog(kNotifyFilterTemplate, owner), m_value(value) {}

BOOL CNotifyFilterDialog::OnInitDialog() {
  for (const FilterBox& b : kFilterBoxes) Check(*this, b.id, m_value & b.bit);
  return TRUE;
}

void CNotifyFilterDialog::OnOK() {
  // Starts from zero, so bits outside the table are dropped: a value holding kNotifyRules and an
  // unlisted bit comes back as kNotifyRules alone.
  m_value = 0;
  for (const FilterBox& b : kFilterBoxes)
    if (Checked(*this, b.id)) m_value |= b.bit;
  EndDialog(IDOK);
}

// --- automatic blocking -------------------------------------------------------

CBASDialog::CBASDialog(std::int64_t* count, std::int64_t* timeDiff, std::int32_t* limitHours,
                       std::uint32_t* notify, HWND owner)
    : Dialog(kBASTemplate, owner), m_count(count), m_timeDiff(timeDiff), m_limit(limitHours), m_notify(notify) {
  // The rule runs on a click of the box and when the release field loses focus, not on each
  // keystroke, so a leading 0 is not wiped while the user is still typing.
  MapCommand(IDC_BAS_UNBLOCK, BN_CLICKED, [this] { ApplyReleaseRule(); });
  MapCommand(IDC_BAS_RELEASE, EN_KILLFOCUS, [this] { ApplyReleaseRule(); });
}

BOOL CBASDialog::OnInitDialog() {
  // One digit more than a valid number has, as for the training duration.
  item<Edit>(IDC_BAS_COUNT)->LimitText(5);
  item<Edit>(IDC_BAS_TIME)->LimitText(5);
  item<Edit>(IDC_BAS_RELEASE)->LimitText(6);
  // The unsigned comparison also catches a negative count: -1 turns into a huge number and is
  // shown as 9999. The cap is written through the pointer at once, before OK.
  if (static_cast<std::uint64_t>(*m_count) > static_cast<std::uint64_t>(kMaxCount)) *m_count = kMaxCount;
  if (*m_timeDiff > kMaxCount) *m_timeDiff = kMaxCount;
  item<Edit>(IDC_BAS_COUNT)->SetText(std::to_string(*m_count));
  item<Edit>(IDC_BAS_TIME)->SetText(std::to_string(*m_timeDiff));

  // The limit is kept in hours and shown in days when it divides evenly: 48 shows as 2 days, 36 as
  // 36 hours. 0 counts as days too, but ApplyReleaseRule then empties its text.
  const bool inDays = *m_limit % 24 == 0;
  item<Edit>(IDC_BAS_RELEASE)->SetText(std::to_string(inDays ? *m_limit / 24 : *m_limit));
  Check(*this, IDC_BAS_UNBLOCK, *m_limit != 0);
  // OnOK takes position 1 as days, so hours has to be added first.
  ComboBox* unit = item<ComboBox>(IDC_BAS_UNIT);
  unit->AddString("hours");
  unit->AddString("days");
  unit->SetCurSel(inDays ? 1 : 0);
  ComboBox* notify = item<ComboBox>(IDC_BAS_NOTIFY);
  notify->AddString("yes");
  notify->AddString("no");
  notify->SetCurSel(*m_notify == 0 ? 1 : 0);
  ApplyReleaseRule();
  return TRUE;
}

void CBASDialog::ApplyReleaseRule() {
  const bool on = Checked(*this, IDC_BAS_UNBLOCK);
  item<Edit>(IDC_BAS_RELEASE)->SetEnabled(on);
  item<ComboBox>(IDC_BAS_UNIT)->SetEnabled(on);
  const auto value = SignedOf(*this, IDC_BAS_RELEASE);
  // Zero means no release, so it is shown as an empty field. A non-number is left in place while
  // the box is checked, and OnOK then reports it.
  if ((value && *value == 0) || (!on && !value)) item<Edit>(IDC_BAS_RELEASE)->SetText("");
}

void CBASDialog::OnOK() {
  const auto count = SignedOf(*this, IDC_BAS_COUNT);
  const auto timeDiff = SignedOf(*this, IDC_BAS_TIME);
  // An unchecked box gives 0 whatever the field holds, so leftover text there cannot hold up OK.
  const auto release = Checked(*this, IDC_BAS_UNBLOCK) ? SignedOf(*this, IDC_BAS_RELEASE)
                                                       : std::optional<std::int32_t>(0);
  auto inRange = [](const std::optional<std::int32_t>& v, std::int32_t most) {
    return v && *v >= 0 && *v <= most;
  };
  // All three numbers are checked before the first is stored, so a refusal leaves the caller's
  // values alone and the dialog open.
  if (!inRange(count, kMaxCount) || !inRange(timeDiff, kMaxCount) || !inRange(release, kMaxRelease)) {
    ShowErrorBox(hwnd(), IDS_POSITIVE_NUMBER);
    return;
  }
  // Days go back to hours: 2 becomes 48. The largest release, 1000000 days, makes 24000000 hours,
  // which still fits in 32 bits.
  const bool days = item<ComboBox>(IDC_BAS_UNIT)->GetCurSel() == 1;
  *m_count = *count;
  *m_timeDiff = *timeDiff;
  *m_limit = days ? *release * 24 : *release;
  const ComboBox* notify = item<ComboBox>(IDC_BAS_NOTIFY);
  std::string notifyText;
  // The shown text decides, and anything but "no" stores 1, so another nonzero value that was
  // shown as "yes" comes back as 1.
  notify->GetLBText(notify->GetCurSel(), notifyText);
  *m_notify = notifyText != "no" ? 1 : 0;
  EndDialog(IDOK);
}

}  // namespace Policy
