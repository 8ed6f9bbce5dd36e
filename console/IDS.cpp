/*
 * Connects the management console to the snap-in's tree of nodes, doing little itself beyond
 * finding the node meant and passing the call on. Nodes travel through the console as raw pointers
 * in cookies and lParam values, or inside data objects; a zero cookie or lParam stands for the
 * root in the component data. In a view, GetResultViewType records the shown node, and menus,
 * commands, row data and sorting depend on that record, so it has to come first. The component
 * data also loads and saves the computer list, falling back to names in the registry when the
 * stream holds none.
 */
#include "console/IDS.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/foundation/product_version.h"
#include "console/CfgRequest.h"
#include "console/IDSItemConfigServices.h"
#include "console/IDSItemDB.h"
#include "console/IDSItemLog.h"
#include "console/IDSItemRoot.h"
#include "console/MultiSelectDataObject.h"
#include "console/helpers.h"
#include "console/resource.h"
#include "console/resources.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"

namespace {

// A wide copy of a text in CoTaskMemAlloc memory (null when out of memory).
LPOLESTR AllocText(const std::u16string& text) {
  // The extra unit carries the terminator, which c_str() supplies, so "PC1" takes 4 units or 8
  // bytes. COM task memory lets the receiver free the text with CoTaskMemFree.
  auto* out = static_cast<char16_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
  if (out) std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return out;
}

// The common tail of the about texts: the caller owns what it gets in out, and running out of
// memory is reported as E_OUTOFMEMORY with out left null.
HRESULT ReturnText(const std::string& text, LPOLESTR* out) {
  if (!out) return E_POINTER;
  *out = AllocText(qm::Utf8ToUtf16(text));
  check_NE_error(*out != nullptr, E_OUTOFMEMORY);
  return S_OK;
}

constexpr const char* kConfigurationKey = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";
// Load checks a stream's numbers against these limits before it loops or allocates. The name limit
// counts UTF-16 units with the terminator, so 255 units of text fit.
constexpr std::uint32_t kMaxComputers = 10000;
constexpr std::uint32_t kMaxNameUnits = 256;
// A stream that ends inside a field.
constexpr HRESULT kShortRead = MakeHResult(0x80070026u);  // ERROR_HANDLE_EOF

// A stream may succeed and still deliver fewer bytes than asked, so the count is compared too. A
// short read becomes a failing code of its own, which Load can tell from a real stream error.
HRESULT ReadExactly(IStream* stream, void* buffer, ULONG size) {
  ULONG read = 0;
  const HRESULT hr = stream->Read(buffer, size, &read);
  if (FAILED(hr)) return hr;
  return read == size ? S_OK : kShortRead;
}

// The names of the registry's WebFarmServers (REG_SZ only): nothing when
// it is missing or blank; otherwise its non-empty ";" pieces, as they are.
std::vector<std::string> WebFarmServers() {
  qm::registry::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kConfigurationKey, KEY_READ) != ERROR_SUCCESS) return {};
  DWORD type = 0;
  std::vector<BYTE> data;
  if (key.QueryValue("WebFarmServers", &type, &data) != ERROR_SUCCESS || type != REG_SZ) return {};
  std::string text(data.begin(), data.end());
  // Registry text normally carries its terminator in the data; cutting at the first NUL keeps it
  // out of the last name. Without a NUL, find gives npos and the whole text stays.
  text = text.substr(0, text.find('\0'));
  if (text.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return {};
  std::vector<std::string> names;
  std::size_t start = 0;
  // For "a;;b" the pieces are 0-1 (kept), 2-2 (empty, skipped) and 3-4 (kept); start then becomes
  // 5, past the size of 4, and the loop ends. Taking the smaller of npos and the size lets the
  // last piece end without a ";".
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(';', start), text.size());
    if (end > start) names.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

}  // namespace

