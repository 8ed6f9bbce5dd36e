#include "platform/kernel/security.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

bool isLocalSystem(const char* systemName) {
  if (systemName == nullptr || *systemName == '\0') return true;
  std::string name = systemName;
  while (!name.empty() && name[0] == '\\') name.erase(0, 1);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string shortHost = host;
  shortHost = shortHost.substr(0, shortHost.find('.'));
  return strcasecmp(name.c_str(), host) == 0 || strcasecmp(name.c_str(), shortHost.c_str()) == 0 ||
         strcasecmp(name.c_str(), "localhost") == 0 || name == ".";
}

bool lookupUser(const std::string& name, uid_t* uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  *uid = found->pw_uid;
  return true;
}

bool lookupGroup(const std::string& name, gid_t* gid) {
  std::vector<char> buf(65536);
  struct group gr {};
  struct group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found) return false;
  *gid = found->gr_gid;
  return true;
}

BOOL addAce(ACL* acl, DWORD revision, BYTE type, DWORD mask, PSID sid) {
  if (acl == nullptr || (revision != ACL_REVISION && revision != ACL_REVISION_DS)) {
    return fail(ERROR_INVALID_ACL);
  }
  if (!IsValidSid(sid)) return fail(ERROR_INVALID_SID);
  // Find the end of the existing entries.
  auto* base = reinterpret_cast<BYTE*>(acl);
  std::size_t used = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    ACE_HEADER h;
    std::memcpy(&h, base + used, sizeof h);
    used += h.AceSize;
  }
  DWORD sidLength = GetLengthSid(sid);
  std::size_t aceSize = sizeof(ACE_HEADER) + sizeof(DWORD) + sidLength;
  if (used + aceSize > acl->AclSize) return fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  ACE_HEADER h{type, 0, static_cast<WORD>(aceSize)};
  std::memcpy(base + used, &h, sizeof h);
  std::memcpy(base + used + sizeof h, &mask, sizeof mask);
  std::memcpy(base + used + sizeof h + sizeof mask, sid, sidLength);
  ++acl->AceCount;
  if (revision > acl->AclRevision) acl->AclRevision = static_cast<BYTE>(revision);
  return TRUE;
}

}  // namespace

BOOL InitializeSecurityDescriptor(SECURITY_DESCRIPTOR* sd, DWORD revision) {
  if (sd == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (revision != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_INVALID_PARAMETER);
  std::memset(sd, 0, sizeof *sd);
  sd->Revision = static_cast<BYTE>(revision);
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR* sd, BOOL present, ACL* dacl, BOOL defaulted) {
  if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
    return fail(ERROR_INVALID_SECURITY_DESCR);
  }
  sd->Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  if (present) sd->Control |= SE_DACL_PRESENT;
  if (present && defaulted) sd->Control |= SE_DACL_DEFAULTED;
  sd->Dacl = present ? dacl : nullptr;
  return TRUE;
}

BOOL SetSecurityDescriptorSacl(SECURITY_DESCRIPTOR* sd, BOOL present, ACL* sacl, BOOL defaulted) {
  if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
    return fail(ERROR_INVALID_SECURITY_DESCR);
  }
  sd->Control &= static_cast<WORD>(~(SE_SACL_PRESENT | SE_SACL_DEFAULTED));
  if (present) sd->Control |= SE_SACL_PRESENT;
  if (present && defaulted) sd->Control |= SE_SACL_DEFAULTED;
  sd->Sacl = present ? sacl : nullptr;
  return TRUE;
}

BOOL SetSecurityDescriptorOwner(SECURITY_DESCRIPTOR* sd, PSID owner, BOOL defaulted) {
  if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
    return fail(ERROR_INVALID_SECURITY_DESCR);
  }
  sd->Owner = owner;
  sd->Control =
      static_cast<WORD>((sd->Control & ~SE_OWNER_DEFAULTED) | (defaulted ? SE_OWNER_DEFAULTED : 0));
  return TRUE;
}

