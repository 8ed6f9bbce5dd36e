/*
 * Fills the two Services pages from a CIDSItemConfigServices node and hands the user's choices
 * back to it. Engine settings take two hops: the service page copies them from the node when it
 * opens, OnAdvanced lends them to a CEngineSettingsDialog and takes them back after IDOK, and
 * OnApply stores them in the node. In this code only OnApply assigns the node's members, so edits
 * stay in the controls and the page's copies until then. PropertyChangeNotify comes last, once
 * those members hold the new values. The firewall page only displays.
 */
#include "console/services/ServicePages.h"

#include "Common/foundation/util.h"
#include "console/IDSItem.h"
#include "console/IDSItemConfigServices.h"
#include "console/helpers.h"
#include "console/resource.h"
#include "console/resources.h"
#include "console/services/ServiceTemplates.h"
#include "platform/ui/controls.h"
#include "platform/ui/pickers.h"
#include "platform/ui/resources.h"

using qm::ui::Button;
using qm::ui::Edit;
using qm::ui::Static;
using namespace Services;

namespace {

// The module whose icons the status lines show.
constexpr const char* kIconModule = "Pilotdeck";

// An indeterminate box counts as unchecked here, which is why OnApply reads the three-state OWA
// box through GetCheck instead.
bool Checked(const qm::ui::Dialog& d, int id) { return d.item<Button>(id)->GetCheck() == BST_CHECKED; }
void Check(qm::ui::Dialog& d, int id, bool on) {
  d.item<Button>(id)->SetCheck(on ? BST_CHECKED : BST_UNCHECKED);
}
void SetStatusIcon(qm::ui::Dialog& d, int id, bool on) {
  // The picture is looked up by module name and id; RegisterPictures registers icons 204 (on) and
  // 205 (off) under the same "Pilotdeck".
  d.item<Static>(id)->SetIcon(qm::ui::LoadIcon(kIconModule, on ? IDI_STATUS_ON : IDI_STATUS_OFF));
}

// A percentage typed into an edit: a signed number from 0 to 100.
std::optional<std::int32_t> PercentOf(const qm::ui::Dialog& d, int id) {
  // Read as signed, so that -5 arrives as a negative number and fails the range test below. The
  // three-character limit of the edits still admits 999, which fails there too.
  const auto v = qm::ui::TranslateDialogInt(d.item<Edit>(id)->text(), true);
  if (!v) return std::nullopt;
  const auto value = static_cast<std::int32_t>(*v);
  if (value < 0 || value > 100) return std::nullopt;
  return value;
}

// Both ends are valid: 0 and 100 are kept, while -1 or 101 gives the fallback.
std::int32_t InPercentRange(std::int32_t value, std::int32_t fallback) {
  return value < 0 || value > 100 ? fallback : value;
}

}  // namespace

// --- advanced behavioural-engine settings -----------------------------------------

CEngineSettingsDialog::CEngineSettingsDialog(HWND owner) : Dialog(kEngineSettingsTemplate, owner) {
  // The boxes toggle themselves before the click is reported, so the handler already reads the new
  // state.
  MapCommand(IDC_ENGINE_UNTRUSTED, BN_CLICKED, [this] { UpdateThresholdEdits(); });
  MapCommand(IDC_ENGINE_TRUSTED, BN_CLICKED, [this] { UpdateThresholdEdits(); });
}