// snprintf cuts the text at 511 characters plus the terminator, so long version strings shorten
// the text rather than overrun the buffer.
std::string SnapinDescriptionText() {
  char text[512];
  std::snprintf(text, sizeof text, "%s\r\nVersion: %s    Date: %s\r\n%s", kProductName8,
                qm::productVersion().c_str(), qm::productReleaseDate().c_str(), kCopyright);
  return text;
}

std::string AboutDialogText() {
  char text[512];
  std::snprintf(text, sizeof text, "%s Version: %s    Date: %s\n\n%s", kProductName8,
                qm::productVersion().c_str(), qm::productReleaseDate().c_str(), kCopyright);
  return text;
}

// ---- CIDS ------------------------------------------------------------------------

CIDS::CIDS() : m_pRoot(std::make_unique<CIDSItemRoot>()) {
  // Tells this object from a view's component, which sets 2 in its constructor.
  m_nType = 1;
  Formats();
}

CIDS::~CIDS() = default;

// Needs an object that offers IConsole; without one nothing is set up. A missing main window is
// tolerated, while a missing scope image list fails the call, since the nodes' pictures are added
// to it.
HRESULT CIDS::Initialize(IUnknown* pUnknown) {
  if (!pUnknown) return E_POINTER;
  m_spConsole = QueryAs<IConsole>(pUnknown);
  if (!m_spConsole) return E_POINTER;
  HWND mainWindow = nullptr;
  if (SUCCEEDED(m_spConsole->GetMainWindow(&mainWindow))) console::SetConsoleWindow(mainWindow);
  console::RegisterPictures();
  CComPtr<IImageList> images;
  if (FAILED(m_spConsole->QueryScopeImageList(&images)) || !images) return E_UNEXPECTED;
  return AddSnapinImages(images);
}

HRESULT CIDS::CreateComponent(IComponent** ppComponent) {
  if (!ppComponent) return E_POINTER;
  // Detach passes the one reference on to the caller. The new component takes a reference to this
  // object in turn, so the component data outlives its views.
  CComPtr<IComponent> component = qm::MakeComObject<CIDSComponent>(this);
  *ppComponent = component.Detach();
  return S_OK;
}

HRESULT CIDS::Notify(LPDATAOBJECT lpDataObject, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) {
  CSnapInItem* item = nullptr;
  DATA_OBJECT_TYPES type = CCT_UNINITIALIZED;
  const HRESULT hr = CSnapInItem::GetDataClass(lpDataObject, &item, &type);
  if (FAILED(hr)) return hr;
  // The node learns who is calling from the two pointers: here the component data is given and the
  // component is null; CIDSComponent::Notify does the reverse, except for property changes.
  return item->Notify(event, arg, param, this, nullptr, type);
}

HRESULT CIDS::Destroy() {
  // Releases the console now instead of in the destructor, which may run later while views still
  // hold this object. Console() returns null from here on.
  m_spConsole = nullptr;
  return S_OK;
}

HRESULT CIDS::QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type,
                              LPDATAOBJECT* ppDataObject) {
  if (!ppDataObject) return E_POINTER;
  // A nonzero cookie is the address of a node, so it is valid only while that node lives. Zero
  // means the root, which has no cookie of its own.
  CSnapInItem* node = cookie ? reinterpret_cast<CSnapInItem*>(cookie) : m_pRoot.get();
  return node->GetDataObject(ppDataObject, type);
}

HRESULT CIDS::GetDisplayInfo(SCOPEDATAITEM* pScopeDataItem) {
  if (!pScopeDataItem) return E_POINTER;
  CSnapInItem* node = pScopeDataItem->lParam
                          ? reinterpret_cast<CSnapInItem*>(pScopeDataItem->lParam)
                          : m_pRoot.get();
  return node->GetScopePaneInfo(pScopeDataItem);
}

HRESULT CIDS::CreatePropertyPages(LPPROPERTYSHEETCALLBACK lpProvider, LONG_PTR handle,
                                  LPDATAOBJECT lpIDataObject) {
  DATA_OBJECT_TYPES type = CCT_UNINITIALIZED;
  CIDSItemBase* node = NodeOf(lpIDataObject, &type);
  if (!node) return E_UNEXPECTED;
  // Passes this object's own unknown along with the pages; the view's version of this method
  // passes null there.
  return node->CreatePropertyPages(lpProvider, handle, GetUnknown(), type);
}

