// Text conversion between 8-bit text (UTF-8) and UTF-16 (char16_t), and the
// ASCII-only case helpers the system uses for names and keywords.
//
// Widening is total and reversible: every byte string survives
// Utf8ToUtf16 followed by Utf16ToUtf8 unchanged. Well-formed UTF-8 sequences
// (shortest form, no encoded surrogates, at most U+10FFFF) become their code
// points; every other byte b becomes the lone surrogate U+DC00+b (b is always
// 0x80..0xFF there, so U+DC80..U+DCFF). Attacker bytes are therefore never
// lost or merged on the way through UTF-16.
//
// Narrowing writes code points as UTF-8, with these rules for ill-formed
// UTF-16:
//   - a lone U+DC80..U+DCFF narrows to the single byte 0x80..0xFF it stands for;
//   - any other lone surrogate (U+D800..U+DBFF not followed by a low
//     surrogate, or U+DC00..U+DC7F) narrows to U+FFFD ("\xEF\xBF\xBD"), as the
//     Windows UTF-8 code page does.
// A UTF-16 text that holds such escapes can narrow to bytes that widen
// differently (U+DCC3 U+DCA9 narrows to "\xC3\xA9", which widens to U+00E9);
// only the 8-bit -> UTF-16 -> 8-bit direction is an exact round trip.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/export.h"

namespace qm {

QM_BASE_API std::u16string Utf8ToUtf16(std::string_view text);
QM_BASE_API std::string Utf16ToUtf8(std::u16string_view text);
// The text for a person to read: well-formed UTF-8 kept, every byte that
// is not part of a well-formed sequence written as "%XX" (upper-case hex),
// so raw attack bytes such as %c0%af show as they arrived.
QM_BASE_API std::string ReadableUtf8(std::string_view text);

// ASCII-only case mapping: 'A'..'Z' <-> 'a'..'z'; every other unit unchanged.
constexpr char AsciiToLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
constexpr char AsciiToUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
constexpr char16_t AsciiToLower(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c;
}
constexpr char16_t AsciiToUpper(char16_t c) {
  return (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c;
}

QM_BASE_API std::string AsciiToLower(std::string_view text);
QM_BASE_API std::string AsciiToUpper(std::string_view text);
QM_BASE_API std::u16string AsciiToLower(std::u16string_view text);
QM_BASE_API std::u16string AsciiToUpper(std::u16string_view text);

// Case-insensitive (ASCII) comparison: < 0, 0 or > 0 like strcmp, comparing
// lower-cased units; a shorter text that is a prefix of the other sorts first.
QM_BASE_API int CompareNoCase(std::string_view a, std::string_view b);
QM_BASE_API int CompareNoCase(std::u16string_view a, std::u16string_view b);
QM_BASE_API bool EqualsNoCase(std::string_view a, std::string_view b);
QM_BASE_API bool EqualsNoCase(std::u16string_view a, std::u16string_view b);

// The text without the ASCII white space (space, "\t", "\n", "\v", "\f",
// "\r") at either end.
QM_BASE_API std::string_view TrimAsciiSpace(std::string_view text);

}  // namespace qm
