// A training event as the engine records one, for the Event Details tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "console/TrainingDbCache.h"

namespace console_test {

// Source 10.0.0.7, target "/a<b>", dated 3/25/2011.
inline TrainingEvent::POST_EVENT_M SampleEvent(const std::string& parameters, std::int32_t id = 42,
                                               std::int32_t Class = 0) {
  // Zeroing everything matters because the values below are copied without their terminators.
  TrainingEvent::POST_EVENT_M r{};
  // Days counted from 30 December 1899, with no fraction and so at midnight.
  r.event.date = 40627.0;  // 3/25/2011
  r.event.lClass = Class;
  r.event.nDim = id;
  r.event.nSecurityMode = 3;
  r.event.nEventFrom = 2;
  std::strcpy(r.event.pszType, "RM engine");
  std::strcpy(r.event.pszServerName, "www.example.com");
  const char* values[] = {"10.0.0.7", "-", "192.168.0.5", "15", "310", "1200",
                          "404", "2", "GET", "/a<b>", parameters.c_str(), "0"};
  // Must match the number of entries in values and the loop's limit.
  r.event.nElements = 12;
  for (int i = 0; i < 12; ++i) {
    char* field = r.event.aElements[i].pszOrgStrVal;
    // Long parameters are cut one byte short of the field, which leaves its last zero as the
    // terminator.
    std::memcpy(field, values[i], std::min(std::strlen(values[i]), sizeof r.event.aElements[i].pszOrgStrVal - 1));
  }
  return r;
}

}  // namespace console_test
