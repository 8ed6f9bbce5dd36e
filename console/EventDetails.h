// What the Event Details dialog shows and hands back for one training
// event: the description of its columns, the summary copied to the
// clipboard, the class after a click on a classification radio and the
// packed change (bit 31 the new class, bits 0..30 the vector ID).
#pragma once

#include <cstdint>
#include <string>

#include "console/TrainingDbCache.h"

// "<title>:\t<text>\r" per column (17 with the dbID column on an
// administrator's console), "Parameter Length:\t<n>\r" after the
// parameters, without the final "\r".
std::string eventDescription(const TrainingEvent::POST_EVENT_M& record, bool adminMode);

// The <SecurityAlert> summary; `resolvedDns` is the reverse-DNS name once
// the lookup has ended (empty before), `whois` the WHOIS text shown.
std::string eventSummary(const TrainingEvent::POST_EVENT_M& record, const std::string& resolvedDns,
                         const std::string& whois);

// The class after a click on "Untrusted" (true) or "Trusted" (false): an
// operator's class (2, 3) stays an operator's class; a click on the radio
// that is already checked changes nothing.
std::int32_t eventClassAfterClick(std::int32_t current, bool untrusted);

// The packed change of the record's current class; false (logged) when the
// vector ID does not fit in 31 bits.
bool packEventChange(const TrainingEvent::POST_EVENT_M& record, std::uint32_t* packed);

// What the WHOIS box says when a lookup failed: the reason, in words.
std::string WhoisFailureText(HRESULT hr);

