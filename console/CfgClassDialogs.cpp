/*
 * Provides the two windows for a classifier element, a modal dialog that fills a new one and a
 * property page that changes an existing one. Both fill their lists of request fields and exclude
 * sets from the server when they open, and both read the controls back through one shared
 * function. A field is stored not by name but by its start position, the sum of the dimensions of
 * the fields before it, so list order and the dimension kept with each row must agree. The exclude
 * set list is tied in the same way to a vector of ids that runs parallel to its rows. The dialog
 * only fills the caller's element, while the page sends its change to the node's records itself.
 */
#include "console/CfgClassDialogs.h"

#include <memory>
#include <utility>

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/foundation/ProLogger.h"
#include "Common/rulemaps/XMLDOMNodeRdr.h"
#include "console/CfgASRecords.h"
#include "console/CfgClass.h"
#include "console/IDSItem.h"
#include "console/helpers.h"
#include "console/resources.h"
#include "platform/com/com_error.h"

namespace Helpers_CfgClass {
namespace {

using qm::ui::ComboBox;
using qm::ui::ControlKind;
using qm::ui::ControlTemplate;
using qm::ui::DialogTemplate;

constexpr DWORD kEtchedHorizontal = 0x0010u;  // SS_ETCHEDHORZ
constexpr DWORD kPageStyle = WS_CHILD | WS_CAPTION;
constexpr DWORD kList = CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;

// The two templates share their layout; the dialog has OK and Cancel, and
// the check box sits beside the threshold there and below it on the page.
DialogTemplate ClassTemplate(bool page) {
  std::vector<ControlTemplate> controls{
      {IDC_STATIC, ControlKind::Static, "&Mapped request field:", 0, 7, 7, 120, 8},
      {IDC_CLASS_FIELD, ControlKind::ComboBox, "", kList, 7, 18, 150, 100},
      {IDC_STATIC, ControlKind::Static, "E&xclude Address Set:", 0, 7, 37, 120, 8},
      {IDC_CLASS_EXCLUDE_SET, ControlKind::ComboBox, "", kList, 7, 48, 150, 100},
      {IDC_STATIC, ControlKind::Static, "", kEtchedHorizontal, 7, 68, 150, 1},
      {IDC_STATIC, ControlKind::Static, "&Threshold:", 0, 7, 76, 120, 8},
      {IDC_CLASS_THRESHOLD, ControlKind::Edit, "", ES_AUTOHSCROLL | WS_TABSTOP, 7, 87, 150, 12},
  };
  if (page) {
    controls.push_back({IDC_CLASS_ALLOW, ControlKind::CheckBox, "AllowMap",
                        BS_AUTOCHECKBOX | WS_TABSTOP, 7, 106, 80, 10});
    return DialogTemplate(IDD_CLASSIFIER_PAGE, "Classifier Properties", 252, 218,
                          std::move(controls), kPageStyle);
  }
  controls.push_back({IDOK, ControlKind::PushButton, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 166, 7,
                      50, 14});
  controls.push_back({IDCANCEL, ControlKind::PushButton, "Cancel", WS_TABSTOP, 166, 24, 50, 14});
  controls.push_back({IDC_CLASS_ALLOW, ControlKind::CheckBox, "AllowMap",
                      BS_AUTOCHECKBOX | WS_TABSTOP, 166, 88, 50, 10});
  return DialogTemplate(IDD_ADD_CLASSIFIER, "Add Classifier", 223, 106, std::move(controls));
}

// Both templates live as long as the program, since ClassifierTemplate hands out their addresses.
const DialogTemplate kAddTemplate = ClassTemplate(false);
const DialogTemplate kPageTemplate = ClassTemplate(true);

void LogError(const char* format, HRESULT hr) {
  g_Logger.logEvent(ProLogger::eError, format, static_cast<unsigned>(hr),
                    qm::ComErrorText(_com_error(hr)).c_str());
}

// What the window says about the element: its threshold, field and exclude
// set. The element is written only when everything reads.
enum class Read { kOk, kBadThreshold, kNoField };

Read ReadElement(const qm::ui::Dialog& d, const std::vector<std::string>& excludeSetIds,
                 bool excludeSetsRead, CClassElem& elem) {
  BOOL translated = FALSE;
  ::GetDlgItemInt(d.hwnd(), IDC_CLASS_THRESHOLD, &translated, TRUE);
  // The conversion serves only as a test that the text is a signed number. Empty text fails it,
  // while "007" passes and is stored as typed.
  if (!translated) return Read::kBadThreshold;  // the number itself is not kept
  // One character more than the edit control's limit, for the closing null.
  char text[kThresholdLimit + 1] = {};
  ::GetDlgItemText(d.hwnd(), IDC_CLASS_THRESHOLD, text, sizeof text);

  const auto* field = d.Item<ComboBox>(IDC_CLASS_FIELD);
  const int position = field->GetCurSel();
  std::string index;
  // With no row chosen the position is negative, for example when the field list could not be
  // filled.
  if (position < 0 || !GetMappedFieldIndex(field, position, &index)) return Read::kNoField;
  const LPARAM dimension = field->GetItemData(position);

  // Starting from a copy keeps whatever the window does not show and leaves elem untouched on the
  // early returns above.
  CClassElem out = elem;
  out.threshold = text;
  out.index = index;
  // A one-component field has no range: an old one would span the wrong
  // positions.
  out.range = dimension > 1 ? std::to_string(dimension) : std::string();
  if (excludeSetsRead) {
    // Row 0 is "None", so row 1 stands for the first id, row 2 for the second. No choice, or a row
    // past the ids, gives an empty id.
    const int set = d.Item<ComboBox>(IDC_CLASS_EXCLUDE_SET)->GetCurSel();
    out.excludeSetId = set > 0 && set <= static_cast<int>(excludeSetIds.size())
                           ? excludeSetIds[static_cast<std::size_t>(set - 1)]
                           : std::string();
  }
  // An unchecked box leaves the flag as the element had it.
  if (::IsDlgButtonChecked(d.hwnd(), IDC_CLASS_ALLOW) == BST_CHECKED) out.allow = true;
  elem = std::move(out);
  return Read::kOk;
}

// The box is hidden and disabled but still exists, so its check state can be set and is still read
// by ReadElement.
void HideAllowBox(const qm::ui::Dialog& d) {
  HWND box = ::GetDlgItem(d.hwnd(), IDC_CLASS_ALLOW);
  ::ShowWindow(box, SW_HIDE);
  ::EnableWindow(box, FALSE);
}

const CONNECTINFO* ConnectInfoOf(const CIDSCfgClass* node) {
  return node ? node->ConnectInfo() : nullptr;
}

}  // namespace

// Null for an id that belongs to neither window.
const DialogTemplate* ClassifierTemplate(int id) {
  switch (id) {
    case IDD_ADD_CLASSIFIER:
      return &kAddTemplate;
    case IDD_CLASSIFIER_PAGE:
      return &kPageTemplate;
    default:
      return nullptr;
  }
}

bool InitMappedFieldList(const CONNECTINFO* pConnectInfo, ComboBox* combo,
                         const std::string* index) {
  if (!combo) return false;
  CIDSAdminConfig admin;
  const HRESULT hr = admin.GetAdminConfig(pConnectInfo);
  if (FAILED(hr)) {
    LogError("InitMappedFieldList error 0x%x %s", hr);
    return false;
  }
  std::unique_ptr<XMLDOMNodeListRdr> events = XMLDOMNodeListRdr::GetEventNodes(&admin, false);
  if (!events) return false;
  // Without an index the target is -1, which no start position equals, so the first row stays
  // chosen.
  const std::int64_t target =
      index && !index->empty() ? Helpers_CfgAs::LeadingDecimal(*index) : -1;
  int selection = 0;
  std::int64_t running = 0;
  // The running sum is the start position of the field at hand. With dimensions 1, 4 and 2 the
  // starts are 0, 1 and 5, so an index of "5" selects the third row.
  const long count = events->length();
  for (long i = 0; i < count; ++i) {
    std::unique_ptr<XMLDOMNodeRdr> node = events->nextNode();
    if (!node) continue;
    std::string rawname, dim;
    node->a2str("rawname", rawname);
    const int entry = combo->AddString(rawname);
    std::int64_t dimension = 0;
    // A field that the list refused adds nothing to the sum, which keeps it equal to what
    // GetMappedFieldIndex later computes from the rows.
    if (entry >= 0) {
      node->a2str("dim", dim);
      dimension = Helpers_CfgAs::LeadingDecimal(dim);
      combo->SetItemData(entry, static_cast<LPARAM>(dimension));
      // The search goes on after a match. With dimensions 1, 0 and 2, both the second and third
      // fields start at 1, and the third is chosen.
      if (running == target) selection = entry;
    }
    running += dimension;
  }
  combo->SetCurSel(selection);
  return true;
}

bool InitExcludeSetList(const CONNECTINFO* pConnectInfo, ComboBox* combo,
                        std::vector<std::string>& ids, const std::string* select) {
  if (!combo) return false;
  CIDSAdminConfig admin;
  HRESULT hr = admin.GetAdminConfig(pConnectInfo);
  std::unique_ptr<XMLDOMNodeListRdr> sets;
  if (SUCCEEDED(hr)) {
    sets = XMLDOMNodeListRdr::GetExcludeSetsNodes(&admin);
    if (!sets) hr = E_FAIL;
  }
  if (FAILED(hr)) {
    LogError("InitExcludeSetList error 0x%x %s", hr);
    return false;
  }
  // Added only once the sets have been read, so a failure leaves the list empty.
  combo->AddString(console::LoadString8(IDS_NONE));
  // Rows are counted from here, so ids already in the vector do not shift the selection.
  // ReadElement counts from the vector's start, which is why both windows clear it first.
  const std::size_t first = ids.size();
  int selection = 0;
  const long count = sets->length();
  for (long i = 0; i < count; ++i) {
    std::unique_ptr<XMLDOMNodeRdr> node = sets->nextNode();
    if (!node) continue;
    std::string name, id;
    node->a2str("name", name);
    node->a2str("id", id);
    combo->AddString(Helpers_CfgAs::SetDisplayName(id, name));
    // One id goes in for each row after "None", even an empty one, to keep rows and ids in step.
    ids.push_back(id);
    // Compared exactly. The id is already in the vector, so its new size is the row number: the
    // third set gives 3. If ids repeat, the last one is chosen.
    if (select && !select->empty() && *select == id)
      selection = static_cast<int>(ids.size() - first);
  }
  if (select && !select->empty() && selection == 0) {
    // An id that names no set stays visible and chosen, just after "None".
    combo->InsertString(1, *select);
    // The id goes in ahead of the sets just as its row did, so each set moves down by one in both
    // places.
    ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(first), *select);
    selection = 1;
  }
  combo->SetCurSel(selection);
  return true;
}

