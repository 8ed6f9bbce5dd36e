// The console model: a headless console host. It implements the console's
// interfaces for one snap-in and one view, keeps the scope tree and the
// result pane, and turns a user's steps (expand, select, open a menu, press
// a key, open properties) into the snap-in calls in the order written in
// platform/mmc/README.md. A window (mmchost) only renders it; tests drive it
// directly (platform/mmc/testing).
//
// Every call the snap-in makes on the console is recorded as one line in
// Calls() ("IResultData::SetItemCount(100000, 0)"); message boxes take
// scripted answers. Property-change notifications are queued and delivered
// by RunQueued(), which a window runs from its event loop once the current
// event has finished.
//
// Not thread-safe: every call comes on the console's thread, except
// MMCPropertyChangeNotify, which only queues.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/com/unknown.h"
#include "platform/mmc/host/export.h"
#include "platform/mmc/mmc.h"
#include "platform/mmc/snapin.h"
#include "platform/ui/message_loop.h"
#include "platform/ui/property_sheet.h"

namespace qm::mmc {

class ConsoleObjects;

// Where an item of a context menu came from, and how its command runs.
enum class MenuSource { ComponentData, Component, Verb };

struct MenuEntry {
  std::u16string name;
  std::u16string statusText;
  LONG commandId = 0;
  LONG insertionPoint = 0;
  LONG flags = 0;
  MenuSource source = MenuSource::Component;
  MMC_CONSOLE_VERB verb = MMC_VERB_NONE;
  CComPtr<IDataObject> dataObject;
  // The scope item a verb acts on (0 for rows), and whether the menu was
  // opened in the result pane (its notifications go to the component).
  HSCOPEITEM scopeItem = 0;
  bool resultPane = false;
};

struct ResultColumn {
  std::u16string title;
  int format = LVCFMT_LEFT;
  int width = MMCLV_AUTO;
};

// One property sheet the console opened (modeless, a sheet of the window
// layer's engine).
struct OpenSheet {
  int id = 0;
  std::unique_ptr<qm::ui::PropertySheet> sheet;
  LONG_PTR notifyHandle = 0;
  CComPtr<IDataObject> dataObject;
  bool forScopeItem = false;
  HSCOPEITEM scopeItem = 0;
  LPARAM rowKey = 0;
  int timesBroughtToFront = 0;
};

class QM_MMC_HOST_API ConsoleModel {
 public:
  ConsoleModel();
  ~ConsoleModel();
  ConsoleModel(const ConsoleModel&) = delete;
  ConsoleModel& operator=(const ConsoleModel&) = delete;

  // --- Life ---------------------------------------------------------------
  // Initialize(console) of the component data, then the static root, then
  // CreateComponent and its Initialize. The snap-in's document is loaded by
  // the caller (IPersistStreamInit) between Attach and first use.
  HRESULT Attach(IComponentData* componentData);
  // Component's Destroy, component data's Destroy; releases both.
  void Detach();
  IComponentData* componentData() const { return m_componentData; }
  IComponent* component() const { return m_component; }

  // --- Scope tree -----------------------------------------------------------
  HSCOPEITEM Root() const { return m_root; }
  std::vector<HSCOPEITEM> Children(HSCOPEITEM item) const;
  HSCOPEITEM Parent(HSCOPEITEM item) const;
  bool Exists(HSCOPEITEM item) const;
  // The name (asked through GetDisplayInfo when it is MMC_CALLBACK).
  std::u16string ScopeName(HSCOPEITEM item);
  int ScopeImage(HSCOPEITEM item, bool open);
  MMC_COOKIE Cookie(HSCOPEITEM item) const;
  bool HasExpandButton(HSCOPEITEM item) const;
  bool WasExpanded(HSCOPEITEM item) const;
  // The user opens the item in the tree (MMCN_EXPAND on the first time).
  HRESULT Expand(HSCOPEITEM item);
  // The user selects a scope item: it is shown in the result pane.
  HRESULT SelectScopeItem(HSCOPEITEM item);
  HSCOPEITEM Shown() const { return m_shown; }
  // Grows whenever the tree changes (items inserted, deleted or changed).
  int ScopeGeneration() const { return m_scopeGeneration; }

