// CLogEventGenerater: the two texts that describe a processed event to the
// service: the blocking type (a short reason with a numeric code) and the
// intrusion-event text, 24 tagged lines ending in CR LF that the service's
// dispatcher reads back by element name (the last element, QueryString, is
// the request's query as sent; readers that do not know it skip it).
#pragma once

#include <string>

#include "Common/mapping/LogEvent_.h"
#include "Common/mapping/MappedEvent.h"

class CLogEventGenerater {
 public:
  // Blocking-type codes.
  enum : int {
    kUnknownType = 0,
    kNoRuleApplied = 1,
    kBlockedIPs = 2,
    kTargetUrl = 3,
    kPredefinedRules = 4,
    kRMEngine = 5,
    kAllowEvent = 6,
  };

  // The blocking-type text of the event's Flags; the code goes to `code`
  // when it is not null. `mapped` may be null (then code 5 cannot be chosen).
  static std::string GetBlockingType(const EventMapper::LogEvent_* event,
                                     const EventMapper::MappedEvent* mapped, int* code);
  // Appends the intrusion-event text to `out`; a null event or mapped event
  // raises E_POINTER.
  static bool GenerateLogEntry(EventMapper::MappedEvent* mapped,
                               const EventMapper::LogEvent_* event, std::string& out);

  // One tagged line: "<tag>value</tag>" and CR LF, the value escaped
  // ("&" then "<" then ">").
  static std::string XmlLine(const char* tag, const std::string& value);
  static std::string XmlLine(const char* tag, int value);
};
