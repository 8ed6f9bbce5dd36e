// The snap-in's static node: the list of defended computers that the
// console file stores, the About box and the New Computer dialog.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Common/foundation/CONNECTINFO.h"
#include "console/IDSItem.h"
#include "console/IDSItemComputer.h"

class CIDSItemRoot : public CIDSItem<CIDSItemRoot> {
 public:
  static constexpr GUID kNodeType = {
      0x3305A117, 0xA53A, 0x4DDB, {0x8A, 0xD8, 0x56, 0xE7, 0x45, 0x8D, 0x25, 0x41}};
  static constexpr const char16_t* kSzNodeType = u"3305A117-A53A-4DDB-8AD8-56E7458D2541";

  // The list starts with this computer (its NetBIOS name).
  CIDSItemRoot();
  ~CIDSItemRoot() override;

  HRESULT OnShow(LPARAM selecting, LPARAM param, IConsole* pConsole) override;
  HRESULT OnExpand(LPARAM expanding, LPARAM scopeItem, IConsole* pConsole) override;
  HRESULT OnDblClick(IConsole* pConsole) override;
  HRESULT QueryPagesFor(DATA_OBJECT_TYPES type) override;
  HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK lpProvider, LONG_PTR handle, IUnknown* pUnk,
                              DATA_OBJECT_TYPES type) override;

  // 32770: a further server through the New Computer dialog.
  virtual HRESULT OnNewServer(bool& bHandled, CSnapInObjectRootBase* pObj);
  // 32771: the About box.
  virtual HRESULT OnAbout(bool& bHandled, CSnapInObjectRootBase* pObj);
  static std::span<const CommandEntry> CommandMap();

  // The computers, in display order.
  const std::vector<std::unique_ptr<CIDSItemComputer>>& Computers() const { return m_computers; }
  CIDSItemComputer* AddComputer(const CONNECTINFO& connectInfo);
  // Deletes every computer (before a console file replaces the list).
  void ClearComputers();
  // Removes and deletes one computer; marks the console dirty.
  void RemoveComputer(CIDSItemComputer* pComputer);
  void SetDirty() { m_bDirty = 1; }
  int IsDirty() const { return m_bDirty; }

  // The empty page every folder of the tree offers (scope and result).
  static HRESULT EmptyPagesFor(DATA_OBJECT_TYPES type);
  static HRESULT CreateEmptyPage(LPPROPERTYSHEETCALLBACK lpProvider, LONG_PTR handle,
                                 DATA_OBJECT_TYPES type);

 private:
  std::vector<std::unique_ptr<CIDSItemComputer>> m_computers;
  int m_bDirty = 0;
};
