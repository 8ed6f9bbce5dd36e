/*
 * Plays a snap-in whose answers come from a tree of ScriptNodes and whose received calls are
 * written to a shared log. Data answers for the scope tree and the saved document and creates
 * Component, which answers for the result pane; their log lines start with "CD." and "C.". Both
 * keep their state in the ScriptedSnapin they refer to, so it must outlive them and the pages they
 * make. Node addresses travel through the console as cookies and lParams and are cast back on
 * return, so a node must stay alive while the console knows it.
 */
#include "platform/mmc/testing/scripted_snapin.h"

namespace qm::mmc::testing {

namespace {
const qm::ui::DialogTemplate kScriptPageTemplate = [] {
  qm::ui::DialogTemplate t;
  t.id = 9001;
  t.caption = "General";
  t.cx = 200;
  t.cy = 100;
  t.controls.push_back({IDC_STATIC, qm::ui::ControlKind::Static, "A scripted page", WS_VISIBLE,
                        7, 7, 150, 10});
  return t;
}();
}  // namespace

ScriptPage::ScriptPage(std::vector<std::string>& log, std::string owner, LONG_PTR handle)
    : CSnapInPropertyPage(kScriptPageTemplate, "General", handle, true),
      m_log(log),
      m_owner(std::move(owner)) {}

// Writes to the snap-in's log, so the log must still exist when a sheet deletes its pages. The
// pointer in ScriptedSnapin::pages is not removed; do not use it once this line has been logged.
ScriptPage::~ScriptPage() { m_log.push_back("Page.Deleted " + m_owner); }

// The two log lines bracket the notification: whatever it causes at once is logged between them,
// and queued work after them. notifyParam is not cleared, so later applies notify again until the
// test resets it.
BOOL ScriptPage::OnApply() {
  m_log.push_back("Page.Apply " + m_owner);
  if (notifyParam) PropertyChangeNotify(*notifyParam);
  m_log.push_back("Page.Applied " + m_owner);
  return TRUE;
}

class ScriptedSnapin::Component final
    : public qm::ComObject<IComponent, IResultOwnerData, IExtendContextMenu,
                           IExtendPropertySheet2> {
 public:
  explicit Component(ScriptedSnapin& s) : s(s) {}

  HRESULT Initialize(LPCONSOLE console) override {
    s.componentConsole = console;
    return S_OK;
  }
  HRESULT Notify(LPDATAOBJECT dataObject, MMC_NOTIFY_TYPE event, LPARAM arg,
                 LPARAM param) override {
    ScriptNode* n = s.Node(dataObject);
    // The call is logged before the node is checked, so an unknown data object still leaves a line
    // with "(none)". MMCN_ADD_IMAGES carries a pointer in arg, which would differ from run to run,
    // so 0 is logged instead. Only a property change adds param as a last number.
    s.log.push_back("C.Notify " + EventName(event) + " " + (n ? n->name : "(none)") + " " +
                    std::to_string(event == MMCN_ADD_IMAGES ? 0 : arg) +
                    (event == MMCN_PROPERTY_CHANGE ? " " + std::to_string(param) : ""));
    if (!n) return E_UNEXPECTED;
    CComPtr<IResultData> result = CComPtr<IResultData>::QueryFrom(s.componentConsole);
    CComPtr<IHeaderCtrl> header = CComPtr<IHeaderCtrl>::QueryFrom(s.componentConsole);
    // A nonzero arg means the node is being shown; on hiding, nothing is inserted. Three columns
    // with widths {50} become 50, 100 and 100 pixels wide.
    if (event == MMCN_SHOW && arg) {
      for (std::size_t i = 0; i < n->columns.size(); ++i)
        header->InsertColumn(static_cast<int>(i), n->columns[i].c_str(), 0,
                             i < n->widths.size() ? n->widths[i] : 100);
      // Only the number of rows is given; the text of each cell is asked for later through
      // GetDisplayInfo.
      if (n->ownerData) result->SetItemCount(n->rows, 0);
    }
    // The high word of arg says selected or deselected, so verbs are set only on selection.
    if (event == MMCN_SELECT && HIWORD(arg)) {
      CComPtr<IConsoleVerb> verbs;
      s.componentConsole->QueryConsoleVerb(&verbs);
      for (MMC_CONSOLE_VERB v : n->verbs) verbs->SetVerbState(v, ENABLED, TRUE);
      if (n->defaultVerb != MMC_VERB_NONE) verbs->SetDefaultVerb(n->defaultVerb);
    }
    // In MMC's protocol S_FALSE asks the console to carry out the default verb and S_OK says the
    // click was handled, so a script can test both paths.
    if (event == MMCN_DBLCLICK) return n->dblclickAnswer;
    return S_OK;
  }
  HRESULT Destroy(MMC_COOKIE) override {
    s.componentConsole.Release();
    return S_OK;
  }
  HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type,
                          LPDATAOBJECT* dataObject) override {
    s.log.push_back("C.QueryDataObject " + std::to_string(cookie) + " " + TypeName(type));
    // Tested first because this cookie is a reserved value, not the address of a node.
    if (cookie == MMC_MULTI_SELECT_COOKIE) return s.multi.GetDataObject(dataObject, type);
    // Rows of an owner-data list have no ScriptNode, so their cookies must not be cast to a
    // pointer. Every row answers with the data object of the list node itself.
    if (s.shown && s.shown->ownerData) return s.shown->GetDataObject(dataObject, type);
    ScriptNode* n = cookie ? reinterpret_cast<ScriptNode*>(cookie) : &s.root;
    return n->GetDataObject(dataObject, type);
  }
  HRESULT GetResultViewType(MMC_COOKIE cookie, LPOLESTR* viewType, LONG* options) override {
    ScriptNode* n = cookie ? reinterpret_cast<ScriptNode*>(cookie) : &s.root;
    s.log.push_back("C.GetResultViewType " + n->name);
    // QueryDataObject relies on this to know whether its cookies stand for rows or nodes, so the
    // view type has to be asked before any row's data object.
    s.shown = n;
    *viewType = nullptr;
    *options = MMC_VIEW_OPTIONS_MULTISELECT |
               (n->ownerData ? MMC_VIEW_OPTIONS_OWNERDATALIST : MMC_VIEW_OPTIONS_NONE);
    // S_FALSE with a null view type selects the standard list view.
    return S_FALSE;
  }
  HRESULT GetDisplayInfo(RESULTDATAITEM* item) override {
    ++s.cellsAsked;
    // A scope item or a nonzero lParam means a node, shown by its name. Anything else is an
    // owner-data cell with made-up text: row 3, column 1 gives "r3c1".
    if (item->bScopeItem || item->lParam) {
      auto* n = reinterpret_cast<ScriptNode*>(item->lParam);
      m_text = qm::Utf8ToUtf16(n->name);
    } else {
      m_text = u"r" + qm::Utf8ToUtf16(std::to_string(item->nIndex)) + u"c" +
               qm::Utf8ToUtf16(std::to_string(item->nCol));
    }
    // The pointer leads into m_text, which the next call overwrites, so the caller must copy the
    // text before asking for another cell.
    if (item->mask & RDI_STR) item->str = m_text.data();
    return S_OK;
  }
  HRESULT CompareObjects(LPDATAOBJECT, LPDATAOBJECT) override { return E_NOTIMPL; }

