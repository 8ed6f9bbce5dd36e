// The "IP Addresses" node of a computer's Rules folder.
#pragma once

#include "console/ListNode.h"

namespace Helpers_CfgAs {

class CIDSCfgAS : public CIDSListNode<CIDSCfgAS> {
 public:
  static constexpr GUID kNodeType = {
      0xFE96DCD5, 0x99BB, 0x4545, {0x9A, 0xC4, 0xBF, 0xB3, 0x91, 0x8D, 0x81, 0xD0}};
  static constexpr const char16_t* kSzNodeType = u"FE96DCD5-99BB-4545-9AC4-BFB3918D81D0";

  explicit CIDSCfgAS(const CONNECTINFO* pConnectInfo)
      : CIDSListNode(pConnectInfo, IDS_IP_ADDRESSES, IMG_RULES) {}
};

}  // namespace Helpers_CfgAs
