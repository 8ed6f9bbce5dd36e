// The "Services" node of a computer's Management folder.
#pragma once

#include "console/ListNode.h"

class CIDSItemConfigServices : public CIDSListNode<CIDSItemConfigServices> {
 public:
  static constexpr GUID kNodeType = {
      0xEFA2BFC8, 0x6AF5, 0x4A82, {0x8D, 0xC3, 0xE6, 0xF9, 0x52, 0xFD, 0x41, 0xD9}};
  static constexpr const char16_t* kSzNodeType = u"EFA2BFC8-6AF5-4a82-8DC3-E6F952FD41D9";

  explicit CIDSItemConfigServices(const CONNECTINFO* pConnectInfo)
      : CIDSListNode(pConnectInfo, IDS_SERVICES, IMG_SERVICES) {}

  // The result pane's menu of the node (no items yet).
  virtual HRESULT AddResultMenuItems(LPCONTEXTMENUCALLBACK, LONG*) { return S_FALSE; }
  virtual HRESULT OnResultMenuCommand(IConsole*, LONG) { return S_OK; }
};