  HRESULT FindItem(LPRESULTFINDINFO, int*) override { return E_NOTIMPL; }
  HRESULT CacheHint(int first, int last) override {
    s.log.push_back("C.CacheHint " + std::to_string(first) + " " + std::to_string(last));
    return S_OK;
  }
  HRESULT SortItems(int column, DWORD options, LPARAM) override {
    s.log.push_back("C.SortItems " + std::to_string(column) + " " + std::to_string(options));
    return S_OK;
  }

  HRESULT AddMenuItems(LPDATAOBJECT dataObject, LPCONTEXTMENUCALLBACK callback,
                       LONG* allowed) override {
    s.log.push_back("C.AddMenuItems " + s.Describe(dataObject) + " " + std::to_string(*allowed));
    std::u16string name = u"c-item";
    // Command id 200 comes back in Command, while Data's item uses 100, so the log shows which
    // object's item was run. The allowed flags are logged but do not decide whether the item is
    // added.
    CONTEXTMENUITEM item{name.data(), name.data(), 200, CCM_INSERTIONPOINTID_PRIMARY_TOP, 0, 0};
    return callback->AddItem(&item);
  }
  HRESULT Command(LONG id, LPDATAOBJECT dataObject) override {
    s.log.push_back("C.Command " + std::to_string(id) + " " + s.Describe(dataObject));
    return S_OK;
  }
  HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK provider, LONG_PTR handle,
                              LPDATAOBJECT dataObject) override {
    s.log.push_back("C.CreatePropertyPages " + s.Describe(dataObject));
    // The page's log lines carry the description as their owner, as in "Page.Apply B SCOPE". The
    // sheet owns the page; the entry in pages only lets a test reach it.
    auto* page = new ScriptPage(s.log, s.Describe(dataObject), handle);
    s.pages.push_back(page);
    return provider->AddPage(page->Create());
  }
  HRESULT QueryPagesFor(LPDATAOBJECT dataObject) override {
    s.log.push_back("C.QueryPagesFor " + s.Describe(dataObject));
    ScriptNode* n = s.Node(dataObject);
    return n && n->hasPages ? S_OK : S_FALSE;
  }
  HRESULT GetWatermarks(LPDATAOBJECT, HBITMAP*, HBITMAP*, HPALETTE*, BOOL*) override {
    return S_OK;
  }

 private:
  ScriptedSnapin& s;
  std::u16string m_text;
};

