// The base of the nodes that show an owner-data list of rows in the result
// pane (services, policy, training data, alert log, the rule editors): the
// node is its own result owner. The list is empty until a node serves rows.
#pragma once

#include "console/IDSItem.h"
#include "console/resource.h"
#include "console/resources.h"

template <class T>
class CIDSListNode : public CIDSItem<T>, public IChildSupporter {
 public:
  CIDSListNode(const CONNECTINFO* pConnectInfo, int nameId, int image)
      : m_pConnectInfo(pConnectInfo) {
    this->m_bstrDisplayName = _bstr_t(console::LoadString16(nameId));
    this->InitRecords(image, 0);
    this->SetMenu(IDR_MENU_LIST);
  }

  IChildSupporter* GetResultOwner() override { return this; }
  HRESULT GetResultViewType(LPOLESTR* ppViewType, LONG* pViewOptions) override {
    if (!ppViewType || !pViewOptions) return E_POINTER;
    *ppViewType = nullptr;
    *pViewOptions = MMC_VIEW_OPTIONS_OWNERDATALIST;
    return S_FALSE;
  }
  HRESULT OnShow(LPARAM selecting, LPARAM, IConsole* pConsole) override {
    if (!selecting) return E_NOTIMPL;
    if (CComPtr<IResultData> result = QueryResultData(pConsole))
      return result->SetItemCount(RowCount(), 0);
    return S_OK;
  }
  HRESULT QueryPagesFor(DATA_OBJECT_TYPES) override { return S_FALSE; }

  // IChildSupporter: no rows yet.
  HRESULT GetChildColumnInfo(RESULTDATAITEM* pResultDataItem) override {
    return pResultDataItem ? E_INVALIDARG : E_POINTER;
  }
  HRESULT CacheHint(int, int) override { return S_OK; }
  HRESULT SortItems(int, DWORD, LPARAM) override { return S_OK; }

  const CONNECTINFO* ConnectInfo() const { return m_pConnectInfo; }

 protected:
  virtual int RowCount() const { return 0; }
  // The verbs of a list whose rows have pages: Properties hidden on the
  // scope item, enabled and the default on a row; Refresh in both cases.
  // False when nothing was selected or there are no verbs.
  bool SelectRowVerbs(BOOL bScope, BOOL bSelect, IConsole* pConsole) {
    if (!bSelect || !pConsole) return false;
    CComPtr<IConsoleVerb> verb;
    if (FAILED(pConsole->QueryConsoleVerb(&verb)) || !verb) return false;
    if (bScope) {
      verb->SetVerbState(MMC_VERB_PROPERTIES, HIDDEN, TRUE);
    } else {
      verb->SetVerbState(MMC_VERB_PROPERTIES, ENABLED, TRUE);
      verb->SetDefaultVerb(MMC_VERB_PROPERTIES);
    }
    verb->SetVerbState(MMC_VERB_REFRESH, ENABLED, TRUE);
    return true;
  }

  const CONNECTINFO* m_pConnectInfo;  // the computer's, not owned
};
