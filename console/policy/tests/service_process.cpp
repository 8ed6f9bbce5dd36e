/*
 * Passes starting and stopping the child on to admin_service, under the tests' app id.
 */
#include "console/policy/tests/service_process.h"

#include "Common/admin/tests/admin_test_support.h"
#include "vettor/tests/admin_service_process.h"

pid_t StartAdminService(bool running) { return admin_service::Start(admin_test::kAdminAppId, running); }

void StopAdminService(pid_t pid) { admin_service::Stop(pid); }