class ScriptedSnapin::Data final
    : public qm::ComObject<IComponentData, IExtendContextMenu, IExtendPropertySheet2,
                           IPersistStreamInit> {
 public:
  explicit Data(ScriptedSnapin& s) : s(s) {}

  // The document holds the names of the root's children: a count, then per
  // name its length and UTF-8 bytes (32-bit little-endian numbers).
  HRESULT GetClassID(CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = s.clsid;
    return S_OK;
  }
  HRESULT IsDirty() override { return s.dirty ? S_OK : S_FALSE; }
  HRESULT Load(IStream* stream) override {
    std::uint32_t count = 0;
    ULONG got = 0;
    // A truncated document gives a short read, which is S_FALSE and so fails here too. The limits
    // on count and length bound what a damaged document can make this allocate: 1000 passes, 1001
    // fails.
    if (stream->Read(&count, 4, &got) != S_OK || count > 1000) return E_FAIL;
    std::vector<std::unique_ptr<ScriptNode>> children;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t length = 0;
      if (stream->Read(&length, 4, &got) != S_OK || length > 1000) return E_FAIL;
      std::string name(length, '\0');
      if (stream->Read(name.data(), length, &got) != S_OK) return E_FAIL;
      children.push_back(std::make_unique<ScriptNode>(name));
    }
    // The new list replaces the old one only after the whole document was read, so a failed load
    // leaves the tree as it was. The swap destroys the old nodes, whose addresses are the
    // console's cookies, so load before the root is expanded.
    s.root.children = std::move(children);
    s.log.push_back("CD.Load " + std::to_string(count));
    return S_OK;
  }
  // Writes the fields in the order Load reads them. Only the names of the root's direct children
  // are kept; deeper nodes, rows, columns and verbs are not.
  HRESULT Save(IStream* stream, BOOL) override {
    const auto count = static_cast<std::uint32_t>(s.root.children.size());
    stream->Write(&count, 4, nullptr);
    for (const auto& child : s.root.children) {
      const auto length = static_cast<std::uint32_t>(child->name.size());
      stream->Write(&length, 4, nullptr);
      stream->Write(child->name.data(), length, nullptr);
    }
    s.dirty = false;
    s.log.push_back("CD.Save " + std::to_string(count));
    return S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    if (!size) return E_POINTER;
    // Counts exactly what Save writes: a single child "New 1" gives 4 + 4 + 5 = 13 bytes.
    size->QuadPart = 4;
    for (const auto& child : s.root.children) size->QuadPart += 4 + child->name.size();
    return S_OK;
  }
  HRESULT InitNew() override {
    s.log.push_back("CD.InitNew");
    return S_OK;
  }

  HRESULT Initialize(IUnknown* unknown) override {
    s.console = CComPtr<IConsole2>::QueryFrom(unknown);
    s.nameSpace = CComPtr<IConsoleNameSpace>::QueryFrom(unknown);
    return s.console && s.nameSpace ? S_OK : E_UNEXPECTED;
  }
  // The AddRef is the caller's reference, which it must release.
  HRESULT CreateComponent(IComponent** component) override {
    *component = new Component(s);
    (*component)->AddRef();
    return S_OK;
  }
  HRESULT Notify(LPDATAOBJECT dataObject, MMC_NOTIFY_TYPE event, LPARAM arg,
                 LPARAM param) override {
    ScriptNode* n = s.Node(dataObject);
    s.log.push_back("CD.Notify " + EventName(event) + " " + (n ? n->name : "(none)"));
    if (!n) return E_UNEXPECTED;
    if (event == MMCN_EXPAND && arg) {
      // On expansion param is the console's handle for this item. For the root this is where the
      // handle becomes known, and Command later needs it to insert a child.
      n->hscope = param;
      for (auto& child : n->children) {
        SCOPEDATAITEM sdi{};
        // cChildren is filled in either way, but it counts only when SDI_CHILDREN is in the mask.
        sdi.mask = SDI_STR | SDI_PARAM | (child->childCountUnsaid ? 0 : SDI_CHILDREN);
        // The console asks for the name through GetDisplayInfo, which finds the node by the lParam
        // set below.
        sdi.displayname = MMC_CALLBACK;
        sdi.lParam = reinterpret_cast<LPARAM>(child.get());
        sdi.cChildren = static_cast<int>(child->children.size());
        sdi.relativeID = param;
        s.nameSpace->InsertItem(&sdi);
        // InsertItem returns the new item's handle in sdi.ID.
        child->hscope = sdi.ID;
      }
    }
    return S_OK;
  }
  HRESULT Destroy() override {
    s.console.Release();
    s.nameSpace.Release();
    return S_OK;
  }
  HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type,
                          LPDATAOBJECT* dataObject) override {
    // Cookie 0 stands for the root, which the snap-in never inserts and so never gives an lParam.
    ScriptNode* n = cookie ? reinterpret_cast<ScriptNode*>(cookie) : &s.root;
    return n->GetDataObject(dataObject, type);
  }
  HRESULT GetDisplayInfo(SCOPEDATAITEM* item) override {
    auto* n = reinterpret_cast<ScriptNode*>(item->lParam);
    if (!n) return E_UNEXPECTED;
    m_text = qm::Utf8ToUtf16(n->name);
    // Points into this object's own buffer, valid until the next call here.
    if (item->mask & SDI_STR) item->displayname = m_text.data();
    return S_OK;
  }
  HRESULT CompareObjects(LPDATAOBJECT, LPDATAOBJECT) override { return E_NOTIMPL; }

  HRESULT AddMenuItems(LPDATAOBJECT dataObject, LPCONTEXTMENUCALLBACK callback,
                       LONG* allowed) override {
    s.log.push_back("CD.AddMenuItems " + s.Describe(dataObject) + " " + std::to_string(*allowed));
    std::u16string name = u"cd-item";
    CONTEXTMENUITEM item{name.data(), name.data(), 100, CCM_INSERTIONPOINTID_PRIMARY_TOP, 0, 0};
    return callback->AddItem(&item);
  }
  HRESULT Command(LONG id, LPDATAOBJECT dataObject) override {
    s.log.push_back("CD.Command " + std::to_string(id) + " " + s.Describe(dataObject));
    // The scope menu's item adds a child folder to the root (and dirties
    // the document).
    if (ScriptNode* n = s.Node(dataObject); n == &s.root) {
      // The number is the child count before the new one is added, plus one: with two children the
      // name is "New 3".
      auto child = std::make_unique<ScriptNode>("New " + std::to_string(s.root.children.size() + 1));
      // Before the root is expanded there is no parent handle to insert under. The child is then
      // only stored, and the first expansion inserts it with the others.
      if (s.root.hscope) {
        SCOPEDATAITEM sdi{};
        sdi.mask = SDI_STR | SDI_PARAM;
        sdi.displayname = MMC_CALLBACK;
        // The address stays good after the move into children below, since moving a unique_ptr
        // does not move the node.
        sdi.lParam = reinterpret_cast<LPARAM>(child.get());
        sdi.relativeID = s.root.hscope;
        s.nameSpace->InsertItem(&sdi);
        child->hscope = sdi.ID;
      }
      s.root.children.push_back(std::move(child));
      s.dirty = true;
    }
    return S_OK;
  }
  HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK provider, LONG_PTR handle,
                              LPDATAOBJECT dataObject) override {
    s.log.push_back("CD.CreatePropertyPages " + s.Describe(dataObject));
    auto* page = new ScriptPage(s.log, s.Describe(dataObject), handle);
    s.pages.push_back(page);
    return provider->AddPage(page->Create());
  }
  HRESULT QueryPagesFor(LPDATAOBJECT dataObject) override {
    s.log.push_back("CD.QueryPagesFor " + s.Describe(dataObject));
    ScriptNode* n = s.Node(dataObject);
    return n && n->hasPages ? S_OK : S_FALSE;
  }
  HRESULT GetWatermarks(LPDATAOBJECT, HBITMAP*, HBITMAP*, HPALETTE*, BOOL*) override {
    return S_OK;
  }

 private:
  ScriptedSnapin& s;
  std::u16string m_text;
};

// Data only stores the reference, so passing *this during construction works. m_data is the last
// member declared and is therefore released first, while the log and the nodes still exist.
ScriptedSnapin::ScriptedSnapin() : m_data(new Data(*this)) {}
ScriptedSnapin::~ScriptedSnapin() = default;
// A borrowed pointer: no reference is added for the caller.
IComponentData* ScriptedSnapin::componentData() { return m_data; }

}  // namespace qm::mmc::testing
