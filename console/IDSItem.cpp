/*
 * Implements the behaviour that the scope nodes share, plus the helpers they use to reach the
 * console. Console events enter through Notify, which finds the IConsole and passes it to a
 * virtual handler; most handlers answer E_NOTIMPL until a derived node overrides them. A node's
 * scope and result records carry its own address, and text is asked for by callback, so display
 * requests come back to the node. ExpandChildren ties the tree together: it stores the scope id
 * that SelectOwnScopeItem uses and inserts the children beneath it.
 */
#include "console/IDSItem.h"

#include <sys/stat.h>

#include <cstring>

#include "Common/foundation/ProLogger.h"
#include "console/IDS.h"
#include "console/resource.h"
#include "console/resources.h"
#include "platform/base/paths.h"
#include "platform/base/module_path.h"
#include "platform/base/text.h"

// {5773AF16-74C4-40A9-BA63-9E82DC711899}
const CLSID CLSID_IDS = {
    0x5773AF16, 0x74C4, 0x40A9, {0xBA, 0x63, 0x9E, 0x82, 0xDC, 0x71, 0x18, 0x99}};
// {66D21EED-A0A1-4DE5-8565-7AE8EFD13A6E}
const CLSID CLSID_IDSAbout = {
    0x66D21EED, 0xA0A1, 0x4DE5, {0x85, 0x65, 0x7A, 0xE8, 0xEF, 0xD1, 0x3A, 0x6E}};
// {3FC7E580-20BF-4C89-B511-FD5E548EE28C}
const GUID LIBID_PILOTDECKLib = {
    0x3FC7E580, 0x20BF, 0x4C89, {0xB5, 0x11, 0xFD, 0x5E, 0x54, 0x8E, 0xE2, 0x8C}};

HRESULT IChildSupporter::OnChildCommand(CSnapInObjectRootBase*, LONG, IDataObject*) {
  return E_NOTIMPL;
}

const SnapinFormats& Formats() {
  // The initializers follow the field order of SnapinFormats, so a reordered field needs the same
  // move here. The static makes registration happen once, on first use.
  static const SnapinFormats formats = {
      qm::mmc::ClipboardFormat(CCF_NODETYPE),      qm::mmc::ClipboardFormat(CCF_SZNODETYPE),
      qm::mmc::ClipboardFormat(CCF_DISPLAY_NAME),  qm::mmc::ClipboardFormat(CCF_SNAPIN_CLASSID),
      qm::mmc::ClipboardFormat(CCF_GETOBJECTDATA),
      qm::mmc::ClipboardFormat(CCF_MMC_MULTISELECT_DATAOBJECT)};
  return formats;
}

CIDSItemBase* NodeOf(IDataObject* pDataObject, DATA_OBJECT_TYPES* pType) {
  CSnapInItem* item = nullptr;
  DATA_OBJECT_TYPES type = CCT_UNINITIALIZED;
  if (!pDataObject || IS_SPECIAL_DATAOBJECT(pDataObject)) return nullptr;
  if (FAILED(CSnapInItem::GetDataClass(pDataObject, &item, &type)) || !item) return nullptr;
  // The type is written before the cast, so it may be set even when the result is null. Callers
  // must test the returned pointer, not the type.
  if (pType) *pType = type;
  return dynamic_cast<CIDSItemBase*>(item);
}

std::vector<CIDSItemBase*> ChildPointers(const ChildList& children) {
  std::vector<CIDSItemBase*> out;
  // The pointers are borrowed: they hold only while the ChildList keeps its nodes.
  for (const auto& child : children) out.push_back(child.get());
  return out;
}

CIDSItemBase::CIDSItemBase() = default;

// By the time this runs the derived part is already destroyed, so ForgetNode can use the pointer
// to identify the node but not to reach derived behaviour.
CIDSItemBase::~CIDSItemBase() { CIDSComponent::ForgetNode(this); }

