/*
 * Runs the top node of the console tree: it owns the computer nodes, shows and expands them, and
 * carries out the menu commands for a new server and the About box. Each computer is a separate
 * heap object held by a unique_ptr, so the pointers given out stay good while the list grows.
 * Adding through the dialog and removing both set the dirty flag, while AddComputer and
 * ClearComputers leave it alone. The static page helpers need no root object.
 */
#include "console/IDSItemRoot.h"

#include <algorithm>

#include "Common/admin/CIDSAdminConfig.h"
#include "console/dialogs.h"
#include "console/helpers.h"
#include "console/resource.h"
#include "platform/base/machine_names.h"
#include "platform/mmc/property_page.h"

// ---- the root node ------------------------------------------------------------

CIDSItemRoot::CIDSItemRoot() {
  InitRecords(IMG_ROOT, 1);
  SetMenu(IDR_MENU_ROOT);
  char name[256] = {};
  DWORD size = sizeof name;
  CONNECTINFO local;
  // If the name cannot be read, the entry is still added, with `machine` as CONNECTINFO
  // initialises it.
  if (GetComputerNameA(name, &size)) local.machine = name;
  AddComputer(local);
  m_bDirty = 0;
}

CIDSItemRoot::~CIDSItemRoot() = default;

std::span<const CIDSItemRoot::CommandEntry> CIDSItemRoot::CommandMap() {
  // The table is static because the returned span only points at it and must outlive the call.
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
  // Ownership moves to a local first, so the node has already left the list when it is destroyed
  // at the end of the method. A pointer that is not in the list changes nothing and does not set
  // the dirty flag.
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

namespace {

const qm::ui::DialogTemplate kEmptyPageTemplate{IDD_EMPTY_PAGE, "", 252, 218, {}};

// The empty page of the folders, titled with the product's name; it frees
// the notify handle when the sheet deletes it.
class CIDSPage : public CSnapInPropertyPage {
 public:
  explicit CIDSPage(LONG_PTR handle)
      : CSnapInPropertyPage(kEmptyPageTemplate, kProductName8, handle, true) {}
};

}  // namespace

HRESULT CIDSItemRoot::CreateEmptyPage(LPPROPERTYSHEETCALLBACK lpProvider, LONG_PTR handle,
                                      DATA_OBJECT_TYPES type) {
  if (type != CCT_SCOPE && type != CCT_RESULT) return E_UNEXPECTED;
  if (!lpProvider) return E_POINTER;
  auto* page = new CIDSPage(handle);
  const HRESULT hr = lpProvider->AddPage(page->Create());
  // A page the provider did not accept has no sheet to delete it, so it is deleted here.
  if (FAILED(hr)) delete page;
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
  CNewComputerDlg dialog(owner);
  if (dialog.DoModal() != IDOK) return S_OK;
  CIDSAdminConfig admin;
  // The server must answer before it joins the list; on failure the list and the dirty flag stay
  // as they were.
  if (FAILED(admin.GetAdminConfig(&dialog.m_connectInfo)) || !admin.Init()) {
    ShowErrorBox(owner, IDS_NOT_ACCESSIBLE);
    return S_OK;
  }
  CIDSItemComputer* computer = AddComputer(dialog.m_connectInfo);
  SetDirty();
  // The parent's ID has to be in the record before InsertItem reads it. While the root has no ID
  // yet, nothing is inserted, and OnExpand later passes on the whole list, this computer included.
  computer->m_scopeDataItem.relativeID = m_scopeDataItem.ID;
  CComPtr<IConsoleNameSpace> nameSpace = QueryAs<IConsoleNameSpace>(console);
  if (nameSpace && m_scopeDataItem.ID)
    nameSpace->InsertItem(&computer->m_scopeDataItem);
  return S_OK;
}

HRESULT CIDSItemRoot::OnAbout(bool& bHandled, CSnapInObjectRootBase* pObj) {
  bHandled = true;
  CAboutDlg dialog(MainWindowOf(GetConsoleFromRoot(pObj)));
  dialog.DoModal();
  return S_OK;
}
