// This computer's names and the calling thread's user name.
//
// The computer name is NetBIOS style: the host name up to its first dot,
// upper case (ASCII), at most 15 characters. It is derived from the kernel's
// host name on every call, so every process sees the same name.
#pragma once

#include <string>

#include "platform/base/export.h"
#include "platform/base/win_types.h"

inline constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;
inline constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;

// Win32 forms. On entry *size is the buffer's size in characters. Success:
// TRUE, the name and NUL written, *size = the name's length without the NUL.
// A buffer too small: FALSE, last error ERROR_BUFFER_OVERFLOW, *size = the
// size needed including the NUL.
QM_BASE_API BOOL GetComputerNameA(char* buffer, DWORD* size);
QM_BASE_API BOOL GetComputerNameW(char16_t* buffer, DWORD* size);
// Success: *size = the length including the NUL; too small: FALSE,
// ERROR_INSUFFICIENT_BUFFER, *size = the size needed including the NUL.
QM_BASE_API BOOL GetUserNameA(char* buffer, DWORD* size);
QM_BASE_API BOOL GetUserNameW(char16_t* buffer, DWORD* size);

namespace qm {

QM_BASE_API std::string ComputerName();
// The NetBIOS name made from a host name (exposed for tests).
QM_BASE_API std::string NetBiosNameFromHost(const std::string& host);
// The DNS host name: the kernel's host name as it stands.
QM_BASE_API std::string DnsHostName();
// The account name of the calling thread's effective user; the numeric id as
// text when the account database has no entry for it.
QM_BASE_API std::string UserName();

}  // namespace qm
