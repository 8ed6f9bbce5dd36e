#include "tools/bodysieve/multipart.h"

namespace qm::bodysieve {
namespace {

constexpr std::string_view kBlanks = " \t";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// One line of text: its content without the line end, and where the next
// line starts. complete is false for a last line without a line end.
struct Line {
  std::string_view text;
  size_t next = 0;
  bool complete = false;
};

Line ReadLine(std::string_view s, size_t pos) {
  const size_t nl = s.find('\n', pos);
  if (nl == std::string_view::npos) return {s.substr(pos), s.size(), false};
  size_t end = nl;
  if (end > pos && s[end - 1] == '\r') --end;
  return {s.substr(pos, end - pos), nl + 1, true};
}

// A quoted string starting after its opening quote: its text and the
// position after the closing quote (the end when it is unterminated).
std::pair<std::string, size_t> ReadQuoted(std::string_view s, size_t pos) {
  std::string out;
  while (pos < s.size()) {
    const char c = s[pos];
    if (c == '"') return {std::move(out), pos + 1};
    if (c == '\\' && pos + 1 < s.size() && s[pos + 1] == '"') {
      out.push_back('"');
      pos += 2;
      continue;
    }
    out.push_back(c);
    ++pos;
  }
  return {std::move(out), pos};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An extended parameter value (charset'language'percent-encoded): the
// decoded bytes; the charset is not applied.
std::string DecodeExtendedValue(std::string_view v) {
  const size_t first = v.find('\'');
  const size_t second = first == std::string_view::npos ? first : v.find('\'', first + 1);
  if (second != std::string_view::npos) v.remove_prefix(second + 1);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size() && HexValue(v[i + 1]) >= 0 && HexValue(v[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(v[i + 1]) * 16 + HexValue(v[i + 2])));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// Where the part headers end inside a part: the offset of the body, or
// nothing when the headers are cut off.
std::optional<size_t> BodyStart(std::string_view part) {
  if (part.empty()) return std::nullopt;
  size_t pos = 0;
  while (pos < part.size()) {
    const Line line = ReadLine(part, pos);
    if (!line.complete) return std::nullopt;
    if (line.text.empty()) return line.next;
    pos = line.next;
  }
  return part.size();  // every header line complete, no body
}

void ReadDisposition(std::string_view headers, FormPart& part) {
  const std::optional<std::string> disposition = FindHeader(headers, "Content-Disposition");
  if (!disposition) return;
  if (std::optional<std::string> name = FindParameter(*disposition, "name"))
    part.name = std::move(*name);
  if (std::optional<std::string> file = FindParameter(*disposition, "filename")) {
    part.isFile = true;
    part.filename = std::move(*file);
  } else if (std::optional<std::string> ext = FindParameter(*disposition, "filename*")) {
    part.isFile = true;
    part.filename = DecodeExtendedValue(*ext);
  }
}

// A delimiter found in the entity.
struct Delimiter {
  size_t partEnd = 0;  // where the preceding part ends (its line end starts)
  size_t next = 0;     // where the following part starts
  bool close = false;
};

class DelimiterFinder {
 public:
  DelimiterFinder(std::string_view entity, std::string_view boundary)
      : m_entity(entity), m_marker("\n--" + std::string(boundary)) {}

  // The first delimiter at or after from, which is a line start (the entity's
  // start or just past a delimiter line): a delimiter right there ends an
  // empty part. The boundary holds no line end, so a comparison started at
  // one line end stops by the next: linear in all.
  std::optional<Delimiter> Find(size_t from) const {
    const std::string_view dashes = std::string_view(m_marker).substr(1);
    if (from <= m_entity.size() && m_entity.substr(from).starts_with(dashes)) {
      if (std::optional<Delimiter> d = Check(from, from)) return d;
    }
    for (size_t nl = m_entity.find('\n', from); nl != std::string_view::npos;
         nl = m_entity.find('\n', nl + 1)) {
      if (m_entity.compare(nl, m_marker.size(), m_marker) != 0) continue;
      const size_t partEnd = (nl > from && m_entity[nl - 1] == '\r') ? nl - 1 : nl;
      if (std::optional<Delimiter> d = Check(nl + 1, partEnd)) return d;
    }
    return std::nullopt;
  }

 private:
  // The delimiter whose "--" is at dashes, when what follows makes it one.
  std::optional<Delimiter> Check(size_t dashes, size_t partEnd) const {
    size_t pos = dashes + m_marker.size() - 1;
    if (m_entity.substr(pos, 2) == "--") return Delimiter{partEnd, m_entity.size(), true};
    while (pos < m_entity.size() && IsBlank(m_entity[pos])) ++pos;
    if (pos == m_entity.size()) return Delimiter{partEnd, pos, false};
    if (m_entity[pos] == '\n') return Delimiter{partEnd, pos + 1, false};
    if (m_entity.substr(pos, 2) == "\r\n") return Delimiter{partEnd, pos + 2, false};
    return std::nullopt;
  }

  std::string_view m_entity;
  std::string m_marker;
};

std::string_view WithoutFinalLineEnd(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

}  // namespace

RequestText SplitRequest(std::string_view input) {
  for (size_t pos = 0; pos < input.size();) {
    const Line line = ReadLine(input, pos);
    if (!line.complete) break;
    if (line.text.empty()) return {input.substr(0, pos), input.substr(line.next)};
    pos = line.next;
  }
  return {input, {}};
}

std::optional<std::string> FindHeader(std::string_view block, std::string_view name) {
  std::optional<std::string> found;
  for (size_t pos = 0; pos < block.size();) {
    const Line line = ReadLine(block, pos);
    pos = line.next;
    if (!line.text.empty() && IsBlank(line.text.front())) {
      if (found) *found += " " + std::string(Trim(line.text));
      continue;
    }
    if (found) break;
    const size_t colon = line.text.find(':');
    if (colon == std::string_view::npos || !EqualNoCase(Trim(line.text.substr(0, colon)), name))
      continue;
    found = std::string(Trim(line.text.substr(colon + 1)));
  }
  return found;
}

std::optional<std::string> FindParameter(std::string_view headerValue, std::string_view name) {
  size_t pos = headerValue.find(';');
  while (pos != std::string_view::npos && pos < headerValue.size()) {
    ++pos;  // past ';'
    const size_t stop = headerValue.find_first_of("=;", pos);
    const std::string_view key = Trim(headerValue.substr(pos, stop - pos));
    if (stop == std::string_view::npos) return std::nullopt;
    if (headerValue[stop] == ';') {
      pos = stop;
      continue;
    }
    size_t v = headerValue.find_first_not_of(kBlanks, stop + 1);
    std::string value;
    if (v != std::string_view::npos && headerValue[v] == '"') {
      auto [text, after] = ReadQuoted(headerValue, v + 1);
      value = std::move(text);
      pos = headerValue.find(';', after);
    } else {
      const size_t end = headerValue.find(';', stop + 1);
      value = std::string(
          Trim(headerValue.substr(stop + 1, end == std::string_view::npos ? end : end - stop - 1)));
      pos = end;
    }
    if (EqualNoCase(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> BoundaryFromHeaders(std::string_view headers) {
  const std::optional<std::string> type = FindHeader(headers, "Content-Type");
  if (!type) return std::nullopt;
  std::optional<std::string> boundary = FindParameter(*type, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  return boundary;
}

void ParseMultipart(std::string_view entity, std::string_view boundary,
                    const std::function<void(const FormPart&)>& onPart) {
  if (boundary.empty()) return;
  const DelimiterFinder finder(entity, boundary);
  std::optional<Delimiter> at = finder.Find(0);
  while (at && !at->close) {
    const size_t start = at->next;
    std::optional<Delimiter> following = finder.Find(start);
    const std::string_view part = following ? entity.substr(start, following->partEnd - start)
                                            : WithoutFinalLineEnd(entity.substr(start));
    if (const std::optional<size_t> body = BodyStart(part)) {
      FormPart form;
      ReadDisposition(part.substr(0, *body), form);
      form.value = part.substr(*body);
      onPart(form);
    }
    at = following;
  }
}

}  // namespace qm::bodysieve
