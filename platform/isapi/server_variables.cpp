/*
 * Renders request headers as one text in two styles, locates the header lines inside a raw request
 * head, and hands a value to a caller under the two-call size protocol. The C functions do the
 * work on pointers and lengths, and the C++ functions at the end wrap them or share their
 * templates. Both styles go through BoundedWriter, which counts the full length even when the
 * buffer is short, so one routine can measure and write. The formatters cut a text that does not
 * fit, while the variable copy writes the whole value or none of it. Nothing is kept between
 * calls.
 */
#include "platform/isapi/server_variables.h"

#include <cstring>
#include <limits>

namespace {

// A line break inside a name or value becomes a blank: one header, one line.
char OneLine(char c) { return (c == '\r' || c == '\n') ? ' ' : c; }

// Writes into a caller's buffer of outSize bytes and counts the full length.
class BoundedWriter {
 public:
  // A size of 0 drops the pointer, so the later m_size - 1 is evaluated only for a size of at
  // least 1 and cannot wrap.
  BoundedWriter(char* out, size_t outSize) : m_out(outSize > 0 ? out : nullptr), m_size(outSize) {}

  void Put(char c) {
    // The last byte is kept for the NUL: with outSize 4, "abcde" is stored as "abc" while m_length
    // reaches 5.
    if (m_out != nullptr && m_length < m_size - 1) m_out[m_length] = c;
    ++m_length;
  }

  void Append(std::string_view text) {
    if (text.empty()) return;
    if (m_out != nullptr && m_length < m_size - 1) {
      const size_t room = m_size - 1 - m_length;
      std::memcpy(m_out + m_length, text.data(), text.size() < room ? text.size() : room);
    }
    m_length += text.size();
  }

  // The text with each line break made a blank (OneLine): copied whole, then
  // mended where it landed.
  void AppendOneLine(std::string_view text) {
    const size_t from = m_length;
    Append(text);
    if (m_out == nullptr) return;
    // m_length may have run past the buffer, so the pass stops at the last byte stored; if the
    // buffer was already full, from is not below end and nothing is touched.
    const size_t end = m_length < m_size - 1 ? m_length : m_size - 1;
    for (size_t i = from; i < end; ++i) m_out[i] = OneLine(m_out[i]);
  }

  // Returns the full length without the NUL; a result of outSize or more means the text was cut.
  size_t Finish() {
    if (m_out != nullptr) m_out[m_length < m_size ? m_length : m_size - 1] = '\0';
    return m_length;
  }

 private:
  char* m_out;
  size_t m_size;
  size_t m_length = 0;
};

// A null pointer gives an empty view whatever n says, since a view of null with a nonzero length
// is not valid.
std::string_view View(const char* p, size_t n) {
  return p == nullptr ? std::string_view{} : std::string_view(p, n);
}

std::string_view NameOf(const QM_ISAPI_HEADER& h) { return View(h.name, h.nameLength); }
std::string_view ValueOf(const QM_ISAPI_HEADER& h) { return View(h.value, h.valueLength); }
std::string_view NameOf(const qm::isapi::HeaderField& h) { return h.name; }
std::string_view ValueOf(const qm::isapi::HeaderField& h) { return h.value; }

template <typename Writer>
void PutText(Writer& w, std::string_view text) {
  w.AppendOneLine(text);
}

// "Accept-Language" with value "en" becomes "HTTP_ACCEPT_LANGUAGE:en" and a line feed, with no
// blank after the colon. Only ASCII letters are raised, independent of locale.
template <typename Header, typename Writer>
void WriteAllHttp(const Header* headers, size_t count, Writer& w) {
  for (size_t i = 0; i < count; ++i) {
    PutText(w, "HTTP_");
    for (char c : NameOf(headers[i])) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c == '-') c = '_';
      w.Put(OneLine(c));
    }
    w.Put(':');
    PutText(w, ValueOf(headers[i]));
    w.Put('\n');
  }
}

template <typename Header, typename Writer>
void WriteAllRaw(const Header* headers, size_t count, Writer& w) {
  for (size_t i = 0; i < count; ++i) {
    PutText(w, NameOf(headers[i]));
    PutText(w, ": ");
    PutText(w, ValueOf(headers[i]));
    w.Put('\r');
    w.Put('\n');
  }
}

