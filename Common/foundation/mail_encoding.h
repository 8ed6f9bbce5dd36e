// The byte-level encodings of the mail sender: base64, the body's base64
// lines, RFC 2047 encoded words, quoted-printable lines and dot-stuffing.
// All are pure functions over bytes.
#pragma once

#include <string>
#include <string_view>

// Base64 with the standard alphabet and "=" fill, without line breaks.
std::string base64Encode(std::string_view bytes);

// The body in base64 lines of 72 characters (54 input bytes), each line
// preceded by CR LF; the last line holds the rest. Empty input gives "".
std::string base64BodyLines(std::string_view bytes);

// A header text as it is written: unchanged when every byte lies from 0x20 to
// 0x7D and none is "=" or "?"; otherwise one encoded word "=?charset?B?...?="
// or "=?charset?Q?...?=", base64 only when it is strictly shorter. An empty
// charset means "UTF-8": the system's 8-bit text is UTF-8.
std::string encodeHeaderWord(std::string_view text, std::string_view charset);

// The Q form of an encoded word's text: bytes 0x00-0x20, "=", "?", "_",
// 0x7F and 0x80-0xFF as "=" and two upper-case hex digits.
std::string encodeQWord(std::string_view text);

// Quoted-printable body lines: CR dropped, LF written as CR LF, bytes below
// 0x21, "=", "?" and above 0x7E as "=XX", and a soft break ("=" CR LF) once
// a line reaches 72 characters.
std::string quotedPrintableLines(std::string_view text);

// The message text as it goes after DATA: a CR directly after a CR is
// dropped, a "." after a LF is doubled, and the end mark follows (".\r\n"
// when the text ends with a LF, else "\r\n.\r\n").
std::string dotStuff(std::string_view text);