BOOL CEngineSettingsDialog::OnInitDialog() {
  for (int id : {IDC_ENGINE_UNTRUSTED_VALUE, IDC_ENGINE_TRUSTED_VALUE, IDC_ENGINE_PERCENTAGE})
    item<Edit>(id)->LimitText(3);
  Check(*this, IDC_ENGINE_UNTRUSTED, m_filter & kEngineUntrusted);
  Check(*this, IDC_ENGINE_TRUSTED, m_filter & kEngineTrusted);
  Check(*this, IDC_ENGINE_PARAMETERS, m_filter & kEngineParameters);
  // Out-of-range settings are replaced before they are shown: an untrusted threshold of -1 opens
  // as 90, but 0 is a valid percentage and stays 0.
  m_untrustedThreshold = InPercentRange(m_untrustedThreshold, 90);
  m_trustedThreshold = InPercentRange(m_trustedThreshold, 100);
  m_percentage = InPercentRange(m_percentage, 100);
  item<Edit>(IDC_ENGINE_UNTRUSTED_VALUE)->SetText(std::to_string(m_untrustedThreshold));
  item<Edit>(IDC_ENGINE_TRUSTED_VALUE)->SetText(std::to_string(m_trustedThreshold));
  item<Edit>(IDC_ENGINE_PERCENTAGE)->SetText(std::to_string(m_percentage));
  // Replaces the longer caption that the template gives this box.
  item<Button>(IDC_ENGINE_PARAMETERS)->SetText("Include Parameters");
  // Needs the check marks set above, since each threshold edit is enabled from its own box.
  UpdateThresholdEdits();
  return TRUE;
}

void CEngineSettingsDialog::UpdateThresholdEdits() {
  item<Edit>(IDC_ENGINE_UNTRUSTED_VALUE)->SetEnabled(Checked(*this, IDC_ENGINE_UNTRUSTED));
  item<Edit>(IDC_ENGINE_TRUSTED_VALUE)->SetEnabled(Checked(*this, IDC_ENGINE_TRUSTED));
}

void CEngineSettingsDialog::OnOK() {
  // The filter is rebuilt from the boxes alone: untrusted and parameters without trusted give 1 |
  // 4 = 5.
  m_filter = (Checked(*this, IDC_ENGINE_UNTRUSTED) ? kEngineUntrusted : 0) |
             (Checked(*this, IDC_ENGINE_TRUSTED) ? kEngineTrusted : 0) |
             (Checked(*this, IDC_ENGINE_PARAMETERS) ? kEngineParameters : 0);
  // In this order, up to the first value that is no percentage.
  struct Field {
    int id;
    std::int32_t* value;
  };
  const Field fields[] = {{IDC_ENGINE_UNTRUSTED_VALUE, &m_untrustedThreshold},
                          {IDC_ENGINE_TRUSTED_VALUE, &m_trustedThreshold},
                          {IDC_ENGINE_PERCENTAGE, &m_percentage}};
  // A threshold is validated even when its box is unchecked and its edit disabled. On a bad value
  // the dialog stays open with the filter and the earlier fields already stored; OnAdvanced copies
  // members only after IDOK, so these do not reach the page by themselves.
  for (const Field& f : fields) {
    const auto value = PercentOf(*this, f.id);
    if (!value) {
      ShowErrorBox(hwnd(), IDS_POSITIVE_NUMBER);
      return;
    }
    *f.value = *value;
  }
  EndDialog(IDOK);
}

// --- service page ---------------------------------------------------------------

CIDSItemServicePage::CIDSItemServicePage(LONG_PTR handle, CIDSItemConfigServices* node, bool ownsHandle,
                                         const std::string& title)
    : CSnapInPropertyPage(kServicePageTemplate, title, handle, ownsHandle), m_node(node) {
  // One handler serves all four buttons. Only the engine box affects the advanced button; for the
  // radio buttons the update changes nothing.
  for (int id : {IDC_MODE_TRAINING, IDC_MODE_ACTIVE, IDC_MODE_INACTIVE, IDC_USE_ENGINE})
    MapCommand(id, BN_CLICKED, [this] {
      SetModified();
      UpdateAdvancedButton();
    });
  MapCommand(IDC_LOG_BROWSE, BN_CLICKED, [this] { ChooseComputer(IDC_LOG_MACHINE); });
  MapCommand(IDC_NOTIFY_BROWSE, BN_CLICKED, [this] { ChooseComputer(IDC_NOTIFY_MACHINE); });
  MapCommand(IDC_ENGINE_ADVANCED, BN_CLICKED, [this] { OnAdvanced(); });
}

