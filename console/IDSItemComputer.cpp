/*
 * Puts one server into the scope tree and runs the operations offered on it. The node keeps its
 * own copy of the connection record, and its three children and each command work through a
 * pointer to that copy. Commands arrive by two routes: the node's own menu goes through
 * CommandMap, while the security mode entries are built by AddResultMenuItems and carried out by
 * OnResultMenuCommand, both from the kModes table. Each operation opens its own CIDSAdminConfig,
 * so no connection is held between calls.
 */
#include "console/IDSItemComputer.h"

#include <utility>

#include "Common/admin/attempt_policy.h"
#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "console/IDSItemConfig.h"
#include "console/IDSItemDB.h"
#include "console/IDSItemLog.h"
#include "console/IDSItemRoot.h"
#include "console/ImportIISLog.h"
#include "console/PolicyManager.h"
#include "console/helpers.h"
#include "console/resource.h"
#include "console/resources.h"

namespace console {
namespace {

ImportDialogFunction& BoundImport() {
  // A function-local static, so it exists on first use whatever the order in which other globals
  // are initialized.
  static ImportDialogFunction dialog;
  return dialog;
}

}  // namespace

ImportDialogFunction BindImportDialog(ImportDialogFunction dialog) {
  // Hands back the previous binding so that a caller can restore it later. Binding an empty
  // function brings the built-in dialog back, since OnImportIISLog tests for one.
  return std::exchange(BoundImport(), std::move(dialog));
}

}  // namespace console

CIDSItemComputer::CIDSItemComputer(CIDSItemRoot* pRoot, const CONNECTINFO& connectInfo)
    : m_pRoot(pRoot), m_connectInfo(connectInfo) {
  m_bstrDisplayName = _bstr_t(m_connectInfo.machine);
  // The count must match the number of children added below, because the console decides from it
  // whether to show an expand button.
  InitRecords(IMG_COMPUTER, 3);
  SetMenu(IDR_MENU_COMPUTER);
  // The children get the address of the member and not of the constructor's argument, which may be
  // gone once construction ends.
  m_children.push_back(std::make_unique<CIDSItemConfig>(&m_connectInfo));
  m_children.push_back(std::make_unique<CIDSItemDB>(&m_connectInfo));
  m_children.push_back(std::make_unique<CIDSItemLog>(&m_connectInfo));
}

// The children point at the record: they go first.
CIDSItemComputer::~CIDSItemComputer() { m_children.clear(); }

std::span<const CIDSItemComputer::CommandEntry> CIDSItemComputer::CommandMap() {
  static const CommandEntry map[] = {
      {ID_PURGE_ALERTS, &CIDSItemComputer::OnApplyToAllComputers},
      {ID_IMPORT_IIS_LOG, &CIDSItemComputer::OnImportIISLog}};
  return map;
}

HRESULT CIDSItemComputer::OnShow(LPARAM selecting, LPARAM, IConsole* pConsole) {
  return ShowWithoutSortHeader(selecting, pConsole);
}

HRESULT CIDSItemComputer::OnExpand(LPARAM expanding, LPARAM scopeItem, IConsole* pConsole) {
  return ExpandChildren(ChildPointers(m_children), expanding, scopeItem, pConsole);
}

HRESULT CIDSItemComputer::OnSelect(BOOL, BOOL bSelect, IConsole* pConsole) {
  if (bSelect && pConsole) {
    CComPtr<IConsoleVerb> verb;
    // The console offers Delete for an item only when the verb is enabled, and OnDelete is reached
    // through it. Nothing is done on deselection.
    if (SUCCEEDED(pConsole->QueryConsoleVerb(&verb)) && verb)
      verb->SetVerbState(MMC_VERB_DELETE, ENABLED, TRUE);
  }
  return S_OK;
}

