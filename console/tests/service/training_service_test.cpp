// The Training Data node in the console model against the service's own
// administration class in another process: the vectors of the service's
// training database, newest first, and a reclassification that the server
// carries out.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "console/EventDialog.h"
#include "console/IDS.h"
#include "console/IDSItemRoot.h"
#include "console/policy/tests/service_process.h"
#include "console/tests/fake_resolver.h"
#include "console/tests/training_db.h"
#include "platform/mmc/testing/console_driver.h"
#include "platform/ui/controls.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

class TrainingService : public admin_test::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    // The vectors are in the service's database before it starts.
    db = std::make_unique<training_test::TrainingDatabase>(std::make_shared<admin_test::FakeServerState>(),
                                                           "RMDB");
    db->AddVector(1, 0, "/first");
    db->AddVector(1, 0, "/second");
    db->AddVector(0, 0, "/third");
    pid = StartAdminService();
    ASSERT_GT(pid, 0);
  }
  void TearDown() override {
    EXPECT_TRUE(console_test::FakeResolver::WaitForLookups());
    driver.reset();
    StopAdminService(pid);
    LoggedTest::TearDown();
  }

  pid_t pid = -1;
  std::unique_ptr<training_test::TrainingDatabase> db;
  qm::ui::testing::UiTestEnvironment ui;
  console_test::FakeResolver resolver;
  CComPtr<IComponentData> data = qm::MakeComObject<CIDS>();
  std::unique_ptr<qm::mmc::testing::ConsoleDriver> driver;
};

TEST_F(TrainingService, TheListShowsTheServersVectorsAndAReclassificationReachesIt) {
  driver = std::make_unique<qm::mmc::testing::ConsoleDriver>(data);
  const std::string local = static_cast<CIDS*>(data.get())->Root()->Computers().front()->GetMachineName();
  ASSERT_EQ(driver->Select({"Quillmarch NX", local, "Training Data"}), S_OK);
  const auto rows = driver->ShowRows(0, 10);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][2], u"/third");
  EXPECT_EQ(rows[1][2], u"/second");
  EXPECT_EQ(rows[2][2], u"/first");

  // The second vector, untrusted, becomes trusted from its details.
  ui.host.Script(151, [](qm::ui::Dialog& d) {
    EXPECT_EQ(IsDlgButtonChecked(d.hwnd(), IDC_EVENT_UNTRUSTED), static_cast<UINT>(BST_CHECKED));
    d.Item<qm::ui::Button>(IDC_EVENT_TRUSTED)->UserClick();
    d.Item<qm::ui::Button>(IDOK)->UserClick();
  });
  ui.host.Script(150, [](qm::ui::Dialog& d) { d.Item<qm::ui::Button>(IDOK)->UserClick(); });
  ASSERT_EQ(driver->DoubleClick(1), S_OK);
  EXPECT_TRUE(ui.host.Unended().empty());
  EXPECT_EQ(db->Dist(2), 0);
  EXPECT_EQ(db->Dist(1), 1);
  EXPECT_TRUE(ui.pickers.messageBoxes.empty());
}

}  // namespace
