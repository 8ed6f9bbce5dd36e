// The "Training Data" node of a computer.
#pragma once

#include "console/ListNode.h"

class CIDSItemDB : public CIDSListNode<CIDSItemDB> {
 public:
  static constexpr GUID kNodeType = {
      0x6077CD51, 0x0CFC, 0x4506, {0x85, 0xA9, 0xE8, 0x1D, 0x41, 0xD8, 0x16, 0x93}};
  static constexpr const char16_t* kSzNodeType = u"6077CD51-0CFC-4506-85A9-E81D41D81693";

  explicit CIDSItemDB(const CONNECTINFO* pConnectInfo)
      : CIDSListNode(pConnectInfo, IDS_TRAINING_DATA, IMG_TRAINING_DATA) {}

  // The rows' menu, its commands and the deletion of the selected rows
  // (nothing to offer yet).
  virtual HRESULT OnAddMenuItems(LPCONTEXTMENUCALLBACK, LONG*, bool, IConsole*) { return S_FALSE; }
  virtual HRESULT OnMenuCommand(IConsole*, LONG) { return S_OK; }
  virtual HRESULT DeleteItems(IConsole*) { return S_OK; }
};
