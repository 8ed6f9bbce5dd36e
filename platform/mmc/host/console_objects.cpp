/*
 * Gives a snap-in the console's COM interfaces and passes its calls to one ConsoleModel, which
 * holds the scope tree, the result list, the columns, the verbs and the images. Small adapter
 * objects, one for each interface and two for the image lists, keep no console state themselves.
 * Their QueryInterface, AddRef and Release go to the shared ConsoleObjects, so one counter covers
 * them and a snap-in can get from one interface to another. Some calls are answered here without a
 * model method behind them. The adapters live inside Impl, so they last as long as ConsoleObjects,
 * whatever the counter says.
 */
#include "platform/mmc/host/console_objects.h"

#include <string>

#include "platform/base/text.h"
#include "platform/mmc/host/console_model.h"

namespace qm::mmc {
namespace {


// The IUnknown of every console object.
#define QM_CONSOLE_UNKNOWN                                                          \
  HRESULT QueryInterface(REFIID riid, void** ppv) override {                        \
    return objects.Query(riid, ppv);                                                \
  }                                                                                 \
  ULONG AddRef() override { return objects.AddRef(); }                              \
  ULONG Release() override { return objects.Release(); }                            \
  ConsoleObjects& objects;                                                          \
  ConsoleModel& model;

// The hub of the set: its Query methods lead a snap-in to the result data, the two image lists and
// the verbs, each time with a reference added for the caller.
class Console final : public IConsole2 {
 public:
  Console(ConsoleObjects& o, ConsoleModel& m) : objects(o), model(m) {}
  QM_CONSOLE_UNKNOWN

