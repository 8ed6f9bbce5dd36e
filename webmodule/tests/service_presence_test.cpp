// Whether the service runs is decided inside the module's own namespace: a
// service of another installation on the same machine (a process with the
// service's name, its objects under another namespace) does not count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/testing/other_user.h"
#include "webmodule/CISAPIEventProcessor.h"
#include "webmodule/tests/module_fixture.h"

namespace {

TEST(ServicePresence, OnlyTheServiceOfTheModulesOwnNamespaceCounts) {
  EXPECT_FALSE(CISAPIEventProcessor::IsServiceRunning());
  {
    // Another installation's service: same program name, another namespace.
    std::optional<module_test::ServiceProcess> other;
    {
      const char* ns = std::getenv("QUILLMARCH_NAMESPACE");
      qm::testing::ScopedEnv elsewhere("QUILLMARCH_NAMESPACE", std::string(ns ? ns : "") + "-other");
      other.emplace();
    }
    ASSERT_TRUE(other->Started());
    EXPECT_FALSE(CISAPIEventProcessor::IsServiceRunning());
  }
  module_test::ServiceProcess own;
  ASSERT_TRUE(own.Started());
  EXPECT_TRUE(CISAPIEventProcessor::IsServiceRunning());
  own.Stop();
  EXPECT_FALSE(CISAPIEventProcessor::IsServiceRunning());
}

}  // namespace
