#include "console/IDSItemRoot.h"

#include <algorithm>
#include <utility>

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/foundation/ProLogger.h"
#include "console/IDS.h"
#include "console/helpers.h"
#include "console/resource.h"
#include "platform/base/machine_names.h"
#include "platform/ui/pickers.h"

namespace console {
namespace {

AboutBox& BoundAbout() {
  static AboutBox box;
  return box;
}
CNewComputerDlg::Runner& BoundRunner() {
  static CNewComputerDlg::Runner runner;
  return runner;
}

}  // namespace

AboutBox BindAboutBox(AboutBox box) { return std::exchange(BoundAbout(), std::move(box)); }

}  // namespace console

// ---- the root node ------------------------------------------------------------

CIDSItemRoot::CIDSItemRoot() {
  InitRecords(IMG_ROOT, 1);
  SetMenu(IDR_MENU_ROOT);
  char name[256] = {};
  DWORD size = sizeof name;
  CONNECTINFO local;
  if (GetComputerNameA(name, &size)) local.machine = name;
  AddComputer(local);
  m_bDirty = 0;
}

CIDSItemRoot::~CIDSItemRoot() = default;

std::span<const CIDSItemRoot::CommandEntry> CIDSItemRoot::CommandMap() {
  static const CommandEntry map[] = {{ID_NEW_SERVER, &CIDSItemRoot::OnNewServer},
                                     {ID_ABOUT, &CIDSItemRoot::OnAbout}};
  return map;
}

CIDSItemComputer* CIDSItemRoot::AddComputer(const CONNECTINFO& connectInfo) {
  m_computers.push_back(std::make_unique<CIDSItemComputer>(this, connectInfo));
  return m_computers.back().get();
}

void CIDSItemRoot::ClearComputers() { m_computers.clear(); }

void CIDSItemRoot::RemoveComputer(CIDSItemComputer* pComputer) {
  const auto it = std::find_if(m_computers.begin(), m_computers.end(),
                               [pComputer](const auto& c) { return c.get() == pComputer; });
  if (it == m_computers.end()) return;
  std::unique_ptr<CIDSItemComputer> gone = std::move(*it);
  m_computers.erase(it);
  SetDirty();
}

HRESULT CIDSItemRoot::OnShow(LPARAM selecting, LPARAM, IConsole* pConsole) {
  return ShowWithoutSortHeader(selecting, pConsole);
}

HRESULT CIDSItemRoot::OnExpand(LPARAM expanding, LPARAM scopeItem, IConsole* pConsole) {
  std::vector<CIDSItemBase*> children;
  for (const auto& c : m_computers) children.push_back(c.get());
  return ExpandChildren(children, expanding, scopeItem, pConsole);
}

HRESULT CIDSItemRoot::OnDblClick(IConsole* pConsole) { return SelectOwnScopeItem(pConsole); }

HRESULT CIDSItemRoot::EmptyPagesFor(DATA_OBJECT_TYPES type) {
  return type == CCT_SCOPE || type == CCT_RESULT ? S_OK : S_FALSE;
}

// The page is empty: the sheet gets no page of ours, and the notify handle
// is ended here as the page would end it.
HRESULT CIDSItemRoot::CreateEmptyPage(LPPROPERTYSHEETCALLBACK, LONG_PTR handle,
                                      DATA_OBJECT_TYPES type) {
  if (type != CCT_SCOPE && type != CCT_RESULT) return E_UNEXPECTED;
  if (handle) MMCFreeNotifyHandle(handle);
  return S_OK;
}

HRESULT CIDSItemRoot::QueryPagesFor(DATA_OBJECT_TYPES type) { return EmptyPagesFor(type); }

HRESULT CIDSItemRoot::CreatePropertyPages(LPPROPERTYSHEETCALLBACK lpProvider, LONG_PTR handle,
                                          IUnknown*, DATA_OBJECT_TYPES type) {
  return CreateEmptyPage(lpProvider, handle, type);
}

HRESULT CIDSItemRoot::OnNewServer(bool& bHandled, CSnapInObjectRootBase* pObj) {
  bHandled = true;
  CComPtr<IConsole> console = GetConsoleFromRoot(pObj);
  const HWND owner = MainWindowOf(console);
  CNewComputerDlg dialog;
  if (dialog.DoModal(owner) != IDOK) return S_OK;
  CIDSAdminConfig admin;
  if (FAILED(admin.GetAdminConfig(&dialog.connectInfo)) || !admin.Init()) {
    ShowErrorBox(owner, IDS_NOT_ACCESSIBLE);
    return S_OK;
  }
  CIDSItemComputer* computer = AddComputer(dialog.connectInfo);
  SetDirty();
  computer->m_scopeDataItem.relativeID = m_scopeDataItem.ID;
  CComPtr<IConsoleNameSpace> nameSpace = QueryAs<IConsoleNameSpace>(console);
  if (nameSpace && m_scopeDataItem.ID)
    nameSpace->InsertItem(&computer->m_scopeDataItem);
  return S_OK;
}

HRESULT CIDSItemRoot::OnAbout(bool& bHandled, CSnapInObjectRootBase* pObj) {
  bHandled = true;
  const HWND owner = MainWindowOf(GetConsoleFromRoot(pObj));
  std::string text = AboutDialogText();
  if (text.size() > 260) text.resize(260);
  if (const auto& box = console::BoundAbout())
    box(owner, text);
  else
    g_Logger.logEvent(ProLogger::eInformation, "About: %s", text.c_str());
  return S_OK;
}

// ---- the New Computer dialog ----------------------------------------------------

void CNewComputerDlg::OnInitDialog() {
  optionsShown = true;
  OnOptions();
}

bool CNewComputerDlg::OnOK(HWND self) {
  connectInfo.machine = machineText;
  connectInfo.user = userText;
  connectInfo.password = passwordText;
  if (machineText.empty()) {
    console::ShowMessageBox(self, "Computer Name or IP address required!", "New Computer",
                            MB_ICONWARNING);
    return false;
  }
  return true;
}

void CNewComputerDlg::OnOptions() {
  optionsShown = !optionsShown;
  windowHeight = optionsShown ? kExpandedHeight : kCollapsedHeight;
  optionsButtonText = optionsShown ? "Options <<" : "Options >>";
}

void CNewComputerDlg::OnBrowse(HWND self) {
  qm::ui::ComputerRequest request;
  request.owner = self;
  request.title = "Select Computer";
  request.initial = machineText;
  if (const auto chosen = qm::ui::RunComputerPicker(request); chosen && !chosen->empty())
    machineText = *chosen;
}

int CNewComputerDlg::DoModal(HWND) {
  OnInitDialog();
  const Runner& runner = console::BoundRunner();
  if (!runner) {
    g_Logger.logEvent(ProLogger::eInformation, "New Computer: no dialog is available");
    return IDCANCEL;
  }
  return runner(*this);
}

CNewComputerDlg::Runner CNewComputerDlg::Bind(Runner runner) {
  return std::exchange(console::BoundRunner(), std::move(runner));
}