HRESULT CIDS::QueryPagesFor(LPDATAOBJECT lpDataObject) {
  DATA_OBJECT_TYPES type = CCT_UNINITIALIZED;
  CIDSItemBase* node = NodeOf(lpDataObject, &type);
  if (!node) return E_UNEXPECTED;
  return node->QueryPagesFor(type);
}

HRESULT CIDS::AddMenuItems(LPDATAOBJECT piDataObject, LPCONTEXTMENUCALLBACK piCallback,
                           LONG* pInsertionAllowed) {
  DATA_OBJECT_TYPES type = CCT_UNINITIALIZED;
  CIDSItemBase* node = NodeOf(piDataObject, &type);
  if (!node) return E_UNEXPECTED;
  return node->AddMenuItems(piCallback, pInsertionAllowed, type);
}

HRESULT CIDS::Command(LONG lCommandID, LPDATAOBJECT piDataObject) {
  DATA_OBJECT_TYPES type = CCT_UNINITIALIZED;
  CIDSItemBase* node = NodeOf(piDataObject, &type);
  if (!node) return E_NOTIMPL;
  // The node's result owner gets the first try at a command. Any success code, S_FALSE included,
  // ends it; a failure code means not handled here and lets the node's own Command run.
  if (IChildSupporter* owner = node->GetResultOwner()) {
    const HRESULT hr = owner->OnChildCommand(this, lCommandID, piDataObject);
    if (SUCCEEDED(hr)) return hr;
  }
  return node->Command(lCommandID, this, type);
}

HRESULT CIDS::GetClassID(CLSID* pClassID) {
  check_NE_error(pClassID != nullptr, E_POINTER);
  *pClassID = CLSID_IDS;
  return S_OK;
}

HRESULT CIDS::IsDirty() { return m_pRoot->IsDirty() ? S_OK : S_FALSE; }

HRESULT CIDS::InitNew() { return S_OK; }

// Reads a 32-bit count, then for each computer a 32-bit length in UTF-16 units and the text, the
// layout Save writes. A count of zero takes the names from the registry instead.
HRESULT CIDS::Load(IStream* pStm) {
  if (!pStm) return E_POINTER;
  std::uint32_t count = 0;
  HRESULT hr = ReadExactly(pStm, &count, sizeof count);
  // With nothing to read, count keeps its initial 0 and the short read is forgiven. A stream that
  // breaks off after nonzero bytes of the count still fails.
  if (hr == kShortRead && count == 0) hr = S_OK;  // an empty stream holds no computers
  if (FAILED(hr)) return hr;
  // A console file saved with an empty list comes this way too, so it shows the registry's names
  // when opened again.
  if (count == 0) {
    for (const std::string& name : WebFarmServers()) {
      CONNECTINFO info;
      info.machine = name;
      m_pRoot->AddComputer(info);
    }
    return S_OK;
  }
  if (count > kMaxComputers) {
    g_Logger.logEvent(ProLogger::eError, "CIDS::Load: %u computers refused", count);
    return E_FAIL;
  }
  // Clearing waits until the count has been accepted, so a refused count leaves the present list
  // as it was.
  m_pRoot->ClearComputers();
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t length = 0;
    if (FAILED(hr = ReadExactly(pStm, &length, sizeof length))) return hr;
    // Save counts the terminator, so even an empty name has length 1 and a zero never comes from
    // it. The upper limit bounds the allocation below to 512 bytes of text.
    if (length == 0 || length > kMaxNameUnits) {
      g_Logger.logEvent(ProLogger::eError, "CIDS::Load: name length %u refused", length);
      return E_FAIL;
    }
    std::u16string name(length, u'\0');
    if (FAILED(hr = ReadExactly(pStm, name.data(), length * sizeof(char16_t)))) return hr;
    // Drops the stored terminator and anything after it: "PC1" arrives as 4 units and shrinks to
    // 3. The string's own terminator stops the search even when the stream's text has none.
    name.resize(std::char_traits<char16_t>::length(name.c_str()));
    CONNECTINFO info;
    info.machine = qm::Utf16ToUtf8(name);
    m_pRoot->AddComputer(info);
  }
  return S_OK;
}

