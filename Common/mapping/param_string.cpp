#include "Common/mapping/param_string.h"

#include <string_view>

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

int UrlDecode(std::string& s, bool nulToOne) {
  // Repeating one-pass decoding until nothing changes ends in the one text in
  // which no "%" is followed by two hexadecimal digits: two escapes can never
  // overlap (a "%" is not a digit), so decoding them in any order gives the
  // same result. One walk reaches it: the decoded part is kept free of
  // escapes, and only an escape that ends with the character just added can
  // appear, so each decode looks at most at the two characters before it.
  // The decoded part never outgrows the part read, so it is built in place.
  std::size_t w = 0;
  for (std::size_t r = 0; r < s.size(); ++r) {
    char c = s[r] == '+' ? ' ' : s[r];
    while (w >= 2 && s[w - 2] == '%') {
      const int h1 = hexValue(s[w - 1]);
      const int h2 = hexValue(c);
      if (h1 < 0 || h2 < 0) break;
      int v = h1 * 16 + h2;
      if (v == 0 && nulToOne) v = 1;
      c = static_cast<char>(v);
      w -= 2;
    }
    s[w++] = c;
  }
  s.resize(w);
  return s.find('%') == std::string::npos ? -1 : 0;
}

int NormalizeParameters(std::string& s, const char* separators) {
  const std::string source = std::move(s);
  s.clear();
  bool separator[256] = {};
  for (const char* p = separators; p != nullptr && *p != '\0'; ++p)
    separator[static_cast<unsigned char>(*p)] = true;
  const auto isSeparator = [&separator](char c) {
    return separator[static_cast<unsigned char>(c)];
  };
  int count = 0;
  std::string value;  // one buffer for every value
  const size_t size = source.size();
  size_t pos = 0;
  while (pos < size) {
    size_t begin = pos;
    while (begin < size && isSeparator(source[begin])) ++begin;
    if (begin == size) break;
    size_t end = begin;
    while (end < size && !isSeparator(source[end])) ++end;
    pos = end;

    const std::string_view token(source.data() + begin, end - begin);
    const size_t eq = token.find('=');
    if (eq != std::string_view::npos && hasSessionId(token.substr(0, eq))) continue;
    value.assign(eq == std::string_view::npos ? token : token.substr(eq + 1));
    if (!s.empty()) s.push_back('&');
    UrlDecode(value, true);
    s += value;
    ++count;
  }
  return count;
}