  // --- Result pane ----------------------------------------------------------
  bool IsOwnerData() const { return m_ownerData; }
  LONG ViewOptions() const { return m_viewOptions; }
  MMC_RESULT_VIEW_STYLE ViewStyle() const { return m_viewStyle; }
  int RowCount() const;
  const std::vector<ResultColumn>& Columns() const;
  // A cell's text, asked of the snap-in now and copied.
  std::u16string CellText(int row, int column);
  int RowImage(int row);
  // Whether a row stands for a scope item (a folder's child) and which.
  HSCOPEITEM RowScopeItem(int row) const;
  // The rows the view shows: CacheHint for them in pieces of at most 100.
  void SetVisibleRows(int first, int last);
  // The user selects rows (empty: none); the focus moves to the result pane.
  HRESULT SelectRows(const std::vector<int>& rows);
  const std::set<int>& SelectedRows() const { return m_selected; }
  HRESULT DoubleClickRow(int row);
  HRESULT ClickColumnHeader(int column);
  std::optional<std::pair<int, bool>> SortState() const { return m_sort; }
  const std::u16string& DescriptionText() const { return m_descText; }
  const std::u16string& StatusText() const { return m_statusText; }
  // Rows the snap-in asked to redraw since the last call (UpdateItem), and
  // whether the whole list changed.
  std::vector<int> TakeRedrawnRows();
  bool TakeListChanged();

  // --- Keys, verbs, menus -------------------------------------------------
  // The focus: the scope pane (its selected item) or the result pane. A
  // move of the focus selects what gets it again (MMCN_SELECT), so the
  // verbs are those of the focused item.
  void FocusScopePane();
  void FocusResultPane();
  bool ResultPaneFocused() const { return m_focusResult; }
  HRESULT PressDelete();
  HRESULT PressRefresh();
  bool VerbState(MMC_CONSOLE_VERB verb, MMC_BUTTON_STATE state) const;
  MMC_CONSOLE_VERB DefaultVerb() const { return m_defaultVerb; }
  // A scope item's menu, a menu over the selected rows (or the empty pane
  // when none is selected).
  HRESULT ScopeMenu(HSCOPEITEM item, std::vector<MenuEntry>* entries);
  HRESULT ResultMenu(std::vector<MenuEntry>* entries);
  HRESULT RunMenuEntry(const MenuEntry& entry);

  // --- Property sheets ----------------------------------------------------
  // Properties of a scope item, or of the selected rows.
  HRESULT OpenScopeProperties(HSCOPEITEM item);
  HRESULT OpenRowProperties();
  std::vector<OpenSheet*> Sheets();
  // Cancels a sheet: it closes and deletes its pages.
  void CloseSheet(int id);
  // Delivers queued property changes; answers how many were delivered.
  int RunQueued();
  // Called (from any thread) when something was queued, so a window can
  // schedule RunQueued.
  void SetQueueWakeup(std::function<void()> wakeup);
  // Called on the GUI thread after every call a snap-in makes into the
  // console (its list, status bar, tree): the view brings itself up to date
  // also when the call came from a timer of the snap-in's, not from input.
  void SetChangeNotifier(std::function<void()> notifier) { m_changed = std::move(notifier); }

  // --- Recording and scripted answers ----------------------------------------
  const std::vector<std::string>& Calls() const { return m_calls; }
  void ClearCalls() { m_calls.clear(); }
  // Answers the next MessageBox calls (IDOK when none is scripted).
  void ScriptMessageBoxAnswer(int answer) { m_messageBoxAnswers.push_back(answer); }
  // A window's own message box and help viewer; logging.
  void SetMessageBoxHandler(std::function<int(const std::u16string& text,
                                              const std::u16string& title, UINT style)> handler);
  void SetHelpHandler(std::function<void(const std::u16string& topic)> handler);
  void SetLogger(std::function<void(const std::string&)> logger);
  // The window GetMainWindow answers; without one, the model makes a hidden
  // message window of its own (when a message loop is bound).
  void SetMainWindow(HWND window) { m_mainWindow = window; }