// The length written is in UTF-16 units, not bytes, and includes the terminator: "PC1" is stored
// as 4. Load depends on both, so a change here needs the same change there.
HRESULT CIDS::Save(IStream* pStm, BOOL) {
  if (!pStm) return E_POINTER;
  const auto& computers = m_pRoot->Computers();
  const auto count = static_cast<std::uint32_t>(computers.size());
  HRESULT hr = qm::mmc::WriteBytes(pStm, &count, sizeof count);
  for (const auto& computer : computers) {
    // Tested before each computer, so the first failed write stops the output and its code is what
    // the caller gets.
    if (FAILED(hr)) break;
    const std::u16string name = qm::Utf8ToUtf16(computer->GetMachineName());
    const auto length = static_cast<std::uint32_t>(name.size() + 1);
    hr = qm::mmc::WriteBytes(pStm, &length, sizeof length);
    if (SUCCEEDED(hr)) hr = qm::mmc::WriteText(pStm, name);
  }
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CIDS::GetSizeMax(ULARGE_INTEGER* pCbSize) {
  check_NE_error(pCbSize != nullptr, E_POINTER);
  const auto& computers = m_pRoot->Computers();
  // An upper bound, not the exact size: 8 bytes at the front and 8 for each computer, where Save
  // needs 4 and 4. One computer "PC1" gives 8 + 8 + 8 = 24 bytes, against 16 for its count, length
  // and text.
  ULONGLONG size = 8 + 8 * static_cast<ULONGLONG>(computers.size());
  for (const auto& computer : computers)
    size += 2 * (qm::Utf8ToUtf16(computer->GetMachineName()).size() + 1);
  pCbSize->QuadPart = size;
  return S_OK;
}

HRESULT CIDS::GetHelpTopic(LPOLESTR* lpCompiledHelpFile) {
  if (!lpCompiledHelpFile) return E_POINTER;
  *lpCompiledHelpFile = AllocText(qm::Utf8ToUtf16(HelpFilePath()));
  return *lpCompiledHelpFile ? S_OK : E_OUTOFMEMORY;
}

// ---- CIDSComponent ---------------------------------------------------------------

namespace {

// The views that exist now, entered by the constructor and removed by the destructor. The set owns
// nothing; it lets ForgetNode reach every view without a list kept elsewhere.
std::set<CIDSComponent*>& LiveComponents() {
  static std::set<CIDSComponent*> components;
  return components;
}

}  // namespace

// Two pointers to the same object: the counted one keeps it alive, and the plain one gives access
// to the class's own methods without a cast.
CIDSComponent::CIDSComponent(CIDS* pComponentData)
    : m_spComponentData(static_cast<IComponentData*>(pComponentData)),
      m_pComponentData(pComponentData) {
  m_nType = 2;
  LiveComponents().insert(this);
}

CIDSComponent::~CIDSComponent() { LiveComponents().erase(this); }

// Only compares addresses and never reads through pNode, so a node can call this while it is being
// destroyed. The result owner was obtained from the shown node, so both are dropped together.
void CIDSComponent::ForgetNode(const CSnapInItem* pNode) {
  for (CIDSComponent* c : LiveComponents()) {
    if (c->m_pShownNode == pNode) {
      c->m_pShownNode = nullptr;
      c->m_pResultOwner = nullptr;
    }
    // The cast to the base class makes both sides addresses of the same base part; the pointers of
    // a derived class need not be equal to it.
    if (c->m_pRequestNode && static_cast<const CSnapInItem*>(c->m_pRequestNode) == pNode)
      c->m_pRequestNode = nullptr;
  }
}

HRESULT CIDSComponent::Initialize(LPCONSOLE lpConsole) {
  if (!lpConsole) return E_POINTER;
  m_spConsole = lpConsole;
  // The header interface comes from the console itself and is handed back to it; a console without
  // one is still accepted.
  if (CComPtr<IHeaderCtrl> header = QueryAs<IHeaderCtrl>(lpConsole)) lpConsole->SetHeader(header);
  return S_OK;
}

HRESULT CIDSComponent::Destroy(MMC_COOKIE) {
  m_spControlbar = nullptr;
  m_spConsole = nullptr;
  return S_OK;
}

// Refreshes m_pResultOwner from the shown node. GetResultViewType resets that pointer, so callers
// use it only after this has returned true.
bool CIDSComponent::IsResultListNode() {
  if (!m_pShownNode) return false;
  IChildSupporter* owner = m_pShownNode->GetResultOwner();
  if (!owner) return false;
  m_pResultOwner = owner;
  return true;
}

bool CIDSComponent::IsMultiSelect(IConsole* pConsole) {
  CComPtr<IResultData> result = QueryResultData(pConsole);
  if (!result) return false;
  RESULTDATAITEM item{};
  item.mask = RDI_STATE;
  // Index -1 starts the search before the first row. Each call updates the item, so the next one
  // goes on from the row just found.
  item.nIndex = -1;
  item.nCol = 0;
  item.nState = LVIS_SELECTED;
  // Two rows answer the question; the third call only moves on.
  int found = 0;
  // With one row selected the second call finds nothing and found stays 1; with two or more it
  // reaches 2, and the third call leaves the loop without counting.
  for (int call = 0; call < 3; ++call) {
    const HRESULT hr = result->GetNextItem(&item);
    if (call == 2 || hr != S_OK) break;
    ++found;
  }
  return found == 2;
}

// The data object decides only whether the pane fits and which node is handed out; the class test
// is on the shown node. When NodeOf finds no node, the pane test is skipped and the shown node
// alone decides.
template <class N>
bool CIDSComponent::IsKind(IDataObject* pDataObject, bool resultPane, CSnapInItem** ppNode) {
  if (ppNode) *ppNode = nullptr;
  DATA_OBJECT_TYPES type = CCT_UNINITIALIZED;
  CIDSItemBase* node = NodeOf(pDataObject, &type);
  CSnapInItem* out = m_pShownNode;
  if (node) {
    // A type left uninitialized passes for either pane. Otherwise a result-pane test given
    // CCT_SCOPE fails even when the shown node has the right class.
    const bool accepted = type == CCT_UNINITIALIZED ||
                          (resultPane ? type == CCT_RESULT : type == CCT_SCOPE);
    if (!accepted || !m_pShownNode) return false;
    out = node;
  }
  if (ppNode) *ppNode = out;
  // A null shown node gives false here. A true answer therefore proves that m_pShownNode is an N,
  // which the callers' static_casts rely on.
  return dynamic_cast<N*>(m_pShownNode) != nullptr;
}

bool CIDSComponent::IsTrainingDataNode(IDataObject* d, CSnapInItem** n) {
  return IsKind<CIDSItemDB>(d, true, n);
}
bool CIDSComponent::IsSecurityAlertLogNode(IDataObject* d, CSnapInItem** n) {
  return IsKind<CIDSItemLog>(d, true, n);
}
bool CIDSComponent::IsServicesNode(IDataObject* d, CSnapInItem** n) {
  return IsKind<CIDSItemConfigServices>(d, false, n);
}
// The same class as the alert log test above but for the scope pane, so a log node can offer one
// menu for its rows and another for itself.
bool CIDSComponent::IsSecurityAlertLogScope(IDataObject* d, CSnapInItem** n) {
  return IsKind<CIDSItemLog>(d, false, n);
}
bool CIDSComponent::IsComputerNode(IDataObject* d, CSnapInItem** n) {
  return IsKind<CIDSItemComputer>(d, false, n);
}

HRESULT CIDSComponent::GetResultViewType(MMC_COOKIE cookie, LPOLESTR* ppViewType,
                                         LONG* pViewOptions) {
  // The cookie is read as a CIDSItemBase here and as a CSnapInItem in other methods, so both must
  // share one address within a node.
  CIDSItemBase* node = cookie ? reinterpret_cast<CIDSItemBase*>(cookie)
                              : static_cast<CIDSItemBase*>(m_pComponentData->Root());
  m_pShownNode = node;
  // The old owner belongs to the node shown before; IsResultListNode fetches the new one when it
  // is needed.
  m_pResultOwner = nullptr;
  if (auto* request = dynamic_cast<RequestElemMap::CIDSCfgRequest*>(node))
    m_pRequestNode = request;
  else
    g_Logger.debug("*CIDSComponent::GetResultViewType warning, unable to find cast");
  return node->GetResultViewType(ppViewType, pViewOptions);
}

HRESULT CIDSComponent::Notify(LPDATAOBJECT lpDataObject, MMC_NOTIFY_TYPE event, LPARAM arg,
                              LPARAM param) {
  // Property changes are handled before everything else because they go to the data object's own
  // node, whatever the view shows, and carry the component data instead of this component.
  if (event == MMCN_PROPERTY_CHANGE) {
    CIDSItemBase* target = NodeOf(lpDataObject);
    if (!target) {
      g_Logger.logEvent(ProLogger::eWarning,
                        "CIDSComponent::Notify: a property change for no node (param %ld)",
                        static_cast<long>(param));
      return E_NOTIMPL;
    }
    if (param == 4 && dynamic_cast<RequestElemMap::CIDSCfgRequest*>(target)) param = 0;
    return target->Notify(event, arg, param, m_pComponentData, nullptr, CCT_RESULT);
  }
  // With several rows selected there is no single node to notify, so the view sets the verbs
  // itself: delete and refresh for training data, nothing for other nodes.
  if (event == MMCN_SELECT && IsMultiSelect(m_spConsole)) {
    if (IsTrainingDataNode(lpDataObject, nullptr)) {
      CComPtr<IConsoleVerb> verb;
      if (m_spConsole && SUCCEEDED(m_spConsole->QueryConsoleVerb(&verb)) && verb) {
        verb->SetVerbState(MMC_VERB_DELETE, ENABLED, TRUE);
        verb->SetVerbState(MMC_VERB_REFRESH, ENABLED, TRUE);
      }
    }
    return S_OK;
  }
  // The kind test must come first: it is what makes the cast to CIDSItemDB valid. A delete with a
  // single row selected goes on to the item below.
  if (event == MMCN_DELETE && IsTrainingDataNode(lpDataObject, nullptr) &&
      IsMultiSelect(m_spConsole))
    return static_cast<CIDSItemDB*>(m_pShownNode)->DeleteItems(m_spConsole), S_OK;
  // A null object is refused only here, after the branches for several rows, which act on the
  // shown node.
  if (!lpDataObject) return E_NOTIMPL;
  CSnapInItem* item = nullptr;
  DATA_OBJECT_TYPES type = CCT_UNINITIALIZED;
  const HRESULT hr = CSnapInItem::GetDataClass(lpDataObject, &item, &type);
  if (FAILED(hr)) return hr;
  return item->Notify(event, arg, param, nullptr, this, type);
}

HRESULT CIDSComponent::QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type,
                                       LPDATAOBJECT* ppDataObject) {
  if (!ppDataObject) return E_POINTER;
  *ppDataObject = nullptr;
  // This cookie is a marker, neither a row nor an address, so it has to be caught before the two
  // readings below.
  if (cookie == MMC_MULTI_SELECT_COOKIE) {
    CComPtr<IDataObject> multi = qm::MakeComObject<CDataObject>(m_pShownNode);
    check_NE_error(multi, E_OUTOFMEMORY);
    *ppDataObject = multi.Detach();
    return S_OK;
  }
  // In a result list the cookie is a row number, which the owner keeps as its current row before
  // the shown node builds the data object. Row 0 is valid there, which is why the test for a zero
  // cookie comes afterwards.
  if (IsResultListNode()) {
    m_pResultOwner->m_nCurrentRow = static_cast<int>(cookie);
    return m_pShownNode->GetDataObject(ppDataObject, type);
  }
  if (cookie == 0) return E_UNEXPECTED;
  return reinterpret_cast<CSnapInItem*>(cookie)->GetDataObject(ppDataObject, type);
}

