#include "Common/foundation/CShareRestrictedSD.h"

#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/machine_names.h"
#include "platform/kernel/access.h"

namespace {

// Step n of the descriptor build fails when asked to (tests) or when the
// call failed.
bool stepFailed(bool callOk, int step, int failAtStep) {
  if (step == failAtStep) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return true;
  }
  return !callOk;
}

constexpr std::size_t kMaxAccountName = 256;

}  // namespace

// ---------------------------------------------------------------------------
// CShareRestrictedSD
// ---------------------------------------------------------------------------

CShareRestrictedSD::CShareRestrictedSD() { build(0); }

CShareRestrictedSD::CShareRestrictedSD(int failAtStep) { build(failAtStep); }

void CShareRestrictedSD::build(int failAtStep) {
  m_sa.nLength = sizeof(SECURITY_ATTRIBUTES);
  m_sa.lpSecurityDescriptor = &m_sd;
  m_sa.bInheritHandle = FALSE;

  PSID groupSid = nullptr;
  bool ok = false;
  do {
    if (stepFailed(InitializeSecurityDescriptor(&m_sd, SECURITY_DESCRIPTOR_REVISION), 1,
                   failAtStep)) {
      std::printf("InitializeSecurityDescriptor() failed with error %d\n",
                  static_cast<int>(GetLastError()));
      break;
    }
    // The system's group: S-1-22-2-<gid>.
    if (stepFailed(AllocateAndInitializeSid(&SECURITY_UNIX_AUTHORITY, 2, 2,
                                            static_cast<DWORD>(qm::kernel::SystemGroupId()), 0, 0,
                                            0, 0, 0, 0, &groupSid),
                   2, failAtStep)) {
      std::printf("AllocateAndInitializeSid() failed with error %d\n",
                  static_cast<int>(GetLastError()));
      break;
    }
    const DWORD size = GetLengthSid(groupSid) + 16;
    m_pACL = static_cast<ACL*>(std::calloc(1, size));
    if (stepFailed(m_pACL != nullptr, 3, failAtStep)) {
      if (m_pACL == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      std::printf("HeapAlloc() failed with error %d\n", static_cast<int>(GetLastError()));
      break;
    }
    if (stepFailed(InitializeAcl(m_pACL, size, ACL_REVISION), 4, failAtStep)) {
      std::printf("InitializeAcl() failed with error %d\n", static_cast<int>(GetLastError()));
      break;
    }
    if (stepFailed(
            AddAccessAllowedAce(m_pACL, ACL_REVISION, GENERIC_READ | GENERIC_WRITE, groupSid), 5,
            failAtStep)) {
      std::printf("AddAccessAllowedAce() failed with error %d\n", static_cast<int>(GetLastError()));
      break;
    }
    if (stepFailed(SetSecurityDescriptorDacl(&m_sd, TRUE, m_pACL, FALSE), 6, failAtStep)) {
      std::printf("SetSecurityDescriptorDacl() failed with error %d\n",
                  static_cast<int>(GetLastError()));
      break;
    }
    ok = true;
  } while (false);
  std::fflush(stdout);
  if (groupSid != nullptr) FreeSid(groupSid);
  if (!ok) {
    std::free(m_pACL);
    m_pACL = nullptr;
  }
}

CShareRestrictedSD::~CShareRestrictedSD() { std::free(m_pACL); }

SECURITY_ATTRIBUTES* CShareRestrictedSD::GetSA() { return m_pACL != nullptr ? &m_sa : nullptr; }

// ---------------------------------------------------------------------------
// CAccessAttributes
// ---------------------------------------------------------------------------

CAccessAttributes::CAccessAttributes(ACL* dacl) {
  std::memset(&m_sa, 0, sizeof m_sa);
  m_sa.nLength = sizeof(SECURITY_ATTRIBUTES);
  InitializeSecurityDescriptor(&m_sd, SECURITY_DESCRIPTOR_REVISION);
  SetOwner(nullptr, nullptr);
  SetDacl(dacl);
}

CAccessAttributes::~CAccessAttributes() {
  if (m_pOwner != nullptr) FreeSid(m_pOwner);
  if (m_pGroup != nullptr) FreeSid(m_pGroup);
}

bool CAccessAttributes::setAccount(const char* accountName, const char* systemName, bool owner) {
  std::string name;
  if (accountName != nullptr) {
    if (std::strlen(accountName) > kMaxAccountName) return false;
    name = accountName;
  } else if (owner) {
    char user[kMaxAccountName + 1];
    DWORD size = sizeof user;
    if (!GetUserNameA(user, &size)) return false;
    name = user;
  } else {
    std::vector<char> buf(65536);
    struct group entry {};
    struct group* g = nullptr;
    if (::getgrgid_r(::getegid(), &entry, buf.data(), buf.size(), &g) != 0 || g == nullptr) {
      return false;
    }
    name = g->gr_name;
  }
  PSID sid = LookupSid(name.c_str(), systemName);
  if (sid == nullptr) return false;
  PSID& slot = owner ? m_pOwner : m_pGroup;
  if (slot != nullptr) FreeSid(slot);
  slot = sid;
  if (owner) {
    SetSecurityDescriptorOwner(&m_sd, sid, FALSE);
  } else {
    SetSecurityDescriptorGroup(&m_sd, sid, FALSE);
  }
  return true;
}

bool CAccessAttributes::SetOwner(const char* accountName, const char* systemName) {
  return setAccount(accountName, systemName, true);
}

bool CAccessAttributes::SetGroup(const char* accountName, const char* systemName) {
  return setAccount(accountName, systemName, false);
}

void CAccessAttributes::SetDacl(ACL* acl) {
  SetSecurityDescriptorDacl(&m_sd, TRUE, acl, FALSE);
  m_sa.lpSecurityDescriptor = &m_sd;
}

void CAccessAttributes::SetSacl(ACL* acl) {
  SetSecurityDescriptorSacl(&m_sd, TRUE, acl, FALSE);
  m_sa.lpSecurityDescriptor = &m_sd;
}

PSID CAccessAttributes::LookupSid(const char* accountName, const char* systemName) {
  DWORD sidSize = 0;
  DWORD domainSize = 0;
  SID_NAME_USE use;
  if (LookupAccountNameA(systemName, accountName, nullptr, &sidSize, nullptr, &domainSize, &use) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return nullptr;
  }
  PSID sid = std::calloc(1, sidSize);
  if (sid == nullptr) return nullptr;
  std::string domain(domainSize + 1, '\0');
  domainSize = static_cast<DWORD>(domain.size());
  if (!LookupAccountNameA(systemName, accountName, sid, &sidSize, domain.data(), &domainSize,
                          &use)) {
    std::free(sid);
    return nullptr;
  }
  return sid;
}

PSID CAccessAttributes::WorldSid() {
  static PSID world = [] {
    PSID sid = nullptr;
    AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0,
                             0, &sid);
    return sid;
  }();
  return world;
}