  HRESULT SetHeader(LPHEADERCTRL) override {
    // The model needs no pointer from the snap-in to reach its own columns, so the argument is
    // dropped and only the call leaves a trace in Calls().
    model.Record("IConsole::SetHeader");
    return S_OK;
  }
  // S_OK lets a snap-in that sets a toolbar carry on; the toolbar itself is not kept.
  HRESULT SetToolbar(IToolbar*) override {
    model.Record("IConsole::SetToolbar");
    return S_OK;
  }
  // The view is the IResultData object, handed out as a plain IUnknown. The pointer carries a
  // reference that the caller has to release.
  HRESULT QueryResultView(IUnknown** unknown) override {
    // Recording comes before the null check, so a call that ends in E_POINTER shows up in Calls()
    // as well.
    model.Record("IConsole::QueryResultView");
    if (!unknown) return E_POINTER;
    *unknown = objects.resultData();
    (*unknown)->AddRef();
    return S_OK;
  }
  // Both image lists have the same interface, so the method called is what tells them apart: this
  // one leads to the scope tree's images, QueryResultImageList to the result pane's.
  HRESULT QueryScopeImageList(LPIMAGELIST* list) override {
    model.Record("IConsole::QueryScopeImageList");
    if (!list) return E_POINTER;
    *list = objects.scopeImages();
    (*list)->AddRef();
    return S_OK;
  }
  HRESULT QueryResultImageList(LPIMAGELIST* list) override {
    model.Record("IConsole::QueryResultImageList");
    if (!list) return E_POINTER;
    *list = objects.resultImages();
    (*list)->AddRef();
    return S_OK;
  }
  HRESULT UpdateAllViews(LPDATAOBJECT dataObject, LPARAM data, LONG_PTR hint) override {
    return model.CnUpdateAllViews(dataObject, data, hint);
  }
  HRESULT MessageBox(LPCWSTR text, LPCWSTR title, UINT style, int* answer) override {
    return model.CnMessageBox(text, title, style, answer);
  }
  HRESULT QueryConsoleVerb(LPCONSOLEVERB* verb) override {
    model.Record("IConsole::QueryConsoleVerb");
    if (!verb) return E_POINTER;
    *verb = objects.verb();
    (*verb)->AddRef();
    return S_OK;
  }
  HRESULT SelectScopeItem(HSCOPEITEM item) override { return model.CnSelectScopeItem(item); }
  HRESULT GetMainWindow(HWND* window) override { return model.CnGetMainWindow(window); }
  // The model has a single view, so the attempt is recorded and refused.
  HRESULT NewWindow(HSCOPEITEM, ULONG) override {
    model.Record("IConsole::NewWindow");
    return E_NOTIMPL;
  }
  HRESULT Expand(HSCOPEITEM item, BOOL expand) override { return model.CnExpand(item, expand); }
  // S_FALSE means no here, yet it passes SUCCEEDED, so a caller has to compare with S_OK.
  HRESULT IsTaskpadViewPreferred() override { return S_FALSE; }
  HRESULT SetStatusText(LPOLESTR text) override { return model.CnSetStatusText(text); }
};

// The scope tree's side. Arguments go on untested, null pointers included, so any check on them
// belongs in the model's Ns methods.
class NameSpace final : public IConsoleNameSpace {
 public:
  NameSpace(ConsoleObjects& o, ConsoleModel& m) : objects(o), model(m) {}
  QM_CONSOLE_UNKNOWN
  HRESULT InsertItem(LPSCOPEDATAITEM item) override { return model.NsInsertItem(item); }
  HRESULT DeleteItem(HSCOPEITEM item, LONG deleteThis) override {
    return model.NsDeleteItem(item, deleteThis);
  }
  HRESULT SetItem(LPSCOPEDATAITEM item) override { return model.NsSetItem(item); }
  HRESULT GetItem(LPSCOPEDATAITEM item) override { return model.NsGetItem(item); }
  // A walk over one level of the tree starts here with the first child and goes on with
  // GetNextItem from sibling to sibling; each step gives back a handle and its cookie.
  HRESULT GetChildItem(HSCOPEITEM item, HSCOPEITEM* child, MMC_COOKIE* cookie) override {
    return model.NsGetChildItem(item, child, cookie);
  }
  HRESULT GetNextItem(HSCOPEITEM item, HSCOPEITEM* next, MMC_COOKIE* cookie) override {
    return model.NsGetNextItem(item, next, cookie);
  }
  HRESULT GetParentItem(HSCOPEITEM item, HSCOPEITEM* parent, MMC_COOKIE* cookie) override {
    return model.NsGetParentItem(item, parent, cookie);
  }
};

// The result pane's side, for both kinds of list: one filled row by row with InsertItem, and an
// owner-data list, for which SetItemCount gives just the number of rows.
class ResultData final : public IResultData {
 public:
  ResultData(ConsoleObjects& o, ConsoleModel& m) : objects(o), model(m) {}
  QM_CONSOLE_UNKNOWN
  HRESULT InsertItem(LPRESULTDATAITEM item) override { return model.RdInsertItem(item); }
  HRESULT DeleteItem(HRESULTITEM id, int column) override { return model.RdDeleteItem(id, column); }
  HRESULT FindItemByLParam(LPARAM lParam, HRESULTITEM* id) override {
    return model.RdFindItemByLParam(lParam, id);
  }
  HRESULT DeleteAllRsltItems() override { return model.RdDeleteAllRsltItems(); }
  HRESULT SetItem(LPRESULTDATAITEM item) override { return model.RdSetItem(item); }
  HRESULT GetItem(LPRESULTDATAITEM item) override { return model.RdGetItem(item); }
  HRESULT GetNextItem(LPRESULTDATAITEM item) override { return model.RdGetNextItem(item); }
  HRESULT ModifyItemState(int index, HRESULTITEM id, UINT add, UINT remove) override {
    return model.RdModifyItemState(index, id, add, remove);
  }
  HRESULT ModifyViewStyle(MMC_RESULT_VIEW_STYLE add, MMC_RESULT_VIEW_STYLE remove) override {
    return model.RdModifyViewStyle(add, remove);
  }
  HRESULT SetViewMode(LONG mode) override { return model.RdSetViewMode(mode); }
  HRESULT GetViewMode(LONG* mode) override { return model.RdGetViewMode(mode); }
  HRESULT UpdateItem(HRESULTITEM id) override { return model.RdUpdateItem(id); }
  HRESULT Sort(int column, DWORD options, LPARAM userParam) override {
    return model.RdSort(column, options, userParam);
  }
  HRESULT SetDescBarText(LPOLESTR text) override { return model.RdSetDescBarText(text); }
  HRESULT SetItemCount(int count, DWORD options) override {
    return model.RdSetItemCount(count, options);
  }
};

class Header final : public IHeaderCtrl {
 public:
  Header(ConsoleObjects& o, ConsoleModel& m) : objects(o), model(m) {}
  QM_CONSOLE_UNKNOWN
  HRESULT InsertColumn(int column, LPCWSTR title, int format, int width) override {
    return model.HdInsertColumn(column, title, format, width);
  }
  HRESULT DeleteColumn(int column) override { return model.HdDeleteColumn(column); }
  HRESULT SetColumnText(int column, LPCWSTR title) override {
    return model.HdSetColumnText(column, title);
  }
  HRESULT GetColumnText(int column, LPOLESTR* text) override {
    return model.HdGetColumnText(column, text);
  }
  HRESULT SetColumnWidth(int column, int width) override {
    return model.HdSetColumnWidth(column, width);
  }
  HRESULT GetColumnWidth(int column, int* width) override {
    return model.HdGetColumnWidth(column, width);
  }
};

// One call deals with one button state of one verb; value says whether that state is on, so a verb
// that needs two states changed takes two calls.
class Verb final : public IConsoleVerb {
 public:
  Verb(ConsoleObjects& o, ConsoleModel& m) : objects(o), model(m) {}
  QM_CONSOLE_UNKNOWN
  HRESULT GetVerbState(MMC_CONSOLE_VERB verb, MMC_BUTTON_STATE state, BOOL* value) override {
    return model.VbGetVerbState(verb, state, value);
  }
  HRESULT SetVerbState(MMC_CONSOLE_VERB verb, MMC_BUTTON_STATE state, BOOL value) override {
    return model.VbSetVerbState(verb, state, value);
  }
  HRESULT SetDefaultVerb(MMC_CONSOLE_VERB verb) override { return model.VbSetDefaultVerb(verb); }
  HRESULT GetDefaultVerb(MMC_CONSOLE_VERB* verb) override {
    // DefaultVerb returns its value and takes no out pointer, so the null check has to be made
    // here.
    if (!verb) return E_POINTER;
    *verb = model.DefaultVerb();
    return S_OK;
  }
};

// One class serves both image lists. The scope flag goes along as the first argument of each call
// and picks the list: true for the scope tree, false for the result pane.
class Images final : public IImageList {
 public:
  Images(ConsoleObjects& o, ConsoleModel& m, bool scope) : objects(o), model(m), scope(scope) {}
  QM_CONSOLE_UNKNOWN
  HRESULT ImageListSetIcon(const Bitmap* icon, LONG index) override {
    return model.IlSetIcon(scope, icon, index);
  }
  HRESULT ImageListSetStrip(const Bitmap* small, const Bitmap* large, LONG start,
                            COLORREF mask) override {
    return model.IlSetStrip(scope, small, large, start, mask);
  }
  bool scope;
};

// Reached through QueryInterface for IDisplayHelp; no method of Console hands it out.
class Help final : public IDisplayHelp {
 public:
  Help(ConsoleObjects& o, ConsoleModel& m) : objects(o), model(m) {}
  QM_CONSOLE_UNKNOWN
  HRESULT ShowTopic(LPOLESTR topic) override { return model.CnShowTopic(topic); }
};

#undef QM_CONSOLE_UNKNOWN

}  // namespace

// Holds the adapters by value, which gives each a fixed address. The interface pointers a snap-in
// receives point into this block, so it must not be copied or rebuilt while they are in use.
struct ConsoleObjects::Impl {
  // The flag is all that sets the two Images apart; with true and false swapped, a snap-in's icons
  // would land in the other pane's list.
  Impl(ConsoleObjects& o, ConsoleModel& m)
      : console(o, m), nameSpace(o, m), resultData(o, m), header(o, m), verb(o, m),
        scopeImages(o, m, true), resultImages(o, m, false), help(o, m) {}
  Console console;
  NameSpace nameSpace;
  ResultData resultData;
  Header header;
  Verb verb;
  Images scopeImages;
  Images resultImages;
  Help help;
};

// The adapters get *this before m_impl is set and before m_refs, declared after it, is
// initialised. That works because their constructors only bind the references; one that called
// AddRef or an accessor would touch unset members.
ConsoleObjects::ConsoleObjects(ConsoleModel& model) : m_impl(new Impl(*this, model)) {}
// The adapters go whatever m_refs says, so no interface pointer may be used after this.
ConsoleObjects::~ConsoleObjects() { delete m_impl; }

// These accessors lend a pointer without adding a reference. Code that passes one to a snap-in
// through an out pointer adds it itself, as QueryResultView and Query do.
IConsole2* ConsoleObjects::console() { return &m_impl->console; }
IConsoleNameSpace* ConsoleObjects::nameSpace() { return &m_impl->nameSpace; }
IResultData* ConsoleObjects::resultData() { return &m_impl->resultData; }
IHeaderCtrl* ConsoleObjects::header() { return &m_impl->header; }
IConsoleVerb* ConsoleObjects::verb() { return &m_impl->verb; }
IImageList* ConsoleObjects::scopeImages() { return &m_impl->scopeImages; }
IImageList* ConsoleObjects::resultImages() { return &m_impl->resultImages; }
IDisplayHelp* ConsoleObjects::help() { return &m_impl->help; }

HRESULT ConsoleObjects::Query(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // A void pointer keeps no type, so each branch has to assign exactly the interface asked for. A
  // wrong accessor would still compile, and the caller would then call through the wrong table of
  // methods.
  void* found = nullptr;
  // IUnknown leads to the Console object whichever adapter was asked, so comparing IUnknown
  // pointers shows one identity, as COM requires.
  if (riid == IID_IUnknown || riid == IConsole::iid || riid == IConsole2::iid)
    found = console();
  else if (riid == IConsoleNameSpace::iid)
    found = nameSpace();
  else if (riid == IResultData::iid)
    found = resultData();
  else if (riid == IHeaderCtrl::iid)
    found = header();
  else if (riid == IConsoleVerb::iid)
    found = verb();
  else if (riid == IDisplayHelp::iid)
    found = help();
  *ppv = found;
  // The out pointer has been written by now, so a refused interface leaves null there and not an
  // old value.
  if (!found) return E_NOINTERFACE;
  // After a query for IResultData and one for IConsoleVerb the shared counter stands two higher,
  // and Release on either object takes one off.
  AddRef();
  return S_OK;
}

}  // namespace qm::mmc
