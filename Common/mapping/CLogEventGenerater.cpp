#include "Common/mapping/CLogEventGenerater.h"

#include <charconv>
#include <string_view>

#include "Common/foundation/check.h"
#include "Common/foundation/util.h"
#include "Common/rules/xml_text.h"
#include "platform/base/date_time.h"

using EventMapper::LogEvent_;
using EventMapper::MappedEvent;

namespace {

void appendPart(std::string& text, std::string_view part) {
  if (!text.empty()) text += ", ";
  text += part;
}

void AppendXmlLine(std::string& out, const char* tag, std::string_view value) {
  appendXmlElement(out, tag, value, "", "\r\n", true);
}

void AppendXmlLine(std::string& out, const char* tag, int value) {
  appendXmlElementInt(out, tag, value, "", "\r\n");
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
    appendPart(text, "Predefined rules");
    if (mapped != nullptr) {
      text.append(", ").append(mapped->RuleElement).append(" (").append(mapped->RuleText);
      text += ')';
    }
    value = kPredefinedRules;
  } else if ((flags & EventMapper::kFlagClassifierEngine) && mapped != nullptr) {
    char id[32];
    const char* end = std::to_chars(id, id + sizeof id, static_cast<long>(mapped->MatchedVectorId)).ptr;
    appendPart(text, "RM engine, id=");
    text.append(id, static_cast<std::size_t>(end - id));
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
  // One allocation for the record: its fixed text is under 700 bytes.
  const std::string& parameters = event->ParametersForOutput();
  const std::string& query = event->QueryStringForOutput();
  out.reserve(out.size() + 768 + event->ClientHost.size() + event->Username.size() +
              event->ServerIP.size() + event->Operation.size() + event->Target.size() +
              parameters.size() + blockingType.size() + releaseHours.size() +
              event->ServerName.size() + query.size());
  out += "<INTRUSION_EVENT>\r\n";
  AppendXmlLine(out, "ClientHost", event->ClientHost);
  AppendXmlLine(out, "Username", event->Username);
  AppendXmlLine(out, "ServerIP", event->ServerIP);
  AppendXmlLine(out, "Operation", event->Operation);
  AppendXmlLine(out, "Target", event->Target);
  AppendXmlLine(out, "Parameters", parameters);
  AppendXmlLine(out, "ServiceStatus", asInt(event->ServiceStatus));
  AppendXmlLine(out, "Win32Status", asInt(event->Win32Status));
  AppendXmlLine(out, "BytesSent", asInt(event->BytesSent));
  AppendXmlLine(out, "BytesRecvd", asInt(event->BytesRecvd));
  AppendXmlLine(out, "ProcessingTime", asInt(event->ProcessingTime));
  AppendXmlLine(out, "Time", formatEventTime(event->Time));
  AppendXmlLine(out, "BlockingType", blockingType);
  AppendXmlLine(out, "BlockingTypeDW", code);
  AppendXmlLine(out, "Class", (code == kNoRuleApplied || code == kAllowEvent) ? 0 : 1);
  AppendXmlLine(out, "notify", notify ? "yes" : "no");
  AppendXmlLine(out, "auto_block_ip", autoBlock ? "yes" : "no");
  AppendXmlLine(out, "release_hours", releaseHours);
  AppendXmlLine(out, "EventFrom", event->EventFrom);
  AppendXmlLine(out, "SecurityMode", event->SecurityMode);
  AppendXmlLine(out, "ServerName", event->ServerName);
  // What the client sent after the URL's "?" (Parameters holds only the
  // values the vector maps): readers that do not know it skip it by name.
  AppendXmlLine(out, "QueryString", query);
  out += "</INTRUSION_EVENT>\r\n";
  return true;
}
