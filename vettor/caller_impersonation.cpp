#include "vettor/caller_impersonation.h"

#include <atomic>

#include "platform/com/rpc/call_context.h"

namespace vettor {

namespace {
std::atomic<HRESULT> g_result{S_OK};
}

HRESULT CoImpersonateClient() {
  const HRESULT forced = g_result.load(std::memory_order_relaxed);
  if (FAILED(forced)) return forced;
  // The service's own code calling a member directly runs as the service.
  if (!qm::com::CurrentCaller()) return S_OK;
  return ::CoImpersonateClient();
}

void SetImpersonationResultForTest(HRESULT hr) { g_result.store(hr, std::memory_order_relaxed); }

}  // namespace vettor