HRESULT CIDSItemComputer::OnDelete(IConsole* pConsole) {
  // Asked first (No is the default); the root's "New Server to Defend..."
  // adds the computer back.
  const std::string question =
      "Remove " + m_connectInfo.machine +
      " from this console?\n\nIts service, rules and data stay as they are; \"New Server to "
      "Defend...\" on Quillmarch NX adds it back.";
  // Any answer but Yes leaves both the tree and the root's list as they were, and S_FALSE reports
  // that nothing was deleted.
  if (console::ShowMessageBox(MainWindowOf(pConsole), question, kProductName8,
                              MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_TASKMODAL) != IDYES)
    return S_FALSE;
  CComPtr<IConsoleNameSpace> nameSpace = QueryAs<IConsoleNameSpace>(pConsole);
  // The scope item has to go first: its record points at this node and its id is read from this
  // node, which RemoveComputer destroys. TRUE removes the item together with its sub-tree, unlike
  // the FALSE in ExpandChildren. An id of 0 means there is no item to remove.
  if (nameSpace && m_scopeDataItem.ID)
    nameSpace->DeleteItem(m_scopeDataItem.ID, TRUE);
  m_pRoot->RemoveComputer(this);  // deletes this node
  return S_OK;
}

HRESULT CIDSItemComputer::OnDblClick(IConsole* pConsole) { return SelectOwnScopeItem(pConsole); }

HRESULT CIDSItemComputer::QueryPagesFor(DATA_OBJECT_TYPES type) {
  return CIDSItemRoot::EmptyPagesFor(type);
}

HRESULT CIDSItemComputer::CreatePropertyPages(LPPROPERTYSHEETCALLBACK lpProvider, LONG_PTR handle,
                                              IUnknown*, DATA_OBJECT_TYPES type) {
  return CIDSItemRoot::CreateEmptyPage(lpProvider, handle, type);
}

// Works on this node's server alone, whatever the name suggests. Leaving bHandled true makes
// Command return this result and look at no further entry.
HRESULT CIDSItemComputer::OnApplyToAllComputers(bool& bHandled, CSnapInObjectRootBase* pObj) {
  bHandled = true;
  CComPtr<IConsole> console = GetConsoleFromRoot(pObj);
  check_NE_error(console, E_POINTER);
  const HWND owner = MainWindowOf(console);
  if (console::ShowMessageBox(owner, "Purge SAL DB to last 1000 items?", kProductName8,
                              MB_YESNO) != IDYES)
    return S_OK;
  CIDSAdminConfig admin;
  admin.GetAdminConfig(&m_connectInfo);
  if (FAILED(admin.PurgeSALDB(1000)))
    console::ShowMessageBox(owner, "Purge failed", kProductName8, MB_OK | MB_ICONWARNING);
  else
    console::ShowMessageBox(owner, "SAL DB proceeded ok.", kProductName8, MB_OK);
  return S_OK;
}

HRESULT CIDSItemComputer::OnImportIISLog(bool& bHandled, CSnapInObjectRootBase* pObj) {
  bHandled = true;
  CIDSAdminConfig admin;
  if (FAILED(admin.GetAdminConfig(&m_connectInfo))) return S_OK;
  const HWND owner = MainWindowOf(GetConsoleFromRoot(pObj));
  // Either dialog borrows the client, which lives on this stack frame, so a bound function must
  // not keep the reference after it returns.
  if (const auto& dialog = console::BoundImport()) {
    dialog(admin, owner);
  } else {
    IISLog::CImportIISLog import(&admin, owner);
    import.DoModal();
  }
  return S_OK;
}

