// One notice of the service to the tray, and how its text is read.
//
// The service writes a notice as "|computer|kind|text|flag|value|text2|" into
// the tray channel. Inside the texts it writes "%" as "%25" and "|" as
// "%7C", so a "|" of an alert record cannot shift the fields; the reader
// splits first and then turns both back.
#pragma once

#include <cstdint>
#include <string>

// The kinds the tray handles (any other kind is ignored).
enum TrayNoticeKind : std::int32_t {
  kTrayCreateConfiguration = 1,  // make sure the Configuration key exists
  kTrayManagMachineChanged = 2,  // text: the computer whose alert database fell back
  kTrayRecentAlert = 3,          // text: alert record
  kTrayImportStatus = 4,         // text: "computer:status"
  kTrayModeChanged = 5,          // re-read the notification machine
  kTrayAlert = 6,                // text: alert record; value: protect value
  kTrayAlertLogFull = 8,         // text: the security alert log is full (shown as it is)
  kTrayRemoteImportStatus = 7,   // text: status; text2: the sending computer
  kTrayRemoteAlert = 9,          // text: alert record; text2: the sending computer
  kTrayQuit = 255,
};

struct TrayNotice {
  std::string computer;
  std::int32_t kind = 0;
  std::string text;
  bool flag = false;
  std::int32_t value = 0;
  std::string text2;

  friend bool operator==(const TrayNotice&, const TrayNotice&) = default;
};

// Reads a notice text into notice. The text is split at "|"; empty fields
// yield no token, so the fields after an empty one shift left. At most six
// tokens are taken: computer, kind, text, flag, value, text2. Kind, flag and
// value read like atoi (blanks and a sign, then digits; no digits: 0); the
// flag is set when its number is not 0. The texts come back from the
// service's "%25"/"%7C" escapes. True when one to six tokens were taken.
bool ParseNotice(const std::string& text, TrayNotice& notice);

// "%25" -> "%", "%7C" (either case) -> "|"; any other "%" stays.
std::string UnescapeNoticeField(const std::string& field);

// atoi: leading blanks, one sign, digits until the first other character;
// no digits give 0, values outside 32 bits are cut to the nearest limit.
std::int32_t NoticeNumber(const std::string& token);
