#include "console/PolicyManager.h"

namespace Policy {
namespace {

constexpr std::int32_t kNotificationBits = 0x1 | 0x2 | 0x20 | 0x40 | 0x80 | 0x200;
constexpr std::int32_t kRestoredBits = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x80 | 0x100 | 0x200 | 0x800;
constexpr std::int32_t kKeptBits = 0x20 | 0x40;

struct SwitchState {
  bool started = false;
  bool lastInactive = false;
};
SwitchState g_switch;

}  // namespace

CPolicyManager::CPolicyManager(const CONNECTINFO* pConnectInfo) {
  m_admin.GetAdminConfig(pConnectInfo);
}

HRESULT CPolicyManager::SwitchAttemptPolicy(bool inactive) {
  if (!inactive && !g_switch.started) return S_OK;
  if (g_switch.started && g_switch.lastInactive == inactive) return S_OK;
  const std::int32_t current = m_admin.GetPolicyVal("OnIntrusionAttempt", 17);
  std::int32_t next;
  if (inactive) {
    if (!m_admin.SetAttemptOld(current)) return E_FAIL;
    next = current & kNotificationBits;
  } else {
    next = (m_admin.GetAttemptOld() & kRestoredBits) | (current & kKeptBits);
  }
  const HRESULT hr = m_admin.SetOnIntrusionAttempt(next);
  if (SUCCEEDED(hr)) g_switch = {true, inactive};
  return hr;
}

void CPolicyManager::ResetSwitchStateForTest() { g_switch = {}; }

}  // namespace Policy