HRESULT CIDSComponent::GetDisplayInfo(RESULTDATAITEM* pResultDataItem) {
  if (!pResultDataItem) return E_POINTER;
  // Rows of a result list carry no lParam and are filled in by the owner; a row with one holds its
  // node's address and answers for itself.
  if (!pResultDataItem->lParam && IsResultListNode())
    return m_pResultOwner->GetChildColumnInfo(pResultDataItem);
  if (!pResultDataItem->lParam) return E_UNEXPECTED;
  return reinterpret_cast<CSnapInItem*>(pResultDataItem->lParam)->GetResultPaneInfo(pResultDataItem);
}

HRESULT CIDSComponent::CacheHint(int nStartIndex, int nEndIndex) {
  if (!IsResultListNode()) return E_NOTIMPL;
  return m_pResultOwner->CacheHint(nStartIndex, nEndIndex);
}

HRESULT CIDSComponent::SortItems(int nColumn, DWORD dwSortOptions, LPARAM lUserParam) {
  if (!IsResultListNode()) return E_NOTIMPL;
  return m_pResultOwner->SortItems(nColumn, dwSortOptions, lUserParam);
}

// The first matching test wins, and each cast is to the class just tested. The log's rows are
// tried before its scope entry, so an uninitialized type gets the row menu. S_FALSE says that
// nothing was added.
HRESULT CIDSComponent::AddMenuItems(LPDATAOBJECT piDataObject, LPCONTEXTMENUCALLBACK piCallback,
                                    LONG* pInsertionAllowed) {
  if (IsServicesNode(piDataObject, nullptr))
    return static_cast<CIDSItemConfigServices*>(m_pShownNode)
        ->AddResultMenuItems(piCallback, pInsertionAllowed);
  if (IsTrainingDataNode(piDataObject, nullptr))
    return static_cast<CIDSItemDB*>(m_pShownNode)
        ->OnAddMenuItems(piCallback, pInsertionAllowed, IsMultiSelect(m_spConsole), m_spConsole);
  if (IsSecurityAlertLogNode(piDataObject, nullptr))
    return static_cast<CIDSItemLog*>(m_pShownNode)
        ->OnAddMenuItems(piCallback, pInsertionAllowed, IsMultiSelect(m_spConsole), m_spConsole);
  if (IsSecurityAlertLogScope(piDataObject, nullptr))
    return static_cast<CIDSItemLog*>(m_pShownNode)->AddNodeMenuItems(piCallback, pInsertionAllowed);
  if (IsComputerNode(piDataObject, nullptr))
    return static_cast<CIDSItemComputer*>(m_pShownNode)
        ->AddResultMenuItems(piCallback, pInsertionAllowed);
  return S_FALSE;
}

