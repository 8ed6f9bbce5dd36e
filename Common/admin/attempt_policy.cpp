/*
 * Cuts the alert policy to its notifications on the way into no blocking and rebuilds it from
 * AttemptOld on the way back.
 */
#include "Common/admin/attempt_policy.h"

#include "Common/admin/CIDSAdminConfig.h"

namespace attempt_policy {

bool NoBlocking(int mode, int protect) { return mode == 2 || protect == 0; }

bool StoredNoBlocking(CIDSAdminConfig& admin) {
  const int mode = admin.GetMode();
  return NoBlocking(mode, admin.GetProtect());
}

HRESULT Switch(CIDSAdminConfig& admin, bool wasNoBlocking, bool noBlocking) {
  if (wasNoBlocking == noBlocking) return S_OK;
  const std::int32_t current = admin.GetPolicyVal("OnIntrusionAttempt", 17);
  if (noBlocking) {
    // Saved before the policy is cut, so a failed save leaves it whole: 17 goes into AttemptOld,
    // then 17 & kNotifyBits = 1 stays.
    if (!admin.SetValue("AttemptOld", current)) return E_FAIL;
    return admin.SetOnIntrusionAttempt(current & kNotifyBits);
  }
  const int saved = admin.GetIntValue("AttemptOld", -1);
  if (saved < 0) return S_OK;
  return admin.SetOnIntrusionAttempt((saved & kRestoredBits) | (current & kMailAndPagerBits));
}

}  // namespace attempt_policy
