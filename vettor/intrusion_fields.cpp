#include "vettor/intrusion_fields.h"

#include <array>
#include <cstring>
#include <string>

#include "Common/rules/xml_text.h"

namespace {

enum Field { kClientHost, kBlockingTypeDW, kClass, kNotify, kAutoBlockIp, kReleaseHours, kEventFrom,
             kSecurityMode, kFieldCount };
// In the order the web module writes them.
constexpr std::array<std::string_view, kFieldCount> kTags = {
    "ClientHost", "BlockingTypeDW", "Class", "notify", "auto_block_ip", "release_hours", "EventFrom",
    "SecurityMode"};

// fnXmlIntValue of the unescaped value, decoding only when an entity is there.
LONG Number(std::string_view value) {
  return value.find('&') == std::string_view::npos ? fnXmlIntValue(value)
                                                   : fnXmlIntValue(fnXmlUnescaped(value));
}

}  // namespace

IntrusionFields::IntrusionFields(const char* text) {
  if (text == nullptr) return;
  std::array<XmlField, kFieldCount> fields;
  fnGetXmlFields(std::string_view(text, std::strlen(text)), kTags, fields);
  securityMode = Number(fields[kSecurityMode].value);
  eventClass = Number(fields[kClass].value);
  eventFrom = Number(fields[kEventFrom].value);
  blockingType = Number(fields[kBlockingTypeDW].value);
  releaseHours = Number(fields[kReleaseHours].value);
  notify = fields[kNotify].value == "yes";
  autoBlockIp = fields[kAutoBlockIp].value == "yes";
  clientHost = fields[kClientHost].value;
}

std::string IntrusionFields::ClientHost() const { return fnXmlUnescaped(clientHost); }
