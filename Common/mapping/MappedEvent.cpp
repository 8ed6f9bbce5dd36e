/*
 * Keeps a mapped event's per-position arrays at one common length and blanks them between
 * requests, at a cost that follows the noted positions for all but Values.
 */
#include "Common/mapping/MappedEvent.h"

namespace EventMapper {

// A negative dimension gives empty arrays, though Dimension keeps the number passed.
MappedEvent::MappedEvent(std::int32_t dimension)
    : Dimension(dimension),
      Values(static_cast<std::size_t>(dimension > 0 ? dimension : 0), 0.0),
      PosNotify(Values.size(), 0),
      PosAutoBlockIp(Values.size(), 0),
      PosReleaseHours(Values.size()),
      PosRuleText(Values.size()),
      PosDescriptionId(Values.size(), 0) {}

// A MappingParams built earlier must not be used afterwards, as growing the arrays can move them.
void MappedEvent::Reset(std::int32_t dimension) {
  const std::size_t n = static_cast<std::size_t>(dimension > 0 ? dimension : 0);
  Class = 0;
  Dimension = dimension;
  MatchedVectorId = -1;
  Notify = 0;
  AutoBlockIp = 0;
  ReleaseHours.clear();
  RuleElement.clear();
  RuleText.clear();
  DescriptionId = 0;
  Values.assign(n, 0.0);
  // Only the positions the last mapping noted can differ from a fresh
  // event's; cleared strings keep their buffers.
  const bool sameSize = PosNotify.size() == n && PosAutoBlockIp.size() == n &&
                        PosDescriptionId.size() == n && PosReleaseHours.size() == n &&
                        PosRuleText.size() == n;
  // A position noted twice is merely cleared twice.
  for (const std::int32_t p : TextPositions) {
    const auto at = static_cast<std::size_t>(p);
    if (p < 0 || at >= PosRuleText.size() || at >= PosReleaseHours.size()) continue;
    PosReleaseHours[at].clear();
    PosRuleText[at].clear();
    if (sameSize) {
      PosNotify[at] = 0;
      PosAutoBlockIp[at] = 0;
      PosDescriptionId[at] = 0;
    }
  }
  TextPositions.clear();
  if (!sameSize) {
    PosNotify.assign(n, 0);
    PosAutoBlockIp.assign(n, 0);
    PosDescriptionId.assign(n, 0);
  }
  // Runs after the clearing loop, so strings that survive a change from 5 to 3 positions are
  // already blank.
  PosReleaseHours.resize(n);
  PosRuleText.resize(n);
}

void deleteMappedEvent(MappedEvent*& event) {
  if (event != nullptr) delete event;
}

}  // namespace EventMapper
