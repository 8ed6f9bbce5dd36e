#include "platform/com/bstr.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "platform/base/text.h"

namespace {

constexpr std::size_t kPrefix = sizeof(std::uint32_t);

// Allocates room for byteLen bytes and a NUL unit; writes the prefix.
BSTR allocBytes(std::size_t byteLen) {
  if (byteLen > 0x7FFFFFF0u) return nullptr;
  auto* base = static_cast<unsigned char*>(std::malloc(kPrefix + byteLen + sizeof(OLECHAR)));
  if (!base) return nullptr;
  const auto prefix = static_cast<std::uint32_t>(byteLen);
  std::memcpy(base, &prefix, kPrefix);
  auto* text = base + kPrefix;
  text[byteLen] = 0;
  text[byteLen + 1] = 0;
  return reinterpret_cast<BSTR>(text);
}

std::size_t unitsOf(const OLECHAR* text) {
  std::size_t n = 0;
  while (text[n]) ++n;
  return n;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(unitsOf(text)));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT len) {
  const std::size_t bytes = std::size_t(len) * sizeof(OLECHAR);
  BSTR b = allocBytes(bytes);
  if (!b) return nullptr;
  if (text) {
    std::memmove(b, text, bytes);
  } else {
    std::memset(b, 0, bytes);
  }
  return b;
}

BSTR SysAllocStringByteLen(const char* bytes, UINT len) {
  BSTR b = allocBytes(len);
  if (!b) return nullptr;
  if (bytes) {
    std::memcpy(b, bytes, len);
  } else {
    std::memset(b, 0, len);
  }
  return b;
}

INT SysReAllocString(BSTR* pbstr, const OLECHAR* text) {
  if (!pbstr) return FALSE;
  if (!text) {
    SysFreeString(*pbstr);
    *pbstr = nullptr;
    return TRUE;
  }
  return SysReAllocStringLen(pbstr, text, static_cast<UINT>(unitsOf(text)));
}

INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* text, UINT len) {
  if (!pbstr) return FALSE;
  BSTR fresh = SysAllocStringLen(text, len);  // copies before the old text goes
  if (!fresh) return FALSE;
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

void SysFreeString(BSTR bstr) {
  if (bstr) std::free(reinterpret_cast<unsigned char*>(bstr) - kPrefix);
}

UINT SysStringByteLen(BSTR bstr) {
  if (!bstr) return 0;
  std::uint32_t prefix;
  std::memcpy(&prefix, reinterpret_cast<unsigned char*>(bstr) - kPrefix, kPrefix);
  return prefix;
}

UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / sizeof(OLECHAR); }

namespace qm {

BSTR AllocBstr(std::u16string_view text) {
  BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (!b) throw std::bad_alloc();
  return b;
}

BSTR AllocBstr(std::string_view utf8) { return AllocBstr(std::u16string_view(Utf8ToUtf16(utf8))); }

std::u16string_view BstrView(const OLECHAR* bstr) {
  if (!bstr) return {};
  return {bstr, SysStringLen(const_cast<BSTR>(bstr))};
}

std::string BstrToUtf8(const OLECHAR* bstr) { return Utf16ToUtf8(BstrView(bstr)); }

}  // namespace qm

_bstr_t::_bstr_t(const char* utf8)
    : m_bstr(utf8 ? qm::AllocBstr(std::string_view(utf8)) : nullptr) {}
_bstr_t::_bstr_t(const std::string& utf8) : m_bstr(qm::AllocBstr(std::string_view(utf8))) {}
_bstr_t::_bstr_t(const OLECHAR* text)
    : m_bstr(text ? qm::AllocBstr(std::u16string_view(text)) : nullptr) {}
_bstr_t::_bstr_t(std::u16string_view text) : m_bstr(qm::AllocBstr(text)) {}
_bstr_t::_bstr_t(BSTR bstr, bool fCopy)
    : m_bstr(fCopy && bstr ? qm::AllocBstr(qm::BstrView(bstr)) : bstr) {}
_bstr_t::_bstr_t(const _bstr_t& other)
    : m_bstr(other.m_bstr ? qm::AllocBstr(qm::BstrView(other.m_bstr)) : nullptr) {}
_bstr_t::_bstr_t(_bstr_t&& other) noexcept : m_bstr(std::exchange(other.m_bstr, nullptr)) {
  other.m_narrowValid = false;
}
_bstr_t::~_bstr_t() { SysFreeString(m_bstr); }

void _bstr_t::reset(BSTR b) noexcept {
  if (b != m_bstr) SysFreeString(m_bstr);
  m_bstr = b;
  m_narrowValid = false;
}

_bstr_t& _bstr_t::operator=(const _bstr_t& other) {
  if (this != &other) reset(other.m_bstr ? qm::AllocBstr(qm::BstrView(other.m_bstr)) : nullptr);
  return *this;
}

_bstr_t& _bstr_t::operator=(_bstr_t&& other) noexcept {
  if (this != &other) {
    reset(std::exchange(other.m_bstr, nullptr));
    other.m_narrowValid = false;
  }
  return *this;
}

_bstr_t& _bstr_t::operator=(const char* utf8) {
  reset(utf8 ? qm::AllocBstr(std::string_view(utf8)) : nullptr);
  return *this;
}

_bstr_t& _bstr_t::operator=(const OLECHAR* text) {
  reset(text ? qm::AllocBstr(std::u16string_view(text)) : nullptr);
  return *this;
}

_bstr_t& _bstr_t::operator+=(const _bstr_t& other) {
  std::u16string joined(qm::BstrView(m_bstr));
  joined += qm::BstrView(other.m_bstr);
  reset(qm::AllocBstr(std::u16string_view(joined)));
  return *this;
}

_bstr_t operator+(const _bstr_t& a, const _bstr_t& b) {
  _bstr_t r(a);
  r += b;
  return r;
}

_bstr_t::operator const char*() const {
  if (!m_bstr) return nullptr;
  if (!m_narrowValid) {
    m_narrow = qm::BstrToUtf8(m_bstr);
    m_narrowValid = true;
  }
  return m_narrow.c_str();
}

BSTR* _bstr_t::GetAddress() {
  reset(nullptr);
  return &m_bstr;
}

BSTR _bstr_t::copy() const { return m_bstr ? qm::AllocBstr(qm::BstrView(m_bstr)) : nullptr; }

void _bstr_t::Attach(BSTR bstr) { reset(bstr); }

BSTR _bstr_t::Detach() noexcept {
  m_narrowValid = false;
  return std::exchange(m_bstr, nullptr);
}
