// The "Requests Classification" node of a computer's Rules folder: the
// elements of the server's classifier "Raw" as an owner-data list, added
// through the "Classifier..." command, changed through a row's property
// page and deleted, each by one call to the server's service.
#pragma once

#include <memory>
#include <span>

#include "Common/admin/CIDSAdminConfig.h"
#include "console/CfgClassRecords.h"
#include "console/ListNode.h"

namespace Helpers_CfgClass {

inline constexpr int IDR_MENU_CLASSIFIER = 105;
inline constexpr LONG ID_ADD_CLASSIFIER = 213;

// Menu 105: "Classifier..." under New.
const qm::mmc::MenuResource& ClassifierMenu();

class CIDSCfgClass : public CIDSListNode<CIDSCfgClass> {
 public:
  static constexpr GUID kNodeType = {
      0x0ED6B082, 0x4227, 0x454C, {0x84, 0x25, 0x12, 0xFC, 0x96, 0xFE, 0xFD, 0x05}};
  static constexpr const char16_t* kSzNodeType = u"0ED6B082-4227-454c-8425-12FC96FEFD05";

  explicit CIDSCfgClass(const CONNECTINFO* pConnectInfo);

  static std::span<const CommandEntry> CommandMap();

  HRESULT GetResultViewType(LPOLESTR* ppViewType, LONG* pViewOptions) override;
  HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK lpProvider, LONG_PTR handle, IUnknown* pUnk,
                              DATA_OBJECT_TYPES type) override;
  // S_OK for the node and for a row.
  HRESULT QueryPagesFor(DATA_OBJECT_TYPES type) override;
  HRESULT OnShow(LPARAM selecting, LPARAM scopeItem, IConsole* pConsole) override;
  HRESULT OnSelect(BOOL bScope, BOOL bSelect, IConsole* pConsole) override;
  HRESULT OnDblClick(IConsole* pConsole) override;
  HRESULT OnDelete(IConsole* pConsole) override;
  HRESULT OnPropChange(IConsole* pConsole, LPARAM param) override;

  // Classifier 200, Threshold 100, Exclude Set 100, left-aligned.
  HRESULT PopulateColumns(IHeaderCtrl* pHeader);
  // Command 213: runs the add dialog and adds the element it fills.
  HRESULT OnAddClassifier(bool& bHandled, CSnapInObjectRootBase* pObj);
  HRESULT GetChildColumnInfo(RESULTDATAITEM* pResultDataItem) override;

  // The records, from the first show on (null before).
  CClass* Records() const { return m_pClass.get(); }

 private:
  // Re-reads the elements and gives the list their number.
  HRESULT Refill(IConsole* pConsole);

  CIDSAdminConfig m_admCfg;
  std::unique_ptr<CClass> m_pClass;
};

}  // namespace Helpers_CfgClass
