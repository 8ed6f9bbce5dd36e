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
  // Cleared strings keep their buffers; most are empty already and are
  // only read.
  for (std::vector<std::string>* texts : {&PosReleaseHours, &PosRuleText}) {
    texts->resize(n);
    for (std::string& text : *texts) {
      if (!text.empty()) text.clear();
    }
  }
}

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
