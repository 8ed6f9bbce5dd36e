// The policy manager against the service's own administration class in
// another process, over the local socket: what it writes is read back from
// the server's settings.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Common/admin/tests/admin_test_support.h"
#include "console/PolicyManager.h"
#include "platform/ui/testing/scripted_host.h"
#include "console/policy/tests/service_process.h"

namespace {

using namespace Policy;

// Gives each test a server process of its own, so settings written by one test do not reach the
// next.
class PolicyService : public admin_test::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    service = std::make_unique<ServiceProcess>();
    // Stops the test here when the child could not be started; the managers below would have
    // nothing to talk to.
    ASSERT_TRUE(service->ready());
  }
  void TearDown() override {
    // The child is ended before the base class takes down its own set-up, the reverse of the order
    // in SetUp.
    service.reset();
    LoggedTest::TearDown();
  }

  std::unique_ptr<ServiceProcess> service;
  qm::ui::testing::UiTestEnvironment ui;
  CONNECTINFO local;
};

TEST_F(PolicyService, WrittenValuesAreReadBackFromTheServer) {
  {
    // The inner scope ends this manager before the second one loads, so the later checks cannot be
    // met from its members.
    CPolicyManager m(&local);
    m.Load();
    // What a freshly started server reports. The values written below differ from these three, so
    // a write that got lost would show.
    EXPECT_EQ(m.MaxTrainingRecords, 200);
    EXPECT_EQ(m.OnIntrusionAttempt, 17);
    EXPECT_EQ(m.MultipartLimit, 10240u);
    auto change = std::make_unique<PolicyChange>();
    change->row = 0;
    change->settings = std::make_unique<ThreatManagementSettings>();
    ThreatManagementSettings& s = *change->settings;
    s.flags = 0x8A3;
    s.NotifyFilter = 6;
    s.SMTPServer = "smtp.example";
    s.NotifyEmail = "a@example;b@example";
    s.PagerCarrier = 1;
    s.BASCount = 9999;
    s.BASTimeDiff = 30;
    s.BASLimit = 48;
    s.BASNotify = 1;
    s.NetSendNotify = "alpha;beta";
    s.MultipartLimit = 2048;
    s.HTTPS_PCI = false;
    EXPECT_EQ(m.UpdatePolicy(std::move(change)), S_OK);
    auto duration = std::make_unique<PolicyChange>();
    duration->row = 1;
    duration->value = 500;
    EXPECT_EQ(m.UpdatePolicy(std::move(duration)), S_OK);
  }
  // A new manager starts without the written values and has to fetch them from the server.
  CPolicyManager again(&local);
  again.Load();
  EXPECT_EQ(again.OnIntrusionAttempt, 0x8A3);
  EXPECT_EQ(again.NotifyFilter, 6);
  EXPECT_EQ(again.SMTPServer, "smtp.example");
  EXPECT_EQ(again.NotifyEmail, "a@example;b@example");
  EXPECT_EQ(again.PagerCarrier, 1);
  EXPECT_EQ(again.BASCount, 9999);
  EXPECT_EQ(again.BASTimeDiff, 30);
  EXPECT_EQ(again.BASLimit, 48);
  EXPECT_EQ(again.BASNotify, 1u);
  EXPECT_EQ(again.NetSendNotify, "alpha;beta");
  EXPECT_EQ(again.MultipartLimit, 2048u);
  EXPECT_FALSE(again.HTTPS_PCI);
  EXPECT_EQ(again.MaxTrainingRecords, 500);
  std::string summary;
  again.GetPolicyDescription(1, summary);
  EXPECT_EQ(summary, "500 Events");
  EXPECT_TRUE(ui.pickers.messageBoxes.empty());
}

// Switching one way stores the old flags and reduces 0xFFF to 0x2E3, dropping 0xD1C. Before
// switching back the test clears 0x20, leaving 0x2C3. The result is 0xBDF: 0x91C returns from the
// stored flags, while 0x20 stays clear although the stored value has it, so a change made in
// between survives.
TEST_F(PolicyService, TheModeSwitchRoundTripsOnTheServer) {
  CPolicyManager m(&local);
  ASSERT_EQ(m.Service().SetOnIntrusionAttempt(0xFFF), S_OK);
  EXPECT_EQ(m.SwitchAttemptPolicy(false, true), S_OK);
  EXPECT_EQ(m.Service().GetPolicyVal("OnIntrusionAttempt", 17), 0x2E3);
  EXPECT_EQ(m.Service().GetAttemptOld(), 0xFFF);
  ASSERT_EQ(m.Service().SetOnIntrusionAttempt(0x2E3 & ~0x20), S_OK);
  EXPECT_EQ(m.SwitchAttemptPolicy(true, false), S_OK);
  EXPECT_EQ(m.Service().GetPolicyVal("OnIntrusionAttempt", 17), 0xB9F | 0x40);
}

}  // namespace