BOOL CIDSItemServicePage::OnInitDialog() {
  const std::int32_t status = m_node->GetServiceStatus();
  const std::int32_t pfStatus = m_node->GetPFStatus();
  // The two status codes read differently: the service is on at 2, the packet filter at 0.
  SetStatusIcon(*this, IDC_SERVICE_ICON, status == 2);
  SetStatusIcon(*this, IDC_PF_ICON, pfStatus == 0);
  item<Static>(IDC_PF_STATUS)->SetText(FirewallStatusText(pfStatus));
  item<Static>(IDC_SERVICE_STATUS)->SetText(ServiceStatusText(status));
  item<Edit>(IDC_LOG_MACHINE)->SetText(m_node->m_managementMachine);
  item<Edit>(IDC_NOTIFY_MACHINE)->SetText(m_node->m_notificationMachine);
  item<Static>(IDC_SERVICE_NAME)->SetText(kProductName8);
  item<Static>(IDC_PF_NAME)->SetText("Network IP Blocking");

  if (isLocalVersion() || status == 0) {
    // The alert computers are this one: nothing to choose.
    item<Edit>(IDC_LOG_MACHINE)->SetEnabled(false);
    item<Edit>(IDC_NOTIFY_MACHINE)->SetEnabled(false);
    item<Button>(IDC_LOG_BROWSE)->SetVisible(false);
    item<Button>(IDC_NOTIFY_BROWSE)->SetVisible(false);
  }
  // Also covers the mode and engine controls, which the block above leaves alone. The list mixes
  // control kinds, hence child() rather than item<>().
  if (status == 0) {
    for (int id : {IDC_MODE_TRAINING, IDC_MODE_ACTIVE, IDC_MODE_INACTIVE, IDC_USE_ENGINE,
                   IDC_ENGINE_ADVANCED, IDC_LOG_MACHINE, IDC_NOTIFY_MACHINE, IDC_LOG_BROWSE,
                   IDC_NOTIFY_BROWSE})
      child(id)->SetEnabled(false);
  }

  // Mode 2 is training; mode 1 is monitoring, which m_inactive splits into two radio buttons. Any
  // other mode checks none of them, and OnApply then writes nothing unless the user picks one.
  const std::int32_t mode = m_node->GetMode();
  int checked = 0;
  if (mode == 2) checked = IDC_MODE_TRAINING;
  else if (mode == 1) checked = m_node->m_inactive ? IDC_MODE_INACTIVE : IDC_MODE_ACTIVE;
  // The range runs from 205 to 284 and so takes in the active button, 206, as well as both ends.
  if (checked) CheckRadioButton(hwnd(), IDC_MODE_TRAINING, IDC_MODE_INACTIVE, checked);

  Check(*this, IDC_USE_ENGINE, m_node->m_engine != 0);
  // The OWA mode is kept as the server has it (the box is never shown).
  const std::int32_t owa = m_node->m_owaMode;
  if (owa >= 0)
    item<Button>(IDC_USE_OWA)->SetCheck(owa == 2 ? BST_INDETERMINATE : owa ? BST_CHECKED : BST_UNCHECKED);

  m_enginePercentage = m_node->m_enginePercentage;
  m_untrustedThreshold = m_node->m_untrustedThreshold;
  m_trustedThreshold = m_node->m_trustedThreshold;
  m_engineFilter = m_node->m_engineFilter;
  // Must follow both the disabling and the checking of the engine box, because the advanced button
  // depends on the two together.
  UpdateAdvancedButton();
  if (Sheet()) Sheet()->SetTitle(console::LoadString8(IDS_SERVICE_PROPERTIES));
  return TRUE;
}

void CIDSItemServicePage::UpdateAdvancedButton() {
  // A disabled engine box (a server whose state is unknown) leaves the
  // advanced settings disabled too.
  const Button* engine = item<Button>(IDC_USE_ENGINE);
  item<Button>(IDC_ENGINE_ADVANCED)->SetEnabled(engine->enabled() && engine->GetCheck() == BST_CHECKED);
}

void CIDSItemServicePage::ChooseComputer(int editId) {
  qm::ui::ComputerRequest request;
  request.owner = hwnd();
  request.title = "Select Computer";
  request.initial = item<Edit>(editId)->text();
  // Without a choice the edit keeps its text. A chosen name goes no further than the edit until
  // OnApply reads it.
  if (const auto chosen = qm::ui::RunComputerPicker(request)) item<Edit>(editId)->SetText(*chosen);
}

