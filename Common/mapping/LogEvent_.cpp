#include "Common/mapping/LogEvent_.h"

#include <iterator>

#include "Common/foundation/util.h"

namespace EventMapper {

LogEvent_::LogEvent_() : Time(getLocalDate()) {}

namespace {
// Every text of the event: what Renew keeps the storage of.
constexpr std::string LogEvent_::*kTexts[] = {
    &LogEvent_::ClientHost, &LogEvent_::Username,     &LogEvent_::ServerIP,
    &LogEvent_::Operation,  &LogEvent_::Target,       &LogEvent_::Parameters,
    &LogEvent_::QueryString, &LogEvent_::Cookies,     &LogEvent_::Header,
    &LogEvent_::BlockingType, &LogEvent_::RuleReleaseHours, &LogEvent_::ServerName,
};
// An event as constructed: the values Renew gives back.
const LogEvent_& Blank() {
  static const LogEvent_ blank;
  return blank;
}
}  // namespace

// The texts and 64 bytes of numbers and flags: a member added to the event
// is reset in Renew too (and a text listed in kTexts), and counted here.
static_assert(sizeof(LogEvent_) == std::size(kTexts) * sizeof(std::string) + 64,
              "a new member of LogEvent_ is reset in Renew");

void LogEvent_::Renew(std::size_t keepBytes, double time) {
  for (std::string LogEvent_::*member : kTexts) {
    std::string& text = this->*member;
    if (text.capacity() > keepBytes) {
      std::string().swap(text);
    } else {
      text.clear();
    }
  }
  const LogEvent_& fresh = Blank();
  ServiceStatus = fresh.ServiceStatus;
  Win32Status = fresh.Win32Status;
  BytesSent = fresh.BytesSent;
  BytesRecvd = fresh.BytesRecvd;
  ProcessingTime = fresh.ProcessingTime;
  AdminConfig = fresh.AdminConfig;
  Flags = fresh.Flags;
  Time = time;
  SecurityMode = fresh.SecurityMode;
  EventFrom = fresh.EventFrom;
  RuleNotify = fresh.RuleNotify;
  RuleAutoBlockIp = fresh.RuleAutoBlockIp;
  Https = fresh.Https;
  HttpsPci = fresh.HttpsPci;
  RefusedStatus = fresh.RefusedStatus;
}

namespace {
const std::string kHidden = "***<hidden data>***";
}  // namespace

const std::string& LogEvent_::ParametersForOutput() const { return (Https && HttpsPci) ? kHidden : Parameters; }

const std::string& LogEvent_::QueryStringForOutput() const { return (Https && HttpsPci) ? kHidden : QueryString; }

}  // namespace EventMapper
