// The "Policy" node of a computer's Management folder.
#pragma once

#include "console/ListNode.h"

namespace Policy {

class CIDSItemConfigPolicy : public CIDSListNode<CIDSItemConfigPolicy> {
 public:
  static constexpr GUID kNodeType = {
      0x651ECA79, 0x51C4, 0x4107, {0x93, 0xA7, 0xD9, 0x53, 0x73, 0x76, 0x01, 0xEF}};
  static constexpr const char16_t* kSzNodeType = u"651ECA79-51C4-4107-93A7-D953737601EF";

  explicit CIDSItemConfigPolicy(const CONNECTINFO* pConnectInfo)
      : CIDSListNode(pConnectInfo, IDS_POLICY, IMG_POLICY) {}
};

}  // namespace Policy
