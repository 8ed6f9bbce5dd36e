#include "Common/rules/xml_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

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
  const char* end = std::to_chars(number, number + sizeof number, value).ptr;
  appendXmlElement(out, tag, std::string_view(number, static_cast<std::size_t>(end - number)),
                   prefix, suffix, false);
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

namespace {

// xml.find(text, from), by the C library's substring search: the service
// reads several elements of every intrusion text, and a search that
// compares at each '<' costs a call per element of the text.
std::size_t FindText(std::string_view xml, std::string_view text, std::size_t from) {
  if (from > xml.size()) return std::string_view::npos;
  if (text.empty()) return from;
  if (xml.size() - from < text.size()) return std::string_view::npos;
  const void* hit = memmem(xml.data() + from, xml.size() - from, text.data(), text.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - xml.data())
             : std::string_view::npos;
}

}  // namespace

std::string fnGetXmlValue(std::string_view xml, std::string_view tag, bool unescape) {
  // "<tag></tag>" in one buffer: the opening tag, then the closing one.
  char small[128];
  std::string large;
  const std::size_t need = 2 * tag.size() + 5;
  char* marks = small;
  if (need > sizeof small) {
    large.resize(need);
    marks = large.data();
  }
  marks[0] = '<';
  marks[tag.size() + 1] = '>';
  marks[tag.size() + 2] = '<';
  marks[tag.size() + 3] = '/';
  marks[need - 1] = '>';
  if (!tag.empty()) {
    std::memcpy(marks + 1, tag.data(), tag.size());
    std::memcpy(marks + tag.size() + 4, tag.data(), tag.size());
  }
  const std::string_view open(marks, tag.size() + 2);
  const std::string_view close(marks + tag.size() + 2, tag.size() + 3);
  const std::size_t start = FindText(xml, open, 0);
  if (start == std::string_view::npos) return {};
  const std::size_t from = start + open.size();
  const std::size_t end = FindText(xml, close, from);
  if (end == std::string_view::npos) return {};
  const std::string_view value = xml.substr(from, end - from);
  return unescape ? fnXmlUnescaped(value) : std::string(value);
}

std::string fnGetXmlValueSz(const char* xml, std::string_view tag, bool unescape) {
  return fnGetXmlValue(xml ? std::string_view(xml) : std::string_view(), tag, unescape);
}

LONG fnGetXmlInt(std::string_view xml, std::string_view tag) {
  return fnXmlIntValue(fnGetXmlValue(xml, tag, true));
}

LONG fnXmlEscapedIntValue(std::string_view escaped) {
  return escaped.find('&') == std::string_view::npos ? fnXmlIntValue(escaped)
                                                     : fnXmlIntValue(fnXmlUnescaped(escaped));
}

LONG fnXmlIntValue(std::string_view value) {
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

void fnGetXmlFields(std::string_view xml, std::span<const std::string_view> tags,
                    std::span<XmlField> fields) {
  const std::size_t count = std::min(tags.size(), fields.size());
  // A name's first byte and length, folded into one of 256 bits: an element
  // whose bit no tag sets (one the caller does not ask for) is passed over
  // without comparing it with every tag.
  const auto key = [](std::string_view name) {
    return static_cast<unsigned char>(static_cast<unsigned char>(name[0]) + 7 * name.size());
  };
  std::array<std::uint64_t, 4> keys{};
  std::size_t longest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    fields[i] = XmlField{};
    longest = std::max(longest, tags[i].size());
    if (tags[i].empty()) continue;
    const unsigned char k = key(tags[i]);
    keys[k >> 6] |= std::uint64_t{1} << (k & 63);
  }
  // Texts list their elements in about the order of the tags asked for, and
  // a closing tag follows its opening one: the search starts at the last
  // tag found (an opening tag at the one behind it) and goes round once.
  std::size_t last = 0;
  const auto match = [&](std::string_view name, bool closing) -> std::size_t {
    if (name.empty()) return count;
    const unsigned char k = key(name);
    if (((keys[k >> 6] >> (k & 63)) & 1) == 0) return count;
    std::size_t i = closing || last + 1 == count ? last : last + 1;
    for (std::size_t n = 0; n < count; ++n, i = i + 1 == count ? 0 : i + 1) {
      const std::string_view tag = tags[i];
      if (tag.size() == name.size() && tag[0] == name[0] && tag == name) return last = i;
    }
    return count;
  };
  const char* const begin = xml.data();
  std::size_t pos = 0;
  while (pos < xml.size()) {
    const void* hit = std::memchr(begin + pos, '<', xml.size() - pos);
    if (hit == nullptr) break;
    const std::size_t lt = static_cast<std::size_t>(static_cast<const char*>(hit) - begin);
    pos = lt + 1;
    const bool closing = pos < xml.size() && xml[pos] == '/';
    const std::size_t nameAt = closing ? pos + 1 : pos;
    if (nameAt >= xml.size()) break;
    // The name ends at the first '>', no further than the longest tag.
    const std::size_t window = std::min(longest + 1, xml.size() - nameAt);
    const void* gt = std::memchr(begin + nameAt, '>', window);
    if (gt == nullptr) continue;
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(gt) - begin);
    const std::size_t i = match(xml.substr(nameAt, end - nameAt), closing);
    if (i == count) continue;
    XmlField& field = fields[i];
    if (!closing) {
      // Only the first "<tag>" counts; the value starts behind it.
      if (!field.present) {
        field.present = true;
        field.value = std::string_view(begin + end + 1, 0);
      }
    } else if (field.present && !field.closed) {
      // The first "</tag>" behind it ends the value (every '<' seen after
      // "<tag>" lies behind its '>').
      field.closed = true;
      field.value = std::string_view(field.value.data(),
                                     static_cast<std::size_t>(begin + lt - field.value.data()));
    }
    // A tag name holds no '<': the next one lies behind this '>'.
    pos = end + 1;
  }
}

namespace {

// Decodes "&lt;", "&gt;" and "&amp;" in text[0, size) in place, left to
// right, and answers the decoded length. No entity overlaps another (each
// holds its '&' only in front) and no decoded character starts one, so a
// single pass gives what the three replacements one after the other give.
std::size_t UnescapeInPlace(char* text, std::size_t size) {
  std::size_t read = 0;
  std::size_t write = 0;
  while (read < size) {
    const void* amp = std::memchr(text + read, '&', size - read);
    const std::size_t at = amp ? static_cast<std::size_t>(static_cast<const char*>(amp) - text) : size;
    if (write != read) std::memmove(text + write, text + read, at - read);
    write += at - read;
    read = at;
    if (read == size) break;
    const std::string_view rest(text + read, size - read);
    char decoded = '&';
    std::size_t length = 1;
    if (rest.starts_with("&lt;")) {
      decoded = '<';
      length = 4;
    } else if (rest.starts_with("&gt;")) {
      decoded = '>';
      length = 4;
    } else if (rest.starts_with("&amp;")) {
      length = 5;
    }
    text[write++] = decoded;
    read += length;
  }
  return write;
}

}  // namespace

void fnXmlUnescape(std::string& text) {
  if (text.find('&') == std::string::npos) return;
  text.resize(UnescapeInPlace(text.data(), text.size()));
}

std::string fnXmlUnescaped(std::string_view text) {
  std::string out(text);
  if (text.find('&') != std::string_view::npos) out.resize(UnescapeInPlace(out.data(), out.size()));
  return out;
}
