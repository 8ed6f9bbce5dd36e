/*
 * Edits one parameter rule: its signature, excluded URLs, status, blocking settings and a bit mask
 * of flags shown as check boxes. OnInitDialog fills the controls from m_item and then calls
 * UpdateEnabling, which runs again when the status, the regular expression box or a trigger of the
 * blocking group changes. OnOK reads the controls, tests the expressions and the release time, and
 * writes to m_item only after the last test, so a refused entry leaves the rule as it was. m_item
 * is a plain pointer and has to outlive the dialog.
 */
#include "console/requests/ParameterDialog.h"

#include <cstdlib>
#include <optional>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/util.h"
#include "console/helpers.h"
#include "console/requests/DialogFields.h"
#include "console/requests/RequestStrings.h"
#include "console/resource.h"
#include "platform/base/text.h"
#include "platform/regex/atl_regexp.h"
#include "platform/ui/controls.h"

namespace RequestElemMap {

using qm::ui::Button;
using qm::ui::ControlKind;
using qm::ui::Edit;

namespace {
constexpr DWORD kEdit = ES_AUTOHSCROLL | WS_TABSTOP;
constexpr DWORD kList = CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;
constexpr DWORD kCheck = BS_AUTOCHECKBOX | WS_TABSTOP;

struct MaskBox {
  int id;
  unsigned bit;
};
// OnInitDialog and OnOK both walk this table, so a row added here is shown and stored. OnOK starts
// its mask at 0, so a bit without a row is not kept.
constexpr MaskBox kMaskBoxes[] = {
    {IDC_PARAM_GET, FtGet},         {IDC_PARAM_POST, FtPost},         {IDC_PARAM_COOKIE, FtCookie},
    {IDC_PARAM_HTTPS, FtHttps},     {IDC_PARAM_URI_ENCODED, FtUriEncoded}, {IDC_PARAM_REGEX, FtRegex},
};

// The controls that the Status "allow" disables.
constexpr int kDenyOnly[] = {IDC_BLOCK_NOTIFY,  IDC_BLOCK_AUTOBLOCK, IDC_BLOCK_UNBLOCK,
                             IDC_BLOCK_RELEASE, IDC_BLOCK_UNIT,      IDC_PARAM_GET,
                             IDC_PARAM_POST,    IDC_PARAM_COOKIE,    IDC_PARAM_HTTPS,
                             IDC_PARAM_URI_ENCODED, IDC_PARAM_REGEX};

constexpr const char* kExcludeUrls = "&Exclude URLs:";
constexpr const char* kExcludeUrl = "&Exclude URL:";
}  // namespace

// The exclude label has an id of its own because UpdateEnabling changes its text; the other labels
// and the group frames share IDC_STATIC.
const qm::ui::DialogTemplate kParameterRuleTemplate{
    IDD_PARAMETER_RULE, "Add/Edit Request Parameter Classification", 260, 226,
    {
        {IDC_STATIC, ControlKind::Static, "&Signature:", 0, 7, 9, 60, 8},
        {IDC_PARAM_SIGNATURE, ControlKind::Edit, "", kEdit, 70, 7, 183, 14},
        {IDC_PARAM_EXCLUDE_LABEL, ControlKind::Static, kExcludeUrls, 0, 7, 29, 60, 8},
        {IDC_PARAM_EXCLUDE, ControlKind::Edit, "", kEdit, 70, 27, 183, 14},
        {IDC_STATIC, ControlKind::Static, "Status:", 0, 7, 49, 60, 8},
        {IDC_PARAM_STATUS, ControlKind::ComboBox, "", kList, 70, 47, 50, 40},
        {IDC_STATIC, ControlKind::Static, "Notify:", 0, 130, 49, 50, 8},
        {IDC_BLOCK_NOTIFY, ControlKind::ComboBox, "", kList, 185, 47, 50, 40},
        {IDC_STATIC, ControlKind::Static, "AutoBlockIP:", 0, 7, 69, 60, 8},
        {IDC_BLOCK_AUTOBLOCK, ControlKind::ComboBox, "", kList, 70, 67, 50, 40},
        {IDC_BLOCK_UNBLOCK, ControlKind::CheckBox, "Unblock after", kCheck, 7, 89, 60, 10},
        {IDC_BLOCK_RELEASE, ControlKind::Edit, "", kEdit, 70, 87, 50, 14},
        {IDC_BLOCK_UNIT, ControlKind::ComboBox, "", kList, 130, 87, 50, 40},
        {IDC_STATIC, ControlKind::Group, "Apply rule to", 0, 7, 108, 120, 90},
        {IDC_PARAM_GET, ControlKind::CheckBox, "GET method", kCheck, 15, 122, 100, 10},
        {IDC_PARAM_POST, ControlKind::CheckBox, "POST method", kCheck, 15, 140, 100, 10},
        {IDC_PARAM_COOKIE, ControlKind::CheckBox, "Cookie", kCheck, 15, 158, 100, 10},
        {IDC_PARAM_HTTPS, ControlKind::CheckBox, "HTTPS requests", kCheck, 15, 176, 100, 10},
        {IDC_STATIC, ControlKind::Group, "Signature properties", 0, 133, 108, 120, 54},
        {IDC_PARAM_URI_ENCODED, ControlKind::CheckBox, "URI encoded", kCheck, 141, 122, 100, 10},
        {IDC_PARAM_REGEX, ControlKind::CheckBox, "Regular expression", kCheck, 141, 140, 100, 10},
        {IDOK, ControlKind::PushButton, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 142, 205, 50, 14},
        {IDCANCEL, ControlKind::PushButton, "Cancel", WS_TABSTOP, 203, 205, 50, 14},
    }};

unsigned ReadFtMask(const std::string& ftMask) {
  // An empty mask means 78 = 64 + 8 + 4 + 2, while "0" means no flag at all. Text that does not
  // start with a number also gives 0.
  if (ftMask.empty()) return 78;
  return static_cast<unsigned>(std::strtoul(ftMask.c_str(), nullptr, 10));
}

int ParseRuleRegExp(const std::string& pattern) {
  CAtlRegExp re;
  // 0 stands for a pattern that parsed; CheckPattern turns other values into an error text.
  return re.Parse(qm::Utf8ToUtf16(pattern), false);
}

CParameterRollupDialog::CParameterRollupDialog(STokenRule* item, HWND owner)
    : Dialog(kParameterRuleTemplate, owner), m_item(item), m_blocking(*this, {}) {
  // The triggers call this dialog's UpdateEnabling and not the group's alone, so the deny-only
  // controls stay disabled while the status is "allow".
  for (const auto& t : CBlockingFields::EnableTriggers())
    MapCommand(t.id, t.code, [this] { UpdateEnabling(); });
  MapCommand(IDC_PARAM_REGEX, BN_CLICKED, [this] { UpdateEnabling(); });
  MapCommand(IDC_PARAM_STATUS, CBN_SELCHANGE, [this] { UpdateEnabling(); });
}

bool CParameterRollupDialog::Checked(int id) const {
  Button* box = Item<Button>(id);
  return box && box->GetCheck() == BST_CHECKED;
}

BOOL CParameterRollupDialog::OnInitDialog() {
  if (!m_item) return TRUE;
  Edit* signature = Item<Edit>(IDC_PARAM_SIGNATURE);
  signature->LimitText(255);
  signature->SetText(m_item->signature);
  // Only an exact "1" opens as "allow". A weight of "50" opens as "deny", and OK with that status
  // stores "65535".
  FillList(*this, IDC_PARAM_STATUS, {"deny", "allow"}, m_item->weight == "1" ? "allow" : "deny");
  const unsigned mask = ReadFtMask(m_item->FtMask);
  for (const MaskBox& box : kMaskBoxes)
    Item<Button>(box.id)->SetCheck((mask & box.bit) ? BST_CHECKED : BST_UNCHECKED);
  Edit* exclude = Item<Edit>(IDC_PARAM_EXCLUDE);
  exclude->LimitText(1024);
  if (!m_item->exeptions.empty()) exclude->SetText(m_item->exeptions);
  m_blocking.Fill(m_item->notify, m_item->auto_block_ip, m_item->release_hours);
  // Has to follow the filling, because it reads the status list and the regular expression box.
  UpdateEnabling();
  ::SetFocus(signature->hwnd());
  return FALSE;
}

// The order matters. For "deny" the kDenyOnly controls are enabled first, so that the group can
// then decide on its own ones; for "allow" they are disabled last, so that the group cannot enable
// them again.
void CParameterRollupDialog::UpdateEnabling() {
  const bool allow = SelectedText(*this, IDC_PARAM_STATUS) == "allow";
  if (!allow)
    for (int id : kDenyOnly) Item<qm::ui::Control>(id)->SetEnabled(true);
  Item<qm::ui::Control>(IDC_PARAM_EXCLUDE_LABEL)
      ->SetText(Checked(IDC_PARAM_REGEX) ? kExcludeUrl : kExcludeUrls);
  m_blocking.UpdateEnabling();
  if (allow)
    for (int id : kDenyOnly) Item<qm::ui::Control>(id)->SetEnabled(false);
}

bool CParameterRollupDialog::CheckPattern(const std::string& text, const char* caption) {
  // Braces mark a match group in ATL expressions, so the text is parsed as one group: id=[0-9]+
  // becomes {id=[0-9]+}. The log line shows the pattern with these braces.
  const std::string pattern = "{" + text + "}";
  const int code = ParseRuleRegExp(pattern);
  if (code == 0) return true;
  g_Logger.logEvent(ProLogger::eError,
                    "CParameterRollupDialog::OnOk() parsing error for '%s', code = %d",
                    pattern.c_str(), code);
  console::ShowMessageBox(hwnd(), getRegExpErrorText(code), caption,
                          MB_OK | MB_ICONERROR | MB_TASKMODAL);
  return false;
}

void CParameterRollupDialog::OnOK() {
  if (!m_item) return;
  const std::string signature = Item<Edit>(IDC_PARAM_SIGNATURE)->text();
  const std::string exclude = Item<Edit>(IDC_PARAM_EXCLUDE)->text();
  unsigned mask = 0;
  // Disabled boxes keep their check marks and are read too, so with "allow" the flags are still
  // stored and the expressions still tested.
  for (const MaskBox& box : kMaskBoxes)
    if (Checked(box.id)) mask |= box.bit;
  if (mask & FtRegex) {
    // The text may hold no braces of its own, since CheckPattern puts a pair around it.
    if (signature.find_first_of("{}") != std::string::npos ||
        exclude.find_first_of("{}") != std::string::npos) {
      RequestErrorBox(hwnd(), IDS_NO_BRACES);
      return;
    }
    // The test stops at the first failure, so a bad signature shows one box and the exclude text
    // is not parsed.
    if (!CheckPattern(signature, "Signature") || !CheckPattern(exclude, "Exclude URL")) return;
  }
  std::optional<std::string> release = m_blocking.TakeReleaseHours();
  if (!release) return;  // the group showed its error box
  const std::string status = SelectedText(*this, IDC_PARAM_STATUS);
  m_item->FtMask = std::to_string(mask);
  m_item->appears = "Token";
  m_item->signature = signature;
  m_item->exeptions = exclude;
  m_item->weight = status == "allow" ? "1" : "65535";
  m_item->notify = m_blocking.Notify();
  m_item->auto_block_ip = m_blocking.AutoBlockIp();
  m_item->release_hours = *release;
  EndDialog(IDOK);
}

}  // namespace RequestElemMap