void CIDSItemServicePage::OnAdvanced() {
  // The page is a child window, so the sheet around it owns the modal dialog when there is one.
  CEngineSettingsDialog dialog(Sheet() ? Sheet()->hwnd() : hwnd());
  dialog.m_percentage = m_enginePercentage;
  dialog.m_untrustedThreshold = m_untrustedThreshold;
  dialog.m_trustedThreshold = m_trustedThreshold;
  dialog.m_filter = m_engineFilter;
  // Any result other than IDOK drops the dialog's values, including those a failed OK had already
  // stored in it.
  if (dialog.DoModal() == IDOK) {
    m_enginePercentage = dialog.m_percentage;
    m_untrustedThreshold = dialog.m_untrustedThreshold;
    m_trustedThreshold = dialog.m_trustedThreshold;
    m_engineFilter = dialog.m_filter;
  }
  UpdateAdvancedButton();
}

BOOL CIDSItemServicePage::OnApply() {
  const bool training = Checked(*this, IDC_MODE_TRAINING);
  const bool inactive = Checked(*this, IDC_MODE_INACTIVE);
  // A mode that could not be read is never applied.
  if (!training && !inactive && !Checked(*this, IDC_MODE_ACTIVE)) return TRUE;

  m_node->m_managementMachine = item<Edit>(IDC_LOG_MACHINE)->text();
  m_node->m_notificationMachine = item<Edit>(IDC_NOTIFY_MACHINE)->text();
  // Training clears this flag too, because the radio buttons exclude each other.
  m_node->m_inactive = inactive ? 1 : 0;
  m_node->m_engine = Checked(*this, IDC_USE_ENGINE) ? 1 : 0;
  // -1 is left untouched. Otherwise this reverses OnInitDialog: indeterminate gives 2, checked 1
  // and unchecked 0, so a mode of 2 comes back as 2.
  if (m_node->m_owaMode != -1) {
    const int owa = item<Button>(IDC_USE_OWA)->GetCheck();
    m_node->m_owaMode = owa == BST_INDETERMINATE ? 2 : owa == BST_CHECKED ? 1 : 0;
  }
  m_node->m_enginePercentage = m_enginePercentage;
  m_node->m_untrustedThreshold = m_untrustedThreshold;
  m_node->m_trustedThreshold = m_trustedThreshold;
  m_node->m_engineFilter = m_engineFilter;
  // Both monitoring modes send 5; active and inactive differ only in m_inactive, which must
  // therefore be stored first.
  PropertyChangeNotify(training ? 6 : 5);
  return TRUE;
}

// --- firewall page --------------------------------------------------------------

CIDSItemServicePFPage::CIDSItemServicePFPage(LONG_PTR handle, CIDSItemConfigServices* node,
                                             bool ownsHandle, const std::string& title)
    : CSnapInPropertyPage(kFirewallPageTemplate, title, handle, ownsHandle), m_node(node) {}

std::string CIDSItemServicePFPage::LogText(const std::string& text) {
  std::string out;
  // Room for one added carriage return per eight characters: 80 characters reserve 90. Text with
  // shorter lines still works, as the string grows.
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    // Dropping existing carriage returns first keeps them from doubling: "a\r\nb\n" becomes
    // "a\r\nb\r\n". A lone one vanishes, so "a\rb" becomes "ab".
    if (c == '\r') continue;
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

BOOL CIDSItemServicePFPage::OnInitDialog() {
  const std::int32_t pfStatus = m_node->GetPFStatus();
  item<Static>(IDC_FIREWALL_STATUS)->SetText(FirewallStatusText(pfStatus));
  // The log is fetched only at status 0; at any other status the box stays empty and the status
  // line alone tells the state.
  if (pfStatus == 0) item<Edit>(IDC_FIREWALL_LOG)->SetText(LogText(m_node->GetPFText()));
  return TRUE;
}