// ---------------------------------------------------------------------------
// CAccessControlList
// ---------------------------------------------------------------------------

CAccessControlList::~CAccessControlList() {
  for (Entry& e : m_entries) {
    if (e.owned) FreeSid(e.sid);
  }
  std::free(m_pACL);
}

bool CAccessControlList::add(PSID sid, DWORD mask, int kind, bool owned) {
  if (sid == nullptr || !IsValidSid(sid)) {
    if (owned && sid != nullptr) FreeSid(sid);
    return false;
  }
  m_entries.push_back(Entry{mask, sid, kind, owned});
  m_size += GetLengthSid(sid) + 8;
  return true;
}

bool CAccessControlList::AllowAccount(const char* accountName, DWORD mask, const char* systemName) {
  return add(CAccessAttributes::LookupSid(accountName, systemName), mask, 0, true);
}

bool CAccessControlList::DenyAccount(const char* accountName, DWORD mask, const char* systemName) {
  return add(CAccessAttributes::LookupSid(accountName, systemName), mask, 1, true);
}

bool CAccessControlList::AllowSid(PSID sid, DWORD mask) { return add(sid, mask, 0, false); }

bool CAccessControlList::DenySid(PSID sid, DWORD mask) { return add(sid, mask, 1, false); }

ACL* CAccessControlList::Build() {
  std::free(m_pACL);
  m_pACL = static_cast<ACL*>(std::calloc(1, m_size));
  if (m_pACL == nullptr) return nullptr;
  bool ok = InitializeAcl(m_pACL, m_size, ACL_REVISION_DS) != FALSE;
  for (int kind : {1, 0}) {
    for (const Entry& e : m_entries) {
      if (!ok || e.kind != kind) continue;
      ok = (kind == 1 ? AddAccessDeniedAce(m_pACL, ACL_REVISION_DS, e.mask, e.sid)
                      : AddAccessAllowedAce(m_pACL, ACL_REVISION_DS, e.mask, e.sid)) != FALSE;
    }
  }
  if (!ok) {
    std::free(m_pACL);
    m_pACL = nullptr;
  }
  return m_pACL;
}
