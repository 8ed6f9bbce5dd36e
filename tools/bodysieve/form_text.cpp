#include "tools/bodysieve/form_text.h"

#include "tools/bodysieve/multipart.h"

namespace qm::bodysieve {
namespace {

constexpr size_t kFlushSize = 64 * 1024;

bool NeedsEscape(unsigned char c) {
  return c < 0x20 || c == '%' || c == '&' || c == '=' || c == '+';
}

// Collects output and hands it on in pieces.
class PieceWriter {
 public:
  explicit PieceWriter(const std::function<void(std::string_view)>& write) : m_write(write) {}

  void Item(const FormPart& part) {
    if (m_items++ > 0) m_buffer.push_back('&');
    Encoded(part.name);
    m_buffer.push_back('=');
    Encoded(part.isFile ? std::string_view(part.filename) : part.value);
  }

  void Flush() {
    if (!m_buffer.empty()) m_write(m_buffer);
    m_buffer.clear();
  }

 private:
  void Encoded(std::string_view text) {
    while (!text.empty()) {
      const std::string_view piece = text.substr(0, kFlushSize);
      AppendEncoded(m_buffer, piece);
      text.remove_prefix(piece.size());
      if (m_buffer.size() >= kFlushSize) Flush();
    }
  }

  const std::function<void(std::string_view)>& m_write;
  std::string m_buffer;
  size_t m_items = 0;
};

}  // namespace

void AppendEncoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!NeedsEscape(c)) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
}

void Sieve(std::string_view input, const std::function<void(std::string_view)>& write) {
  const RequestText request = SplitRequest(input);
  const std::optional<std::string> boundary = BoundaryFromHeaders(request.headers);
  if (!boundary) return;
  PieceWriter writer(write);
  ParseMultipart(request.entity, *boundary, [&](const FormPart& part) { writer.Item(part); });
  writer.Flush();
}

std::string Sieve(std::string_view input) {
  std::string out;
  Sieve(input, [&](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace qm::bodysieve