  // --- Interfaces the snap-in reaches (the console's side) ------------------
  // Scope tree
  HRESULT NsInsertItem(SCOPEDATAITEM* item);
  HRESULT NsDeleteItem(HSCOPEITEM item, LONG deleteThis);
  HRESULT NsSetItem(SCOPEDATAITEM* item);
  HRESULT NsGetItem(SCOPEDATAITEM* item);
  HRESULT NsGetChildItem(HSCOPEITEM item, HSCOPEITEM* child, MMC_COOKIE* cookie);
  HRESULT NsGetNextItem(HSCOPEITEM item, HSCOPEITEM* next, MMC_COOKIE* cookie);
  HRESULT NsGetParentItem(HSCOPEITEM item, HSCOPEITEM* parent, MMC_COOKIE* cookie);
  // Result pane
  HRESULT RdInsertItem(RESULTDATAITEM* item);
  HRESULT RdDeleteItem(HRESULTITEM id, int column);
  HRESULT RdFindItemByLParam(LPARAM lParam, HRESULTITEM* id);
  HRESULT RdDeleteAllRsltItems();
  HRESULT RdSetItem(RESULTDATAITEM* item);
  HRESULT RdGetItem(RESULTDATAITEM* item);
  HRESULT RdGetNextItem(RESULTDATAITEM* item);
  HRESULT RdModifyItemState(int index, HRESULTITEM id, UINT add, UINT remove);
  HRESULT RdModifyViewStyle(MMC_RESULT_VIEW_STYLE add, MMC_RESULT_VIEW_STYLE remove);
  HRESULT RdSetViewMode(LONG mode);
  HRESULT RdGetViewMode(LONG* mode);
  HRESULT RdUpdateItem(HRESULTITEM id);
  HRESULT RdSort(int column, DWORD options, LPARAM userParam);
  HRESULT RdSetDescBarText(LPOLESTR text);
  HRESULT RdSetItemCount(int count, DWORD options);
  // Header
  HRESULT HdInsertColumn(int column, LPCWSTR title, int format, int width);
  HRESULT HdDeleteColumn(int column);
  HRESULT HdSetColumnText(int column, LPCWSTR title);
  HRESULT HdGetColumnText(int column, LPOLESTR* text);
  HRESULT HdSetColumnWidth(int column, int width);
  HRESULT HdGetColumnWidth(int column, int* width);
  // Verbs
  HRESULT VbGetVerbState(MMC_CONSOLE_VERB verb, MMC_BUTTON_STATE state, BOOL* value);
  HRESULT VbSetVerbState(MMC_CONSOLE_VERB verb, MMC_BUTTON_STATE state, BOOL value);
  HRESULT VbSetDefaultVerb(MMC_CONSOLE_VERB verb);
  // Console
  HRESULT CnSelectScopeItem(HSCOPEITEM item);
  HRESULT CnUpdateAllViews(LPDATAOBJECT dataObject, LPARAM data, LONG_PTR hint);
  HRESULT CnMessageBox(LPCWSTR text, LPCWSTR title, UINT style, int* answer);
  HRESULT CnGetMainWindow(HWND* window);
  HRESULT CnExpand(HSCOPEITEM item, BOOL expand);
  HRESULT CnSetStatusText(LPOLESTR text);
  HRESULT CnShowTopic(LPOLESTR topic);
  // Image lists
  HRESULT IlSetStrip(bool scope, const Bitmap* small, const Bitmap* large, LONG start,
                     COLORREF mask);
  HRESULT IlSetIcon(bool scope, const Bitmap* icon, LONG index);
  // The tiles of an image list (16-pixel or 32-pixel), by index.
  const ImageTile* Image(bool scope, int index, bool large) const;

  // Records one line (the interface objects call it).
  void Record(std::string line);
  void Log(const std::string& line);

 private:
  struct ScopeNode {
    HSCOPEITEM parent = 0;
    std::vector<HSCOPEITEM> children;
    std::u16string name;
    bool nameByCallback = false;
    int image = 0;
    int openImage = 0;
    UINT state = 0;
    int childCount = 0;
    // Whether the snap-in said how many children come (SDI_CHILDREN).
    bool childCountGiven = false;
    LPARAM lParam = 0;
    bool expanded = false;
  };
  struct ResultRow {
    HRESULTITEM id = 0;
    LPARAM lParam = 0;
    std::u16string text;
    bool textByCallback = false;
    int image = 0;
    UINT state = 0;
  };
  struct QueuedChange {
    int sheetId;
    CComPtr<IDataObject> dataObject;
    bool forScopeItem;
    HSCOPEITEM scopeItem;
    LPARAM rowKey;
    LPARAM param;
  };

