// BSTR: length-prefixed UTF-16 text, and the _bstr_t wrapper.
//
// A BSTR points at the first char16_t of its text; the four bytes before it
// hold the text's length in bytes, and a NUL unit follows the text (the text
// itself may hold NULs). A null BSTR is an empty text for every function
// here. Allocate with the Sys* functions and free with SysFreeString.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/win_types.h"
#include "platform/com/export.h"

using OLECHAR = char16_t;
using BSTR = OLECHAR*;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

// A copy of the NUL-terminated text; null for a null text or no memory.
QM_COM_API BSTR SysAllocString(const OLECHAR* text);
// len units copied from text (NULs included); with a null text the units are
// zero-filled. Null when memory runs out or len is too large.
QM_COM_API BSTR SysAllocStringLen(const OLECHAR* text, UINT len);
// len bytes copied from bytes (zero-filled when bytes is null) with a NUL
// unit after them; the text's length in units is len / 2 (rounded down).
QM_COM_API BSTR SysAllocStringByteLen(const char* bytes, UINT len);
// Replaces *pbstr with a copy of text (text may point into *pbstr). FALSE when
// memory runs out, leaving *pbstr as it was.
QM_COM_API INT SysReAllocString(BSTR* pbstr, const OLECHAR* text);
QM_COM_API INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* text, UINT len);
QM_COM_API void SysFreeString(BSTR bstr);
QM_COM_API UINT SysStringLen(BSTR bstr);
QM_COM_API UINT SysStringByteLen(BSTR bstr);

namespace qm {
// UTF-8 <-> BSTR (the conversions of platform/base/text.h). AllocBstr throws
// std::bad_alloc when memory runs out; its result is never null.
QM_COM_API BSTR AllocBstr(std::string_view utf8);
QM_COM_API BSTR AllocBstr(std::u16string_view text);
QM_COM_API std::string BstrToUtf8(const OLECHAR* bstr);  // whole length, NULs included
QM_COM_API std::u16string_view BstrView(const OLECHAR* bstr);
}  // namespace qm

// An owning BSTR with value semantics. Text given as const char* or
// std::string is UTF-8. An empty _bstr_t may hold a null BSTR.
class QM_COM_API _bstr_t {
 public:
  _bstr_t() noexcept = default;
  _bstr_t(const char* utf8);  // NOLINT: implicit like the system's usage
  _bstr_t(const std::string& utf8);
  _bstr_t(const OLECHAR* text);
  _bstr_t(std::u16string_view text);
  // fCopy false: takes ownership of bstr.
  _bstr_t(BSTR bstr, bool fCopy);
  _bstr_t(const _bstr_t& other);
  _bstr_t(_bstr_t&& other) noexcept;
  ~_bstr_t();

  _bstr_t& operator=(const _bstr_t& other);
  _bstr_t& operator=(_bstr_t&& other) noexcept;
  _bstr_t& operator=(const char* utf8);
  _bstr_t& operator=(const OLECHAR* text);

  _bstr_t& operator+=(const _bstr_t& other);
  friend _bstr_t operator+(const _bstr_t& a, const _bstr_t& b);

  // The BSTR (may be null); stays owned by this object.
  operator const OLECHAR*() const noexcept { return m_bstr; }
  operator OLECHAR*() const noexcept { return m_bstr; }
  // The UTF-8 form, valid until this object changes or ends. Null when the
  // BSTR is null.
  operator const char*() const;

  BSTR GetBSTR() const noexcept { return m_bstr; }
  // Frees the text and answers the address of the (null) BSTR for an out argument.
  BSTR* GetAddress();
  BSTR copy() const;  // a new BSTR the caller frees
  void Attach(BSTR bstr);
  BSTR Detach() noexcept;

  unsigned int length() const noexcept { return SysStringLen(m_bstr); }
  std::string str() const { return qm::BstrToUtf8(m_bstr); }
  std::u16string wstr() const { return std::u16string(qm::BstrView(m_bstr)); }

  bool operator!() const noexcept { return length() == 0; }
  // Text comparison (a null and an empty text are equal).
  friend bool operator==(const _bstr_t& a, const _bstr_t& b) {
    return qm::BstrView(a.m_bstr) == qm::BstrView(b.m_bstr);
  }
  friend auto operator<=>(const _bstr_t& a, const _bstr_t& b) {
    return qm::BstrView(a.m_bstr) <=> qm::BstrView(b.m_bstr);
  }

 private:
  void reset(BSTR b) noexcept;
  BSTR m_bstr = nullptr;
  mutable std::string m_narrow;
  mutable bool m_narrowValid = false;
};