BOOL SetSecurityDescriptorGroup(SECURITY_DESCRIPTOR* sd, PSID group, BOOL defaulted) {
  if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
    return fail(ERROR_INVALID_SECURITY_DESCR);
  }
  sd->Group = group;
  sd->Control =
      static_cast<WORD>((sd->Control & ~SE_GROUP_DEFAULTED) | (defaulted ? SE_GROUP_DEFAULTED : 0));
  return TRUE;
}

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0,
                              DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                              PSID* sid) {
  if (authority == nullptr || sid == nullptr || count == 0 || count > 8) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  std::size_t length = 8 + 4u * count;
  auto* p = static_cast<BYTE*>(std::calloc(1, length));
  if (p == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
  p[0] = SID_REVISION;
  p[1] = count;
  std::memcpy(p + 2, authority->Value, 6);
  std::memcpy(p + 8, subs, 4u * count);
  *sid = p;
  return TRUE;
}

void* FreeSid(PSID sid) {
  std::free(sid);
  return nullptr;
}

BOOL IsValidSid(PSID sid) {
  if (sid == nullptr) return FALSE;
  const auto* p = static_cast<const BYTE*>(sid);
  return p[0] == SID_REVISION && p[1] <= SID_MAX_SUB_AUTHORITIES ? TRUE : FALSE;
}

DWORD GetLengthSid(PSID sid) {
  if (!IsValidSid(sid)) return 0;
  return 8 + 4u * static_cast<const BYTE*>(sid)[1];
}

BOOL EqualSid(PSID a, PSID b) {
  if (!IsValidSid(a) || !IsValidSid(b)) return FALSE;
  DWORD la = GetLengthSid(a);
  return la == GetLengthSid(b) && std::memcmp(a, b, la) == 0 ? TRUE : FALSE;
}

BOOL InitializeAcl(ACL* acl, DWORD length, DWORD revision) {
  if (acl == nullptr || length < sizeof(ACL) || length > 0xFFFF) {
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  if (revision != ACL_REVISION && revision != ACL_REVISION_DS) return fail(ERROR_INVALID_PARAMETER);
  acl->AclRevision = static_cast<BYTE>(revision);
  acl->Sbz1 = 0;
  acl->AclSize = static_cast<WORD>(length);
  acl->AceCount = 0;
  acl->Sbz2 = 0;
  return TRUE;
}

BOOL AddAccessAllowedAce(ACL* acl, DWORD revision, DWORD mask, PSID sid) {
  return addAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, mask, sid);
}

BOOL AddAccessDeniedAce(ACL* acl, DWORD revision, DWORD mask, PSID sid) {
  return addAce(acl, revision, ACCESS_DENIED_ACE_TYPE, mask, sid);
}

BOOL GetAce(const ACL* acl, DWORD index, void** ace) {
  if (acl == nullptr || ace == nullptr || index >= acl->AceCount) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  auto* base = reinterpret_cast<BYTE*>(const_cast<ACL*>(acl));
  std::size_t at = sizeof(ACL);
  for (DWORD i = 0; i < index; ++i) {
    ACE_HEADER h;
    std::memcpy(&h, base + at, sizeof h);
    at += h.AceSize;
  }
  *ace = base + at;
  return TRUE;
}

BOOL LookupAccountName(const char* systemName, const char* accountName, PSID sid, DWORD* sidSize,
                       char* domain, DWORD* domainSize, SID_NAME_USE* use) {
  if (accountName == nullptr || sidSize == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (!isLocalSystem(systemName)) return fail(ERROR_NONE_MAPPED);
  std::string name = accountName;
  std::size_t slash = name.find('\\');
  if (slash != std::string::npos) name = name.substr(slash + 1);  // "MACHINE\name"
  SID_IDENTIFIER_AUTHORITY authority;
  DWORD subs[2] = {0, 0};
  BYTE count;
  SID_NAME_USE kind;
  uid_t uid;
  gid_t gid;
  if (strcasecmp(name.c_str(), "Everyone") == 0) {
    authority = SECURITY_WORLD_SID_AUTHORITY;
    subs[0] = SECURITY_WORLD_RID;
    count = 1;
    kind = SidTypeWellKnownGroup;
  } else if (lookupUser(name, &uid)) {
    authority = SECURITY_UNIX_AUTHORITY;
    subs[0] = 1;
    subs[1] = uid;
    count = 2;
    kind = SidTypeUser;
  } else if (lookupGroup(name, &gid)) {
    authority = SECURITY_UNIX_AUTHORITY;
    subs[0] = 2;
    subs[1] = gid;
    count = 2;
    kind = SidTypeGroup;
  } else {
    return fail(ERROR_NONE_MAPPED);
  }
  DWORD needed = 8 + 4u * count;
  if (sid == nullptr || *sidSize < needed) {
    *sidSize = needed;
    if (domainSize != nullptr) *domainSize = 1;
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  auto* p = static_cast<BYTE*>(sid);
  p[0] = SID_REVISION;
  p[1] = count;
  std::memcpy(p + 2, authority.Value, 6);
  std::memcpy(p + 8, subs, 4u * count);
  *sidSize = needed;
  if (domain != nullptr && domainSize != nullptr && *domainSize > 0) domain[0] = '\0';
  if (domainSize != nullptr) *domainSize = 0;
  if (use != nullptr) *use = kind;
  return TRUE;
}
