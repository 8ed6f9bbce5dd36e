/*
 * Shows policy values on property pages and posts the edited ones to the snap-in as PolicyChange
 * objects. The duration and training data pages each send one number from OnApply. The
 * Notification and Action pages edit one shared settings record: each stores its controls there in
 * OnKillActive, and the Notification page's OnApply sends the whole record, so the storing has to
 * come first. That page owns the record and the notify handle; the Action page holds a plain
 * pointer and must not outlive it.
 */
#include "console/policy/PolicyPages.h"

#include "console/helpers.h"
#include "console/policy/PolicyDialogs.h"
#include "console/policy/PolicyTemplates.h"
#include "console/resource.h"
#include "console/resources.h"
#include "platform/ui/controls.h"

namespace Policy {
namespace {

using qm::ui::Button;
using qm::ui::Edit;

struct FlagBox {
  int id;
  std::int32_t bit;
};
constexpr FlagBox kNotifyBoxes[] = {
    {IDC_NOTIFY_ALERT, kAttemptAlert},   {IDC_NOTIFY_RECENT, kAttemptRecentAlerts},
    {IDC_NOTIFY_EMAIL, kAttemptEmail},   {IDC_NOTIFY_SMS, kAttemptSms},
    {IDC_NOTIFY_APPLOG, kAttemptAppLog}, {IDC_NOTIFY_NETSEND, kAttemptNetSend},
};
constexpr FlagBox kActionBoxes[] = {
    {IDC_ACTION_STOPWEB, kAttemptStopWeb},
    {IDC_ACTION_BLOCK, kAttemptBlock},
    {IDC_ACTION_404, kAttemptPost404},
    {IDC_ACTION_FIREWALL, kAttemptFirewall},
};
constexpr FlagBox kCollectBoxes[] = {
    {IDC_COLLECT_TRUSTED, kCollectTrusted},
    {IDC_COLLECT_UNTRUSTED, kCollectUntrusted},
    {IDC_COLLECT_DUPLICATES, kCollectDuplicates},
};
// What each page keeps of the record's flags besides its own boxes.
constexpr std::int32_t kNotifyKeeps =
    kAttemptStopWeb | kAttemptBlock | kAttemptPost404 | kAttemptFirewall | kAttemptCookieSql;
// A bit with a box on one page must be in the other page's mask, or leaving that other page would
// clear it. kAttemptCookieSql has no box here and is in both masks, so it passes through; a bit in
// neither place is dropped.
constexpr std::int32_t kActionKeeps = kAttemptAlert | kAttemptRecentAlerts | kAttemptEmail |
                                      kAttemptSms | kAttemptNetSend | kAttemptAppLog |
                                      kAttemptCookieSql;

bool Checked(const qm::ui::Dialog& d, int id) { return d.item<Button>(id)->GetCheck() == BST_CHECKED; }

template <std::size_t N>
void ShowBits(qm::ui::Dialog& d, const FlagBox (&boxes)[N], std::int32_t flags) {
  for (const FlagBox& b : boxes) d.item<Button>(b.id)->SetCheck(flags & b.bit ? BST_CHECKED : BST_UNCHECKED);
}
template <std::size_t N>
std::int32_t ReadBits(const qm::ui::Dialog& d, const FlagBox (&boxes)[N]) {
  // Starting from zero, the result holds bits of the given table alone; the caller adds those it
  // wants to keep.
  std::int32_t flags = 0;
  for (const FlagBox& b : boxes)
    if (Checked(d, b.id)) flags |= b.bit;
  return flags;
}

// The unsigned reading of an edit; a non-number counts as 0.
std::uint32_t UnsignedOf(const qm::ui::Dialog& d, int id) {
  // Giving 0 for a non-number lets the duration page refuse it with the same test as a typed 0.
  return qm::ui::TranslateDialogInt(d.item<Edit>(id)->text(), false).value_or(0);
}

void SetSheetCaption(qm::ui::PropertyPage& page, int stringId) {
  if (page.Sheet()) page.Sheet()->SetTitle(console::LoadString8(stringId));
}

// Ownership of the settings moves into the change and with it to PostPolicyChange. The pages use
// row 0 for the settings record, 1 for the training duration and 2 for the training data.
HRESULT Send(LONG_PTR handle, std::int32_t row, std::int64_t value,
             std::unique_ptr<ThreatManagementSettings> settings = nullptr) {
  auto change = std::make_unique<PolicyChange>();
  change->row = row;
  change->value = value;
  change->settings = std::move(settings);
  return PostPolicyChange(handle, std::move(change));
}

}  // namespace

// --- Training Duration ----------------------------------------------------------

CIDSItemPolicyLVPage::CIDSItemPolicyLVPage(LONG_PTR handle, bool ownsHandle, const std::string& title,
                                           std::int32_t value)
    : CSnapInPropertyPage(kDurationPageTemplate, title, handle, ownsHandle), m_value(value) {
  MapCommand(IDC_DURATION, EN_CHANGE, [this] {
    // The SetText in OnInitDialog raises EN_CHANGE too; without the flag the page would count as
    // modified before the user typed anything.
    if (!m_initialising) SetModified();
  });
}

BOOL CIDSItemPolicyLVPage::OnInitDialog() {
  m_initialising = true;
  // One digit more than a valid number has: 10000 and above reach the
  // check and its message instead of losing their last digit unseen.
  item<Edit>(IDC_DURATION)->LimitText(5);
  item<Edit>(IDC_DURATION)->SetText(std::to_string(m_value));
  m_initialising = false;
  SetSheetCaption(*this, IDS_POLICY_PROPERTIES);
  return TRUE;
}

BOOL CIDSItemPolicyLVPage::OnApply() {
  const std::uint32_t value = UnsignedOf(*this, IDC_DURATION);
  // The 0 stands for both an entered zero and text that is no number. The refusal returns before
  // Send, so nothing is posted.
  if (value == 0 || value >= kLimit) {
    ShowErrorBox(hwnd(), IDS_TRAINING_LIMIT);
    return FALSE;
  }
  Send(m_lNotifyHandle, 1, value);
  return TRUE;
}

// --- Training Data --------------------------------------------------------------

CIDSItemPolicyChoicePage::CIDSItemPolicyChoicePage(LONG_PTR handle, bool ownsHandle,
                                                   const std::string& title, std::int32_t value)
    : CSnapInPropertyPage(kCollectPageTemplate, title, handle, ownsHandle), m_value(value) {
  for (const FlagBox& b : kCollectBoxes) MapCommand(b.id, BN_CLICKED, [this] { SetModified(); });
}

BOOL CIDSItemPolicyChoicePage::OnInitDialog() {
  ShowBits(*this, kCollectBoxes, m_value);
  SetSheetCaption(*this, IDS_POLICY_PROPERTIES);
  return TRUE;
}

BOOL CIDSItemPolicyChoicePage::OnApply() {
  // The value is built from the three boxes alone; no other bit of m_value goes along.
  Send(m_lNotifyHandle, 2, ReadBits(*this, kCollectBoxes));
  return TRUE;
}

// --- Notification ---------------------------------------------------------------

CIDSItemPolicyAttemptPage1::CIDSItemPolicyAttemptPage1(LONG_PTR handle,
                                                       std::unique_ptr<ThreatManagementSettings> settings)
    : CSnapInPropertyPage(kNotifyPageTemplate, "Notification", handle, true),
      m_settings(std::move(settings)) {
  for (const FlagBox& b : kNotifyBoxes)
    MapCommand(b.id, BN_CLICKED, [this] {
      UpdateButtons();
      SetModified();
    });
  MapCommand(IDC_NOTIFY_EMAIL_SETTINGS, BN_CLICKED, [this] { OnEmail(); });
  MapCommand(IDC_NOTIFY_SMS_SETTINGS, BN_CLICKED, [this] { OnPager(); });
  MapCommand(IDC_NOTIFY_NETSEND_SETTINGS, BN_CLICKED, [this] { OnNetSend(); });
  MapCommand(IDC_NOTIFY_FILTER, BN_CLICKED, [this] { OnFilter(); });
}

BOOL CIDSItemPolicyAttemptPage1::OnInitDialog() {
  ShowBits(*this, kNotifyBoxes, m_settings->flags);
  UpdateButtons();
  SetSheetCaption(*this, IDS_THREAT_PROPERTIES);
  item<Button>(IDC_NOTIFY_EMAIL)->SetText("Send Security Alerts via E-mail");
  return TRUE;
}

void CIDSItemPolicyAttemptPage1::UpdateButtons() {
  item<Button>(IDC_NOTIFY_EMAIL_SETTINGS)->SetEnabled(Checked(*this, IDC_NOTIFY_EMAIL));
  item<Button>(IDC_NOTIFY_SMS_SETTINGS)->SetEnabled(Checked(*this, IDC_NOTIFY_SMS));
  item<Button>(IDC_NOTIFY_NETSEND_SETTINGS)->SetEnabled(Checked(*this, IDC_NOTIFY_NETSEND));
}

void CIDSItemPolicyAttemptPage1::OnEmail() {
  ThreatManagementSettings& s = *m_settings;
  // The dialog gets pointers into the record and writes its texts there at OK, so nothing has to
  // be copied back here.
  CCEmailDialog(&s.SMTPServer, &s.FromEmail, &s.NotifyEmail, hwnd()).DoModal();
}

void CIDSItemPolicyAttemptPage1::OnPager() {
  ThreatManagementSettings& s = *m_settings;
  CPagerDialog(&s.PagerCarrier, &s.PagerNumber, &s.PagerSmtp, &s.PagerFromEmail, &s.Carriers, hwnd())
      .DoModal();
}

void CIDSItemPolicyAttemptPage1::OnNetSend() {
  CNetSendDlg dialog(hwnd());
  dialog.m_text = m_settings->NetSendNotify;
  // This dialog works on its own copy of the text, which is taken back after IDOK and dropped on
  // Cancel.
  if (dialog.DoModal() == IDOK) m_settings->NetSendNotify = dialog.m_text;
}

void CIDSItemPolicyAttemptPage1::OnFilter() {
  CNotifyFilterDialog dialog(m_settings->NotifyFilter, hwnd());
  if (dialog.DoModal() == IDOK) m_settings->NotifyFilter = dialog.Value();
}

BOOL CIDSItemPolicyAttemptPage1::OnKillActive() {
  // The boxes give this page's bits and the mask saves the other page's: with e-mail and block
  // set, clearing e-mail and checking SMS gives SMS and block. Without the mask, block would be
  // lost.
  m_settings->flags = ReadBits(*this, kNotifyBoxes) | (m_settings->flags & kNotifyKeeps);
  return TRUE;
}

BOOL CIDSItemPolicyAttemptPage1::OnApply() {
  // A copy is sent because the page goes on using the record after an Apply, and the Action page
  // points to it as well.
  Send(m_lNotifyHandle, 0, 0, std::make_unique<ThreatManagementSettings>(*m_settings));
  return TRUE;
}

// --- Action ---------------------------------------------------------------------

CIDSItemPolicyAttemptPage2::CIDSItemPolicyAttemptPage2(LONG_PTR handle, ThreatManagementSettings* settings)
    : CSnapInPropertyPage(kActionPageTemplate, "Action", handle, false), m_settings(settings) {
  for (const FlagBox& b : kActionBoxes)
    MapCommand(b.id, BN_CLICKED, [this] {
      UpdateButtons();
      SetModified();
    });
  MapCommand(IDC_ACTION_BLOCK_SETTINGS, BN_CLICKED, [this] { OnBlocking(); });
}

BOOL CIDSItemPolicyAttemptPage2::OnInitDialog() {
  ShowBits(*this, kActionBoxes, m_settings->flags);
  item<Edit>(IDC_ACTION_MULTIPART)->SetText(std::to_string(m_settings->MultipartLimit));
  item<Button>(IDC_ACTION_HTTPS)->SetCheck(m_settings->HTTPS_PCI ? BST_CHECKED : BST_UNCHECKED);
  // Unchecking goes with disabling: OnKillActive then reads the box as off and clears its bit in
  // the record, even if ShowBits had just shown it as set.
  auto lock = [this](int id) {
    item<Button>(id)->SetEnabled(false);
    item<Button>(id)->SetCheck(BST_UNCHECKED);
  };
  // The full lock already takes in the firewall box, so the second case matters just when the
  // other actions are free.
  if (m_settings->ActionsLocked) {
    for (const FlagBox& b : kActionBoxes) lock(b.id);
  } else if (m_settings->PacketFilterUnavailable) {
    lock(IDC_ACTION_FIREWALL);
  }
  item<Button>(IDC_ACTION_FIREWALL)->SetText("Deny All Ports with Network IP Blocking");
  SetSheetCaption(*this, IDS_THREAT_PROPERTIES);
  // Comes after the locking, which may have cleared the block box; run earlier, it could leave the
  // settings button enabled for a box that is off.
  UpdateButtons();
  return TRUE;
}

void CIDSItemPolicyAttemptPage2::UpdateButtons() {
  item<Button>(IDC_ACTION_BLOCK_SETTINGS)->SetEnabled(Checked(*this, IDC_ACTION_BLOCK));
}

void CIDSItemPolicyAttemptPage2::OnBlocking() {
  ThreatManagementSettings& s = *m_settings;
  // The four values live in the shared record, so they go out when the Notification page sends it.
  CBASDialog(&s.BASCount, &s.BASTimeDiff, &s.BASLimit, &s.BASNotify, hwnd()).DoModal();
}

BOOL CIDSItemPolicyAttemptPage2::OnKillActive() {
  // The counterpart of the Notification page's step: the boxes give the action bits and
  // kActionKeeps saves the notification bits. A multipart limit that is no number is stored as 0.
  m_settings->flags = ReadBits(*this, kActionBoxes) | (m_settings->flags & kActionKeeps);
  m_settings->MultipartLimit = UnsignedOf(*this, IDC_ACTION_MULTIPART);
  m_settings->HTTPS_PCI = Checked(*this, IDC_ACTION_HTTPS);
  return TRUE;
}

}  // namespace Policy
