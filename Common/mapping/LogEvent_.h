// EventMapper::LogEvent_: one request (or one web-server log line) as the
// inspection side sees it, with the findings made before mapping.
//
// Texts are 8-bit strings owned by the record; they may hold NUL bytes
// (decoded parameters), so they are std::string, never C strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace EventMapper {

// The bits of LogEvent_::Flags.
enum LogEventFlags : std::uint32_t {
  kFlagTargetUrlRule = 0x01,     // an attack rule on the URL matched
  kFlagBlockedAddress = 0x02,    // the client is in the "blocked" set
  kFlagClassifierRule = 0x04,    // the classifier rules flagged the event
  kFlagClassifierEngine = 0x08,  // the learned model flagged it; replaces the others
  kFlagNoRuleApplied = 0x10,
  kFlagAllowed = 0x20,  // the allow model accepted the event
};

struct LogEvent_ {
  LogEvent_();  // Time := the local time now; see the member defaults below

  // Makes the event equal to a fresh LogEvent_() but for its Time (`time`),
  // keeping the storage of its texts for the next request's values; a text
  // whose storage exceeds keepBytes is released instead.
  void Renew(std::size_t keepBytes, double time);

  std::string ClientHost;  // dotted IPv4
  std::string Username;
  std::string ServerIP;
  std::string Operation;  // the method as sent
  std::string Target;     // the URL path
  std::string Parameters;  // the parameters' values as the vector maps them (names dropped)
  // The URL's query string as the client sent it (after the "?", names and
  // escapes kept): what the records show of the request, never mapped.
  std::string QueryString;
  std::string Cookies;
  std::string Header;
  std::uint32_t ServiceStatus = 0;  // the HTTP status answered (0: not answered yet)
  std::uint32_t Win32Status = 0;
  std::uint32_t BytesSent = 0;
  std::uint32_t BytesRecvd = 0;
  std::uint32_t ProcessingTime = 0;
  std::uint32_t AdminConfig = 0;  // 1 in monitoring mode, 0 in training
  std::uint32_t Flags = 0;        // LogEventFlags
  std::string BlockingType;
  double Time = 0;                // OLE DATE, local time
  std::int32_t SecurityMode = 1;  // 1: not set yet
  std::int32_t EventFrom = 2;     // 2 web-server module, 3 log import
  std::int32_t RuleNotify = 0;
  std::int32_t RuleAutoBlockIp = 0;
  std::string RuleReleaseHours;
  std::string ServerName;
  bool Https = false;
  bool HttpsPci = false;
  // The status the caller answers a request with when it refuses it (the
  // module's inline check: 404); 0 when the caller judges a request already
  // answered, whose ServiceStatus is the status that was sent.
  std::uint32_t RefusedStatus = 0;

  // Parameters as written out of the event: hidden when the request came over
  // HTTPS and the module's HTTPS_PCI setting is on.
  const std::string& ParametersForOutput() const;
  // The query string as written out, hidden the same way.
  const std::string& QueryStringForOutput() const;
};

}  // namespace EventMapper