bool GetMappedFieldIndex(const ComboBox* combo, int position, std::string* buffer) {
  if (!combo || !buffer || position < 0) return false;
  std::int64_t sum = 0;
  // For dimensions 1, 4 and 2, position 2 gives 1 + 4 = "5" and position 0 gives "0". This is the
  // reverse of the search in InitMappedFieldList.
  for (int i = 0; i < position && i < combo->GetCount(); ++i) sum += combo->GetItemData(i);
  *buffer = std::to_string(sum);
  return true;
}

// --- the add dialog ----------------------------------------------------------------

CNewClassDialog::CNewClassDialog(CIDSCfgClass* node) : Dialog(kAddTemplate), m_pNode(node) {
  // Each change of the threshold text decides anew whether OK is available.
  MapCommand(IDC_CLASS_THRESHOLD, EN_CHANGE, [this] { UpdateOk(); });
}

INT_PTR CNewClassDialog::DoModal(HWND parent, CClassElem* elem) {
  if (!elem) return 0;
  // Only the pointer is kept, so the element must outlive the modal run. OnOK writes through it,
  // and the test above ensures that it is not null.
  m_pElem = elem;
  m_excludeSetIds.clear();
  SetOwner(parent);
  return Dialog::DoModal();
}

// Any text enables OK; whether it is a number is tested only when OK is pressed.
void CNewClassDialog::UpdateOk() {
  ::EnableWindow(::GetDlgItem(hwnd(), IDOK),
                 ::GetWindowTextLength(::GetDlgItem(hwnd(), IDC_CLASS_THRESHOLD)) > 0);
}

