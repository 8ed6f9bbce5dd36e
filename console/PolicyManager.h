// The policy settings of one managed server, as far as the computer node's
// mode switch needs them: the switch of the intrusion-attempt actions
// between the active and the inactive engine.
#pragma once

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/foundation/CONNECTINFO.h"

namespace Policy {

class CPolicyManager {
 public:
  // Connects its own client to the computer (a failure is not reported;
  // later calls then fail in the client).
  explicit CPolicyManager(const CONNECTINFO* pConnectInfo);
  CPolicyManager(const CPolicyManager&) = delete;
  CPolicyManager& operator=(const CPolicyManager&) = delete;

  // true: the engine goes to training or inactive monitoring; the whole
  // OnIntrusionAttempt value is kept in AttemptOld and only the
  // notification bits stay. false: the engine goes to active monitoring;
  // the blocking bits come back from AttemptOld. Nothing happens for the
  // active direction before the process's first inactive switch, nor for
  // the direction switched to last. The result of the write.
  HRESULT SwitchAttemptPolicy(bool inactive);

  // The process's remembered direction starts afresh (tests).
  static void ResetSwitchStateForTest();

 private:
  CIDSAdminConfig m_admin;
};

}  // namespace Policy