namespace {

// The mode items and what each writes.
struct ModeCommand {
  LONG id;
  const char16_t* name;
  int protect;
  int mode;
  bool inactive;  // the intrusion-attempt actions switch to notification only
};
// The two monitoring rows share mode 1 and differ in protect, so neither value identifies a row
// alone. CurrentModeCommand is the reverse lookup and has to change along with this table.
constexpr ModeCommand kModes[] = {
    {ID_TRAINING_MODE, u"Training Mode", 1, 2, true},
    {ID_MONITORING_INACTIVE, u"Monitoring - Inactive", 0, 1, true},
    {ID_MONITORING_ACTIVE, u"Monitoring - Active", 1, 1, false},
};

// The command of the current mode, 0 for none.
LONG CurrentModeCommand(int mode, int protect) {
  // Training is recognised by the mode alone, whatever protect holds. With mode 1, protect 1 gives
  // Monitoring - Active, and any other value gives Monitoring - Inactive.
  if (mode == 2) return ID_TRAINING_MODE;
  if (mode == 1) return protect == 1 ? ID_MONITORING_ACTIVE : ID_MONITORING_INACTIVE;
  return 0;
}

HRESULT AddItem(LPCONTEXTMENUCALLBACK callback, const char16_t* name, LONG id, LONG point,
                LONG flags) {
  // The item structure takes writable pointers, hence the local copy of the literal. One string
  // serves as both name and status text, and it lives only until this function returns.
  std::u16string text(name);
  CONTEXTMENUITEM item{text.data(), text.data(), id, point, flags, 0};
  return callback->AddItem(&item);
}

}  // namespace

HRESULT CIDSItemComputer::AddResultMenuItems(LPCONTEXTMENUCALLBACK piCallback, LONG*) {
  if (!piCallback) return E_POINTER;
  CIDSAdminConfig admin;
  const HRESULT connected = admin.GetAdminConfig(&m_connectInfo);
  if (FAILED(connected)) return connected;
  const LONG current = CurrentModeCommand(admin.GetMode(), admin.GetProtect());
  // The popup comes first because its id is the insertion point under which the mode entries are
  // placed.
  HRESULT hr = AddItem(piCallback, u"Security Mode", ID_SECURITY_MODE,
                       CCM_INSERTIONPOINTID_PRIMARY_TOP, MF_POPUP);
  for (const ModeCommand& m : kModes) {
    hr = AddItem(piCallback, m.name, m.id, ID_SECURITY_MODE, m.id == current ? MF_CHECKED : 0);
    if (FAILED(hr)) break;
  }
  hr = AddItem(piCallback, u"", ID_MODE_SEPARATOR, CCM_INSERTIONPOINTID_PRIMARY_TOP, MF_SEPARATOR);
  return hr;
}

HRESULT CIDSItemComputer::OnResultMenuCommand(IConsole* pConsole, LONG lCommandID) {
  const ModeCommand* command = nullptr;
  for (const ModeCommand& m : kModes)
    if (m.id == lCommandID) command = &m;
  // An id outside the table is accepted without connecting to the server.
  if (!command) return S_OK;
  const HWND owner = MainWindowOf(pConsole);
  CIDSAdminConfig admin;
  if (FAILED(admin.GetAdminConfig(&m_connectInfo))) {
    ShowErrorBox(owner, IDS_NOT_ACCESSIBLE);
    return S_OK;
  }
  // The direction the server is in, before anything of it changes.
  const bool wasNoBlocking = attempt_policy::StoredNoBlocking(admin);
  // For Monitoring - Active the steps are SetProtect(1), SwitchAttemptPolicy with inactive false,
  // SetMode(1) and ChangeEAMode(1, 1). Each runs only if the one before it succeeded, so the
  // engine is told last, after the stored values are in place.
  if (!admin.SetProtect(command->protect)) {
    ShowStepFailure(owner, "CIDSItemComputer::OnResultMenuCommand", "SetProtect", E_FAIL);
    return S_OK;
  }
  {
    Policy::CPolicyManager policy(&m_connectInfo);
    if (const HRESULT hr = policy.SwitchAttemptPolicy(wasNoBlocking, command->inactive); FAILED(hr)) {
      ShowStepFailure(owner, "CIDSItemComputer::OnResultMenuCommand", "SwitchAttemptPolicy", hr);
      return S_OK;
    }
  }
  if (!admin.SetMode(command->mode)) {
    ShowStepFailure(owner, "CIDSItemComputer::OnResultMenuCommand", "SetMode", E_FAIL);
    return S_OK;
  }
  if (const HRESULT hr = admin.ChangeEAMode(command->mode, 1); FAILED(hr))
    ShowStepFailure(owner, "CIDSItemComputer::OnResultMenuCommand", "ChangeEAMode", hr);
  return S_OK;
}
