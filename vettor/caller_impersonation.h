// Running a call as its caller. The administration methods that act for
// their caller call CoImpersonateClient first; on Linux the RPC runtime has
// already authenticated the caller and checked its role before the call
// runs (platform/com/dispatch.h, DispatchGate), so taking on the caller's
// identity succeeds for every call that got this far, and for calls made
// inside the service (no current caller).
//
// Tests make it fail with SetImpersonationResultForTest.
#pragma once

#include "platform/base/hresult.h"

namespace vettor {

// S_OK, or the failure a test set.
HRESULT CoImpersonateClient();

// Makes every later CoImpersonateClient answer hr (S_OK restores success).
void SetImpersonationResultForTest(HRESULT hr);

}  // namespace vettor