void CIDSItemBase::InitRecords(int image, int children) {
  // The child count is given, so a node without children shows no expand
  // button before its first expand.
  m_scopeDataItem.mask = SDI_STR | SDI_IMAGE | SDI_OPENIMAGE | SDI_PARAM | SDI_CHILDREN;
  m_scopeDataItem.displayname = MMC_CALLBACK;
  m_scopeDataItem.nImage = image;
  m_scopeDataItem.nOpenImage = image;
  m_scopeDataItem.cChildren = children;
  // Both records hold the node's raw address, so a node must stay at one place in memory while the
  // console knows it. ChildList keeps nodes behind unique_ptr, so growth of the vector doesn't
  // move them.
  m_scopeDataItem.lParam = reinterpret_cast<LPARAM>(this);
  m_resultDataItem.mask = RDI_STR | RDI_IMAGE | RDI_PARAM;
  m_resultDataItem.str = MMC_CALLBACK;
  m_resultDataItem.nImage = image;
  m_resultDataItem.lParam = reinterpret_cast<LPARAM>(this);
}

void CIDSItemBase::SetMenu(int menuId) {
  m_pMenu = console::LoadMenuResource(menuId);
  m_menuStatusText = &console::MenuStatusText;
}

namespace {

// The console a node's operation runs against: the component data's when
// there is one, otherwise the component's. Both are this snap-in's.
IConsole* ConsoleOf(IComponentData* pComponentData, IComponent* pComponent) {
  if (pComponentData) return static_cast<CIDS*>(pComponentData)->Console();
  if (pComponent) return static_cast<CIDSComponent*>(pComponent)->Console();
  return nullptr;
}

}  // namespace

HRESULT CIDSItemBase::Notify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param,
                             IComponentData* pComponentData, IComponent* pComponent,
                             DATA_OBJECT_TYPES) {
  IConsole* console = ConsoleOf(pComponentData, pComponent);
  switch (event) {
    case MMCN_ADD_IMAGES:
      return OnAddImages(reinterpret_cast<IImageList*>(arg), param, console);
    case MMCN_DBLCLICK: return OnDblClick(console);
    case MMCN_DELETE: return OnDelete(console);
    case MMCN_EXPAND: return OnExpand(arg, param, console);
    case MMCN_PROPERTY_CHANGE: return OnPropChange(console, param);
    case MMCN_REFRESH: return OnRefresh(console);
    // The low word tells whether a scope item is meant, the high word whether it is being
    // selected. An arg of 0x00010001 gives bScope 1 and bSelect 1; 0x00000001 is the same scope
    // item losing its selection.
    case MMCN_SELECT: return OnSelect(LOWORD(arg), HIWORD(arg), console);
    case MMCN_SHOW: return OnShow(arg, param, console);
    case MMCN_VIEW_CHANGE: return OnViewChange(arg, param, console);
    case MMCN_CONTEXTHELP: return OnContextHelp(console, m_bstrDisplayName);
    default: return E_NOTIMPL;
  }
}

HRESULT CIDSItemBase::GetResultPaneInfo(RESULTDATAITEM* pResultDataItem) {
  if (!pResultDataItem) return E_POINTER;
  // The mask says which fields the console wants; the others are left as they came. The text goes
  // through the virtual GetResultPaneColInfo, so a node with several columns overrides just that.
  if (pResultDataItem->mask & RDI_STR)
    pResultDataItem->str = GetResultPaneColInfo(pResultDataItem->nCol);
  if (pResultDataItem->mask & RDI_IMAGE) pResultDataItem->nImage = m_scopeDataItem.nImage;
  return S_OK;
}

HRESULT CIDSItemBase::FillData(CLIPFORMAT cf, LPSTREAM pStream) {
  const SnapinFormats& f = Formats();
  if (cf == f.nodeType) return qm::mmc::WriteBytes(pStream, &NodeType(), sizeof(GUID));
  if (cf == f.szNodeType) return qm::mmc::WriteText(pStream, SzNodeType());
  // This format carries the product name, the same for each node, and not m_bstrDisplayName.
  if (cf == f.displayName) return qm::mmc::WriteText(pStream, kProductName);
  if (cf == f.snapinClassId) return qm::mmc::WriteBytes(pStream, &CLSID_IDS, sizeof(CLSID));
  return DV_E_CLIPFORMAT;
}

