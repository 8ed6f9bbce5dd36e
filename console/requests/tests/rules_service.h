// A test with the service's administration class in a forked child, serving
// the built-in rules from the model proxy's block, and a client connected
// to it.
#pragma once

#include <sys/types.h>

#include <memory>

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/admin/tests/admin_test_support.h"
#include "console/policy/tests/service_process.h"
#include "console/requests/tests/published_rules.h"

class RulesServiceTest : public admin_test::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    proxy = std::make_unique<PublishedRules>();
    service = StartAdminService();
    ASSERT_GT(service, 0);
    ASSERT_EQ(client.GetAdminConfig(nullptr), S_OK);
  }
  void TearDown() override {
    StopAdminService(service);
    LoggedTest::TearDown();
  }
  // Ends the service early (a later write then fails).
  void StopService() {
    StopAdminService(service);
    service = -1;
  }

  std::unique_ptr<PublishedRules> proxy;
  pid_t service = -1;
  CIDSAdminConfig client;
};