BOOL CNewClassDialog::OnInitDialog() {
  Item<qm::ui::Edit>(IDC_CLASS_THRESHOLD)->LimitText(kThresholdLimit);
  // The result is not needed: if the fields could not be read, no row is chosen and OnOK leaves
  // the dialog open.
  InitMappedFieldList(ConnectInfoOf(m_pNode), Item<ComboBox>(IDC_CLASS_FIELD), nullptr);
  InitExcludeSetList(ConnectInfoOf(m_pNode), Item<ComboBox>(IDC_CLASS_EXCLUDE_SET),
                     m_excludeSetIds, nullptr);
  HideAllowBox(*this);
  UpdateOk();
  return TRUE;
}

void CNewClassDialog::OnOK() {
  // The caller's element is written directly, but only when all the input reads, so a rejected
  // attempt or Cancel leaves it unchanged.
  switch (ReadElement(*this, m_excludeSetIds, true, *m_pElem)) {
    case Read::kBadThreshold:
      ShowErrorBox(hwnd(), IDS_INVALID_THRESHOLD);
      return;
    case Read::kNoField:
      return;
    case Read::kOk:
      // The value 1 is what the node's add command tests for before it stores the element.
      EndDialog(1);
      return;
  }
}

// --- the property page -------------------------------------------------------------

