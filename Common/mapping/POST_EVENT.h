// POST_EVENT and ELEMENT: the training record as it crosses from the process
// that saw a request to the service (training channel, add channel) and on
// to the helper server that writes the training database.
//
// The layout is a wire format: byte-packed, little-endian, 8-bit texts
// NUL-terminated inside their fields, the whole record zeroed before it is
// filled. Never take the address of a member of a packed record (the doubles
// are unaligned): copy through memcpy.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

struct ELEMENT {
  char pszOrgName[32];     // element name
  char pszOrgStrVal[255];  // the element's value as text
  std::int32_t lType;      // 3: one vector position; 8192: several
  std::int32_t nDim;       // vector positions used in aMV
  double aMV[128];         // the mapped values
};

struct POST_EVENT {
  double date;                 // OLE automation date, local time
  std::int32_t lClass;         // class of the mapped event
  std::int32_t nDim;           // vector width of the mapped event
  std::int32_t nElements;      // elements used (15; 14 before the header was kept)
  std::int32_t nSecurityMode;  // 3 for the training channel
  std::int32_t nEventFrom;     // 2 web-server module, 3 log import
  char pszType[255];           // blocking-type text
  char pszServerName[255];     // the requested host
  ELEMENT aElements[15];       // slot 13 AdminConfig, slot 14 Header
};

#pragma pack(pop)

static_assert(sizeof(ELEMENT) == 1319);
static_assert(offsetof(ELEMENT, pszOrgStrVal) == 32);
static_assert(offsetof(ELEMENT, lType) == 287);
static_assert(offsetof(ELEMENT, nDim) == 291);
static_assert(offsetof(ELEMENT, aMV) == 295);
static_assert(sizeof(POST_EVENT) == 20323);
static_assert(offsetof(POST_EVENT, lClass) == 8);
static_assert(offsetof(POST_EVENT, nDim) == 12);
static_assert(offsetof(POST_EVENT, nElements) == 16);
static_assert(offsetof(POST_EVENT, nSecurityMode) == 20);
static_assert(offsetof(POST_EVENT, nEventFrom) == 24);
static_assert(offsetof(POST_EVENT, pszType) == 28);
static_assert(offsetof(POST_EVENT, pszServerName) == 283);
static_assert(offsetof(POST_EVENT, aElements) == 538);

// The number of ELEMENT slots a generator fills.
inline constexpr std::int32_t kPostEventElements = 15;
