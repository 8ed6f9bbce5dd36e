// Fixed-width names for the Windows integer types that cross components.
//
// The system's code keeps its own vocabulary for values that travel between
// processes and into stored records. On Linux a COM "long" is 32 bits, so
// LONG/ULONG are int32_t/uint32_t, never the platform's long.
#pragma once

#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using QWORD = std::uint64_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using UINT = std::uint32_t;
using INT = std::int32_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using BOOL = std::int32_t;
using WCHAR = char16_t;  // UTF-16 code unit; never wchar_t

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD MAX_PATH = 260;

// 64-bit counts and offsets in the two halves' record, shared by the kernel
// objects' timers and the stream interfaces. QuadPart comes first, so
// LARGE_INTEGER{n} holds n.
union LARGE_INTEGER {
  LONGLONG QuadPart;
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
};
union ULARGE_INTEGER {
  ULONGLONG QuadPart;
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
};
