// The "IP Addresses" node of a computer's Rules folder: the server's address
// sets as an owner-data list, read and changed through the server's service.
#pragma once

#include <memory>
#include <span>

#include "Common/admin/CIDSAdminConfig.h"
#include "console/CfgASRecords.h"
#include "console/ListNode.h"

namespace Helpers_CfgAs {

// The node's context menu: "Import IPs" and "Export IPs".
inline constexpr int IDR_MENU_ADDRESS_SETS = 104;
inline constexpr LONG ID_IMPORT_IPS = 32776;
inline constexpr LONG ID_EXPORT_IPS = 32777;

class CIDSCfgAS : public CIDSListNode<CIDSCfgAS> {
 public:
  static constexpr GUID kNodeType = {
      0xFE96DCD5, 0x99BB, 0x4545, {0x9A, 0xC4, 0xBF, 0xB3, 0x91, 0x8D, 0x81, 0xD0}};
  static constexpr const char16_t* kSzNodeType = u"FE96DCD5-99BB-4545-9AC4-BFB3918D81D0";

  explicit CIDSCfgAS(const CONNECTINFO* pConnectInfo);

  HRESULT GetResultViewType(LPOLESTR* ppViewType, LONG* pViewOptions) override;
  HRESULT OnShow(LPARAM selecting, LPARAM scopeItem, IConsole* pConsole) override;
  HRESULT OnSelect(BOOL bScope, BOOL bSelect, IConsole* pConsole) override;
  HRESULT OnDblClick(IConsole* pConsole) override;
  HRESULT OnDelete(IConsole* pConsole) override;
  HRESULT OnPropChange(IConsole* pConsole, LPARAM param) override;
  // Pages for the node and for a row; the sheet of the selected row's set
  // (CfgASPages.h), by the console's mode.
  HRESULT QueryPagesFor(DATA_OBJECT_TYPES type) override;
  HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK lpProvider, LONG_PTR handle, IUnknown* pUnk,
                              DATA_OBJECT_TYPES type) override;
  HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK lpProvider, LONG_PTR handle,
                              DATA_OBJECT_TYPES type, bool adminMode);

  // 32777: every set of the server into an XML file the user chooses.
  HRESULT OnExportSet(bool& bHandled, CSnapInObjectRootBase* pObj);
  // 32776: the sets of an XML file merged into the server's sets.
  HRESULT OnImportSet(bool& bHandled, CSnapInObjectRootBase* pObj);
  static std::span<const CommandEntry> CommandMap();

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
