// A recording console for the node tests: a scope namespace that hands out
// handles and keeps the tree, a result pane with a scripted selection, the
// verbs, the image list and the help, each call recorded in order.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/mmc/mmc.h"

namespace console_test {

// The result pane: its view style, its row count and a scripted selection.
class FakeResultPane final : public qm::ComObject<IResultData> {
 public:
  explicit FakeResultPane(std::vector<std::string>* calls) : calls(*calls) {}
  std::vector<std::string>& calls;
  std::set<int> selectedRows;  // what GetNextItem walks
  DWORD viewStyleAdded = 0;
  int itemCount = -1;

  // IResultData
  HRESULT InsertItem(LPRESULTDATAITEM) override { return S_OK; }
  HRESULT DeleteItem(HRESULTITEM, int) override { return S_OK; }
  HRESULT FindItemByLParam(LPARAM, HRESULTITEM*) override { return E_NOTIMPL; }
  HRESULT DeleteAllRsltItems() override {
    calls.push_back("DeleteAllRsltItems");
    return S_OK;
  }
  HRESULT SetItem(LPRESULTDATAITEM) override { return S_OK; }
  HRESULT GetItem(LPRESULTDATAITEM) override { return E_NOTIMPL; }
  HRESULT GetNextItem(LPRESULTDATAITEM item) override {
    calls.push_back("GetNextItem");
    auto it = selectedRows.upper_bound(item->nIndex);
    if (it == selectedRows.end()) return S_FALSE;
    item->nIndex = *it;
    return S_OK;
  }
  HRESULT ModifyItemState(int, HRESULTITEM, UINT, UINT) override { return S_OK; }
  HRESULT ModifyViewStyle(MMC_RESULT_VIEW_STYLE add, MMC_RESULT_VIEW_STYLE) override {
    viewStyleAdded |= add;
    return S_OK;
  }
  HRESULT SetViewMode(LONG) override { return S_OK; }
  HRESULT GetViewMode(LONG*) override { return E_NOTIMPL; }
  HRESULT UpdateItem(HRESULTITEM) override { return S_OK; }
  HRESULT Sort(int, DWORD, LPARAM) override { return S_OK; }
  HRESULT SetDescBarText(LPOLESTR) override { return S_OK; }
  HRESULT SetItemCount(int n, DWORD) override {
    itemCount = n;
    return S_OK;
  }

};

class FakeConsole final
    : public qm::ComObject<IConsole2, IConsoleNameSpace, IConsoleVerb, IImageList, IDisplayHelp,
                           IHeaderCtrl> {
 public:
  struct ScopeItem {
    HSCOPEITEM parent = 0;
    LPARAM lParam = 0;
    std::vector<HSCOPEITEM> children;
    int announcedChildren = -1;  // cChildren when the item gave SDI_CHILDREN
  };
  std::map<HSCOPEITEM, ScopeItem> items;  // 1 is the static root
  HSCOPEITEM next = 2;
  std::vector<std::string> calls;
  CComPtr<FakeResultPane> pane = qm::MakeComObject<FakeResultPane>(&calls);
  std::map<MMC_CONSOLE_VERB, bool> enabledVerbs;
  std::vector<std::string> helpTopics;
  int stripsAdded = 0;
  HSCOPEITEM selected = 0;

  FakeConsole() { items[1] = {}; }

  // The lParams of an item's children, in order.
  std::vector<LPARAM> ChildParams(HSCOPEITEM item) const {
    std::vector<LPARAM> out;
    for (HSCOPEITEM c : items.at(item).children) out.push_back(items.at(c).lParam);
    return out;
  }
  HSCOPEITEM ItemOf(LPARAM lParam) const {
    for (const auto& [h, i] : items)
      if (i.lParam == lParam && h != 1) return h;
    return 0;
  }

  // IConsole
  HRESULT SetHeader(LPHEADERCTRL) override { return S_OK; }
  HRESULT SetToolbar(IToolbar*) override { return S_OK; }
  HRESULT QueryResultView(IUnknown** pUnknown) override {
    *pUnknown = pane.get();
    pane->AddRef();
    return S_OK;
  }
  HRESULT QueryScopeImageList(LPIMAGELIST* pp) override {
    *pp = this;
    AddRef();
    return S_OK;
  }
  HRESULT QueryResultImageList(LPIMAGELIST* pp) override { return QueryScopeImageList(pp); }
  HRESULT UpdateAllViews(LPDATAOBJECT, LPARAM, LONG_PTR) override { return S_OK; }
  HRESULT MessageBox(LPCWSTR, LPCWSTR, UINT, int*) override { return E_NOTIMPL; }
  HRESULT QueryConsoleVerb(LPCONSOLEVERB* pp) override {
    *pp = this;
    AddRef();
    return S_OK;
  }
  HRESULT SelectScopeItem(HSCOPEITEM h) override {
    calls.push_back("SelectScopeItem " + std::to_string(h));
    selected = h;
    return S_OK;
  }
  // No window of the window layer: boxes and dialogs have no owner.
  HRESULT GetMainWindow(HWND* phwnd) override {
    *phwnd = nullptr;
    return S_OK;
  }
  HRESULT NewWindow(HSCOPEITEM, ULONG) override { return E_NOTIMPL; }
  HRESULT Expand(HSCOPEITEM, BOOL) override { return S_OK; }
  HRESULT IsTaskpadViewPreferred() override { return S_FALSE; }
  HRESULT SetStatusText(LPOLESTR text) override {
    statusText = text ? qm::Utf16ToUtf8(text) : std::string();
    return S_OK;
  }
  std::string statusText;

  // IConsoleNameSpace
  HRESULT InsertItem(LPSCOPEDATAITEM item) override {
    if (!items.count(item->relativeID)) return E_INVALIDARG;
    const HSCOPEITEM h = next++;
    items[h] = {item->relativeID, item->lParam, {},
                (item->mask & SDI_CHILDREN) ? item->cChildren : -1};
    items[item->relativeID].children.push_back(h);
    item->ID = h;
    calls.push_back("InsertItem " + std::to_string(h) + " under " +
                    std::to_string(item->relativeID));
    return S_OK;
  }
  HRESULT DeleteItem(HSCOPEITEM h, LONG fDeleteThis) override {
    if (!items.count(h)) return E_INVALIDARG;
    calls.push_back("DeleteItem " + std::to_string(h) + (fDeleteThis ? " and self" : ""));
    for (HSCOPEITEM c : std::vector<HSCOPEITEM>(items[h].children)) DeleteItem(c, TRUE);
    items[h].children.clear();
    if (fDeleteThis) {
      auto& siblings = items[items[h].parent].children;
      siblings.erase(std::remove(siblings.begin(), siblings.end(), h), siblings.end());
      items.erase(h);
    }
    return S_OK;
  }
  HRESULT SetItem(LPSCOPEDATAITEM) override { return S_OK; }
  HRESULT GetItem(LPSCOPEDATAITEM) override { return E_NOTIMPL; }
  HRESULT GetChildItem(HSCOPEITEM h, HSCOPEITEM* child, MMC_COOKIE* cookie) override {
    if (!items.count(h)) return E_INVALIDARG;
    const auto& c = items[h].children;
    *child = c.empty() ? 0 : c.front();
    *cookie = c.empty() ? 0 : items[c.front()].lParam;
    return S_OK;
  }
  HRESULT GetNextItem(HSCOPEITEM, HSCOPEITEM*, MMC_COOKIE*) override { return E_NOTIMPL; }
  HRESULT GetParentItem(HSCOPEITEM, HSCOPEITEM*, MMC_COOKIE*) override { return E_NOTIMPL; }

  // IConsoleVerb
  HRESULT GetVerbState(MMC_CONSOLE_VERB v, MMC_BUTTON_STATE, BOOL* p) override {
    *p = enabledVerbs[v];
    return S_OK;
  }
  HRESULT SetVerbState(MMC_CONSOLE_VERB v, MMC_BUTTON_STATE s, BOOL b) override {
    if (s == ENABLED) enabledVerbs[v] = b;
    return S_OK;
  }
  HRESULT SetDefaultVerb(MMC_CONSOLE_VERB) override { return S_OK; }
  HRESULT GetDefaultVerb(MMC_CONSOLE_VERB*) override { return E_NOTIMPL; }

  // IImageList
  HRESULT ImageListSetIcon(const qm::mmc::Bitmap*, LONG) override { return S_OK; }
  HRESULT ImageListSetStrip(const qm::mmc::Bitmap*, const qm::mmc::Bitmap*, LONG,
                            COLORREF) override {
    ++stripsAdded;
    return S_OK;
  }

  // IDisplayHelp
  HRESULT ShowTopic(LPOLESTR topic) override {
    helpTopics.push_back(qm::Utf16ToUtf8(topic));
    return S_OK;
  }

  // IHeaderCtrl
  HRESULT InsertColumn(int, LPCWSTR, int, int) override { return S_OK; }
  HRESULT DeleteColumn(int) override { return S_OK; }
  HRESULT SetColumnText(int, LPCWSTR) override { return S_OK; }
  HRESULT GetColumnText(int, LPOLESTR*) override { return E_NOTIMPL; }
  HRESULT SetColumnWidth(int, int) override { return S_OK; }
  HRESULT GetColumnWidth(int, int*) override { return E_NOTIMPL; }
};

// A context-menu callback that keeps the items it is given.
class RecordingMenu final : public qm::ComObject<IContextMenuCallback> {
 public:
  struct Item {
    std::string name, status;
    LONG id, point, flags;
  };
  std::vector<Item> items;
  int failAt = -1;  // the call (0-based) that fails
  HRESULT AddItem(CONTEXTMENUITEM* i) override {
    const int call = calls++;
    if (call == failAt) return E_FAIL;
    items.push_back({qm::Utf16ToUtf8(i->strName), qm::Utf16ToUtf8(i->strStatusBarText),
                     i->lCommandID, i->lInsertionPointID, i->fFlags});
    return S_OK;
  }

 private:
  int calls = 0;
};

}  // namespace console_test
