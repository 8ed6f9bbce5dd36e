#include "platform/mmc/host/console_model.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/base/text.h"
#include "platform/mmc/host/console_objects.h"
#include "platform/ui/dialog.h"

namespace qm::mmc {
namespace {

constexpr int IDOK = 1;

std::u16string Copy(const char16_t* text) {
  if (!text || text == MMC_CALLBACK) return {};
  return text;
}

std::string Utf8(std::u16string_view text) { return qm::Utf16ToUtf8(text); }

std::string Hr(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return hr == S_OK ? "S_OK" : hr == S_FALSE ? "S_FALSE" : buf;
}

// Collects what a snap-in adds to a context menu.
class MenuCollector final : public qm::ComObject<IContextMenuCallback> {
 public:
  MenuCollector(MenuSource source, IDataObject* dataObject, std::vector<MenuEntry>* entries)
      : m_source(source), m_dataObject(dataObject), m_entries(entries) {}
  HRESULT AddItem(CONTEXTMENUITEM* item) override {
    if (!item) return E_POINTER;
    MenuEntry e;
    e.name = Copy(item->strName);
    e.statusText = Copy(item->strStatusBarText);
    e.commandId = item->lCommandID;
    e.insertionPoint = item->lInsertionPointID;
    e.flags = item->fFlags;
    if (item->fSpecialFlags & CCM_SPECIAL_SEPARATOR) e.flags |= MF_SEPARATOR;
    if (item->fSpecialFlags & CCM_SPECIAL_SUBMENU) e.flags |= MF_POPUP;
    e.source = m_source;
    e.dataObject = m_dataObject;
    m_entries->push_back(std::move(e));
    return S_OK;
  }