  ScopeNode* Node(HSCOPEITEM item);
  const ScopeNode* Node(HSCOPEITEM item) const;
  void ForgetScopeItem(HSCOPEITEM item);
  HRESULT DeleteScopeSubtree(HSCOPEITEM item);
  CComPtr<IDataObject> ScopeDataObject(HSCOPEITEM item);
  CComPtr<IDataObject> SelectionDataObject();
  CComPtr<IDataObject> RowDataObject(int row);
  void ResetVerbs();
  void ResetResultPane();
  int ScopeRowCount() const;
  ResultRow* RowById(HRESULTITEM id);
  int RowIndexOf(HRESULTITEM id) const;
  bool ShowsDefaultList() const;
  HRESULT AddMenuItemsFrom(IUnknown* extender, MenuSource source, IDataObject* dataObject,
                           LONG allowed, std::vector<MenuEntry>* entries);
  void AddVerbEntries(IDataObject* dataObject, HSCOPEITEM scopeItem, bool resultPane,
                      std::vector<MenuEntry>* entries);
  HRESULT RunVerb(MMC_CONSOLE_VERB verb, IDataObject* dataObject, HSCOPEITEM scopeItem,
                  bool resultPane);
  HRESULT OpenProperties(IUnknown* extender, CComPtr<IDataObject> dataObject, bool forScopeItem,
                         HSCOPEITEM scopeItem, LPARAM rowKey);
  HRESULT NotifyScope(IDataObject* dataObject, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param);
  HRESULT NotifyResult(IDataObject* dataObject, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param);
  HRESULT ShowSelected(bool show);

  std::unique_ptr<ConsoleObjects> m_objects;
  CComPtr<IComponentData> m_componentData;
  CComPtr<IComponent> m_component;

  std::map<HSCOPEITEM, ScopeNode> m_scope;
  HSCOPEITEM m_root = 0;
  HSCOPEITEM m_nextScope = 0x100;
  int m_scopeGeneration = 0;
  HSCOPEITEM m_shown = 0;
  HSCOPEITEM m_scopeSelected = 0;
  bool m_focusResult = false;

  LONG m_viewOptions = 0;
  bool m_ownerData = false;
  int m_itemCount = 0;
  std::vector<ResultRow> m_rows;
  HRESULTITEM m_nextRow = 1;
  std::vector<ResultColumn> m_columns;
  std::vector<ResultColumn> m_defaultColumns;
  std::set<int> m_selected;
  std::optional<std::pair<int, bool>> m_sort;
  MMC_RESULT_VIEW_STYLE m_viewStyle = 0;
  LONG m_viewMode = MMCLV_VIEWSTYLE_REPORT;
  std::u16string m_descText;
  std::u16string m_statusText;
  std::pair<int, int> m_visible{-1, -1};
  std::vector<int> m_redrawn;
  bool m_listChanged = false;

  std::map<MMC_CONSOLE_VERB, MMC_BUTTON_STATE> m_verbs;
  MMC_CONSOLE_VERB m_defaultVerb = MMC_VERB_NONE;

  void SheetClosed(int id);

  std::map<int, OpenSheet> m_sheets;
  std::vector<std::unique_ptr<qm::ui::PropertySheet>> m_closedSheets;
  int m_nextSheet = 1;
  std::shared_ptr<std::mutex> m_queueLock = std::make_shared<std::mutex>();
  std::shared_ptr<std::deque<QueuedChange>> m_queue = std::make_shared<std::deque<QueuedChange>>();
  std::shared_ptr<std::function<void()>> m_wakeup = std::make_shared<std::function<void()>>();
  std::function<void()> m_changed;

  std::map<int, ImageTile> m_scopeImages[2];
  std::map<int, ImageTile> m_resultImages[2];

  std::vector<std::string> m_calls;
  std::deque<int> m_messageBoxAnswers;
  std::function<int(const std::u16string&, const std::u16string&, UINT)> m_messageBox;
  std::function<void(const std::u16string&)> m_help;
  std::function<void(const std::string&)> m_logger;
  HWND m_mainWindow = nullptr;
  std::unique_ptr<qm::ui::MessageWindow> m_ownMainWindow;
};

}  // namespace qm::mmc