// Tries three places in turn: the result owner of the data object's node, the shown node by its
// kind, and last the data object's node itself. Only a failure code from the owner moves on to the
// second.
HRESULT CIDSComponent::Command(LONG lCommandID, LPDATAOBJECT piDataObject) {
  DATA_OBJECT_TYPES type = CCT_UNINITIALIZED;
  CIDSItemBase* node = NodeOf(piDataObject, &type);
  if (node) {
    if (IChildSupporter* owner = node->GetResultOwner()) {
      const HRESULT hr = owner->OnChildCommand(this, lCommandID, piDataObject);
      if (SUCCEEDED(hr)) return hr;
    }
  }
  if (IsServicesNode(piDataObject, nullptr))
    return static_cast<CIDSItemConfigServices*>(m_pShownNode)
        ->OnResultMenuCommand(m_spConsole, lCommandID);
  if (IsTrainingDataNode(piDataObject, nullptr))
    return static_cast<CIDSItemDB*>(m_pShownNode)->OnMenuCommand(m_spConsole, lCommandID);
  if (IsSecurityAlertLogNode(piDataObject, nullptr) ||
      IsSecurityAlertLogScope(piDataObject, nullptr))
    return static_cast<CIDSItemLog*>(m_pShownNode)->OnMenuCommand(m_spConsole, lCommandID);
  if (IsComputerNode(piDataObject, nullptr))
    return static_cast<CIDSItemComputer*>(m_pShownNode)
        ->OnResultMenuCommand(m_spConsole, lCommandID);
  // Checked this late because the kind tests can match on the shown node alone, so a command on
  // the view may be handled without a node from the data object.
  if (!piDataObject) return E_POINTER;
  if (!node) return E_NOTIMPL;
  return node->Command(lCommandID, this, type);
}

