// The "Requests" node of a computer's Rules folder.
#pragma once

#include "console/ListNode.h"

namespace RequestElemMap {

class CIDSCfgRequest : public CIDSListNode<CIDSCfgRequest> {
 public:
  static constexpr GUID kNodeType = {
      0x4E7A7F5B, 0x9E03, 0x4FAB, {0xBF, 0x2B, 0x39, 0x05, 0x80, 0xF5, 0xAB, 0x9E}};
  static constexpr const char16_t* kSzNodeType = u"4E7A7F5B-9E03-4fab-BF2B-390580F5AB9E";

  explicit CIDSCfgRequest(const CONNECTINFO* pConnectInfo)
      : CIDSListNode(pConnectInfo, IDS_REQUESTS, IMG_RULES) {}
};

}  // namespace RequestElemMap
