/*
 * Picks the needed elements out of an intrusion text in a single call and converts them to
 * numbers, yes/no flags and a view of the client host. Unescaping the host is left to ClientHost,
 * so it costs nothing until asked for.
 */
#include "vettor/intrusion_fields.h"

#include <array>
#include <cstring>
#include <string>

#include "Common/rules/xml_text.h"

namespace {

// Each value indexes both kTags and the fields array, so the two lists must keep the same order.
enum Field { kClientHost, kBlockingTypeDW, kClass, kNotify, kAutoBlockIp, kReleaseHours, kEventFrom,
             kSecurityMode, kFieldCount };
// In the order the web module writes them.
constexpr std::array<std::string_view, kFieldCount> kTags = {
    "ClientHost", "BlockingTypeDW", "Class", "notify", "auto_block_ip", "release_hours", "EventFrom",
    "SecurityMode"};

}  // namespace

IntrusionFields::IntrusionFields(const char* text) {
  if (text == nullptr) return;
  std::array<XmlField, kFieldCount> fields;
  fnGetXmlFields(std::string_view(text, std::strlen(text)), kTags, fields);
  securityMode = fnXmlEscapedIntValue(fields[kSecurityMode].value);
  eventClass = fnXmlEscapedIntValue(fields[kClass].value);
  eventFrom = fnXmlEscapedIntValue(fields[kEventFrom].value);
  blockingType = fnXmlEscapedIntValue(fields[kBlockingTypeDW].value);
  releaseHours = fnXmlEscapedIntValue(fields[kReleaseHours].value);
  // The match is exact: "Yes" or an absent element reads as false.
  notify = fields[kNotify].value == "yes";
  autoBlockIp = fields[kAutoBlockIp].value == "yes";
  clientHost = fields[kClientHost].value;
}

std::string IntrusionFields::ClientHost() const { return fnXmlUnescaped(clientHost); }
