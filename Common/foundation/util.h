// The free functions of the common utility module: dotted addresses, bytes
// as hexadecimal text, this computer's names, new identifiers, local time
// and its display form, the display texts of stored enumerations, the web
// server's version, the machine-wide mode switches, the pager-carrier file,
// service control and the management and notification machine settings.
//
// Functions that fail either answer an HRESULT or raise a _com_error through
// the checking macros (which log first), as each entry says.
#pragma once

#include <string>
#include <vector>

#include "platform/base/date_time.h"
#include "platform/base/hresult.h"
#include "platform/base/win_types.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"

// ---- addresses and bytes --------------------------------------------------

// The IPv4 address of a dotted text as a number, the first part in the most
// significant byte ("10.1.2.3" gives 0x0A010203). The text is read in at most
// four "."-separated parts of at most 3 characters each, each converted like
// atoi (leading blanks and a sign allowed, reading stops at the first
// non-digit) and cut to its low 8 bits. Answers 0 when one of the first
// three parts has no "." after it or is longer than 3 characters, or when
// the last part is longer than 3 characters; a "." after the fourth part
// ends the reading. A null text: check_error with E_POINTER (logged, raised).
ULONG toAddress(const char* text);

// "0x" and two lower-case hex digits per byte, and a NUL, into out. The
// buffer must hold 2 * count + 3 characters. E_INVALIDARG for null pointers,
// a count or size that is not positive, or a buffer too small.
HRESULT bytesToHexString(const BYTE* bytes, int count, char* out, int size);

// The same text as a new BSTR in *out (the caller frees it). E_INVALIDARG for
// null bytes or a count that is not positive, E_POINTER for a null out;
// check_NE_error with E_OUTOFMEMORY when the text cannot be allocated.
HRESULT fnBin2Hex(const BYTE* bytes, int count, BSTR* out);

// Reads "0x" (either case) and then two characters at a time as hexadecimal
// numbers into out, until count bytes are stored or the text ends. A pair
// that is no valid hex number stores the value of its valid leading part (0
// when none). E_FAIL when the text ends inside a pair (the bytes before it
// are stored), E_INVALIDARG for a count that is not positive or a text
// without "0x"; null pointers: check_error with E_POINTER.
HRESULT fnHex2Bin(const char* text, BYTE* out, int count);

// A one-dimensional SAFEARRAY of count bytes (lower bound 0), all 0 except
// the one at index, which is 1, in *out as VT_ARRAY | VT_UI1. E_INVALIDARG
// when count is not positive or index lies outside 0..count-1 (nothing is
// written), E_POINTER for a null out; check_NE_error with E_OUTOFMEMORY when
// the array cannot be made.
HRESULT GetBinArray(int count, int index, VARIANT* out);

// The first, second and third ":"-separated field ("weight:number:yes");
// empty fields are skipped; missing fields give "0", "0" and "yes".
std::string getColonField1(const std::string& text);
std::string getColonField2(const std::string& text);
std::string getColonField3(const std::string& text);

// ---- this computer and its installation -----------------------------------

// The DNS host name of this computer. A failure is a check_error (logged,
// then raised) with the HRESULT of the system error.
_bstr_t getHostName();
// The NetBIOS computer name (the host name up to its first dot, upper case,
// at most 15 characters); failures as for getHostName.
_bstr_t getComputerName();

// The folder of the file of the module that holds the address (the running
// program for null), with its trailing "/", copied into out (at most size
// characters with the NUL). Answers 0.
int getModuleFolder(char* out, const void* module, DWORD size);

// Always true: every component runs as the local version.
bool isLocalVersion();

// The web server's major version: the DWORD `MajorVersion` under
// HKEY_LOCAL_MACHINE "SOFTWARE\Microsoft\InetStp", else under
// "SOFTWARE\Microsoft\InetMgr\Parameters"; 0 when neither can be read.
DWORD getIISMajorVersion();

// False when the configuration value `AdminMode` is a non-zero DWORD, else
// true. Read on the first call only; the answer is kept for the process.
bool isNotAdminMode();

// ---- identifiers and time -------------------------------------------------

