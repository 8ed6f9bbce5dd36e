// What the dispatcher and the services it drives read of an intrusion text
// (whether it is logged, acted on, blocked, notified), taken in one pass over
// the text instead of one search per element. Each field reads as
// fnGetXmlValue / fnGetXmlInt would read it from the same text.
#pragma once

#include <string_view>

#include "platform/base/win_types.h"

struct IntrusionFields {
  LONG securityMode = 0;  // 3: training, neither logged nor acted on
  LONG eventClass = 0;    // 0: normal
  LONG eventFrom = 0;     // 2: the web-server module
  LONG blockingType = 0;  // BlockingTypeDW
  LONG releaseHours = 0;
  bool notify = false;       // <notify>yes</notify>
  bool autoBlockIp = false;  // <auto_block_ip>yes</auto_block_ip>
  std::string_view clientHost;  // as written (still escaped), a view into the text

  IntrusionFields() = default;
  // A null text reads as an empty one.
  explicit IntrusionFields(const char* text);
  // The client's address as the text gives it, dotted (unescaped).
  std::string ClientHost() const;
};