// Returns the buffer inside m_bstrDisplayName without a copy, so the pointer goes stale when the
// name is reassigned or the node is deleted.
LPOLESTR CIDSItemBase::GetResultPaneColInfo(int) { return m_bstrDisplayName; }

HRESULT CIDSItemBase::OnShow(LPARAM, LPARAM, IConsole*) { return E_NOTIMPL; }
HRESULT CIDSItemBase::OnExpand(LPARAM, LPARAM, IConsole*) { return E_NOTIMPL; }
HRESULT CIDSItemBase::OnAddImages(IImageList* pImageList, LPARAM, IConsole*) {
  return AddSnapinImages(pImageList);
}
HRESULT CIDSItemBase::OnDblClick(IConsole*) { return E_NOTIMPL; }
HRESULT CIDSItemBase::OnSelect(BOOL, BOOL, IConsole*) { return E_NOTIMPL; }
HRESULT CIDSItemBase::OnDelete(IConsole*) { return E_NOTIMPL; }
HRESULT CIDSItemBase::OnPropChange(IConsole*, LPARAM) { return E_NOTIMPL; }
HRESULT CIDSItemBase::OnRefresh(IConsole*) { return E_NOTIMPL; }

HRESULT CIDSItemBase::OnViewChange(LPARAM, LPARAM, IConsole* pConsole) {
  CComPtr<IResultData> result = QueryResultData(pConsole);
  if (!result) return E_UNEXPECTED;
  return result->DeleteAllRsltItems();
}

HRESULT CIDSItemBase::OnContextHelp(IConsole* pConsole, const _bstr_t& displayName) {
  return ShowHelpTopic(pConsole, displayName);
}

