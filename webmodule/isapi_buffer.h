// ISAPI_BUFFER, ISAPI_STRING, ISAPI_STRINGW: the web module's growable byte
// buffer and the narrow and wide strings built on it.
//
// Up to 256 bytes live in the object itself (ISAPI_SIZED_BUFFER holds more
// for buffers that usually take more); growth goes to the heap in
// steps of 256 bytes and never beyond the maximum allocation (0 means 16384;
// 0xFFFFFFFF means unbounded). Operations that answer a BOOL answer FALSE on
// failure and leave the Win32 code for GetLastError: ERROR_NOT_ENOUGH_MEMORY
// for growth beyond the maximum or a failed allocation, and whatever code
// the operation names. A failed operation leaves the data as it was, except
// where it says otherwise.
//
// Narrow text is UTF-8 (this system's ANSI code page); wide text is UTF-16.
// Each object is used by one thread at a time.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/base/win_types.h"
#include "platform/isapi/isapi.h"

#if defined(__GNUC__)
#define QM_ISAPI_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define QM_ISAPI_PRINTF(fmt, args)
#endif

class ISAPI_BUFFER {
 public:
  static constexpr DWORD kInlineSize = 256;
  static constexpr DWORD kDefaultMaxAlloc = 0x4000;
  static constexpr DWORD kUnbounded = 0xFFFFFFFF;

  explicit ISAPI_BUFFER(DWORD maxAlloc = 0);
  virtual ~ISAPI_BUFFER();
  ISAPI_BUFFER(const ISAPI_BUFFER&) = delete;
  ISAPI_BUFFER& operator=(const ISAPI_BUFFER&) = delete;

  BYTE* GetData() { return m_data; }
  const BYTE* GetData() const { return m_data; }
  DWORD GetDataSize() const { return m_dataSize; }
  DWORD GetBufferSize() const { return m_bufferSize; }
  DWORD GetMaxAlloc() const { return m_maxAlloc; }
  void SetMaxAlloc(DWORD maxAlloc) { m_maxAlloc = maxAlloc == 0 ? kDefaultMaxAlloc : maxAlloc; }

  // Makes room for n bytes; TRUE at once when n fits already.
  BOOL EnsureSize(DWORD n);
  BOOL SetData(const void* bytes, DWORD n);
  BOOL AppendData(const void* bytes, DWORD n);
  // FALSE (no code set) when n exceeds the buffer size.
  BOOL SetDataSize(DWORD n);
  // Data size 0; with release, back to the inline storage.
  void FreeStorage(bool release);
  void ZeroFill();
  // Decodes base64 text and appends the bytes: ERROR_INVALID_PARAMETER when
  // the text's length is not a multiple of 4.
  BOOL AppendBase64Decoded(const char* text);

 protected:
  // The initial storage is the derived object's own (size bytes, at least
  // kInlineSize); it is used until the data outgrows it.
  ISAPI_BUFFER(BYTE* storage, DWORD size, DWORD maxAlloc);

 private:
  // The bookkeeping first and together, the inline bytes after it: a
  // buffer's set-up and a short text touch one cache line.
  BYTE* m_data;
  BYTE* m_initial;
  DWORD m_dataSize = 0;
  DWORD m_initialSize;
  DWORD m_bufferSize;
  DWORD m_maxAlloc;
  BYTE m_inline[kInlineSize];
};

// A buffer whose first N bytes live in the object: no allocation while the
// data fits.
template <DWORD N>
class ISAPI_SIZED_BUFFER : public ISAPI_BUFFER {
  static_assert(N >= kInlineSize);

 public:
  explicit ISAPI_SIZED_BUFFER(DWORD maxAlloc = 0) : ISAPI_BUFFER(m_storage, N, maxAlloc) {}

 private:
  BYTE m_storage[N];
};

class ISAPI_STRING : public ISAPI_BUFFER {
 public:
  explicit ISAPI_STRING(DWORD maxAlloc = 0) : ISAPI_BUFFER(maxAlloc) { GetData()[0] = 0; }
  ~ISAPI_STRING() override = default;

  char* GetText() { return reinterpret_cast<char*>(GetData()); }
  const char* GetText() const { return reinterpret_cast<const char*>(GetData()); }
  DWORD GetLength() const { return GetDataSize() == 0 ? 0 : GetDataSize() - 1; }

  // ERROR_INVALID_PARAMETER when n > buffer size - 1.
  BOOL SetLength(DWORD n);
  // Takes the length from the terminator after the text was written in place.
  void SyncLength();
  // n = 0: the text's strlen.
  BOOL Assign(const char* text, DWORD n = 0);
  BOOL Append(const char* text, DWORD n = 0);
  BOOL AssignWide(const WCHAR* text, DWORD n = 0);
  BOOL AppendWide(const WCHAR* text, DWORD n = 0);
  // printf into the string, growing it by doubling up to the maximum.
  BOOL Format(const char* format, ...) QM_ISAPI_PRINTF(2, 3);
  BOOL FormatV(const char* format, va_list args);
  // The first occurrence at or after start (ASCII letters without case when
  // ignoreCase); null with ERROR_INVALID_INDEX when none or start > length.
  const char* Find(const char* text, bool ignoreCase = false, DWORD start = 0);
  BOOL AppendBase64(const void* bytes, DWORD n);
  // Percent-escapes the bytes that must not appear raw in a URL; without
  // escapePercent a valid "%xx" sequence is kept as it is.
  BOOL EscapeUrl(bool escapePercent = false);
  // Decodes every "%xx" in place; a decoded zero byte ends the text.
  void UnescapeUrl();
  void Wipe();

 private:
  BOOL Put(DWORD position, const char* text, DWORD n);
  BOOL PutWide(DWORD position, const WCHAR* text, DWORD n);
};

class ISAPI_STRINGW : public ISAPI_BUFFER {
 public:
  explicit ISAPI_STRINGW(DWORD maxAlloc = 0);
  ~ISAPI_STRINGW() override = default;

  WCHAR* GetText() { return reinterpret_cast<WCHAR*>(GetData()); }
  const WCHAR* GetText() const { return reinterpret_cast<const WCHAR*>(GetData()); }
  // In characters.
  DWORD GetLength() const { return GetDataSize() < 2 ? 0 : GetDataSize() / 2 - 1; }

  // Data size 2n + 2 must fit the buffer (else ERROR_INVALID_PARAMETER).
  BOOL SetLength(DWORD n);
  void SyncLength();
  BOOL Assign(const WCHAR* text, DWORD n = 0);
  BOOL Append(const WCHAR* text, DWORD n = 0);
  BOOL AssignNarrow(const char* text, DWORD n = 0);
  BOOL AppendNarrow(const char* text, DWORD n = 0);

 private:
  BOOL Put(DWORD position, const WCHAR* text, DWORD n);
  BOOL PutNarrow(DWORD position, const char* text, DWORD n);
};

// One base64 group: up to 3 bytes (n is limited to 3) give four characters
// and a terminator in out[0..4]; n = 0 leaves the five bytes zero.
void encodeBase64Group(const BYTE* bytes, DWORD n, char out[5]);
