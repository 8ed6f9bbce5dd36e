// The "Policy" node of a computer's Management folder: a three-row list of
// the server's alerting and training policy (row name and a one-line
// summary), whose rows open the policy pages. Every show and refresh loads
// a fresh policy manager; a page's apply reaches the manager through the
// property change.
#pragma once

#include <memory>
#include <string>

#include "console/ListNode.h"
#include "console/PolicyManager.h"

namespace Policy {

class CIDSItemConfigPolicy : public CIDSListNode<CIDSItemConfigPolicy> {
 public:
  static constexpr GUID kNodeType = {
      0x651ECA79, 0x51C4, 0x4107, {0x93, 0xA7, 0xD9, 0x53, 0x73, 0x76, 0x01, 0xEF}};
  static constexpr const char16_t* kSzNodeType = u"651ECA79-51C4-4107-93A7-D953737601EF";

  static constexpr int kRows = 3;
  static constexpr int kRowImage = 11;

  explicit CIDSItemConfigPolicy(const CONNECTINFO* pConnectInfo);
  ~CIDSItemConfigPolicy() override;

  HRESULT GetResultViewType(LPOLESTR* ppViewType, LONG* pViewOptions) override;
  HRESULT OnShow(LPARAM selecting, LPARAM, IConsole* pConsole) override;
  HRESULT OnRefresh(IConsole* pConsole) override;
  HRESULT OnPropChange(IConsole* pConsole, LPARAM param) override;
  HRESULT OnSelect(BOOL bScope, BOOL bSelect, IConsole* pConsole) override;
  HRESULT OnDblClick(IConsole* pConsole) override;
  HRESULT QueryPagesFor(DATA_OBJECT_TYPES type) override;
  HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK lpProvider, LONG_PTR handle, IUnknown* pUnk,
                              DATA_OBJECT_TYPES type) override;

  HRESULT GetChildColumnInfo(RESULTDATAITEM* pResultDataItem) override;
  HRESULT CacheHint(int, int) override { return S_FALSE; }
  HRESULT SortItems(int, DWORD, LPARAM) override { return S_OK; }

  virtual HRESULT PopulateColumns(IHeaderCtrl* pHeader);
  // Hands a page's change to the manager, which writes it to the server,
  // reloads and re-applies the engine mode. E_UNEXPECTED without a manager.
  virtual HRESULT UpdatePolicy(LPARAM param);

  // The manager of the shown list (null while hidden).
  CPolicyManager* Manager() const { return m_manager.get(); }

 protected:
  int RowCount() const override { return kRows; }
  // A new, unloaded manager for the node's computer (tests put a double).
  virtual std::unique_ptr<CPolicyManager> MakeManager();

 private:
  // Replaces the manager by a freshly loaded one; the COM error's code.
  HRESULT Reload(const char* where);

  std::unique_ptr<CPolicyManager> m_manager;
  std::u16string m_cell;  // the last cell's text, valid until the next request
};

}  // namespace Policy
