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

void deleteMappedEvent(MappedEvent*& event) {
  if (event != nullptr) delete event;
}

MappingParams::MappingParams(MappedEvent* mapped, std::int32_t position, const LogEvent_* logEvent)
    : value(mapped->Values.data() + position),
      notify(mapped->PosNotify.data() + position),
      autoBlockIp(mapped->PosAutoBlockIp.data() + position),
      releaseHours(mapped->PosReleaseHours.data() + position),
      ruleText(mapped->PosRuleText.data() + position),
      descriptionId(mapped->PosDescriptionId.data() + position),
      event(logEvent) {}

}  // namespace EventMapper
