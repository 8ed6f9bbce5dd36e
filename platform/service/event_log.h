// The application event log: event sources that write to syslog.
//
// RegisterEventSource / ReportEvent / DeregisterEventSource keep the call
// shapes of the Win32 event-log calls. An entry is one datagram to the local
// syslog socket (/dev/log) in the classic form
//   "<PRI>Mmm dd hh:mm:ss <identity>[<pid>]: <message>"
// with facility LOG_DAEMON, the priority taken from the entry type, and the
// source name as identity (blanks, ':', '[' and ']' written as '_', so a
// syslog reader finds the whole name).
//
// The message is the text of the event identifier in the message table
// below, with %1 .. %N replaced by the insertion strings; an identifier
// without a text gives the strings joined by blanks. Control characters
// inside an insertion string are written as \xHH, so outside text cannot
// start a line of its own in the log; only one line end that closes an
// insertion string is kept as it is. The closing CR LF of the table text is
// dropped: the datagram is the entry.
//
// Message table (the helper server's message file carries the same texts):
//   0     "%1\r\n"
//   1     "Intrusion Alert\r\n" (the category name)
//   1001  "Time: %1Target IP: %2Source IP: %3Operation: %4Target: %5"
//         "Parameters: %6BlockingType: %7\r\n"
//
// A datagram is sent without waiting: when the syslog reader lags and its
// queue is full, ReportEvent fails (ERROR_NOT_READY) instead of stalling the
// caller. A message longer than kMaxEventMessage bytes is cut there.
#pragma once

#include <string>

#include "platform/base/hresult.h"
#include "platform/base/win_types.h"
#include "platform/kernel/kernel.h"
#include "platform/service/export.h"

// Entry types.
inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// server: null or "" (this computer); any other name fails with
// ERROR_INVALID_PARAMETER. source: a non-empty name. Returns null on failure.
QM_SERVICE_API HANDLE RegisterEventSource(const char* server, const char* source);
// The user SID and the binary data are accepted and not written. A handle
// that RegisterEventSource did not give (or one already deregistered):
// ERROR_INVALID_HANDLE. The socket cannot be reached: ERROR_FILE_NOT_FOUND.
QM_SERVICE_API BOOL ReportEvent(HANDLE source, WORD type, WORD category, DWORD eventId,
                                const void* userSid, WORD numStrings, DWORD dataSize,
                                const char** strings, const void* rawData);
QM_SERVICE_API BOOL DeregisterEventSource(HANDLE source);

inline constexpr auto& RegisterEventSourceA = RegisterEventSource;
inline constexpr auto& ReportEventA = ReportEvent;

namespace qm::service {

inline constexpr std::size_t kMaxEventMessage = 32768;

// The socket the entries go to: "/dev/log" unless replaced. Tests point it
// at a datagram socket of their own; an empty path puts the default back.
QM_SERVICE_API void SetEventLogSocketPath(const std::string& path);
QM_SERVICE_API std::string EventLogSocketPath();

// One line of the service module: RegisterEventSource(source), one entry of
// type information, category 0, identifier 0 with the text (at most 255
// characters), DeregisterEventSource.
QM_SERVICE_API BOOL ReportServiceEvent(const char* source, const char* text);

}  // namespace qm::service
