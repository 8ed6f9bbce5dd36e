#include "platform/base/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>
#include <type_traits>

#include "platform/base/text.h"

namespace {

constexpr char kUpper[] = "0123456789ABCDEF";
constexpr char kLower[] = "0123456789abcdef";

int hexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

HRESULT fillRandom(std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return S_OK;
}

template <typename Char>
bool parse(std::basic_string_view<Char> text, GUID& out) {
  if (text.size() == 38) {
    if (text.front() != Char('{') || text.back() != Char('}')) return false;
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return false;
  std::array<std::uint8_t, 16> be{};  // big-endian field order, as written
  std::size_t k = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != Char('-')) return false;
      ++i;
      continue;
    }
    const int hi =
        hexValue(static_cast<char16_t>(static_cast<std::make_unsigned_t<Char>>(text[i])));
    const int lo =
        hexValue(static_cast<char16_t>(static_cast<std::make_unsigned_t<Char>>(text[i + 1])));
    if (hi < 0 || lo < 0) return false;
    be[k++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  out.Data1 = (std::uint32_t(be[0]) << 24) | (std::uint32_t(be[1]) << 16) |
              (std::uint32_t(be[2]) << 8) | be[3];
  out.Data2 = static_cast<std::uint16_t>((be[4] << 8) | be[5]);
  out.Data3 = static_cast<std::uint16_t>((be[6] << 8) | be[7]);
  for (int i = 0; i < 8; ++i) out.Data4[i] = be[8 + i];
  return true;
}

}  // namespace

HRESULT CoCreateGuid(GUID* out) {
  if (!out) return E_POINTER;
  std::array<std::uint8_t, 16> bytes;
  const HRESULT hr = fillRandom(bytes.data(), bytes.size());
  if (FAILED(hr)) return hr;
  bytes[7] = static_cast<std::uint8_t>((bytes[7] & 0x0F) | 0x40);  // Data3 high nibble: version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10xx
  *out = qm::GuidFromBytes(bytes);
  return S_OK;
}

int StringFromGUID2(REFGUID guid, char16_t* buf, int cchMax) {
  if (!buf || cchMax < 39) return 0;
  const std::u16string s = qm::GuidToString16(guid);
  for (std::size_t i = 0; i < s.size(); ++i) buf[i] = s[i];
  buf[s.size()] = 0;
  return static_cast<int>(s.size() + 1);
}

HRESULT CLSIDFromString(const char16_t* text, CLSID* out) {
  if (!text || !out) return E_INVALIDARG;
  std::u16string_view v(text);
  if (v.size() != 38 || !qm::ParseGuid(v, *out)) return CO_E_CLASSSTRING;
  return S_OK;
}

HRESULT IIDFromString(const char16_t* text, IID* out) {
  if (!text || !out) return E_INVALIDARG;
  std::u16string_view v(text);
  if (v.size() != 38 || !qm::ParseGuid(v, *out)) return E_INVALIDARG;
  return S_OK;
}

namespace qm {

GUID NewGuid() {
  GUID g;
  if (FAILED(CoCreateGuid(&g)))
    throw std::system_error(errno, std::generic_category(), "no random bytes for a GUID");
  return g;
}

std::string GuidToString(const GUID& guid, GuidFormat format) {
  const bool upper = format == GuidFormat::BracedUpper || format == GuidFormat::Upper;
  const bool braced = format == GuidFormat::BracedUpper || format == GuidFormat::BracedLower;
  const char* digits = upper ? kUpper : kLower;
  const std::uint8_t be[16] = {std::uint8_t(guid.Data1 >> 24),
                               std::uint8_t(guid.Data1 >> 16),
                               std::uint8_t(guid.Data1 >> 8),
                               std::uint8_t(guid.Data1),
                               std::uint8_t(guid.Data2 >> 8),
                               std::uint8_t(guid.Data2),
                               std::uint8_t(guid.Data3 >> 8),
                               std::uint8_t(guid.Data3),
                               guid.Data4[0],
                               guid.Data4[1],
                               guid.Data4[2],
                               guid.Data4[3],
                               guid.Data4[4],
                               guid.Data4[5],
                               guid.Data4[6],
                               guid.Data4[7]};
  std::string s;
  s.reserve(38);
  if (braced) s += '{';
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += digits[be[i] >> 4];
    s += digits[be[i] & 0x0F];
  }
  if (braced) s += '}';
  return s;
}

std::u16string GuidToString16(const GUID& guid, GuidFormat format) {
  return Utf8ToUtf16(GuidToString(guid, format));
}

bool ParseGuid(std::string_view text, GUID& out) { return parse(text, out); }
bool ParseGuid(std::u16string_view text, GUID& out) { return parse(text, out); }

std::array<std::uint8_t, 16> GuidBytes(const GUID& guid) {
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(guid.Data1 >> (8 * i));
  b[4] = static_cast<std::uint8_t>(guid.Data2);
  b[5] = static_cast<std::uint8_t>(guid.Data2 >> 8);
  b[6] = static_cast<std::uint8_t>(guid.Data3);
  b[7] = static_cast<std::uint8_t>(guid.Data3 >> 8);
  for (int i = 0; i < 8; ++i) b[8 + i] = guid.Data4[i];
  return b;
}

GUID GuidFromBytes(const std::array<std::uint8_t, 16>& b) {
  GUID g;
  g.Data1 = std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) |
            (std::uint32_t(b[3]) << 24);
  g.Data2 = static_cast<std::uint16_t>(b[4] | (b[5] << 8));
  g.Data3 = static_cast<std::uint16_t>(b[6] | (b[7] << 8));
  for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
  return g;
}

std::string GuidToHexId(const GUID& guid) {
  std::string s = "0x";
  for (std::uint8_t byte : GuidBytes(guid)) {
    s += kLower[byte >> 4];
    s += kLower[byte & 0x0F];
  }
  return s;
}

}  // namespace qm
