#include "Common/foundation/CShareRestrictedSD.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/kernel/access.h"

namespace {

class FailingSD : public CShareRestrictedSD {
 public:
  explicit FailingSD(int step) : CShareRestrictedSD(step) {}
};

// The identifier stored in an allow/deny entry.
PSID aceSid(void* ace) { return static_cast<BYTE*>(ace) + sizeof(ACE_HEADER) + sizeof(DWORD); }

DWORD aceMask(void* ace) {
  DWORD mask;
  std::memcpy(&mask, static_cast<BYTE*>(ace) + sizeof(ACE_HEADER), sizeof mask);
  return mask;
}

TEST(CShareRestrictedSD, GrantsReadWriteToTheSystemGroupOnly) {
  CShareRestrictedSD sd;
  SECURITY_ATTRIBUTES* sa = sd.GetSA();
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa->nLength, 24u);
  EXPECT_EQ(sa->bInheritHandle, FALSE);
  auto* desc = static_cast<SECURITY_DESCRIPTOR*>(sa->lpSecurityDescriptor);
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(desc->Owner, nullptr);
  EXPECT_EQ(desc->Group, nullptr);
  EXPECT_TRUE(desc->Control & SE_DACL_PRESENT);
  ACL* acl = desc->Dacl;
  ASSERT_NE(acl, nullptr);
  EXPECT_EQ(acl->AclRevision, ACL_REVISION);
  EXPECT_EQ(acl->AceCount, 1);
  PSID group = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_UNIX_AUTHORITY, 2, 2,
                                       static_cast<DWORD>(qm::kernel::SystemGroupId()), 0, 0, 0, 0,
                                       0, 0, &group));
  EXPECT_EQ(acl->AclSize, GetLengthSid(group) + 16);  // sized exactly
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(acl, 0, &ace));
  EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(aceMask(ace), GENERIC_READ | GENERIC_WRITE);
  EXPECT_TRUE(EqualSid(aceSid(ace), group));
  FreeSid(group);
}

TEST(CShareRestrictedSD, AFailedStepPrintsItsMessageAndGivesNoAttributes) {
  const char* messages[] = {
      "InitializeSecurityDescriptor() failed with error 8\n",
      "AllocateAndInitializeSid() failed with error 8\n",
      "HeapAlloc() failed with error 8\n",
      "InitializeAcl() failed with error 8\n",
      "AddAccessAllowedAce() failed with error 8\n",
      "SetSecurityDescriptorDacl() failed with error 8\n",
  };
  for (int step = 1; step <= 6; ++step) {
    testing::internal::CaptureStdout();
    FailingSD sd(step);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), messages[step - 1]);
    EXPECT_EQ(sd.GetSA(), nullptr) << step;
  }
}

TEST(CAccessControlList, DenyEntriesFirstThenAllowInOrder) {
  CAccessControlList list;
  EXPECT_EQ(list.GetSize(), 8u);
  EXPECT_FALSE(list.AllowAccount("no-such-account-qm", GENERIC_ALL));
  EXPECT_FALSE(list.AllowSid(nullptr, GENERIC_ALL));
  EXPECT_EQ(list.GetSize(), 8u);
  PSID world = CAccessAttributes::WorldSid();
  ASSERT_TRUE(list.AllowSid(world, GENERIC_READ));
  ASSERT_TRUE(list.DenyAccount("root", GENERIC_WRITE));
  ASSERT_TRUE(list.AllowAccount("Everyone", GENERIC_ALL));
  // 8 + (12 + 8) + (16 + 8) + (12 + 8)
  EXPECT_EQ(list.GetSize(), 72u);
  ACL* acl = list.Build();
  ASSERT_NE(acl, nullptr);
  EXPECT_EQ(acl->AclRevision, ACL_REVISION_DS);
  EXPECT_EQ(acl->AclSize, 72u);
  ASSERT_EQ(acl->AceCount, 3);
  struct Expected {
    BYTE type;
    DWORD mask;
  };
  const Expected expected[] = {{ACCESS_DENIED_ACE_TYPE, GENERIC_WRITE},
                               {ACCESS_ALLOWED_ACE_TYPE, GENERIC_READ},
                               {ACCESS_ALLOWED_ACE_TYPE, GENERIC_ALL}};
  for (DWORD i = 0; i < 3; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(acl, i, &ace));
    EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, expected[i].type) << i;
    EXPECT_EQ(aceMask(ace), expected[i].mask) << i;
  }
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(acl, 1, &ace));
  EXPECT_TRUE(EqualSid(aceSid(ace), world));
}

TEST(CAccessAttributes, OwnerIsTheCallerAndLookupsFailCleanly) {
  CAccessAttributes attrs(nullptr);
  PSID owner = attrs.GetOwner();
  ASSERT_NE(owner, nullptr);
  PSID expected = nullptr;
  AllocateAndInitializeSid(&SECURITY_UNIX_AUTHORITY, 2, 1, static_cast<DWORD>(::geteuid()), 0, 0, 0,
                           0, 0, 0, &expected);
  EXPECT_TRUE(EqualSid(owner, expected));
  FreeSid(expected);
  EXPECT_EQ(attrs.GetSD()->Owner, owner);
  EXPECT_TRUE(attrs.GetSD()->Control & SE_DACL_PRESENT);
  EXPECT_EQ(attrs.GetSD()->Dacl, nullptr);  // no restriction
  EXPECT_EQ(attrs.GetSA()->lpSecurityDescriptor, attrs.GetSD());

  EXPECT_FALSE(attrs.SetOwner("no-such-account-qm"));
  EXPECT_EQ(attrs.GetOwner(), owner);  // unchanged
  EXPECT_FALSE(attrs.SetOwner(std::string(257, 'a').c_str()));
  EXPECT_FALSE(attrs.SetGroup("root", "some-other-machine"));
  EXPECT_TRUE(attrs.SetGroup(nullptr));
  EXPECT_NE(attrs.GetGroup(), nullptr);
  EXPECT_EQ(CAccessAttributes::LookupSid("no-such-account-qm", nullptr), nullptr);
  EXPECT_EQ(CAccessAttributes::WorldSid(), CAccessAttributes::WorldSid());
}

}  // namespace
