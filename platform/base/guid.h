// GUIDs: the 16-byte identifier with the Data1..Data4 layout, random
// (version 4) creation, and the text forms the system writes:
//   "{6B29FC40-CA47-1067-B31D-00DD010662DA}"   braced, upper case (registry, class ids)
//   "6b29fc40-ca47-1067-b31d-00dd010662da"     lower-case variants, with or without braces
//   "0x40fc296b47ca6710b31d00dd010662da"       "0x" and the 16 bytes in memory order
//                                               (Data1..Data3 least significant byte first)
// The memory order is the little-endian layout of the structure on every
// host, so ids made here match ids made by the original system.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/export.h"
#include "platform/base/hresult.h"

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

constexpr bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
constexpr bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
constexpr bool IsEqualIID(REFIID a, REFIID b) { return a == b; }
constexpr bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// A new random GUID (version 4, variant 10xx). S_OK, or the HRESULT of the
// system error when no random bytes could be read.
QM_BASE_API HRESULT CoCreateGuid(GUID* out);

// Writes the braced upper-case form and its NUL into buf (at least 39 units).
// Answers the units written including the NUL, or 0 when buf is too small.
QM_BASE_API int StringFromGUID2(REFGUID guid, char16_t* buf, int cchMax);

// Parses the braced form (either case) of a class or interface id.
// CO_E_CLASSSTRING / E_INVALIDARG on a malformed text.
QM_BASE_API HRESULT CLSIDFromString(const char16_t* text, CLSID* out);
QM_BASE_API HRESULT IIDFromString(const char16_t* text, IID* out);

namespace qm {

enum class GuidFormat {
  BracedUpper,  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  BracedLower,  // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
  Upper,        // XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX
  Lower,        // xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx
};

// A new random GUID; throws std::system_error when no random bytes can be read.
QM_BASE_API GUID NewGuid();

QM_BASE_API std::string GuidToString(const GUID& guid, GuidFormat format = GuidFormat::BracedUpper);
QM_BASE_API std::u16string GuidToString16(const GUID& guid,
                                          GuidFormat format = GuidFormat::BracedUpper);

// Accepts the four forms above (hex digits of either case); false on anything
// else (surrounding blanks included).
QM_BASE_API bool ParseGuid(std::string_view text, GUID& out);
QM_BASE_API bool ParseGuid(std::u16string_view text, GUID& out);

// The 16 bytes in memory order, and back.
QM_BASE_API std::array<std::uint8_t, 16> GuidBytes(const GUID& guid);
QM_BASE_API GUID GuidFromBytes(const std::array<std::uint8_t, 16>& bytes);

// "0x" followed by the 32 lower-case hex digits of GuidBytes (34 characters).
QM_BASE_API std::string GuidToHexId(const GUID& guid);

}  // namespace qm
