#include "vettor/caller_impersonation.h"

#include <atomic>

namespace vettor {

namespace {
std::atomic<HRESULT> g_result{S_OK};
}

HRESULT CoImpersonateClient() { return g_result.load(std::memory_order_relaxed); }

void SetImpersonationResultForTest(HRESULT hr) { g_result.store(hr, std::memory_order_relaxed); }

}  // namespace vettor
