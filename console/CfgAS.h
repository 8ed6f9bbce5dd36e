// The "IP Addresses" node of a computer's Rules folder: the server's address
// sets as an owner-data list, read and changed through the server's service.
#pragma once

#include <memory>

#include "Common/admin/CIDSAdminConfig.h"
#include "console/CfgASRecords.h"
#include "console/ListNode.h"

namespace Helpers_CfgAs {

class CIDSCfgAS : public CIDSListNode<CIDSCfgAS> {
 public:
  static constexpr GUID kNodeType = {
      0xFE96DCD5, 0x99BB, 0x4545, {0x9A, 0xC4, 0xBF, 0xB3, 0x91, 0x8D, 0x81, 0xD0}};
  static constexpr const char16_t* kSzNodeType = u"FE96DCD5-99BB-4545-9AC4-BFB3918D81D0";

  explicit CIDSCfgAS(const CONNECTINFO* pConnectInfo)
      : CIDSListNode(pConnectInfo, IDS_IP_ADDRESSES, IMG_RULES) {}

  HRESULT GetResultViewType(LPOLESTR* ppViewType, LONG* pViewOptions) override;
  HRESULT OnShow(LPARAM selecting, LPARAM scopeItem, IConsole* pConsole) override;
  HRESULT OnSelect(BOOL bScope, BOOL bSelect, IConsole* pConsole) override;
  HRESULT OnDblClick(IConsole* pConsole) override;
  HRESULT OnDelete(IConsole* pConsole) override;
  HRESULT OnPropChange(IConsole* pConsole, LPARAM param) override;
  HRESULT QueryPagesFor(DATA_OBJECT_TYPES) override { return S_FALSE; }

  // Name 120, Description 160, IP Addresses 600, left-aligned.
  HRESULT PopulateColumns(IHeaderCtrl* pHeader);
  HRESULT GetChildColumnInfo(RESULTDATAITEM* pResultDataItem) override;

  CAS* Records() const { return m_pCAS.get(); }
  CIDSAdminConfig& AdminConfig() { return m_admCfg; }

 private:
  // Re-reads the sets and gives the list their number.
  HRESULT Refill(IConsole* pConsole);

  CIDSAdminConfig m_admCfg;
  std::unique_ptr<CAS> m_pCAS;
};

}  // namespace Helpers_CfgAs
