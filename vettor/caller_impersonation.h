// Running a call as its caller. The administration methods that act for
// their caller call CoImpersonateClient first: the runtime's mark for a call
// that came through it (authenticated, its role checked before it ran), and
// success for the service's own code calling a member directly (no current
// caller: it runs as the service).
//
// Tests make it fail with SetImpersonationResultForTest.
#pragma once

#include "platform/base/hresult.h"

namespace vettor {

// The runtime's answer, or the failure a test set.
HRESULT CoImpersonateClient();

// Makes every later CoImpersonateClient answer hr (S_OK restores success).
void SetImpersonationResultForTest(HRESULT hr);

}  // namespace vettor