CIDSItemClassPage::CIDSItemClassPage(CIDSCfgClass* node, LONG_PTR handle, const CClassElem& elem,
                                     bool ownsHandle, const std::string& title)
    : CSnapInPropertyPage(kPageTemplate, title, handle, ownsHandle), m_pNode(node), m_elem(elem) {
  MapCommand(IDC_CLASS_THRESHOLD, EN_CHANGE, [this] {
    // Setting the text during initialisation also raises this notification; without the flag the
    // page would count as modified as soon as it opened.
    if (!m_initialising) SetModified();
  });
}

BOOL CIDSItemClassPage::OnInitDialog() {
  m_initialising = true;
  Item<qm::ui::Edit>(IDC_CLASS_THRESHOLD)->LimitText(kThresholdLimit);
  ::SetDlgItemText(hwnd(), IDC_CLASS_THRESHOLD, m_elem.threshold.c_str());
  ::CheckDlgButton(hwnd(), IDC_CLASS_ALLOW, m_elem.allow ? BST_CHECKED : BST_UNCHECKED);
  // The box has just been given the element's flag, so reading it back after hiding it yields the
  // same value.
  HideAllowBox(*this);
  InitMappedFieldList(ConnectInfoOf(m_pNode), Item<ComboBox>(IDC_CLASS_FIELD), &m_elem.index);
  m_excludeSetIds.clear();
  // Remembered for OnApply. With unread sets the list has no rows, and reading it would replace
  // the element's exclude set with none.
  m_excludeSetsRead = InitExcludeSetList(ConnectInfoOf(m_pNode),
                                         Item<ComboBox>(IDC_CLASS_EXCLUDE_SET), m_excludeSetIds,
                                         &m_elem.excludeSetId);
  m_initialising = false;
  return TRUE;
}

BOOL CIDSItemClassPage::OnApply() {
  // The page's copy stays as the row was opened; each apply starts from it.
  CClassElem changed = m_elem;
  // Sets that could not be read leave the element's exclude set as it was.
  switch (ReadElement(*this, m_excludeSetIds, m_excludeSetsRead, changed)) {
    case Read::kBadThreshold:
      ShowErrorBox(hwnd(), IDS_INVALID_THRESHOLD);
      return FALSE;
    case Read::kNoField:
      return FALSE;
    case Read::kOk:
      break;
  }
  // Without a node, or before its records exist, the apply fails with the same message as a
  // refused change.
  CClass* records = m_pNode ? m_pNode->Records() : nullptr;
  const HRESULT hr = records ? records->ChangeItem(&changed) : E_UNEXPECTED;
  if (FAILED(hr)) {
    console::ShowMessageBox(hwnd(), "Operation failed!", kProductName8,
                            MB_OK | MB_ICONERROR | MB_TASKMODAL);
    // FALSE refuses the apply, so the user's input is not taken as saved.
    return FALSE;
  }
  // Tells the console of the change, which brings the node to OnPropChange, where the list is read
  // again. That handler ignores the parameter, so 0 will do.
  PropertyChangeNotify(0);
  return TRUE;
}

}  // namespace Helpers_CfgClass
