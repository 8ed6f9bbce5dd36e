#include "Common/rules/xml_text.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  text.swap(out);
}

}  // namespace

void appendXmlElement(std::string& out, std::string_view tag, std::string_view value,
                      std::string_view prefix, std::string_view suffix, bool escape) {
  out.append(prefix).append("<").append(tag).append(">");
  if (escape) {
    // One pass: "&" is escaped before "<" and ">" are, so no entity is
    // escaped twice, as with the three replacements one after the other.
    std::size_t from = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
      const char* entity = value[i] == '&'   ? "&amp;"
                           : value[i] == '<' ? "&lt;"
                           : value[i] == '>' ? "&gt;"
                                             : nullptr;
      if (entity == nullptr) continue;
      out.append(value, from, i - from).append(entity);
      from = i + 1;
    }
    out.append(value, from, std::string_view::npos);
  } else {
    out.append(value);
  }
  out.append("</").append(tag).append(">").append(suffix);
}

void appendXmlElementInt(std::string& out, std::string_view tag, int value, std::string_view prefix,
                         std::string_view suffix) {
  char number[16];
  const int n = std::snprintf(number, sizeof number, "%d", value);
  appendXmlElement(out, tag, std::string_view(number, static_cast<std::size_t>(n)), prefix, suffix,
                   false);
}

std::string fnXmlElement(std::string_view tag, std::string_view value, std::string_view prefix,
                         std::string_view suffix, bool escape) {
  std::string out;
  out.reserve(prefix.size() + 2 * tag.size() + value.size() + suffix.size() + 5);
  appendXmlElement(out, tag, value, prefix, suffix, escape);
  return out;
}

std::string fnXmlElementInt(std::string_view tag, int value, std::string_view prefix,
                            std::string_view suffix) {
  std::string out;
  appendXmlElementInt(out, tag, value, prefix, suffix);
  return out;
}

std::string fnGetXmlValue(std::string_view xml, std::string_view tag, bool unescape) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const std::size_t start = xml.find(open);
  if (start == std::string_view::npos) return {};
  const std::size_t from = start + open.size();
  const std::size_t end = xml.find(close, from);
  if (end == std::string_view::npos) return {};
  std::string value(xml.substr(from, end - from));
  if (unescape) fnXmlUnescape(value);
  return value;
}

std::string fnGetXmlValueSz(const char* xml, std::string_view tag, bool unescape) {
  return fnGetXmlValue(xml ? std::string_view(xml) : std::string_view(), tag, unescape);
}

LONG fnGetXmlInt(std::string_view xml, std::string_view tag) {
  const std::string value = fnGetXmlValue(xml, tag, true);
  std::size_t i = 0;
  while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  // Accumulate as a magnitude and stop growing past the 32-bit range.
  const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<LONG>::min())
                                      : std::numeric_limits<LONG>::max();
  std::int64_t magnitude = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (value[i] - '0');
    if (magnitude > limit) magnitude = limit;
  }
  return static_cast<LONG>(negative ? -magnitude : magnitude);
}

LONG fnGetXmlIntSz(const char* xml, std::string_view tag) {
  return fnGetXmlInt(xml ? std::string_view(xml) : std::string_view(), tag);
}

void fnXmlUnescape(std::string& text) {
  if (text.find('&') == std::string::npos) return;
  replaceAll(text, "&lt;", "<");
  replaceAll(text, "&gt;", ">");
  replaceAll(text, "&amp;", "&");
}