bool CIDSItemBase::CheckResultViewUrl(std::u16string& url) {
  static constexpr std::u16string_view kPrefix = u"file://";
  if (url.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  const std::string path = qm::Utf16ToUtf8(std::u16string_view(url).substr(kPrefix.size()));
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  url = qm::Utf8ToUtf16("res://" + SnapinModulePath() + "/empty.html");
  return false;
}

HRESULT CIDSItemBase::SelectOwnScopeItem(IConsole* pConsole) {
  if (!pConsole) return E_POINTER;
  return pConsole->SelectScopeItem(m_scopeDataItem.ID);
}

HRESULT CIDSItemBase::ShowWithoutSortHeader(LPARAM selecting, IConsole* pConsole) {
  if (!selecting) return E_NOTIMPL;
  // A console without a result view isn't an error here: the style is left alone and the answer is
  // still S_OK.
  if (CComPtr<IResultData> result = QueryResultData(pConsole))
    result->ModifyViewStyle(MMC_NOSORTHEADER, 0);
  return S_OK;
}

HRESULT CIDSItemBase::ExpandChildren(const std::vector<CIDSItemBase*>& children, LPARAM expanding,
                                     LPARAM scopeItem, IConsole* pConsole) {
  // Stored before anything can fail, and on a collapse too, because SelectOwnScopeItem and ScopeId
  // depend on it.
  m_scopeDataItem.ID = static_cast<HSCOPEITEM>(scopeItem);
  CComPtr<IConsoleNameSpace> nameSpace = QueryAs<IConsoleNameSpace>(pConsole);
  if (!nameSpace) return E_UNEXPECTED;
  HSCOPEITEM child = 0;
  MMC_COOKIE cookie = 0;
  // Clears what an earlier expand inserted, otherwise a second expand would show the children
  // twice. FALSE keeps the parent item itself and removes just what is below it.
  if (SUCCEEDED(nameSpace->GetChildItem(m_scopeDataItem.ID, &child, &cookie)) && child)
    nameSpace->DeleteItem(m_scopeDataItem.ID, FALSE);
  if (!expanding) return S_OK;
  HRESULT hr = S_FALSE;
  for (CIDSItemBase* node : children) {
    // The parent's id must be in the child's record before InsertItem reads it. InsertItem writes
    // the new item's id back into the same record, which is why the record itself is passed and
    // not a copy.
    node->m_scopeDataItem.relativeID = m_scopeDataItem.ID;
    hr = nameSpace->InsertItem(&node->m_scopeDataItem);
  }
  return hr;
}

// ---- shared functions --------------------------------------------------------

CComPtr<IConsole> GetConsoleFromRoot(CSnapInObjectRootBase* pObj) {
  if (!pObj) return nullptr;
  if (pObj->m_nType == 1) return static_cast<CIDS*>(pObj)->Console();
  return static_cast<CIDSComponent*>(pObj)->Console();
}

CComPtr<IResultData> QueryResultData(IUnknown* pUnknown) {
  // Accepts either an object that offers IResultData itself or a console, whose current result
  // view is then asked for it.
  if (CComPtr<IResultData> result = QueryAs<IResultData>(pUnknown)) return result;
  CComPtr<IConsole> console = QueryAs<IConsole>(pUnknown);
  CComPtr<IUnknown> view;
  if (console && SUCCEEDED(console->QueryResultView(&view)) && view)
    return QueryAs<IResultData>(view);
  return nullptr;
}

HWND MainWindowOf(IConsole* pConsole) {
  HWND window = nullptr;
  if (pConsole) pConsole->GetMainWindow(&window);
  return window;
}

std::string HelpFilePath() {
  return qm::ModuleFolder() + "/HELP/" + console::LoadString8(IDS_HELP_FILE);
}

// The display name is ignored, so each node that relies on this function opens the same topic.
HRESULT ShowHelpTopic(IConsole* pConsole, const _bstr_t&) {
  CComPtr<IDisplayHelp> help = QueryAs<IDisplayHelp>(pConsole);
  if (!help) return E_NOINTERFACE;
  const std::u16string topic = qm::Utf8ToUtf16(HelpFilePath() + "::/Documentation.htm");
  // The size counts the terminating null, which the copy below includes: a topic of 10 characters
  // takes 22 bytes.
  auto* text = static_cast<char16_t*>(CoTaskMemAlloc((topic.size() + 1) * sizeof(char16_t)));
  if (!text) return E_OUTOFMEMORY;
  std::memcpy(text, topic.c_str(), (topic.size() + 1) * sizeof(char16_t));
  const HRESULT hr = help->ShowTopic(text);
  CoTaskMemFree(text);
  return hr;
}

HRESULT AddSnapinImages(IImageList* pImageList) {
  if (!pImageList) return E_POINTER;
  const qm::mmc::Bitmap* small = console::LoadBitmapResource(IDB_STRIP_16);
  const qm::mmc::Bitmap* large = console::LoadBitmapResource(IDB_STRIP_32);
  if (!small || !large) return E_FAIL;
  // Both strips are loaded before this call, so the list is not touched when one is missing. They
  // start at index 0, so a node's nImage is a position in the strip.
  return pImageList->ImageListSetStrip(small, large, 0, 0xFFFF00);
}

// The comparison is exact and case-sensitive: "allow" becomes "1" and returns as "allow", while
// "Allow" becomes "255" and returns as "deny".
std::string AllowToWeightText(const std::string& text) { return text == "allow" ? "1" : "255"; }
std::string WeightToAllowText(const std::string& text) { return text == "1" ? "allow" : "deny"; }

std::string SnapinModulePath() {
  // Looks the module up by the address of a function inside it, which yields the library holding
  // this code even when another program has loaded it.
  return qm::ModulePathOf(reinterpret_cast<const void*>(&SnapinModulePath));
}
