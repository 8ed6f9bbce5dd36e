// Security descriptors for the named objects the components share.
//
// CShareRestrictedSD supplies the security attributes with which the named
// blocks of shared text (MMF, SharedMemory.h) are created. Its access list
// holds exactly one entry; on Linux that entry grants read and write to the
// system's group (platform/kernel/access.h), and named objects are in any
// case stored for their owner and that group only, never for everyone.
//
// CAccessAttributes (a descriptor with owner, group and access lists) and
// CAccessControlList (an access list built from allow and deny entries by
// account name or identifier) are general builders. Accounts are mapped as
// platform/kernel/security.h describes; the descriptors they build are
// records that named objects accept and do not need.
#pragma once

#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/kernel/security.h"

class CShareRestrictedSD {
 public:
  // Builds the descriptor. A failing step prints "<call>() failed with error
  // %d\n" to standard output; the object then holds no access list and
  // GetSA answers null (the creator falls back to default security).
  CShareRestrictedSD();
  virtual ~CShareRestrictedSD();
  CShareRestrictedSD(const CShareRestrictedSD&) = delete;
  CShareRestrictedSD& operator=(const CShareRestrictedSD&) = delete;

  // The attributes when the descriptor was built, else null.
  SECURITY_ATTRIBUTES* GetSA();

 protected:
  // For tests: makes build step failAtStep (1..6) fail as if the system had
  // refused it.
  explicit CShareRestrictedSD(int failAtStep);

 private:
  void build(int failAtStep);

  ACL* m_pACL = nullptr;
  SECURITY_ATTRIBUTES m_sa{};
  SECURITY_DESCRIPTOR m_sd{};
};

class CAccessAttributes {
 public:
  // Owner: the calling thread's account; discretionary list: dacl (null:
  // no restriction).
  explicit CAccessAttributes(ACL* dacl);
  virtual ~CAccessAttributes();
  CAccessAttributes(const CAccessAttributes&) = delete;
  CAccessAttributes& operator=(const CAccessAttributes&) = delete;

  // The account (at most 256 characters; null: the calling thread's user) as
  // owner. False, and nothing changed, when it cannot be looked up.
  bool SetOwner(const char* accountName = nullptr, const char* systemName = nullptr);
  // The same for the group (null: the calling thread's primary group).
  bool SetGroup(const char* accountName, const char* systemName = nullptr);
  // Set the discretionary / system access list (present, not defaulted); the
  // list stays the caller's.
  void SetDacl(ACL* acl);
  void SetSacl(ACL* acl);

  SECURITY_ATTRIBUTES* GetSA() { return &m_sa; }
  SECURITY_DESCRIPTOR* GetSD() { return &m_sd; }
  PSID GetOwner() const { return m_pOwner; }
  PSID GetGroup() const { return m_pGroup; }

  // A new identifier of the account (the caller frees it with FreeSid), or
  // null.
  static PSID LookupSid(const char* accountName, const char* systemName);
  // The world identifier S-1-1-0, made once and kept for the process.
  static PSID WorldSid();

 private:
  bool setAccount(const char* accountName, const char* systemName, bool owner);

  SECURITY_ATTRIBUTES m_sa{};
  SECURITY_DESCRIPTOR m_sd{};
  PSID m_pOwner = nullptr;
  PSID m_pGroup = nullptr;
};

class CAccessControlList {
 public:
  CAccessControlList() = default;
  virtual ~CAccessControlList();
  CAccessControlList(const CAccessControlList&) = delete;
  CAccessControlList& operator=(const CAccessControlList&) = delete;

  // Append an entry for the account; false, and nothing added, when the
  // account cannot be found.
  bool AllowAccount(const char* accountName, DWORD mask, const char* systemName = nullptr);
  bool DenyAccount(const char* accountName, DWORD mask, const char* systemName = nullptr);
  // The same with an identifier that stays the caller's; false for a null or
  // invalid one.
  bool AllowSid(PSID sid, DWORD mask);
  bool DenySid(PSID sid, DWORD mask);

  // Builds the list (revision 4): every deny entry, then every allow entry,
  // each in the order added. The list belongs to this object and replaces
  // the one built before; null when it cannot be built.
  ACL* Build();
  // The size the list needs: 8, plus per entry its identifier's length + 8.
  DWORD GetSize() const { return m_size; }

 private:
  struct Entry {
    DWORD mask;
    PSID sid;
    int kind;  // 0 allow, 1 deny
    bool owned;
  };
  bool add(PSID sid, DWORD mask, int kind, bool owned);

  std::vector<Entry> m_entries;
  ACL* m_pACL = nullptr;
  DWORD m_size = sizeof(ACL);
};