HRESULT CIDSComponent::CreatePropertyPages(LPPROPERTYSHEETCALLBACK lpProvider, LONG_PTR handle,
                                           LPDATAOBJECT lpIDataObject) {
  DATA_OBJECT_TYPES type = CCT_UNINITIALIZED;
  CIDSItemBase* node = NodeOf(lpIDataObject, &type);
  if (!node) return E_UNEXPECTED;
  return node->CreatePropertyPages(lpProvider, handle, nullptr, type);
}

HRESULT CIDSComponent::QueryPagesFor(LPDATAOBJECT lpDataObject) {
  DATA_OBJECT_TYPES type = CCT_UNINITIALIZED;
  CIDSItemBase* node = NodeOf(lpDataObject, &type);
  if (!node) return E_UNEXPECTED;
  return node->QueryPagesFor(type);
}

HRESULT CIDSComponent::SetControlbar(LPCONTROLBAR pControlbar) {
  // Assigning null releases the control bar held before.
  m_spControlbar = pControlbar;
  return S_OK;
}

HRESULT CIDSComponent::ControlbarNotify(MMC_NOTIFY_TYPE event, LPARAM, LPARAM) {
  return event == MMCN_DESELECT_ALL ? S_FALSE : S_OK;
}

// ---- CIDSAbout -------------------------------------------------------------------

