#include "Common/mapping/CLogEventGenerater.h"

#include <cstdio>

#include "Common/foundation/check.h"
#include "Common/foundation/util.h"
#include "Common/rules/xml_text.h"
#include "platform/base/date_time.h"

using EventMapper::LogEvent_;
using EventMapper::MappedEvent;

namespace {

void appendPart(std::string& text, const std::string& part) {
  if (!text.empty()) text += ", ";
  text += part;
}

std::string formatEventTime(double time) {
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(time, &st)) return std::string();
  return formatDateTime(st);
}

}  // namespace

std::string CLogEventGenerater::XmlLine(const char* tag, const std::string& value) {
  return fnXmlElement(tag, value, "", "\r\n", true);
}

std::string CLogEventGenerater::XmlLine(const char* tag, int value) {
  return fnXmlElementInt(tag, value, "", "\r\n");
}

std::string CLogEventGenerater::GetBlockingType(const LogEvent_* event, const MappedEvent* mapped,
                                                int* code) {
  std::string text;
  int value = kUnknownType;
  const std::uint32_t flags = event != nullptr ? event->Flags : 0;

  if (flags & EventMapper::kFlagNoRuleApplied) {
    appendPart(text, "No Rule Applied");
    value = kNoRuleApplied;
  }
  if (flags & EventMapper::kFlagAllowed) {
    appendPart(text, "Allow Event");
    value = kAllowEvent;
  } else if (flags & EventMapper::kFlagTargetUrlRule) {
    appendPart(text, "Target Url");
    value = kTargetUrl;
  } else if (flags & EventMapper::kFlagBlockedAddress) {
    appendPart(text, "Blocked IPs");
    value = kBlockedIPs;
  } else if (flags & EventMapper::kFlagClassifierRule) {
    std::string part = "Predefined rules";
    if (mapped != nullptr) part += ", " + mapped->RuleElement + " (" + mapped->RuleText + ")";
    appendPart(text, part);
    value = kPredefinedRules;
  } else if ((flags & EventMapper::kFlagClassifierEngine) && mapped != nullptr) {
    char id[32];
    std::snprintf(id, sizeof(id), "%ld", static_cast<long>(mapped->MatchedVectorId));
    appendPart(text, std::string("RM engine, id=") + id);
    value = kRMEngine;
  }
  if (text.empty()) text = "Unknown type";
  if (code != nullptr) *code = value;
  return text;
}

bool CLogEventGenerater::GenerateLogEntry(MappedEvent* mapped, const LogEvent_* event,
                                          std::string& out) {
  check_error(mapped != nullptr && event != nullptr, E_POINTER);

  int code = kUnknownType;
  const std::string blockingType = GetBlockingType(event, mapped, &code);

  std::int32_t notify = mapped->Notify;
  std::int32_t autoBlock = mapped->AutoBlockIp;
  std::string releaseHours = mapped->ReleaseHours;
  if (code == kBlockedIPs) {
    notify = event->RuleNotify == 1;
  } else if (code == kTargetUrl) {
    notify = event->RuleNotify == 1;
    autoBlock = event->RuleAutoBlockIp == 1;
    releaseHours = event->RuleReleaseHours;
  }

  const auto asInt = [](std::uint32_t v) { return static_cast<int>(static_cast<std::int32_t>(v)); };
  out += "<INTRUSION_EVENT>\r\n";
  out += XmlLine("ClientHost", event->ClientHost);
  out += XmlLine("Username", event->Username);
  out += XmlLine("ServerIP", event->ServerIP);
  out += XmlLine("Operation", event->Operation);
  out += XmlLine("Target", event->Target);
  out += XmlLine("Parameters", event->ParametersForOutput());
  out += XmlLine("ServiceStatus", asInt(event->ServiceStatus));
  out += XmlLine("Win32Status", asInt(event->Win32Status));
  out += XmlLine("BytesSent", asInt(event->BytesSent));
  out += XmlLine("BytesRecvd", asInt(event->BytesRecvd));
  out += XmlLine("ProcessingTime", asInt(event->ProcessingTime));
  out += XmlLine("Time", formatEventTime(event->Time));
  out += XmlLine("BlockingType", blockingType);
  out += XmlLine("BlockingTypeDW", code);
  out += XmlLine("Class", (code == kNoRuleApplied || code == kAllowEvent) ? 0 : 1);
  out += XmlLine("notify", std::string(notify ? "yes" : "no"));
  out += XmlLine("auto_block_ip", std::string(autoBlock ? "yes" : "no"));
  out += XmlLine("release_hours", releaseHours);
  out += XmlLine("EventFrom", event->EventFrom);
  out += XmlLine("SecurityMode", event->SecurityMode);
  out += XmlLine("ServerName", event->ServerName);
  // What the client sent after the URL's "?" (Parameters holds only the
  // values the vector maps): readers that do not know it skip it by name.
  out += XmlLine("QueryString", event->QueryStringForOutput());
  out += "</INTRUSION_EVENT>\r\n";
  return true;
}
