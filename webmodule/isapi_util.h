// Free helpers of the web module's extension toolkit: trace output with an
// assertion, the module's start timer, elapsed times and HTTP dates.
//
// Trace lines go to the module log's debug entries (written only at the
// verbose level), prefixed "[<module>.dll] " as the module has always
// written them. The trace module name and the start time are process-wide,
// set once when the module starts.
#pragma once

#include "platform/base/date_time.h"
#include "platform/base/win_types.h"
#include "webmodule/isapi_buffer.h"

// One trace line of at most 2048 bytes; a longer message is cut and ends
// "\r\n".
void isapiTrace(const char* format, ...) QM_ISAPI_PRINTF(1, 2);
// Traces the failed assertion. There is no debugger break: the module runs
// inside the web server, which must go on.
void isapiAssertFailed(const char* expression, const char* file, int line);
#define ISAPIASSERT(x) ((x) ? (void)0 : isapiAssertFailed(#x, __FILE__, __LINE__))

// Copies at most 260 characters of name (when given) as the trace module
// name, then startTimer.
BOOL setTraceModuleName(const char* name);
const char* getTraceModuleName();
// Sets the start time to now when it is not set yet.
BOOL startTimer();
FILETIME getSystemFileTime();
// Since startTimer; 0 and ERROR_INVALID_PARAMETER without a start time.
DWORD getElapsedMs();
DWORD getElapsedSeconds();
// |a - b| in milliseconds and seconds.
DWORD diffMs(const FILETIME& a, const FILETIME& b);
DWORD diffSeconds(const FILETIME& a, const FILETIME& b);

// "Sun, 06 Nov 1994 08:49:37 GMT" (English names, as HTTP requires).
BOOL formatHttpDate(const FILETIME& time, ISAPI_STRING& out);
BOOL formatCurrentHttpDate(ISAPI_STRING& out);
// Reads weekday, day, month name, year, hour, minute and second in that
// order; ERROR_INVALID_PARAMETER for an unknown weekday or month name or a
// missing separator.
BOOL parseHttpDate(const char* text, FILETIME& out);

// The operating system's major version, read once (5 when unreadable).
DWORD getOsMajorVersion();