// A new GUID as "0x" and the 32 lower-case hex digits of its 16 bytes in
// memory order (35 characters with the NUL). E_POINTER for a null buffer.
HRESULT createGuidBstr(char16_t* out);
HRESULT createGuidString(char* out);
// The 16 bytes of a new GUID.
HRESULT createGuidBytes(BYTE* out);

// The current local time as an OLE automation date.
DATE getLocalDate();

// "MM/dd/yyyy H:mm:ss" (for example "03/28/2011 9:59:15").
std::string formatDateTime(const SYSTEMTIME& time);

// ---- display texts --------------------------------------------------------

// 2 "Old version entry", 3 "Training", 4 "Monitoring, active",
// 5 "Monitoring, inactive", otherwise "Unknown".
const char* securityModeText(int value);
// 2 "IIS filter", 3 "IIS log", otherwise "Unknown".
const char* eventFromText(int value);
// Replaces the whole text by "Behavioral engine" when isNotAdminMode() and
// the text contains "RM engine"; otherwise leaves it unchanged.
void engineDisplayName(std::string& text);
// The display text of one column of the intrusion log: column 1 through
// engineDisplayName, 14 securityModeText, 15 eventFromText (of the value read
// as a decimal number), 0 and 2..13 as they are stored, any other column
// empty. Bytes that are no UTF-8 (request data is the client's) show as %XX
// (qm::ReadableUtf8) in every column, as everywhere request data is shown.
void formatIntrusionField(std::string& out, const std::string& value, int column);
// The text of a regular-expression parse error code 0..10, otherwise
// "Unknown RegExp error.".
const char* getRegExpErrorText(int code);

// ---- pager carriers -------------------------------------------------------

struct PagingCarrier {
  std::string name;  // the section name, trimmed
  std::string url;
  std::string post;
  std::string url2;
  std::string post2;
  bool need_from = false;
  bool count_sub = false;
  bool format_to = false;
  int count_max = 0;
  std::string mail_server;  // trimmed; not empty: reached by e-mail
};

// Empties the list and appends one carrier per section of the file, in file
// order. A missing or empty file leaves the list empty.
void loadPagingCarriers(std::vector<PagingCarrier>& list, const std::string& path);
// The carrier file of the installation: "Sms.ini" in the module folder.
std::string pagingCarrierFile();

// ---- management and notification machines --------------------------------

// This computer's NetBIOS name (every component runs as the local version,
// so the stored values do not change the answer). Raise what
// getComputerName raises.
std::string getManagementMachine();
std::string getNotificationMachine();
// Store the name as the REG_SZ value `ManagementMachine` /
// `NotificationMachine` of the existing `Configuration` key; answer the
// registry's error code (ERROR_FILE_NOT_FOUND, and nothing stored, when the
// key is missing).
LONG setManagementMachine(const char* name);
LONG setNotificationMachine(const char* name);

// ---- service control ------------------------------------------------------

// Stops the service and, first, the active services that depend on it. S_OK
// once it is stopped (also when it was); the HRESULT of the failing call
// otherwise; HRESULT_FROM_WIN32(ERROR_SERVICE_REQUEST_TIMEOUT) when 20,000 ms
// pass without the service or a dependant reaching the stopped state.
HRESULT stopService(const char* serviceName);
// Starts the service and waits until it runs, within 20,000 ms of the call.
// S_OK at once when it already runs; HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE)
// when it falls back to stopped after it had begun to start;
// HRESULT_FROM_WIN32(ERROR_SERVICE_REQUEST_TIMEOUT) when the time runs out.
HRESULT startService(const char* serviceName);
// Stores the service's current state (1..7) and answers S_OK; on failure
// answers the HRESULT of the error and leaves the state unchanged.
HRESULT queryServiceState(const char* serviceName, DWORD* state);

namespace util_testing {
// Replaces the clock and the sleep that the service control waits use (a
// test advances its own clock in the sleep); null restores the real ones.
using TickFn = DWORD (*)();
using SleepFn = void (*)(DWORD milliseconds);
void setServiceClock(TickFn tick, SleepFn sleep);
}  // namespace util_testing
