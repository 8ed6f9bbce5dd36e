/*
 * Reads a notice in two passes: ParseNotice first cuts the raw text into tokens, then converts
 * each one by its position through NoticeNumber or UnescapeNoticeField. The helpers keep no state
 * and report no errors; input they cannot read falls back to 0, a 32-bit limit or the unchanged
 * characters. The result is built in a local notice and moved out at the end, so a false return
 * leaves the caller's notice as it was.
 */
#include "tray/core/TrayNotice.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

std::int32_t NoticeNumber(const std::string& token) {
  std::size_t i = 0;
  while (i < token.size() && std::isspace(static_cast<unsigned char>(token[i]))) ++i;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
  std::int64_t value = 0;
  for (; i < token.size() && std::isdigit(static_cast<unsigned char>(token[i])); ++i) {
    value = value * 10 + (token[i] - '0');
    // Stopping here keeps the 64-bit value from overflowing on long digit runs. The bound is one
    // past the maximum so that "-2147483648" keeps its exact magnitude; "99999999999" stops at
    // 9999999999 and is cut to 2147483647.
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) break;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

std::string UnescapeNoticeField(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape is consumed whole and its result is not read again, so "%257C" gives the text
    // "%7C", not a bar. A "%" with fewer than two characters after it is copied.
    if (field[i] == '%' && i + 2 < field.size()) {
      const char a = field[i + 1];
      const char b = static_cast<char>(std::toupper(static_cast<unsigned char>(field[i + 2])));
      if (a == '2' && b == '5') {
        out += '%';
        i += 2;
        continue;
      }
      if (a == '7' && b == 'C') {
        out += '|';
        i += 2;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

bool ParseNotice(const std::string& text, TrayNotice& notice) {
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  while (tokens.size() < 6) {
    while (pos < text.size() && text[pos] == '|') ++pos;  // empty fields give no token
    if (pos >= text.size()) break;
    const std::size_t end = text.find('|', pos);
    tokens.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  if (tokens.empty()) return false;
  TrayNotice parsed;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    switch (i) {
      case 0: parsed.computer = tokens[0]; break;
      case 1: parsed.kind = NoticeNumber(tokens[1]); break;
      case 2: parsed.text = UnescapeNoticeField(tokens[2]); break;
      case 3: parsed.flag = NoticeNumber(tokens[3]) != 0; break;
      case 4: parsed.value = NoticeNumber(tokens[4]); break;
      case 5: parsed.text2 = UnescapeNoticeField(tokens[5]); break;
    }
  }
  notice = std::move(parsed);
  return true;
}
