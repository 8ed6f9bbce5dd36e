#include "Common/mapping/MappedEvent.h"

namespace EventMapper {

MappedEvent::MappedEvent(std::int32_t dimension)
    : Dimension(dimension),
      Values(static_cast<std::size_t>(dimension > 0 ? dimension : 0), 0.0),
      PosNotify(Values.size(), 0),
      PosAutoBlockIp(Values.size(), 0),
      PosReleaseHours(Values.size()),
      PosRuleText(Values.size()),
      PosDescriptionId(Values.size(), 0) {}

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
  PosNotify.assign(n, 0);
  PosAutoBlockIp.assign(n, 0);
  PosDescriptionId.assign(n, 0);
  // Only the texts the last mapping wrote can be set; cleared strings keep
  // their buffers.
  for (const std::int32_t p : TextPositions) {
    if (p < 0 || static_cast<std::size_t>(p) >= PosRuleText.size()) continue;
    PosReleaseHours[static_cast<std::size_t>(p)].clear();
    PosRuleText[static_cast<std::size_t>(p)].clear();
  }
  TextPositions.clear();
  PosReleaseHours.resize(n);
  PosRuleText.resize(n);
}

void deleteMappedEvent(MappedEvent*& event) {
  if (event != nullptr) delete event;
}

}  // namespace EventMapper