CIDSAbout::CIDSAbout() = default;
CIDSAbout::~CIDSAbout() = default;

HRESULT CIDSAbout::GetSnapinDescription(LPOLESTR* lpDescription) {
  return ReturnText(SnapinDescriptionText(), lpDescription);
}
HRESULT CIDSAbout::GetProvider(LPOLESTR* lpName) { return ReturnText(kProvider, lpName); }
HRESULT CIDSAbout::GetSnapinVersion(LPOLESTR* lpVersion) {
  return ReturnText(qm::productVersion().c_str(), lpVersion);
}

HRESULT CIDSAbout::GetSnapinImage(HICON* hAppIcon) {
  if (!hAppIcon) return E_POINTER;
  *hAppIcon = reinterpret_cast<HICON>(
      const_cast<qm::mmc::Bitmap*>(console::LoadBitmapResource(IDI_SNAPIN)));
  return S_OK;
}

HRESULT CIDSAbout::GetStaticFolderImage(HBITMAP* hSmallImage, HBITMAP* hSmallImageOpen,
                                        HBITMAP* hLargeImage, COLORREF* cMask) {
  // All four outputs are checked before any is written, so a refused call changes nothing.
  if (!hSmallImage || !hSmallImageOpen || !hLargeImage || !cMask) return E_POINTER;
  // The small closed and open folders share one picture, so two resources fill three handles.
  auto handle = [](int id) {
    return reinterpret_cast<HBITMAP>(const_cast<qm::mmc::Bitmap*>(console::LoadBitmapResource(id)));
  };
  *hSmallImage = *hSmallImageOpen = handle(IDB_FOLDER_16);
  *hLargeImage = handle(IDB_FOLDER_32);
  *cMask = 0xFFFF00;
  return S_OK;
}
