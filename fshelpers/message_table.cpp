/*
 * Looks up event texts by id and fills their numbered inserts in one pass from left to right.
 */
#include "fshelpers/message_table.h"

namespace fshelpers {

std::optional<std::string_view> MessageText(std::uint32_t id) {
  for (const auto& entry : kMessageTable)
    if (entry.id == id) return entry.text;
  return std::nullopt;
}

std::string FormatMessageInserts(std::string_view text, std::span<const std::string> inserts) {
  std::string out;
  out.reserve(text.size());
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[i + 1];
    if (next == '%') {
      out += '%';
      ++i;
    } else if (next == '0') {
      break;
    } else if (isDigit(next)) {
      std::size_t n = static_cast<std::size_t>(next - '0');
      ++i;
      // Takes a second digit when there is one, so "%12" is insert 12 and not insert 1 followed by
      // "2".
      if (i + 1 < text.size() && isDigit(text[i + 1])) n = n * 10 + static_cast<std::size_t>(text[++i] - '0');
      // n is at least 1 here, because a leading 0 has already ended the loop.
      if (n <= inserts.size()) out += inserts[n - 1];
    } else {
      out += '%';
    }
  }
  return out;
}

}  // namespace fshelpers
