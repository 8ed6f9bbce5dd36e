// The scope node of one defended server: its connection record, its three
// sub-trees (Management, Training Data, Security Alert Log), the security
// mode switch, the purge of old security alerts and the IIS-log import.
#pragma once

#include <functional>
#include <string>

#include "Common/admin/CIDSAdminConfig.h"
#include "console/IDSItem.h"

class CIDSItemRoot;

class CIDSItemComputer : public CIDSItem<CIDSItemComputer> {
 public:
  static constexpr GUID kNodeType = {
      0xD46340B6, 0x843A, 0x4B5E, {0x94, 0x95, 0x36, 0x99, 0x1E, 0x3C, 0x39, 0x88}};
  static constexpr const char16_t* kSzNodeType = u"D46340B6-843A-4B5E-9495-36991E3C3988";

  CIDSItemComputer(CIDSItemRoot* pRoot, const CONNECTINFO& connectInfo);
  ~CIDSItemComputer() override;

  std::string GetMachineName() const { return m_connectInfo.machine; }
  const CONNECTINFO& ConnectInfo() const { return m_connectInfo; }
  const ChildList& Children() const { return m_children; }

  HRESULT OnShow(LPARAM selecting, LPARAM param, IConsole* pConsole) override;
  HRESULT OnExpand(LPARAM expanding, LPARAM scopeItem, IConsole* pConsole) override;
  HRESULT OnSelect(BOOL bScope, BOOL bSelect, IConsole* pConsole) override;
  // Removes the sub-tree from the console and the node from the root (which
  // deletes it); nothing of the node may be used afterwards.
  HRESULT OnDelete(IConsole* pConsole) override;
  HRESULT OnDblClick(IConsole* pConsole) override;
  HRESULT QueryPagesFor(DATA_OBJECT_TYPES type) override;
  HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK lpProvider, LONG_PTR handle, IUnknown* pUnk,
                              DATA_OBJECT_TYPES type) override;

  // 32780: asks, then purges the security alerts down to the newest 1000.
  virtual HRESULT OnApplyToAllComputers(bool& bHandled, CSnapInObjectRootBase* pObj);
  // 32797: opens the IIS-log import for this server.
  virtual HRESULT OnImportIISLog(bool& bHandled, CSnapInObjectRootBase* pObj);

  // The "Security Mode" sub-menu of the result pane, the current mode
  // checked; the connection's error (and no items) when the server cannot
  // be reached.
  HRESULT AddResultMenuItems(LPCONTEXTMENUCALLBACK piCallback, LONG* pInsertionAllowed);
  // A mode command: the protect value, the intrusion-attempt actions, the
  // mode and the engine. A failure stops the sequence and is shown.
  HRESULT OnResultMenuCommand(IConsole* pConsole, LONG lCommandID);

  static std::span<const CommandEntry> CommandMap();

 private:
  CIDSItemRoot* m_pRoot;  // not owned
  CONNECTINFO m_connectInfo;
  ChildList m_children;
};

namespace console {

// Opens the IIS-log import dialog for a connected client; the bound one
// (tests) or the built-in, which logs that the dialog is not available.
using ImportDialogFunction = std::function<void(CIDSAdminConfig& admin, HWND owner)>;
ImportDialogFunction BindImportDialog(ImportDialogFunction dialog);

}  // namespace console
