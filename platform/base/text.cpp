/*
 * Converts text between UTF-8 and UTF-16 without failing on ill-formed input, and maps, compares
 * and trims text by ASCII rules. One strict decoder, decodeOne, decides what is well formed for
 * both widening and the readable form. A byte it rejects is consumed alone: widening turns it into
 * a lone surrogate, which narrowing turns back into the byte, and the readable form shows it as
 * hex. The public case functions go through two templates, so 8-bit and 16-bit text follow the
 * same rules.
 */
#include "platform/base/text.h"

#include <cstdint>
#include <type_traits>

namespace qm {
namespace {

// Widening adds this base and narrowing subtracts it, so the round trip holds only while both use
// the same value.
constexpr char16_t kEscapeBase = 0xDC00;
constexpr char32_t kReplacement = 0xFFFD;

// Length of the well-formed UTF-8 sequence at s[i], with its code point, or
// 0 when the byte at s[i] does not start one.
std::size_t decodeOne(std::string_view s, std::size_t i, char32_t& cp) {
  // Plain char may be signed; 0xC3 would then be negative and pass the ASCII test below.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Checked before any further byte is read: a sequence cut off by the end of the text is
  // rejected.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    // Each further byte adds six bits: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp >= min ? len : 0;
}

// Checks nothing itself: the caller must not pass a surrogate or a value above U+10FFFF.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

template <typename Char>
std::basic_string<Char> mapCase(std::basic_string_view<Char> text, bool upper) {
  std::basic_string<Char> out(text);
  for (auto& c : out) c = upper ? AsciiToUpper(c) : AsciiToLower(c);
  return out;
}

template <typename Char>
int compareNoCase(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    using U = std::make_unsigned_t<Char>;
    // Compared as unsigned units, so bytes from 0x80 up sort after ASCII whether or not char is
    // signed.
    const auto x = static_cast<U>(AsciiToLower(a[i]));
    const auto y = static_cast<U>(AsciiToLower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  // Never more code units than bytes: size once, then fill.
  std::u16string out(text.size(), u'\0');
  std::size_t o = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out[o++] = static_cast<char16_t>(byte);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decodeOne(text, i, cp);
    if (len == 0) {
      // Only this byte is given up and decoding resumes at the next: a cut-off E2 82 becomes
      // U+DCE2 U+DC82.
      out[o++] = static_cast<char16_t>(kEscapeBase + byte);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here: the upper ten bits give 0xD83D, the lower ten 0xDE00.
      cp -= 0x10000;
      out[o++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      out[o++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out[o++] = static_cast<char16_t>(cp);
    }
    i += len;
  }
  out.resize(o);
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  // Only a first guess: one unit can need three bytes, and the string then grows.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u < 0xD800 || u > 0xDFFF) {
      appendUtf8(out, u);
    } else if (u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
               text[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xDC80 && u <= 0xDCFF) {
      // Reached only when no high surrogate claimed this unit in the branch above, so it stands
      // for a raw byte.
      out += static_cast<char>(u - kEscapeBase);
    } else {
      appendUtf8(out, kReplacement);
    }
  }
  return out;
}

std::string ReadableUtf8(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    if (const std::size_t len = decodeOne(text, i, cp); len > 0) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    // Takes one byte, then tries to decode again: C0 AF gives "%C0%AF". A '%' already in the text
    // is copied as it is, so the result cannot be decoded back reliably.
    const auto b = static_cast<unsigned char>(text[i++]);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string AsciiToLower(std::string_view text) { return mapCase(text, false); }
std::string AsciiToUpper(std::string_view text) { return mapCase(text, true); }
std::u16string AsciiToLower(std::u16string_view text) { return mapCase(text, false); }
std::u16string AsciiToUpper(std::u16string_view text) { return mapCase(text, true); }

int CompareNoCase(std::string_view a, std::string_view b) { return compareNoCase(a, b); }
int CompareNoCase(std::u16string_view a, std::u16string_view b) { return compareNoCase(a, b); }
std::string_view TrimAsciiSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t begin = text.find_first_not_of(kSpace);
  // Text of nothing but space ends here, so the search from the end below is sure to find
  // something. The result points into the caller's text.
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // ASCII case mapping keeps the length, so texts of different sizes differ without a look at
  // their units.
  return a.size() == b.size() && compareNoCase(a, b) == 0;
}
bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && compareNoCase(a, b) == 0;
}

}  // namespace qm
