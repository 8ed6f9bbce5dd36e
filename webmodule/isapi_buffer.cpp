/*
 * Keeps bytes inside the object until they outgrow it, then in one heap block, and builds UTF-8
 * and UTF-16 strings on top. Growth runs through EnsureSize, which enforces the maximum. Assigning
 * and appending text goes through Put, which makes room, copies and calls SetLength, so the data
 * size counts the terminator: "abc" has length 3 and data size 4, or 8 as UTF-16. Text written in
 * place through GetText needs SetLength or SyncLength afterwards. Growth may move the storage, so
 * pointers from GetData, GetText or Find must not be kept across it.
 */
#include "webmodule/isapi_buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/hresult.h"
#include "platform/base/text.h"

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a base64 character; characters outside the alphabet are not
// rejected and read as 0.
BYTE base64Value(char c) {
  // strchr also finds the terminating zero, which would give 64, one past the six-bit range, so c
  // = 0 is sorted out first.
  const char* p = c != 0 ? std::strchr(kBase64, c) : nullptr;
  return p != nullptr ? static_cast<BYTE>(p - kBase64) : 0;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Bytes that never appear raw in a URL.
bool needsEscape(unsigned char c) {
  if (c < 0x20 || c >= 0x7F) return true;
  switch (c) {
    case ' ': case '"': case '#': case '%': case '<': case '>': case '[': case '\\':
    case ']': case '^': case '`': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

std::size_t wideLength(const WCHAR* text) {
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

}  // namespace

// ---- ISAPI_BUFFER ----------------------------------------------------------

ISAPI_BUFFER::ISAPI_BUFFER(DWORD maxAlloc) : ISAPI_BUFFER(m_inline, kInlineSize, maxAlloc) {}

ISAPI_BUFFER::ISAPI_BUFFER(BYTE* storage, DWORD size, DWORD maxAlloc)
    : m_data(storage), m_initial(storage), m_initialSize(size), m_bufferSize(size) {
  SetMaxAlloc(maxAlloc);
}

ISAPI_BUFFER::~ISAPI_BUFFER() { FreeStorage(true); }

BOOL ISAPI_BUFFER::EnsureSize(DWORD n) {
  // A sized buffer's own storage beyond the first kInlineSize bytes is
  // bounded by the maximum as heap storage would be.
  const bool within = n <= kInlineSize || m_data != m_initial || n <= m_maxAlloc;
  if (n <= m_bufferSize && within) return TRUE;
  if (n > m_maxAlloc) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // Rounds up to whole steps, then clips to the maximum: n = 300 gives 512, or 400 when the
  // maximum is 400. The 64-bit type keeps the addition from wrapping for n near 0xFFFFFFFF.
  uint64_t size = (static_cast<uint64_t>(n) + kInlineSize - 1) / kInlineSize * kInlineSize;
  size = std::min<uint64_t>(size, m_maxAlloc);
  BYTE* block;
  // Memory inside the object cannot be passed to realloc, so the first move copies by hand, and
  // only the m_dataSize counted bytes. Text written in place must have its length set before a
  // growth, or it is lost.
  if (m_data == m_initial) {
    block = static_cast<BYTE*>(std::malloc(size));
    if (block != nullptr) std::memcpy(block, m_initial, m_dataSize);
  } else {
    block = static_cast<BYTE*>(std::realloc(m_data, size));
  }
  // m_data and m_bufferSize are still unchanged here, and a failed realloc leaves the old block
  // valid, so the buffer stays usable.
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  m_data = block;
  m_bufferSize = static_cast<DWORD>(size);
  return TRUE;
}

BOOL ISAPI_BUFFER::SetData(const void* bytes, DWORD n) {
  if (!EnsureSize(n)) return FALSE;
  if (n != 0) std::memmove(m_data, bytes, n);
  m_dataSize = n;
  return TRUE;
}

BOOL ISAPI_BUFFER::AppendData(const void* bytes, DWORD n) {
  // Subtracting avoids a wrapped sum: with 0xFFFFFFF0 bytes held, n = 0x20 would add up to 0x10
  // and pass EnsureSize.
  if (n > kUnbounded - m_dataSize) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  if (!EnsureSize(m_dataSize + n)) return FALSE;
  if (n != 0) std::memmove(m_data + m_dataSize, bytes, n);
  m_dataSize += n;
  return TRUE;
}

BOOL ISAPI_BUFFER::SetDataSize(DWORD n) {
  if (n > m_bufferSize) return FALSE;
  m_dataSize = n;
  return TRUE;
}

void ISAPI_BUFFER::FreeStorage(bool release) {
  m_dataSize = 0;
  // Without release the heap block stays for reuse. The comparison keeps free away from memory
  // that belongs to the object.
  if (release && m_data != m_initial) {
    std::free(m_data);
    m_data = m_initial;
    m_bufferSize = m_initialSize;
  }
}

void ISAPI_BUFFER::ZeroFill() { std::memset(m_data, 0, m_bufferSize); }

BOOL ISAPI_BUFFER::AppendBase64Decoded(const char* text) {
  const std::size_t length = text != nullptr ? std::strlen(text) : 0;
  if (length % 4 != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (std::size_t i = 0; i < length; i += 4) {
    const char* g = text + i;
    const uint32_t v = (base64Value(g[0]) << 18) | (base64Value(g[1]) << 12) |
                       (base64Value(g[2]) << 6) | base64Value(g[3]);
    const BYTE bytes[3] = {static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 8),
                           static_cast<BYTE>(v)};
    // Padding reads as 0 in v and is dropped by this count: "TWE=" gives 4D 61 00, and the '=' in
    // fourth place keeps the first two bytes.
    const DWORD n = g[2] == '=' ? 1 : g[3] == '=' ? 2 : 3;
    if (!AppendData(bytes, n)) return FALSE;
  }
  return TRUE;
}

void encodeBase64Group(const BYTE* bytes, DWORD n, char out[5]) {
  std::memset(out, 0, 5);
  n = std::min<DWORD>(n, 3);
  if (n == 0) return;
  // The tests on n keep the reads inside the input. For 4D 61 the six-bit values are 19, 22 and 4,
  // giving "TWE", and the absent third byte gives '='.
  const uint32_t v = (bytes[0] << 16) | (n > 1 ? bytes[1] << 8 : 0) | (n > 2 ? bytes[2] : 0);
  out[0] = kBase64[(v >> 18) & 63];
  out[1] = kBase64[(v >> 12) & 63];
  out[2] = n > 1 ? kBase64[(v >> 6) & 63] : '=';
  out[3] = n > 2 ? kBase64[v & 63] : '=';
}

// ---- ISAPI_STRING ----------------------------------------------------------

BOOL ISAPI_STRING::SetLength(DWORD n) {
  if (n > GetBufferSize() - 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  GetText()[n] = 0;
  return SetDataSize(n + 1);
}

void ISAPI_STRING::SyncLength() {
  // The terminator is searched within the storage only.
  const void* end = std::memchr(GetData(), 0, GetBufferSize());
  // With no terminator found, the last byte of the storage is given up for one.
  const DWORD length = end != nullptr ? static_cast<DWORD>(static_cast<const BYTE*>(end) - GetData())
                                      : GetBufferSize() - 1;
  SetLength(length);
}

BOOL ISAPI_STRING::Put(DWORD position, const char* text, DWORD n) {
  // So n = 0 cannot ask for an empty piece of a longer text: Assign("abc", 0) stores all three
  // characters. A null text with n = 0 stores an empty string.
  if (n == 0 && text != nullptr) n = static_cast<DWORD>(std::strlen(text));
  if (uint64_t(position) + n + 1 > ISAPI_BUFFER::kUnbounded) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  if (!EnsureSize(position + n + 1)) return FALSE;
  if (n != 0) std::memmove(GetText() + position, text, n);
  return SetLength(position + n);
}

BOOL ISAPI_STRING::Assign(const char* text, DWORD n) { return Put(0, text, n); }
BOOL ISAPI_STRING::Append(const char* text, DWORD n) { return Put(GetLength(), text, n); }

BOOL ISAPI_STRING::PutWide(DWORD position, const WCHAR* text, DWORD n) {
  if (n == 0 && text != nullptr) n = static_cast<DWORD>(wideLength(text));
  const std::string narrow = qm::Utf16ToUtf8(std::u16string_view(text != nullptr ? text : u"", n));
  // UTF-8 may need up to three bytes per UTF-16 unit: the room is that of
  // the converted text.
  return Put(position, narrow.data(), static_cast<DWORD>(narrow.size()));
}

BOOL ISAPI_STRING::AssignWide(const WCHAR* text, DWORD n) { return PutWide(0, text, n); }
BOOL ISAPI_STRING::AppendWide(const WCHAR* text, DWORD n) { return PutWide(GetLength(), text, n); }

BOOL ISAPI_STRING::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const BOOL ok = FormatV(format, args);
  va_end(args);
  return ok;
}

BOOL ISAPI_STRING::FormatV(const char* format, va_list args) {
  for (;;) {
    va_list copy;
    // vsnprintf uses up the list it is given, and a retry needs the arguments from the start
    // again.
    va_copy(copy, args);
    // Writes straight over the present text, so the arguments must not point into this string. The
    // result is the full length needed, even when the output was cut off.
    const int written = std::vsnprintf(GetText(), GetBufferSize(), format, copy);
    va_end(copy);
    if (written < 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    if (static_cast<uint64_t>(written) + 1 <= GetBufferSize()) {
      return SetLength(static_cast<DWORD>(written));
    }
    // Ends the loop at the maximum; otherwise next would equal the present size, EnsureSize would
    // agree at once and the same attempt would repeat for ever. Below the maximum the size
    // doubles: 700 characters fail at 256 and 512 and fit at 1024.
    if (GetBufferSize() >= GetMaxAlloc()) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    const DWORD next = static_cast<DWORD>(
        std::min<uint64_t>(uint64_t(GetBufferSize()) * 2, GetMaxAlloc()));
    if (!EnsureSize(next)) return FALSE;
  }
}

const char* ISAPI_STRING::Find(const char* text, bool ignoreCase, DWORD start) {
  const DWORD length = GetLength();
  if (text == nullptr || start > length) {
    SetLastError(QM_ISAPI_ERROR_INVALID_INDEX);
    return nullptr;
  }
  const std::size_t n = std::strlen(text);
  const char* s = GetText();
  // n <= length is tested first because length - n would otherwise wrap. An empty text matches at
  // start itself, even when start equals length.
  for (DWORD i = start; n <= length && i <= length - n; ++i) {
    bool same = true;
    for (std::size_t k = 0; k < n && same; ++k) {
      same = ignoreCase ? qm::AsciiToLower(s[i + k]) == qm::AsciiToLower(text[k])
                        : s[i + k] == text[k];
    }
    if (same) return s + i;
  }
  SetLastError(QM_ISAPI_ERROR_INVALID_INDEX);
  return nullptr;
}

BOOL ISAPI_STRING::AppendBase64(const void* bytes, DWORD n) {
  const BYTE* p = static_cast<const BYTE*>(bytes);
  for (DWORD i = 0; i < n; i += 3) {
    char group[5];
    encodeBase64Group(p + i, n - i, group);
    if (!Append(group, 4)) return FALSE;
  }
  return TRUE;
}

BOOL ISAPI_STRING::EscapeUrl(bool escapePercent) {
  const char* s = GetText();
  const DWORD length = GetLength();
  auto keptPercent = [&](DWORD i) {
    return !escapePercent && s[i] == '%' && i + 2 < length && isHex(s[i + 1]) && isHex(s[i + 2]);
  };
  DWORD count = 0;
  for (DWORD i = 0; i < length; ++i) {
    if (needsEscape(static_cast<unsigned char>(s[i])) && !keptPercent(i)) ++count;
  }
  if (count == 0) return TRUE;

  ISAPI_STRING escaped(ISAPI_BUFFER::kUnbounded);
  // Each escape turns one byte into three, hence two extra per counted byte. "a b%20" has length 6
  // and one escape, giving "a%20b%20" with 8; with escapePercent the '%' counts too and the result
  // is "a%20b%2520" with 10.
  if (!escaped.EnsureSize(length + 2 * count + 1)) return FALSE;
  static constexpr char kHex[] = "0123456789abcdef";
  char* out = escaped.GetText();
  DWORD o = 0;
  for (DWORD i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (needsEscape(c) && !keptPercent(i)) {
      out[o++] = '%';
      out[o++] = kHex[c >> 4];
      out[o++] = kHex[c & 15];
    } else {
      out[o++] = static_cast<char>(c);
    }
  }
  escaped.SetLength(o);
  return Assign(escaped.GetText(), o);
}

void ISAPI_STRING::UnescapeUrl() {
  char* s = GetText();
  const DWORD length = GetLength();
  DWORD o = 0;
  // Writing never overtakes reading, since o stays at or below i. Each byte is decoded once:
  // "%2541" becomes "%41", not "A".
  for (DWORD i = 0; i < length; ++i) {
    if (s[i] == '%' && i + 2 < length && isHex(s[i + 1]) && isHex(s[i + 2])) {
      s[o++] = static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      s[o++] = s[i];
    }
  }
  // An object with data size 0 stays that way; SyncLength would raise it to 1.
  if (GetDataSize() != 0) {
    s[o] = 0;
    SyncLength();
  }
}

void ISAPI_STRING::Wipe() {
  ZeroFill();
  SetDataSize(0);
}

// ---- ISAPI_STRINGW ---------------------------------------------------------

ISAPI_STRINGW::ISAPI_STRINGW(DWORD maxAlloc) : ISAPI_BUFFER(maxAlloc) { GetText()[0] = 0; }

BOOL ISAPI_STRINGW::SetLength(DWORD n) {
  // Computed in 64 bits, as n * 2 + 2 could wrap in a DWORD and pass the test.
  if (uint64_t(n) * 2 + 2 > GetBufferSize()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  GetText()[n] = 0;
  return SetDataSize(n * 2 + 2);
}

void ISAPI_STRINGW::SyncLength() {
  const DWORD units = GetBufferSize() / 2;
  DWORD n = 0;
  while (n + 1 < units && GetText()[n] != 0) ++n;
  SetLength(n);
}

BOOL ISAPI_STRINGW::Put(DWORD position, const WCHAR* text, DWORD n) {
  if (n == 0 && text != nullptr) n = static_cast<DWORD>(wideLength(text));
  // position and n count units while the buffer counts bytes: "abc" at position 0 needs (0 + 3 +
  // 1) * 2 = 8.
  const uint64_t bytes = (uint64_t(position) + n + 1) * 2;
  if (bytes > ISAPI_BUFFER::kUnbounded) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  if (!EnsureSize(static_cast<DWORD>(bytes))) return FALSE;
  if (n != 0) std::memmove(GetText() + position, text, std::size_t(n) * 2);
  return SetLength(position + n);
}

BOOL ISAPI_STRINGW::Assign(const WCHAR* text, DWORD n) { return Put(0, text, n); }
BOOL ISAPI_STRINGW::Append(const WCHAR* text, DWORD n) { return Put(GetLength(), text, n); }

BOOL ISAPI_STRINGW::PutNarrow(DWORD position, const char* text, DWORD n) {
  if (n == 0 && text != nullptr) n = static_cast<DWORD>(std::strlen(text));
  // UTF-8 never gives more UTF-16 units than it has bytes.
  const std::u16string wide = qm::Utf8ToUtf16(std::string_view(text != nullptr ? text : "", n));
  return Put(position, wide.data(), static_cast<DWORD>(wide.size()));
}

BOOL ISAPI_STRINGW::AssignNarrow(const char* text, DWORD n) { return PutNarrow(0, text, n); }
BOOL ISAPI_STRINGW::AppendNarrow(const char* text, DWORD n) {
  return PutNarrow(GetLength(), text, n);
}
