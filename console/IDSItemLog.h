// The "Security Alert Log" node of a computer.
#pragma once

#include "console/ListNode.h"

class CIDSItemLog : public CIDSListNode<CIDSItemLog> {
 public:
  static constexpr GUID kNodeType = {
      0x739619E6, 0x3604, 0x46B6, {0xA0, 0xA8, 0x91, 0x5F, 0xAD, 0x94, 0x81, 0xDD}};
  static constexpr const char16_t* kSzNodeType = u"739619E6-3604-46b6-A0A8-915FAD9481DD";

  explicit CIDSItemLog(const CONNECTINFO* pConnectInfo)
      : CIDSListNode(pConnectInfo, IDS_SECURITY_ALERT_LOG, IMG_ALERT_LOG) {}

  // The rows' menu, the node's own task menu and their commands (nothing
  // to offer yet).
  virtual HRESULT OnAddMenuItems(LPCONTEXTMENUCALLBACK, LONG*, bool, IConsole*) { return S_FALSE; }
  virtual HRESULT AddNodeMenuItems(LPCONTEXTMENUCALLBACK, LONG*) { return S_FALSE; }
  virtual HRESULT OnMenuCommand(IConsole*, LONG) { return S_OK; }
};
