// The "Requests Classification" node of a computer's Rules folder.
#pragma once

#include "console/ListNode.h"

namespace Helpers_CfgClass {

class CIDSCfgClass : public CIDSListNode<CIDSCfgClass> {
 public:
  static constexpr GUID kNodeType = {
      0x0ED6B082, 0x4227, 0x454C, {0x84, 0x25, 0x12, 0xFC, 0x96, 0xFE, 0xFD, 0x05}};
  static constexpr const char16_t* kSzNodeType = u"0ED6B082-4227-454c-8425-12FC96FEFD05";

  explicit CIDSCfgClass(const CONNECTINFO* pConnectInfo)
      : CIDSListNode(pConnectInfo, IDS_REQUESTS_CLASSIFICATION, IMG_RULES) {}
};

}  // namespace Helpers_CfgClass