 private:
  MenuSource m_source;
  IDataObject* m_dataObject;
  std::vector<MenuEntry>* m_entries;
};

// Collects the pages of a new property sheet.
class PageCollector final : public qm::ComObject<IPropertySheetCallback> {
 public:
  HRESULT AddPage(HPROPSHEETPAGE page) override {
    if (!page) return E_INVALIDARG;
    pages.push_back(page);
    return S_OK;
  }
  HRESULT RemovePage(HPROPSHEETPAGE page) override {
    auto it = std::find(pages.begin(), pages.end(), page);
    if (it == pages.end()) return E_INVALIDARG;
    pages.erase(it);
    delete page;
    return S_OK;
  }
  std::vector<HPROPSHEETPAGE> pages;
};

struct VerbName {
  MMC_CONSOLE_VERB verb;
  const char16_t* name;
};
constexpr VerbName kMenuVerbs[] = {
    {MMC_VERB_OPEN, u"Open"},
    {MMC_VERB_REFRESH, u"Refresh"},
    {MMC_VERB_DELETE, u"Delete"},
    {MMC_VERB_PROPERTIES, u"Properties"},
};

}  // namespace

ConsoleModel::ConsoleModel() : m_objects(std::make_unique<ConsoleObjects>(*this)) {
  m_defaultColumns.push_back({u"Name", LVCFMT_LEFT, 200});
}

ConsoleModel::~ConsoleModel() { Detach(); }

void ConsoleModel::Record(std::string line) {
  m_calls.push_back(std::move(line));
  if (m_changed) m_changed();
}

void ConsoleModel::Log(const std::string& line) {
  if (m_logger)
    m_logger(line);
  else
    std::fprintf(stderr, "mmchost: %s\n", line.c_str());
}

void ConsoleModel::SetMessageBoxHandler(
    std::function<int(const std::u16string&, const std::u16string&, UINT)> handler) {
  m_messageBox = std::move(handler);
}
void ConsoleModel::SetHelpHandler(std::function<void(const std::u16string&)> handler) {
  m_help = std::move(handler);
}
void ConsoleModel::SetLogger(std::function<void(const std::string&)> logger) {
  m_logger = std::move(logger);
}
void ConsoleModel::SetQueueWakeup(std::function<void()> wakeup) {
  std::lock_guard lock(*m_queueLock);
  *m_wakeup = std::move(wakeup);
}

// --- Life -------------------------------------------------------------------

HRESULT ConsoleModel::Attach(IComponentData* componentData) {
  if (!componentData) return E_POINTER;
  Detach();
  m_componentData = componentData;
  HRESULT hr = m_componentData->Initialize(m_objects->console());
  if (FAILED(hr)) {
    Log("the snap-in's Initialize failed: " + Hr(hr));
    m_componentData.Release();
    return hr;
  }
  ScopeNode root;
  root.childCount = 1;  // unknown until the first expand
  CComPtr<IDataObject> dataObject;
  if (SUCCEEDED(m_componentData->QueryDataObject(0, CCT_SCOPE, &dataObject)) && dataObject) {
    ReadTextFormat(dataObject, ClipboardFormat(CCF_DISPLAY_NAME), &root.name);
  }
  m_root = m_nextScope++;
  m_scope[m_root] = std::move(root);
  hr = m_componentData->CreateComponent(&m_component);
  if (FAILED(hr) || !m_component) {
    Log("the snap-in made no component: " + Hr(hr));
    Detach();
    return FAILED(hr) ? hr : E_UNEXPECTED;
  }
  hr = m_component->Initialize(m_objects->console());
  if (FAILED(hr)) {
    Log("the snap-in's component did not initialise: " + Hr(hr));
    Detach();
    return hr;
  }
  return S_OK;
}

void ConsoleModel::Detach() {
  std::vector<int> ids;
  for (auto& [id, sheet] : m_sheets) ids.push_back(id);
  for (int id : ids) CloseSheet(id);
  m_closedSheets.clear();
  if (m_component) {
    m_component->Destroy(0);
    m_component.Release();
  }
  if (m_componentData) {
    m_componentData->Destroy();
    m_componentData.Release();
  }
  m_scope.clear();
  m_root = 0;
  m_shown = 0;
  m_scopeSelected = 0;
  ResetResultPane();
}

// --- Scope tree -------------------------------------------------------------

ConsoleModel::ScopeNode* ConsoleModel::Node(HSCOPEITEM item) {
  auto it = m_scope.find(item);
  return it == m_scope.end() ? nullptr : &it->second;
}
const ConsoleModel::ScopeNode* ConsoleModel::Node(HSCOPEITEM item) const {
  auto it = m_scope.find(item);
  return it == m_scope.end() ? nullptr : &it->second;
}

bool ConsoleModel::Exists(HSCOPEITEM item) const { return Node(item) != nullptr; }

std::vector<HSCOPEITEM> ConsoleModel::Children(HSCOPEITEM item) const {
  const ScopeNode* n = Node(item);
  return n ? n->children : std::vector<HSCOPEITEM>{};
}

HSCOPEITEM ConsoleModel::Parent(HSCOPEITEM item) const {
  const ScopeNode* n = Node(item);
  return n ? n->parent : 0;
}

MMC_COOKIE ConsoleModel::Cookie(HSCOPEITEM item) const {
  const ScopeNode* n = Node(item);
  return n ? n->lParam : 0;
}

std::u16string ConsoleModel::ScopeName(HSCOPEITEM item) {
  const ScopeNode* n = Node(item);
  if (!n) return {};
  if (!n->nameByCallback || !m_componentData) return n->name;
  SCOPEDATAITEM sdi{};
  sdi.mask = SDI_STR;
  sdi.lParam = n->lParam;
  sdi.ID = item;
  if (FAILED(m_componentData->GetDisplayInfo(&sdi))) return {};
  return Copy(sdi.displayname);
}

int ConsoleModel::ScopeImage(HSCOPEITEM item, bool open) {
  const ScopeNode* n = Node(item);
  if (!n) return 0;
  return open ? n->openImage : n->image;
}

bool ConsoleModel::HasExpandButton(HSCOPEITEM item) const {
  const ScopeNode* n = Node(item);
  // An item that did not say how many children it has keeps its button
  // until its first expand shows there are none.
  if (!n) return false;
  if (!n->children.empty()) return true;
  return n->childCountGiven ? n->childCount > 0 : !n->expanded;
}

bool ConsoleModel::WasExpanded(HSCOPEITEM item) const {
  const ScopeNode* n = Node(item);
  return n && n->expanded;
}

CComPtr<IDataObject> ConsoleModel::ScopeDataObject(HSCOPEITEM item) {
  CComPtr<IDataObject> dataObject;
  const ScopeNode* n = Node(item);
  if (!n || !m_componentData) return dataObject;
  const HRESULT hr = m_componentData->QueryDataObject(n->lParam, CCT_SCOPE, &dataObject);
  if (FAILED(hr)) Log("no data object for a scope item: " + Hr(hr));
  return dataObject;
}

HRESULT ConsoleModel::NotifyScope(IDataObject* dataObject, MMC_NOTIFY_TYPE event, LPARAM arg,
                                  LPARAM param) {
  if (!m_componentData) return E_UNEXPECTED;
  return m_componentData->Notify(dataObject, event, arg, param);
}

HRESULT ConsoleModel::NotifyResult(IDataObject* dataObject, MMC_NOTIFY_TYPE event, LPARAM arg,
                                   LPARAM param) {
  if (!m_component) return E_UNEXPECTED;
  return m_component->Notify(dataObject, event, arg, param);
}

HRESULT ConsoleModel::Expand(HSCOPEITEM item) {
  ScopeNode* n = Node(item);
  if (!n) return E_INVALIDARG;
  if (n->expanded) return S_OK;
  n->expanded = true;
  if (item == m_root) n->childCount = 0;
  // The tree changes even when no child comes: an item that turns out to
  // have none loses its expand button.
  ++m_scopeGeneration;
  CComPtr<IDataObject> dataObject = ScopeDataObject(item);
  return NotifyScope(dataObject, MMCN_EXPAND, TRUE, item);
}

HRESULT ConsoleModel::ShowSelected(bool show) {
  if (!m_shown) return S_FALSE;
  CComPtr<IDataObject> dataObject = ScopeDataObject(m_shown);
  if (show) return NotifyResult(dataObject, MMCN_SHOW, TRUE, m_shown);
  const HRESULT hr = NotifyResult(dataObject, MMCN_SHOW, FALSE, m_shown);
  NotifyResult(dataObject, MMCN_SELECT, MAKELONG(TRUE, FALSE), 0);
  return hr;
}

void ConsoleModel::ResetResultPane() {
  m_viewOptions = 0;
  m_ownerData = false;
  m_itemCount = 0;
  m_rows.clear();
  m_columns.clear();
  m_selected.clear();
  m_sort.reset();
  m_viewStyle = 0;
  m_descText.clear();
  m_visible = {-1, -1};
  m_redrawn.clear();
  m_listChanged = true;
}

void ConsoleModel::ResetVerbs() {
  m_verbs.clear();
  m_defaultVerb = MMC_VERB_NONE;
}

HRESULT ConsoleModel::SelectScopeItem(HSCOPEITEM item) {
  ScopeNode* n = Node(item);
  if (!n || !m_component) return E_INVALIDARG;
  m_focusResult = false;
  m_scopeSelected = item;
  // The status bar speaks of what is shown: another item starts it empty.
  if (m_shown != item) m_statusText.clear();
  if (m_shown && m_shown != item) ShowSelected(false);
  if (!n->expanded) Expand(item);
  if (!Exists(item)) return E_UNEXPECTED;  // the snap-in removed it while expanding

  ResetResultPane();
  m_shown = item;
  LPOLESTR viewType = nullptr;
  LONG options = 0;
  const HRESULT viewHr = m_component->GetResultViewType(Cookie(item), &viewType, &options);
  if (viewType && viewType != MMC_CALLBACK) {
    Log("a custom result view was asked for; the list is shown instead: " + Utf8(viewType));
    CoTaskMemFree(viewType);
  }
  if (FAILED(viewHr)) Log("GetResultViewType failed: " + Hr(viewHr));
  m_viewOptions = SUCCEEDED(viewHr) ? options : 0;
  m_ownerData = (m_viewOptions & MMC_VIEW_OPTIONS_OWNERDATALIST) != 0;

  CComPtr<IDataObject> dataObject = ScopeDataObject(item);
  NotifyResult(dataObject, MMCN_ADD_IMAGES, reinterpret_cast<LPARAM>(m_objects->resultImages()),
               item);
  const HRESULT hr = NotifyResult(dataObject, MMCN_SHOW, TRUE, item);
  if (m_shown != item) return hr;  // the show deleted or replaced it
  ResetVerbs();
  NotifyResult(dataObject, MMCN_SELECT, MAKELONG(TRUE, TRUE), 0);
  m_listChanged = true;
  return S_OK;
}

// --- Result pane ------------------------------------------------------------

int ConsoleModel::ScopeRowCount() const {
  if (m_ownerData) return 0;
  const ScopeNode* n = Node(m_shown);
  return n ? static_cast<int>(n->children.size()) : 0;
}

int ConsoleModel::RowCount() const {
  if (!m_shown) return 0;
  if (m_ownerData) return m_itemCount;
  return ScopeRowCount() + static_cast<int>(m_rows.size());
}

const std::vector<ResultColumn>& ConsoleModel::Columns() const {
  return m_columns.empty() && !m_ownerData ? m_defaultColumns : m_columns;
}

HSCOPEITEM ConsoleModel::RowScopeItem(int row) const {
  if (row < 0 || row >= ScopeRowCount()) return 0;
  return Node(m_shown)->children[row];
}

ConsoleModel::ResultRow* ConsoleModel::RowById(HRESULTITEM id) {
  for (auto& r : m_rows)
    if (r.id == id) return &r;
  return nullptr;
}

int ConsoleModel::RowIndexOf(HRESULTITEM id) const {
  for (std::size_t i = 0; i < m_rows.size(); ++i)
    if (m_rows[i].id == id) return ScopeRowCount() + static_cast<int>(i);
  return -1;
}

std::u16string ConsoleModel::CellText(int row, int column) {
  if (row < 0 || row >= RowCount() || !m_component) return {};
  if (column < 0 || column >= static_cast<int>(Columns().size())) return {};
  RESULTDATAITEM rdi{};
  rdi.mask = RDI_STR;
  rdi.nCol = column;
  rdi.nIndex = row;
  if (m_ownerData) {
    if (FAILED(m_component->GetDisplayInfo(&rdi))) return {};
    return Copy(rdi.str);
  }
  if (const HSCOPEITEM scope = RowScopeItem(row)) {
    rdi.bScopeItem = TRUE;
    rdi.lParam = Cookie(scope);
    if (m_columns.empty() || FAILED(m_component->GetDisplayInfo(&rdi)) || !rdi.str ||
        rdi.str == MMC_CALLBACK)
      return column == 0 ? ScopeName(scope) : std::u16string();
    return Copy(rdi.str);
  }
  const ResultRow& r = m_rows[row - ScopeRowCount()];
  if (column == 0 && !r.textByCallback) return r.text;
  rdi.itemID = r.id;
  rdi.lParam = r.lParam;
  if (FAILED(m_component->GetDisplayInfo(&rdi))) return {};
  return Copy(rdi.str);
}

int ConsoleModel::RowImage(int row) {
  if (row < 0 || row >= RowCount()) return 0;
  if (m_ownerData) {
    RESULTDATAITEM rdi{};
    rdi.mask = RDI_IMAGE;
    rdi.nIndex = row;
    if (m_component && SUCCEEDED(m_component->GetDisplayInfo(&rdi))) return rdi.nImage;
    return 0;
  }
  if (const HSCOPEITEM scope = RowScopeItem(row)) return ScopeImage(scope, false);
  return m_rows[row - ScopeRowCount()].image;
}

void ConsoleModel::SetVisibleRows(int first, int last) {
  const int count = RowCount();
  first = std::max(first, 0);
  last = std::min(last, count - 1);
  if (first > last) return;
  if (m_visible == std::make_pair(first, last)) return;
  m_visible = {first, last};
  if (!m_ownerData || !m_component) return;
  CComPtr<IResultOwnerData> owner = CComPtr<IResultOwnerData>::QueryFrom(m_component);
  if (!owner) return;
  for (long long start = first; start <= last; start += 100)
    owner->CacheHint(static_cast<int>(start), static_cast<int>(std::min<long long>(start + 99, last)));
}

std::vector<int> ConsoleModel::TakeRedrawnRows() { return std::exchange(m_redrawn, {}); }
bool ConsoleModel::TakeListChanged() { return std::exchange(m_listChanged, false); }

CComPtr<IDataObject> ConsoleModel::RowDataObject(int row) {
  CComPtr<IDataObject> dataObject;
  if (row < 0 || row >= RowCount() || !m_component) return dataObject;
  HRESULT hr;
  if (m_ownerData) {
    hr = m_component->QueryDataObject(row, CCT_RESULT, &dataObject);
  } else if (const HSCOPEITEM scope = RowScopeItem(row)) {
    return ScopeDataObject(scope);
  } else {
    hr = m_component->QueryDataObject(m_rows[row - ScopeRowCount()].lParam, CCT_RESULT,
                                      &dataObject);
  }
  if (FAILED(hr)) Log("no data object for a row: " + Hr(hr));
  return dataObject;
}

CComPtr<IDataObject> ConsoleModel::SelectionDataObject() {
  if (m_selected.size() > 1) {
    CComPtr<IDataObject> dataObject;
    const HRESULT hr =
        m_component->QueryDataObject(MMC_MULTI_SELECT_COOKIE, CCT_UNINITIALIZED, &dataObject);
    if (FAILED(hr)) Log("no data object for a multiple selection: " + Hr(hr));
    return dataObject;
  }
  if (m_selected.size() == 1) return RowDataObject(*m_selected.begin());
  return ScopeDataObject(m_shown);
}

HRESULT ConsoleModel::SelectRows(const std::vector<int>& rows) {
  if (!m_shown || !m_component) return E_UNEXPECTED;
  std::set<int> chosen;
  for (int r : rows)
    if (r >= 0 && r < RowCount()) chosen.insert(r);
  const bool multi = (m_viewOptions & MMC_VIEW_OPTIONS_MULTISELECT) &&
                     !(m_viewStyle & MMC_SINGLESEL);
  if (!multi && chosen.size() > 1) chosen = {*chosen.begin()};
  for (auto& row : m_rows) row.state &= ~LVIS_SELECTED;
  m_selected = chosen;
  if (!m_ownerData) {
    for (int r : m_selected)
      if (r >= ScopeRowCount()) m_rows[r - ScopeRowCount()].state |= LVIS_SELECTED;
  }
  m_focusResult = true;
  CComPtr<IDataObject> dataObject = SelectionDataObject();
  ResetVerbs();
  const bool scopeRow = m_selected.empty() ||
                        (m_selected.size() == 1 && RowScopeItem(*m_selected.begin()) != 0);
  return NotifyResult(dataObject, MMCN_SELECT, MAKELONG(scopeRow ? TRUE : FALSE, TRUE), 0);
}

HRESULT ConsoleModel::DoubleClickRow(int row) {
  if (row < 0 || row >= RowCount()) return E_INVALIDARG;
  if (m_selected != std::set<int>{row}) SelectRows({row});
  CComPtr<IDataObject> dataObject = RowDataObject(row);
  const HSCOPEITEM scope = RowScopeItem(row);
  const HRESULT hr = NotifyResult(dataObject, MMCN_DBLCLICK, 0, 0);
  if (hr != S_FALSE) return hr;
  MMC_CONSOLE_VERB verb = m_defaultVerb;
  if (verb == MMC_VERB_NONE && scope) verb = MMC_VERB_OPEN;
  return RunVerb(verb, dataObject, scope, true);
}

HRESULT ConsoleModel::ClickColumnHeader(int column) {
  if (column < 0 || column >= static_cast<int>(Columns().size())) return E_INVALIDARG;
  if (m_viewStyle & MMC_NOSORTHEADER) return S_FALSE;
  const bool ascending = !(m_sort && m_sort->first == column && m_sort->second);
  return RdSort(column, ascending ? 0 : RSI_DESCENDING, 0);
}

// --- Keys, verbs, menus -------------------------------------------------------

bool ConsoleModel::VerbState(MMC_CONSOLE_VERB verb, MMC_BUTTON_STATE state) const {
  auto it = m_verbs.find(verb);
  return it != m_verbs.end() && (it->second & state) != 0;
}

void ConsoleModel::FocusScopePane() {
  if (!m_focusResult) return;
  m_focusResult = false;
  if (!m_shown || !m_component) return;
  ResetVerbs();
  NotifyResult(ScopeDataObject(m_shown), MMCN_SELECT, MAKELONG(TRUE, TRUE), 0);
}

void ConsoleModel::FocusResultPane() {
  if (m_focusResult) return;
  m_focusResult = true;
  if (!m_selected.empty()) SelectRows(std::vector<int>(m_selected.begin(), m_selected.end()));
}

HRESULT ConsoleModel::PressDelete() {
  if (!VerbState(MMC_VERB_DELETE, ENABLED)) return S_FALSE;
  if (m_focusResult && !m_selected.empty())
    return RunVerb(MMC_VERB_DELETE, SelectionDataObject(), 0, true);
  return RunVerb(MMC_VERB_DELETE, ScopeDataObject(m_scopeSelected), m_scopeSelected, false);
}

HRESULT ConsoleModel::PressRefresh() {
  if (!VerbState(MMC_VERB_REFRESH, ENABLED)) return S_FALSE;
  if (m_focusResult && !m_selected.empty())
    return RunVerb(MMC_VERB_REFRESH, SelectionDataObject(), 0, true);
  return RunVerb(MMC_VERB_REFRESH, ScopeDataObject(m_scopeSelected), m_scopeSelected, false);
}

HRESULT ConsoleModel::RunVerb(MMC_CONSOLE_VERB verb, IDataObject* dataObject,
                              HSCOPEITEM scopeItem, bool resultPane) {
  switch (verb) {
    case MMC_VERB_OPEN:
      return scopeItem ? SelectScopeItem(scopeItem) : S_FALSE;
    case MMC_VERB_DELETE:
    case MMC_VERB_REFRESH: {
      const MMC_NOTIFY_TYPE event = verb == MMC_VERB_DELETE ? MMCN_DELETE : MMCN_REFRESH;
      return resultPane ? NotifyResult(dataObject, event, 0, 0)
                        : NotifyScope(dataObject, event, 0, 0);
    }
    case MMC_VERB_PROPERTIES:
      if (scopeItem) return OpenScopeProperties(scopeItem);
      return OpenRowProperties();
    default:
      return S_FALSE;
  }
}

HRESULT ConsoleModel::AddMenuItemsFrom(IUnknown* extender, MenuSource source,
                                       IDataObject* dataObject, LONG allowed,
                                       std::vector<MenuEntry>* entries) {
  CComPtr<IExtendContextMenu> menu = CComPtr<IExtendContextMenu>::QueryFrom(extender);
  if (!menu) return S_FALSE;
  auto collector = qm::MakeComObject<MenuCollector>(source, dataObject, entries);
  LONG flags = allowed;
  const HRESULT hr = menu->AddMenuItems(dataObject, collector, &flags);
  if (FAILED(hr)) Log("AddMenuItems failed: " + Hr(hr));
  return hr;
}

void ConsoleModel::AddVerbEntries(IDataObject* dataObject, HSCOPEITEM scopeItem, bool resultPane,
                                  std::vector<MenuEntry>* entries) {
  for (const VerbName& v : kMenuVerbs) {
    if (!VerbState(v.verb, ENABLED) || VerbState(v.verb, HIDDEN)) continue;
    MenuEntry e;
    e.name = v.name;
    e.source = MenuSource::Verb;
    e.verb = v.verb;
    e.dataObject = dataObject;
    e.scopeItem = scopeItem;
    e.resultPane = resultPane;
    entries->push_back(std::move(e));
  }
}

HRESULT ConsoleModel::ScopeMenu(HSCOPEITEM item, std::vector<MenuEntry>* entries) {
  if (!entries) return E_POINTER;
  if (!Exists(item)) return E_INVALIDARG;
  entries->clear();
  CComPtr<IDataObject> dataObject = ScopeDataObject(item);
  AddMenuItemsFrom(m_componentData, MenuSource::ComponentData, dataObject,
                   CCM_INSERTIONALLOWED_TOP | CCM_INSERTIONALLOWED_NEW | CCM_INSERTIONALLOWED_TASK,
                   entries);
  if (item == m_shown) {
    CComPtr<IDataObject> shown = ScopeDataObject(m_shown);
    AddMenuItemsFrom(m_component, MenuSource::Component, shown, CCM_INSERTIONALLOWED_VIEW,
                     entries);
    if (!m_focusResult || m_selected.empty()) AddVerbEntries(dataObject, item, false, entries);
  }
  return S_OK;
}

HRESULT ConsoleModel::ResultMenu(std::vector<MenuEntry>* entries) {
  if (!entries) return E_POINTER;
  if (!m_shown) return E_UNEXPECTED;
  entries->clear();
  CComPtr<IDataObject> dataObject;
  HSCOPEITEM scopeRow = 0;
  if (!m_selected.empty()) {
    dataObject = SelectionDataObject();
    if (m_selected.size() == 1) scopeRow = RowScopeItem(*m_selected.begin());
    if (scopeRow)
      AddMenuItemsFrom(m_componentData, MenuSource::ComponentData, dataObject,
                       CCM_INSERTIONALLOWED_TOP | CCM_INSERTIONALLOWED_NEW |
                           CCM_INSERTIONALLOWED_TASK,
                       entries);
    else
      AddMenuItemsFrom(m_component, MenuSource::Component, dataObject,
                       CCM_INSERTIONALLOWED_TOP | CCM_INSERTIONALLOWED_NEW |
                           CCM_INSERTIONALLOWED_TASK | CCM_INSERTIONALLOWED_VIEW,
                       entries);
  }
  CComPtr<IDataObject> shown = ScopeDataObject(m_shown);
  AddMenuItemsFrom(m_component, MenuSource::Component, shown, CCM_INSERTIONALLOWED_VIEW, entries);
  if (m_selected.empty())
    AddVerbEntries(shown, m_shown, true, entries);
  else
    AddVerbEntries(dataObject, scopeRow, true, entries);
  return S_OK;
}

HRESULT ConsoleModel::RunMenuEntry(const MenuEntry& entry) {
  if (entry.source == MenuSource::Verb)
    return RunVerb(entry.verb, entry.dataObject, entry.scopeItem, entry.resultPane);
  if (entry.flags & (MF_GRAYED | MF_DISABLED | MF_SEPARATOR | MF_POPUP)) return S_FALSE;
  IUnknown* extender = entry.source == MenuSource::ComponentData
                           ? static_cast<IUnknown*>(m_componentData.get())
                           : static_cast<IUnknown*>(m_component.get());
  CComPtr<IExtendContextMenu> menu = CComPtr<IExtendContextMenu>::QueryFrom(extender);
  if (!menu) return E_UNEXPECTED;
  return menu->Command(entry.commandId, entry.dataObject);
}

// --- Property sheets ----------------------------------------------------------

HRESULT ConsoleModel::OpenScopeProperties(HSCOPEITEM item) {
  if (!Exists(item)) return E_INVALIDARG;
  return OpenProperties(m_componentData, ScopeDataObject(item), true, item, 0);
}

HRESULT ConsoleModel::OpenRowProperties() {
  if (m_selected.size() != 1) return S_FALSE;
  const int row = *m_selected.begin();
  if (const HSCOPEITEM scope = RowScopeItem(row)) return OpenScopeProperties(scope);
  const LPARAM key = m_ownerData ? row : m_rows[row - ScopeRowCount()].lParam;
  return OpenProperties(m_component, RowDataObject(row), false, m_shown, key);
}

HRESULT ConsoleModel::OpenProperties(IUnknown* extender, CComPtr<IDataObject> dataObject,
                                     bool forScopeItem, HSCOPEITEM scopeItem, LPARAM rowKey) {
  m_closedSheets.clear();
  for (auto& [id, open] : m_sheets) {
    if (open.forScopeItem == forScopeItem && open.scopeItem == scopeItem &&
        open.rowKey == rowKey) {
      ++open.timesBroughtToFront;
      qm::ui::CurrentDialogHost().Activate(*open.sheet);
      return S_OK;
    }
  }
  CComPtr<IExtendPropertySheet> provider = CComPtr<IExtendPropertySheet>::QueryFrom(extender);
  if (!provider) return S_FALSE;
  HRESULT hr = provider->QueryPagesFor(dataObject);
  if (hr != S_OK) return hr;

  const int id = m_nextSheet++;
  auto queue = m_queue;
  auto lock = m_queueLock;
  auto wakeup = m_wakeup;
  const LONG_PTR handle = CreateNotifyHandle(
      [queue, lock, wakeup, id, dataObject, forScopeItem, scopeItem, rowKey](LPARAM param) {
        std::function<void()> wake;
        {
          std::lock_guard guard(*lock);
          queue->push_back({id, dataObject, forScopeItem, scopeItem, rowKey, param});
          wake = *wakeup;
        }
        if (wake) wake();
      });
  auto collector = qm::MakeComObject<PageCollector>();
  hr = provider->CreatePropertyPages(collector, handle, dataObject);
  if (FAILED(hr)) {
    Log("CreatePropertyPages failed: " + Hr(hr));
    for (HPROPSHEETPAGE page : collector->pages) delete page;
    MMCFreeNotifyHandle(handle);
    return hr;
  }
  std::u16string name;
  if (forScopeItem)
    name = ScopeName(scopeItem);
  else if (!m_selected.empty())
    name = CellText(*m_selected.begin(), 0);
  auto sheet = std::make_unique<qm::ui::PropertySheet>(Utf8(name) + " Properties", m_mainWindow);
  for (HPROPSHEETPAGE page : collector->pages) {
    auto* uiPage = dynamic_cast<qm::ui::PropertyPage*>(page);
    if (!uiPage) {
      Log("a page that is not a property page of the window layer was left out");
      delete page;
      continue;
    }
    sheet->AddPage(std::unique_ptr<qm::ui::PropertyPage>(uiPage));
  }
  collector->pages.clear();
  if (sheet->GetPageCount() == 0) {
    MMCFreeNotifyHandle(handle);
    return S_FALSE;
  }
  sheet->SetClosedHandler([this, id](qm::ui::PropertySheet&) { SheetClosed(id); });
  OpenSheet& open = m_sheets[id];
  open.id = id;
  open.notifyHandle = handle;
  open.dataObject = dataObject;
  open.forScopeItem = forScopeItem;
  open.scopeItem = scopeItem;
  open.rowKey = rowKey;
  open.sheet = std::move(sheet);
  if (!open.sheet->Create()) {
    Log("the property sheet could not be opened");
    m_closedSheets.push_back(std::move(open.sheet));
    m_sheets.erase(id);
    return E_FAIL;
  }
  return S_OK;
}

std::vector<OpenSheet*> ConsoleModel::Sheets() {
  std::vector<OpenSheet*> out;
  for (auto& [id, open] : m_sheets) out.push_back(&open);
  return out;
}

void ConsoleModel::SheetClosed(int id) {
  auto it = m_sheets.find(id);
  if (it == m_sheets.end()) return;
  // The sheet is inside its own call: it is deleted later.
  m_closedSheets.push_back(std::move(it->second.sheet));
  m_sheets.erase(it);
}

void ConsoleModel::CloseSheet(int id) {
  auto it = m_sheets.find(id);
  if (it == m_sheets.end()) return;
  if (it->second.sheet && it->second.sheet->IsOpen()) {
    it->second.sheet->UserCancel();
  } else {
    SheetClosed(id);
  }
}

int ConsoleModel::RunQueued() {
  m_closedSheets.clear();
  std::deque<QueuedChange> changes;
  {
    std::lock_guard guard(*m_queueLock);
    changes.swap(*m_queue);
  }
  int delivered = 0;
  for (QueuedChange& change : changes) {
    if (!Exists(change.scopeItem)) {
      Log("a property change arrived for an item that has gone; it was dropped");
      continue;
    }
    if (!m_component) continue;
    Record("MMCN_PROPERTY_CHANGE(" + std::to_string(change.param) + ")");
    m_component->Notify(change.dataObject, MMCN_PROPERTY_CHANGE, change.forScopeItem ? TRUE : FALSE,
                        change.param);
    ++delivered;
  }
  return delivered;
}

// --- The console's interfaces -------------------------------------------------

HRESULT ConsoleModel::NsInsertItem(SCOPEDATAITEM* item) {
  if (!item) return E_POINTER;
  HSCOPEITEM parent = item->relativeID;
  const bool sibling = item->mask & (SDI_PREVIOUS | SDI_NEXT);
  if (sibling) parent = Parent(item->relativeID);
  ScopeNode* p = Node(parent);
  if (!p || (sibling && !Exists(item->relativeID))) {
    Record("IConsoleNameSpace::InsertItem -> E_INVALIDARG");
    return E_INVALIDARG;
  }
  ScopeNode n;
  n.parent = parent;
  if (item->mask & SDI_STR) {
    n.nameByCallback = item->displayname == MMC_CALLBACK;
    n.name = Copy(item->displayname);
  }
  if (item->mask & SDI_IMAGE) n.image = item->nImage;
  if (item->mask & SDI_OPENIMAGE) n.openImage = item->nOpenImage;
  if (item->mask & SDI_STATE) n.state = item->nState;
  if (item->mask & SDI_CHILDREN) {
    n.childCount = item->cChildren;
    n.childCountGiven = true;
  }
  if (item->mask & SDI_PARAM) n.lParam = item->lParam;
  const HSCOPEITEM id = m_nextScope++;
  auto& siblings = p->children;
  auto at = siblings.end();
  if (item->mask & SDI_FIRST) at = siblings.begin();
  if (sibling) {
    at = std::find(siblings.begin(), siblings.end(), item->relativeID);
    if (item->mask & SDI_NEXT) ++at;
  }
  siblings.insert(at, id);
  m_scope[id] = std::move(n);
  item->ID = id;
  ++m_scopeGeneration;
  if (parent == m_shown) m_listChanged = true;
  Record("IConsoleNameSpace::InsertItem(" + std::to_string(parent) + ") -> " + std::to_string(id));
  return S_OK;
}

void ConsoleModel::ForgetScopeItem(HSCOPEITEM item) {
  ScopeNode* n = Node(item);
  if (!n) return;
  for (HSCOPEITEM child : std::vector<HSCOPEITEM>(n->children)) ForgetScopeItem(child);
  if (m_scopeSelected == item) m_scopeSelected = 0;
  m_scope.erase(item);
}

HRESULT ConsoleModel::NsDeleteItem(HSCOPEITEM item, LONG deleteThis) {
  Record("IConsoleNameSpace::DeleteItem(" + std::to_string(item) + ", " +
         std::to_string(deleteThis) + ")");
  ScopeNode* n = Node(item);
  if (!n || (deleteThis && item == m_root)) return E_INVALIDARG;
  // Does the deletion take the shown item with it?
  bool takesShown = false;
  for (HSCOPEITEM s = m_shown; s; s = Parent(s)) {
    if (s == item) {
      takesShown = deleteThis || m_shown != item;
      break;
    }
  }
  if (takesShown) {
    ShowSelected(false);
    m_shown = 0;
    ResetResultPane();
    ResetVerbs();
  }
  n = Node(item);  // the snap-in may have changed the tree while hiding
  if (!n) return S_OK;
  for (HSCOPEITEM child : std::vector<HSCOPEITEM>(n->children)) ForgetScopeItem(child);
  n->children.clear();
  if (deleteThis) {
    if (ScopeNode* p = Node(n->parent)) std::erase(p->children, item);
    ForgetScopeItem(item);
  }
  ++m_scopeGeneration;
  m_listChanged = true;
  return S_OK;
}

HRESULT ConsoleModel::NsSetItem(SCOPEDATAITEM* item) {
  if (!item) return E_POINTER;
  ScopeNode* n = Node(item->ID);
  if (!n) return E_INVALIDARG;
  if (item->mask & SDI_STR) {
    n->nameByCallback = item->displayname == MMC_CALLBACK;
    n->name = Copy(item->displayname);
  }
  if (item->mask & SDI_IMAGE) n->image = item->nImage;
  if (item->mask & SDI_OPENIMAGE) n->openImage = item->nOpenImage;
  if (item->mask & SDI_STATE) n->state = item->nState;
  if (item->mask & SDI_CHILDREN) {
    n->childCount = item->cChildren;
    n->childCountGiven = true;
  }
  if (item->mask & SDI_PARAM) n->lParam = item->lParam;
  ++m_scopeGeneration;
  m_listChanged = true;
  Record("IConsoleNameSpace::SetItem(" + std::to_string(item->ID) + ")");
  return S_OK;
}

HRESULT ConsoleModel::NsGetItem(SCOPEDATAITEM* item) {
  if (!item) return E_POINTER;
  ScopeNode* n = Node(item->ID);
  if (!n) return E_INVALIDARG;
  if (item->mask & SDI_STR)
    item->displayname = n->nameByCallback ? MMC_CALLBACK : n->name.data();
  if (item->mask & SDI_IMAGE) item->nImage = n->image;
  if (item->mask & SDI_OPENIMAGE) item->nOpenImage = n->openImage;
  if (item->mask & SDI_STATE) item->nState = n->state;
  if (item->mask & SDI_CHILDREN) item->cChildren = n->childCount;
  if (item->mask & SDI_PARAM) item->lParam = n->lParam;
  return S_OK;
}

HRESULT ConsoleModel::NsGetChildItem(HSCOPEITEM item, HSCOPEITEM* child, MMC_COOKIE* cookie) {
  if (!child || !cookie) return E_POINTER;
  *child = 0;
  *cookie = 0;
  const ScopeNode* n = Node(item);
  if (!n) return E_INVALIDARG;
  if (!n->children.empty()) {
    *child = n->children.front();
    *cookie = Cookie(*child);
  }
  return S_OK;
}

HRESULT ConsoleModel::NsGetNextItem(HSCOPEITEM item, HSCOPEITEM* next, MMC_COOKIE* cookie) {
  if (!next || !cookie) return E_POINTER;
  *next = 0;
  *cookie = 0;
  const ScopeNode* n = Node(item);
  if (!n) return E_INVALIDARG;
  if (const ScopeNode* p = Node(n->parent)) {
    auto it = std::find(p->children.begin(), p->children.end(), item);
    if (it != p->children.end() && ++it != p->children.end()) {
      *next = *it;
      *cookie = Cookie(*it);
    }
  }
  return S_OK;
}

HRESULT ConsoleModel::NsGetParentItem(HSCOPEITEM item, HSCOPEITEM* parent, MMC_COOKIE* cookie) {
  if (!parent || !cookie) return E_POINTER;
  const ScopeNode* n = Node(item);
  if (!n) return E_INVALIDARG;
  *parent = n->parent;
  *cookie = Cookie(n->parent);
  return S_OK;
}

HRESULT ConsoleModel::RdInsertItem(RESULTDATAITEM* item) {
  if (!item) return E_POINTER;
  if (!m_shown || m_ownerData || item->bScopeItem) {
    Record("IResultData::InsertItem -> E_UNEXPECTED");
    return E_UNEXPECTED;
  }
  ResultRow r;
  if (item->mask & RDI_STR) {
    r.textByCallback = item->str == MMC_CALLBACK;
    r.text = Copy(item->str);
  }
  if (item->mask & RDI_IMAGE) r.image = item->nImage;
  if (item->mask & RDI_PARAM) r.lParam = item->lParam;
  if (item->mask & RDI_STATE) r.state = item->nState;
  r.id = m_nextRow++;
  item->itemID = r.id;
  m_rows.push_back(std::move(r));
  m_listChanged = true;
  Record("IResultData::InsertItem -> " + std::to_string(item->itemID));
  return S_OK;
}

HRESULT ConsoleModel::RdDeleteItem(HRESULTITEM id, int) {
  Record("IResultData::DeleteItem(" + std::to_string(id) + ")");
  if (m_ownerData) return E_UNEXPECTED;
  const int index = RowIndexOf(id);
  if (index < 0) return E_INVALIDARG;
  m_rows.erase(m_rows.begin() + (index - ScopeRowCount()));
  std::set<int> selected;
  for (int s : m_selected)
    if (s != index) selected.insert(s > index ? s - 1 : s);
  m_selected = std::move(selected);
  m_listChanged = true;
  return S_OK;
}

HRESULT ConsoleModel::RdFindItemByLParam(LPARAM lParam, HRESULTITEM* id) {
  if (!id) return E_POINTER;
  for (const auto& r : m_rows) {
    if (r.lParam == lParam) {
      *id = r.id;
      return S_OK;
    }
  }
  return E_FAIL;
}

HRESULT ConsoleModel::RdDeleteAllRsltItems() {
  Record("IResultData::DeleteAllRsltItems");
  m_rows.clear();
  m_itemCount = 0;
  m_selected.clear();
  m_listChanged = true;
  return S_OK;
}

HRESULT ConsoleModel::RdSetItem(RESULTDATAITEM* item) {
  if (!item) return E_POINTER;
  ResultRow* r = RowById(item->itemID);
  if (!r) return E_INVALIDARG;
  if (item->mask & RDI_STR) {
    r->textByCallback = item->str == MMC_CALLBACK;
    r->text = Copy(item->str);
  }
  if (item->mask & RDI_IMAGE) r->image = item->nImage;
  if (item->mask & RDI_PARAM) r->lParam = item->lParam;
  m_redrawn.push_back(RowIndexOf(item->itemID));
  return S_OK;
}

HRESULT ConsoleModel::RdGetItem(RESULTDATAITEM* item) {
  if (!item) return E_POINTER;
  int index = item->itemID ? RowIndexOf(item->itemID) : item->nIndex;
  if (index < 0 || index >= RowCount()) return E_INVALIDARG;
  if (item->mask & RDI_STATE) item->nState = m_selected.count(index) ? LVIS_SELECTED : 0;
  if (m_ownerData || RowScopeItem(index)) {
    if (const HSCOPEITEM scope = RowScopeItem(index)) {
      item->bScopeItem = TRUE;
      if (item->mask & RDI_PARAM) item->lParam = Cookie(scope);
    }
    item->nIndex = index;
    return S_OK;
  }
  const ResultRow& r = m_rows[index - ScopeRowCount()];
  item->itemID = r.id;
  item->nIndex = index;
  if (item->mask & RDI_PARAM) item->lParam = r.lParam;
  if (item->mask & RDI_IMAGE) item->nImage = r.image;
  if (item->mask & RDI_STR) item->str = r.textByCallback ? MMC_CALLBACK : const_cast<LPOLESTR>(r.text.c_str());
  return S_OK;
}

HRESULT ConsoleModel::RdGetNextItem(RESULTDATAITEM* item) {
  if (!item) return E_POINTER;
  const int start = std::max(item->nIndex + 1, 0);
  const bool selectedOnly = item->nState & LVIS_SELECTED;
  HRESULT hr = S_FALSE;
  for (int i = start; i < RowCount(); ++i) {
    if (selectedOnly && !m_selected.count(i)) continue;
    item->nIndex = i;
    item->nState = m_selected.count(i) ? LVIS_SELECTED : 0;
    item->bScopeItem = FALSE;
    if (m_ownerData) {
      item->itemID = i;
      item->lParam = 0;
    } else if (const HSCOPEITEM scope = RowScopeItem(i)) {
      item->bScopeItem = TRUE;
      item->itemID = scope;
      item->lParam = Cookie(scope);
    } else {
      item->itemID = m_rows[i - ScopeRowCount()].id;
      item->lParam = m_rows[i - ScopeRowCount()].lParam;
    }
    hr = S_OK;
    break;
  }
  Record("IResultData::GetNextItem(" + std::to_string(start - 1) + ") -> " + Hr(hr));
  return hr;
}

HRESULT ConsoleModel::RdModifyItemState(int index, HRESULTITEM id, UINT add, UINT remove) {
  const int row = id && !m_ownerData ? RowIndexOf(id) : index;
  if (row < 0 || row >= RowCount()) return E_INVALIDARG;
  if (add & LVIS_SELECTED) m_selected.insert(row);
  if (remove & LVIS_SELECTED) m_selected.erase(row);
  m_redrawn.push_back(row);
  Record("IResultData::ModifyItemState(" + std::to_string(row) + ", " + std::to_string(add) +
         ", " + std::to_string(remove) + ")");
  return S_OK;
}

HRESULT ConsoleModel::RdModifyViewStyle(MMC_RESULT_VIEW_STYLE add, MMC_RESULT_VIEW_STYLE remove) {
  m_viewStyle = (m_viewStyle | add) & ~remove;
  Record("IResultData::ModifyViewStyle(" + std::to_string(add) + ", " + std::to_string(remove) +
         ")");
  return S_OK;
}

HRESULT ConsoleModel::RdSetViewMode(LONG mode) {
  m_viewMode = mode;
  return S_OK;
}

HRESULT ConsoleModel::RdGetViewMode(LONG* mode) {
  if (!mode) return E_POINTER;
  *mode = m_viewMode;
  return S_OK;
}

HRESULT ConsoleModel::RdUpdateItem(HRESULTITEM id) {
  const int row = m_ownerData ? static_cast<int>(id) : RowIndexOf(id);
  Record("IResultData::UpdateItem(" + std::to_string(id) + ")");
  if (row < 0 || row >= RowCount()) return E_INVALIDARG;
  m_redrawn.push_back(row);
  return S_OK;
}

HRESULT ConsoleModel::RdSort(int column, DWORD options, LPARAM userParam) {
  if (column < 0 || column >= static_cast<int>(Columns().size())) return E_INVALIDARG;
  const bool ascending = !(options & RSI_DESCENDING);
  m_sort = std::make_pair(column, ascending);
  m_listChanged = true;
  if (m_ownerData) {
    CComPtr<IResultOwnerData> owner = CComPtr<IResultOwnerData>::QueryFrom(m_component);
    if (!owner) return E_NOTIMPL;
    // Owner-data lists are told 1 for ascending and 0 for descending.
    return owner->SortItems(column, ascending ? SORT_ASCENDING_OPTION : SORT_DESCENDING_OPTION,
                            userParam);
  }
  const int base = ScopeRowCount();
  std::vector<std::pair<std::u16string, ResultRow>> keyed;
  for (std::size_t i = 0; i < m_rows.size(); ++i)
    keyed.emplace_back(CellText(base + static_cast<int>(i), column), m_rows[i]);
  std::stable_sort(keyed.begin(), keyed.end(), [ascending](const auto& a, const auto& b) {
    return ascending ? a.first < b.first : b.first < a.first;
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) m_rows[i] = std::move(keyed[i].second);
  m_selected.clear();
  for (std::size_t i = 0; i < m_rows.size(); ++i)
    if (m_rows[i].state & LVIS_SELECTED) m_selected.insert(base + static_cast<int>(i));
  return S_OK;
}

HRESULT ConsoleModel::RdSetDescBarText(LPOLESTR text) {
  m_descText = Copy(text);
  Record("IResultData::SetDescBarText(\"" + Utf8(m_descText) + "\")");
  return S_OK;
}

HRESULT ConsoleModel::RdSetItemCount(int count, DWORD options) {
  Record("IResultData::SetItemCount(" + std::to_string(count) + ", " + std::to_string(options) +
         ")");
  if (!m_ownerData) return E_UNEXPECTED;
  if (count < 0) return E_INVALIDARG;
  m_itemCount = count;
  std::erase_if(m_selected, [count](int r) { return r >= count; });
  m_visible = {-1, -1};
  m_listChanged = true;
  return S_OK;
}

HRESULT ConsoleModel::HdInsertColumn(int column, LPCWSTR title, int format, int width) {
  Record("IHeaderCtrl::InsertColumn(" + std::to_string(column) + ", \"" + Utf8(Copy(title)) +
         "\")");
  if (column < 0) return E_INVALIDARG;
  const auto at = std::min<std::size_t>(column, m_columns.size());
  m_columns.insert(m_columns.begin() + at, {Copy(title), format, width});
  m_listChanged = true;
  return S_OK;
}

HRESULT ConsoleModel::HdDeleteColumn(int column) {
  if (column < 0 || column >= static_cast<int>(m_columns.size())) return E_INVALIDARG;
  m_columns.erase(m_columns.begin() + column);
  m_listChanged = true;
  return S_OK;
}

HRESULT ConsoleModel::HdSetColumnText(int column, LPCWSTR title) {
  if (column < 0 || column >= static_cast<int>(m_columns.size())) return E_INVALIDARG;
  m_columns[column].title = Copy(title);
  return S_OK;
}

HRESULT ConsoleModel::HdGetColumnText(int column, LPOLESTR* text) {
  if (!text) return E_POINTER;
  if (column < 0 || column >= static_cast<int>(m_columns.size())) return E_INVALIDARG;
  const std::u16string& t = m_columns[column].title;
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc((t.size() + 1) * sizeof(char16_t)));
  if (!*text) return E_OUTOFMEMORY;
  std::memcpy(*text, t.c_str(), (t.size() + 1) * sizeof(char16_t));
  return S_OK;
}

HRESULT ConsoleModel::HdSetColumnWidth(int column, int width) {
  if (column < 0 || column >= static_cast<int>(m_columns.size())) return E_INVALIDARG;
  m_columns[column].width = width;
  return S_OK;
}

HRESULT ConsoleModel::HdGetColumnWidth(int column, int* width) {
  if (!width) return E_POINTER;
  if (column < 0 || column >= static_cast<int>(m_columns.size())) return E_INVALIDARG;
  *width = m_columns[column].width;
  return S_OK;
}

HRESULT ConsoleModel::VbGetVerbState(MMC_CONSOLE_VERB verb, MMC_BUTTON_STATE state, BOOL* value) {
  if (!value) return E_POINTER;
  *value = VerbState(verb, state) ? TRUE : FALSE;
  return S_OK;
}

HRESULT ConsoleModel::VbSetVerbState(MMC_CONSOLE_VERB verb, MMC_BUTTON_STATE state, BOOL value) {
  Record("IConsoleVerb::SetVerbState(" + std::to_string(verb) + ", " + std::to_string(state) +
         ", " + std::to_string(value) + ")");
  if (value)
    m_verbs[verb] |= state;
  else
    m_verbs[verb] &= ~state;
  return S_OK;
}

HRESULT ConsoleModel::VbSetDefaultVerb(MMC_CONSOLE_VERB verb) {
  Record("IConsoleVerb::SetDefaultVerb(" + std::to_string(verb) + ")");
  m_defaultVerb = verb;
  return S_OK;
}

HRESULT ConsoleModel::CnSelectScopeItem(HSCOPEITEM item) {
  Record("IConsole::SelectScopeItem(" + std::to_string(item) + ")");
  return SelectScopeItem(item);
}

HRESULT ConsoleModel::CnUpdateAllViews(LPDATAOBJECT dataObject, LPARAM data, LONG_PTR hint) {
  Record("IConsole::UpdateAllViews(" + std::to_string(data) + ", " + std::to_string(hint) + ")");
  return NotifyResult(dataObject, MMCN_VIEW_CHANGE, data, hint);
}

HRESULT ConsoleModel::CnMessageBox(LPCWSTR text, LPCWSTR title, UINT style, int* answer) {
  const std::u16string t = Copy(text), c = Copy(title);
  Record("IConsole::MessageBox(\"" + Utf8(t) + "\", \"" + Utf8(c) + "\", " +
         std::to_string(style) + ")");
  int result = IDOK;
  if (!m_messageBoxAnswers.empty()) {
    result = m_messageBoxAnswers.front();
    m_messageBoxAnswers.pop_front();
  } else if (m_messageBox) {
    result = m_messageBox(t, c, style);
  }
  if (answer) *answer = result;
  return S_OK;
}

HRESULT ConsoleModel::CnGetMainWindow(HWND* window) {
  if (!window) return E_POINTER;
  if (!m_mainWindow && qm::ui::CurrentMessageLoop()) {
    m_ownMainWindow = std::make_unique<qm::ui::MessageWindow>(
        [](UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    m_mainWindow = m_ownMainWindow->hwnd();
  }
  *window = m_mainWindow;
  return m_mainWindow ? S_OK : E_FAIL;
}

HRESULT ConsoleModel::CnExpand(HSCOPEITEM item, BOOL expand) {
  Record("IConsole2::Expand(" + std::to_string(item) + ", " + std::to_string(expand) + ")");
  if (!Exists(item)) return E_INVALIDARG;
  return expand ? Expand(item) : S_OK;
}

HRESULT ConsoleModel::CnSetStatusText(LPOLESTR text) {
  m_statusText = Copy(text);
  Record("IConsole2::SetStatusText(\"" + Utf8(m_statusText) + "\")");
  return S_OK;
}

HRESULT ConsoleModel::CnShowTopic(LPOLESTR topic) {
  const std::u16string t = Copy(topic);
  Record("IDisplayHelp::ShowTopic(\"" + Utf8(t) + "\")");
  if (m_help) {
    m_help(t);
    return S_OK;
  }
  Log("help topic " + Utf8(t));
  return S_OK;
}

HRESULT ConsoleModel::IlSetStrip(bool scope, const Bitmap* small, const Bitmap* large, LONG start,
                                 COLORREF mask) {
  if (!small || !large) return E_POINTER;
  if (start < 0) return E_INVALIDARG;
  auto* lists = scope ? m_scopeImages : m_resultImages;
  const auto smallTiles = SplitImageStrip(*small, mask);
  const auto largeTiles = SplitImageStrip(*large, mask);
  for (std::size_t i = 0; i < smallTiles.size(); ++i) lists[0][start + static_cast<int>(i)] = smallTiles[i];
  for (std::size_t i = 0; i < largeTiles.size(); ++i) lists[1][start + static_cast<int>(i)] = largeTiles[i];
  Record(std::string(scope ? "IImageList(scope)" : "IImageList(result)") + "::ImageListSetStrip(" +
         std::to_string(smallTiles.size()) + ", " + std::to_string(largeTiles.size()) + ")");
  return smallTiles.empty() ? E_INVALIDARG : S_OK;
}

HRESULT ConsoleModel::IlSetIcon(bool scope, const Bitmap* icon, LONG index) {
  if (!icon) return E_POINTER;
  auto* lists = scope ? m_scopeImages : m_resultImages;
  Bitmap b = *icon;
  const auto tiles = SplitImageStrip(b, 0xFF000000u);
  if (tiles.empty()) return E_INVALIDARG;
  lists[tiles[0].size > 16 ? 1 : 0][index] = tiles[0];
  return S_OK;
}

const ImageTile* ConsoleModel::Image(bool scope, int index, bool large) const {
  const auto& list = (scope ? m_scopeImages : m_resultImages)[large ? 1 : 0];
  auto it = list.find(index);
  return it == list.end() ? nullptr : &it->second;
}

}  // namespace qm::mmc