// The end of the line that starts at pos (just after its "\n"), or npos.
size_t LineEnd(std::string_view head, size_t pos) {
  const size_t nl = head.find('\n', pos);
  return nl == std::string_view::npos ? nl : nl + 1;
}

bool IsEmptyLine(std::string_view head, size_t begin, size_t end) {
  const std::string_view line = head.substr(begin, end - begin);
  return line == "\n" || line == "\r\n";
}

}  // namespace

extern "C" {

size_t qm_isapi_format_all_http(const QM_ISAPI_HEADER* headers, size_t count, char* out,
                                size_t outSize) {
  BoundedWriter w(out, outSize);
  if (headers != nullptr) WriteAllHttp(headers, count, w);
  return w.Finish();
}

size_t qm_isapi_format_all_raw(const QM_ISAPI_HEADER* headers, size_t count, char* out,
                               size_t outSize) {
  BoundedWriter w(out, outSize);
  if (headers != nullptr) WriteAllRaw(headers, count, w);
  return w.Finish();
}

// For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" begin is 16 and end is 25, so the range keeps the last
// header's line break but not the empty line. A head without headers answers 1 with begin equal to
// end. On 0 the outputs stay untouched.
int qm_isapi_raw_header_lines(const char* head, size_t headLength, size_t* begin, size_t* end) {
  const std::string_view text = View(head, headLength);
  size_t pos = 0;
  // Empty lines before the request line are tolerated, as servers do.
  for (;;) {
    const size_t next = LineEnd(text, pos);
    if (next == std::string_view::npos) return 0;
    const bool empty = IsEmptyLine(text, pos, next);
    pos = next;
    if (!empty) break;
  }
  const size_t first = pos;
  for (;;) {
    const size_t next = LineEnd(text, pos);
    // The head stops before its closing empty line, so it counts as incomplete.
    if (next == std::string_view::npos) return 0;
    if (IsEmptyLine(text, pos, next)) break;
    pos = next;
  }
  if (begin != nullptr) *begin = first;
  if (end != nullptr) *end = pos;
  return 1;
}

DWORD qm_isapi_copy_variable(const char* value, size_t length, LPVOID buffer, LPDWORD size) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  if (value == nullptr) length = 0;
  // Keeps length + 1 within a DWORD; the largest value would wrap to 0.
  if (length >= std::numeric_limits<DWORD>::max()) return ERROR_INVALID_DATA;
  const DWORD needed = static_cast<DWORD>(length + 1);
  // Sizes include the NUL: "abc" needs 4, and a buffer of 3 gets nothing but the size to retry
  // with.
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  if (length > 0) std::memcpy(buffer, value, length);
  static_cast<char*>(buffer)[length] = '\0';
  *size = needed;
  return ERROR_SUCCESS;
}

}  // extern "C"

namespace qm::isapi {

namespace {

// A formatted text in one allocation: its length first, then its bytes.
template <typename Write>
std::string Formatted(std::span<const HeaderField> headers, Write write) {
  BoundedWriter count(nullptr, 0);
  write(headers.data(), headers.size(), count);
  std::string text(count.Finish(), '\0');
  // The extra byte is the string's own terminator slot, where Finish puts its NUL; without it the
  // last character would be cut.
  BoundedWriter w(text.data(), text.size() + 1);
  write(headers.data(), headers.size(), w);
  w.Finish();
  return text;
}

}  // namespace

std::string FormatAllHttp(std::span<const HeaderField> headers) {
  return Formatted(headers,
                   [](const HeaderField* h, size_t n, BoundedWriter& w) { WriteAllHttp(h, n, w); });
}

std::string FormatAllRaw(std::span<const HeaderField> headers) {
  return Formatted(headers,
                   [](const HeaderField* h, size_t n, BoundedWriter& w) { WriteAllRaw(h, n, w); });
}

// The view points into head and lives no longer than its bytes. An empty view means no headers;
// nullopt means an incomplete head.
std::optional<std::string_view> RawHeaderLines(std::string_view head) {
  size_t begin = 0;
  size_t end = 0;
  if (qm_isapi_raw_header_lines(head.data(), head.size(), &begin, &end) == 0) return std::nullopt;
  return head.substr(begin, end - begin);
}

DWORD CopyServerVariable(std::string_view value, void* buffer, DWORD* size) {
  return qm_isapi_copy_variable(value.data(), value.size(), buffer, size);
}

}  // namespace qm::isapi
