// EventMapper::MappedEvent: a request after mapping by the rules: the feature
// vector, the rule settings of every position, and the classification.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common/mapping/LogEvent_.h"

namespace EventMapper {

struct MappedEvent {
  explicit MappedEvent(std::int32_t dimension);
  MappedEvent(const MappedEvent&) = delete;
  MappedEvent& operator=(const MappedEvent&) = delete;

  // Makes the event equal to a fresh MappedEvent(dimension), keeping the
  // storage it already has, so a caller that maps event after event does
  // not allocate for each.
  void Reset(std::int32_t dimension);

  std::int32_t Class = 0;  // 0 not flagged; 1 flagged
  std::int32_t Dimension;
  std::int32_t MatchedVectorId = -1;
  std::int32_t Notify = 0;
  std::int32_t AutoBlockIp = 0;
  std::string ReleaseHours;
  std::string RuleElement;
  std::string RuleText;
  std::int32_t DescriptionId = 0;
  std::vector<double> Values;
  std::vector<std::int32_t> PosNotify;
  std::vector<std::int32_t> PosAutoBlockIp;
  std::vector<std::string> PosReleaseHours;
  std::vector<std::string> PosRuleText;
  std::vector<std::int32_t> PosDescriptionId;
  // The positions whose PosNotify, PosAutoBlockIp, PosReleaseHours,
  // PosRuleText or PosDescriptionId the mapping's handlers wrote, as they
  // note them (MappingParams::NoteTexts): every other position of those
  // arrays holds what a fresh event holds, so Reset clears these alone.
  std::vector<std::int32_t> TextPositions;
};

// Deletes an owned event; the pointer itself is left as it was.
void deleteMappedEvent(MappedEvent*& event);

// Where one element's positions lie: entry p of every per-position array.
struct MappingParams {
  MappingParams(MappedEvent* mapped, std::int32_t position, const LogEvent_* logEvent)
      : value(mapped->Values.data() + position),
        notify(mapped->PosNotify.data() + position),
        autoBlockIp(mapped->PosAutoBlockIp.data() + position),
        releaseHours(mapped->PosReleaseHours.data() + position),
        ruleText(mapped->PosRuleText.data() + position),
        descriptionId(mapped->PosDescriptionId.data() + position),
        event(logEvent),
        textPositions(&mapped->TextPositions),
        position(position) {}

  // To be called by whoever writes releaseHours[slot], ruleText[slot],
  // notify[slot], autoBlockIp[slot] or descriptionId[slot], before writing.
  void NoteTexts(std::int32_t slot = 0) const { textPositions->push_back(position + slot); }

  // Moves on to the element `width` positions further.
  void Advance(std::int32_t width) {
    value += width;
    notify += width;
    autoBlockIp += width;
    releaseHours += width;
    ruleText += width;
    descriptionId += width;
    position += width;
  }

  double* value;
  std::int32_t* notify;
  std::int32_t* autoBlockIp;
  std::string* releaseHours;
  std::string* ruleText;
  std::int32_t* descriptionId;
  const LogEvent_* event;
  std::vector<std::int32_t>* textPositions;
  std::int32_t position;
};

// The value handed to a mapping handler: a text or a number, fixed by the
// element.
union ProcData {
  const std::string* text;
  std::uint32_t number;
};

}  // namespace EventMapper
