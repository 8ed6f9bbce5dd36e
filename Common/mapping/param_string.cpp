#include "Common/mapping/param_string.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace {

// The value of each byte as a hexadecimal digit, -1 for the others.
constexpr auto kHexValues = [] {
  std::array<signed char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = static_cast<signed char>(c >= '0' && c <= '9'   ? c - '0'
                                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                               : -1);
  }
  return table;
}();

int hexValue(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

// Whether a parameter name holds "SESSIONID" in any case of its ASCII letters.
bool hasSessionId(std::string_view name) {
  constexpr std::string_view kSessionId = "SESSIONID";
  if (name.size() < kSessionId.size()) return false;
  for (size_t at = 0; at + kSessionId.size() <= name.size(); ++at) {
    size_t k = 0;
    while (k < kSessionId.size()) {
      char c = name[at + k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != kSessionId[k]) break;
      ++k;
    }
    if (k == kSessionId.size()) return true;
  }
  return false;
}

}  // namespace

bool DecodePercentEscapes(std::string& s, bool nulToOne) {
  std::string out;
  out.reserve(s.size());
  bool changed = false;
  for (size_t p = 0; p < s.size();) {
    if (s[p] != '%') {
      out.push_back(s[p++]);
      continue;
    }
    if (p + 2 < s.size()) {
      const int h1 = hexValue(s[p + 1]);
      const int h2 = hexValue(s[p + 2]);
      if (h1 >= 0 && h2 >= 0) {
        int v = h1 * 16 + h2;
        if (v == 0 && nulToOne) v = 1;
        out.push_back(static_cast<char>(v));
        changed = true;
        p += 3;
        continue;
      }
    }
    out.push_back('%');
    ++p;
  }
  s.swap(out);
  return changed;
}

namespace {

// UrlDecode on text[0, size) in place; answers the decoded length.
//
// Repeating one-pass decoding until nothing changes ends in the one text in
// which no "%" is followed by two hexadecimal digits: two escapes can never
// overlap (a "%" is not a digit), so decoding them in any order gives the
// same result. One walk reaches it: the decoded part is kept free of
// escapes, and only an escape that ends with the character just added can
// appear, so each decode looks at most at the two characters before it.
// The decoded part never outgrows the part read, so it is built in place.
//
// Most texts hold long runs with neither "%" nor "+": such a run is moved
// whole once the last two decoded characters hold no "%" (then none of its
// characters can end an escape), and a text with neither is left as it is.
// The next "%" and the next "+" are each looked up once, so the walk stays
// linear.
std::size_t decodeInPlace(char* text, std::size_t size, bool nulToOne) {
  const auto next = [text, size](char c, std::size_t from) {
    const void* found = std::memchr(text + from, c, size - from);
    return found == nullptr ? size
                            : static_cast<std::size_t>(static_cast<const char*>(found) - text);
  };
  std::size_t percent = next('%', 0);
  std::size_t plus = next('+', 0);
  std::size_t r = std::min(percent, plus);
  std::size_t w = r;
  while (r < size) {
    char c = text[r] == '+' ? ' ' : text[r];
    while (w >= 2 && text[w - 2] == '%') {
      const int h1 = hexValue(text[w - 1]);
      const int h2 = hexValue(c);
      if (h1 < 0 || h2 < 0) break;
      int v = h1 * 16 + h2;
      if (v == 0 && nulToOne) v = 1;
      c = static_cast<char>(v);
      w -= 2;
    }
    text[w++] = c;
    ++r;
    if (text[w - 1] == '%' || (w >= 2 && text[w - 2] == '%')) continue;
    // No escape can end in the run up to the next "%" or "+": moved whole.
    if (r > percent) percent = next('%', r);
    if (r > plus) plus = next('+', r);
    const std::size_t run = std::min(percent, plus) - r;
    if (run == 0) continue;
    if (w != r) std::memmove(text + w, text + r, run);
    w += run;
    r += run;
  }
  return w;
}

}  // namespace

int UrlDecode(std::string& s, bool nulToOne) {
  s.resize(decodeInPlace(s.data(), s.size(), nulToOne));
  return s.find('%') == std::string::npos ? -1 : 0;
}

int NormalizeParameters(std::string& s, const char* separators) {
  bool separator[256] = {};
  for (const char* p = separators; p != nullptr && *p != '\0'; ++p)
    separator[static_cast<unsigned char>(*p)] = true;
  const auto isSeparator = [&separator](char c) {
    return separator[static_cast<unsigned char>(c)];
  };
  // One separator (the "&" of a query or form): a token's end is found by
  // memchr.
  const bool single = separators != nullptr && separators[0] != '\0' && separators[1] == '\0';
  // The result is built in place: a kept value and the "&" before it never
  // reach past the end of its token (a separator stands between two
  // tokens), so nothing is written where the walk has still to read.
  char* const text = s.data();
  int count = 0;
  const size_t size = s.size();
  size_t w = 0;
  size_t pos = 0;
  while (pos < size) {
    size_t begin = pos;
    while (begin < size && isSeparator(text[begin])) ++begin;
    if (begin == size) break;
    size_t end = begin;
    if (single) {
      const void* found = std::memchr(text + begin, separators[0], size - begin);
      end = found == nullptr ? size : static_cast<size_t>(static_cast<const char*>(found) - text);
    } else {
      while (end < size && !isSeparator(text[end])) ++end;
    }
    pos = end;

    const std::string_view token(text + begin, end - begin);
    const size_t eq = token.find('=');
    if (eq != std::string_view::npos && hasSessionId(token.substr(0, eq))) continue;
    const size_t valueBegin = eq == std::string_view::npos ? begin : begin + eq + 1;
    if (w > 0) text[w++] = '&';  // not after values that decoded to nothing
    if (w != valueBegin) std::memmove(text + w, text + valueBegin, end - valueBegin);
    w += decodeInPlace(text + w, end - valueBegin, true);
    ++count;
  }
  s.resize(w);
  return count;
}
