// Security identifiers, access lists and security descriptors, in the shape
// the system's descriptor builders are written in.
//
// On Linux these are records only: named objects are always stored for the
// owner and the system's group (platform/kernel/access.h) whatever
// descriptor a creator passes. The records still follow the binary layout of
// their Windows counterparts (an access list is a header followed by its
// entries, each entry a header, a mask and an identifier), so size
// computations in the system's code hold.
//
// Accounts map onto identifiers as follows:
//   "Everyone"            S-1-1-0 (the world)
//   a local user          S-1-22-1-<uid>
//   a local group         S-1-22-2-<gid>
// Only the local machine is asked: a system name other than null, "" or
// this host's name fails with ERROR_NONE_MAPPED.
#pragma once

#include <cstddef>

#include "platform/base/hresult.h"
#include "platform/base/win_types.h"
#include "platform/kernel/export.h"

using PSID = void*;

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};

// The fixed start of an identifier; SubAuthorityCount 32-bit values follow.
struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
};

inline constexpr BYTE SID_REVISION = 1;
inline constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
inline constexpr DWORD SECURITY_MAX_SID_SIZE = 68;
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
// Unix users (S-1-22-1-uid) and groups (S-1-22-2-gid).
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_UNIX_AUTHORITY = {{0, 0, 0, 0, 0, 22}};
inline constexpr DWORD SECURITY_WORLD_RID = 0;

struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
static_assert(sizeof(ACL) == 8);

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};

// An allow or deny entry: header, mask, then the identifier from SidStart.
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  DWORD Mask;
  DWORD SidStart;
};
using ACCESS_DENIED_ACE = ACCESS_ALLOWED_ACE;

inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
inline constexpr DWORD ACL_REVISION = 2;
inline constexpr DWORD ACL_REVISION_DS = 4;

inline constexpr WORD SE_OWNER_DEFAULTED = 0x0001;
inline constexpr WORD SE_GROUP_DEFAULTED = 0x0002;
inline constexpr WORD SE_DACL_PRESENT = 0x0004;
inline constexpr WORD SE_DACL_DEFAULTED = 0x0008;
inline constexpr WORD SE_SACL_PRESENT = 0x0010;
inline constexpr WORD SE_SACL_DEFAULTED = 0x0020;
inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;

// An absolute descriptor: it points at identifiers and lists it does not own.
struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  PSID Owner;
  PSID Group;
  ACL* Sacl;
  ACL* Dacl;
};

enum SID_NAME_USE : int { SidTypeUser = 1, SidTypeGroup = 2, SidTypeWellKnownGroup = 5 };

QM_KERNEL_API BOOL InitializeSecurityDescriptor(SECURITY_DESCRIPTOR* sd, DWORD revision);
QM_KERNEL_API BOOL SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR* sd, BOOL present, ACL* dacl,
                                             BOOL defaulted);
QM_KERNEL_API BOOL SetSecurityDescriptorSacl(SECURITY_DESCRIPTOR* sd, BOOL present, ACL* sacl,
                                             BOOL defaulted);
QM_KERNEL_API BOOL SetSecurityDescriptorOwner(SECURITY_DESCRIPTOR* sd, PSID owner, BOOL defaulted);
QM_KERNEL_API BOOL SetSecurityDescriptorGroup(SECURITY_DESCRIPTOR* sd, PSID group, BOOL defaulted);

// Allocates an identifier with count (1..8) sub-authorities; free it with
// FreeSid.
QM_KERNEL_API BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count,
                                            DWORD s0, DWORD s1, DWORD s2, DWORD s3, DWORD s4,
                                            DWORD s5, DWORD s6, DWORD s7, PSID* sid);
QM_KERNEL_API void* FreeSid(PSID sid);
QM_KERNEL_API BOOL IsValidSid(PSID sid);
QM_KERNEL_API DWORD GetLengthSid(PSID sid);  // 8 + 4 per sub-authority
QM_KERNEL_API BOOL EqualSid(PSID a, PSID b);

QM_KERNEL_API BOOL InitializeAcl(ACL* acl, DWORD length, DWORD revision);
// Appends an entry; ERROR_ALLOTTED_SPACE_EXCEEDED when the list is full.
QM_KERNEL_API BOOL AddAccessAllowedAce(ACL* acl, DWORD revision, DWORD mask, PSID sid);
QM_KERNEL_API BOOL AddAccessDeniedAce(ACL* acl, DWORD revision, DWORD mask, PSID sid);
// The index-th entry of the list, or FALSE.
QM_KERNEL_API BOOL GetAce(const ACL* acl, DWORD index, void** ace);

// Looks an account up (see the mapping above). Call with sid null and
// *sidSize 0 to learn the size (ERROR_INSUFFICIENT_BUFFER). domain may be
// null with *domainSize 0.
QM_KERNEL_API BOOL LookupAccountName(const char* systemName, const char* accountName, PSID sid,
                                     DWORD* sidSize, char* domain, DWORD* domainSize,
                                     SID_NAME_USE* use);
inline BOOL LookupAccountNameA(const char* systemName, const char* accountName, PSID sid,
                               DWORD* sidSize, char* domain, DWORD* domainSize, SID_NAME_USE* use) {
  return LookupAccountName(systemName, accountName, sid, sidSize, domain, domainSize, use);
}
