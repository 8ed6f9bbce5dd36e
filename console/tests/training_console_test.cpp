// The Training Data node in the console model: the list a user sees, and a
// double-click that opens an event and reclassifies it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "console/EventDialog.h"
#include "console/IDS.h"
#include "console/IDSItemRoot.h"
#include "console/tests/fake_resolver.h"
#include "console/tests/training_db.h"
#include "platform/base/text.h"
#include "platform/mmc/testing/console_driver.h"
#include "platform/ui/controls.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using admin_test::Answer;
using admin_test::RecordedCall;

// Runs the snap-in through the console driver against a fake server, so a test covers the path
// from tree selection to the database row. LoggedTest's own set-up runs first and its tear-down
// last.
class TrainingInTheConsole : public admin_test::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    // "Mode" is answered with 1, which is monitoring; any other parameter gets back the third
    // argument of its call.
    state->handlers["GetConfigParam"] = [](const RecordedCall& c) {
      const bool mode = qm::Utf16ToUtf8(c.received[1].bstrVal) == "Mode";
      return Answer{S_OK, mode ? _variant_t(std::int32_t{1}) : c.received[2]};
    };
    driver = std::make_unique<qm::mmc::testing::ConsoleDriver>(data);
    local = static_cast<CIDS*>(data.get())->Root()->Computers().front()->GetMachineName();
  }
  void TearDown() override {
    // Outstanding lookups are waited for before the driver goes, while the resolver still exists.
    EXPECT_TRUE(console_test::FakeResolver::WaitForLookups());
    driver.reset();
    LoggedTest::TearDown();
  }

  qm::ui::testing::UiTestEnvironment ui;
  // Declared ahead of activation and db, which are both constructed from it.
  std::shared_ptr<admin_test::FakeServerState> state = std::make_shared<admin_test::FakeServerState>();
  admin_test::FakeActivation activation{state};
  training_test::TrainingDatabase db{state};
  console_test::FakeResolver resolver;
  CComPtr<IComponentData> data = qm::MakeComObject<CIDS>();
  std::unique_ptr<qm::mmc::testing::ConsoleDriver> driver;
  std::string local;
};

TEST_F(TrainingInTheConsole, NewestFirstAndADoubleClickReclassifies) {
  // Each vector is dated one minute after the one before, so id 2 becomes row 0 and id 1 row 1.
  db.AddVector(0, 0, "/older");  // id 1
  db.AddVector(1, 0, "/newer");  // id 2
  ASSERT_EQ(driver->Select({"Quillmarch NX", local, "Training Data"}), S_OK);
  const auto rows = driver->ShowRows(0, 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][2], u"/newer");
  EXPECT_EQ(rows[1][2], u"/older");

  // The scripts must be queued before the double-click, because the dialogs open and close inside
  // that call: 151 is the event, 150 the retrain prompt.
  ui.host.Script(151, [&](qm::ui::Dialog& d) {
    // The closing \r makes the match cover the whole target, not just its beginning.
    EXPECT_NE(qm::ui::WindowText(GetDlgItem(d.hwnd(), IDC_EVENT_DESCRIPTION)).find("Target URL:\t/newer\r"),
              std::string::npos);
    d.Item<qm::ui::Button>(IDC_EVENT_TRUSTED)->UserClick();
    d.Item<qm::ui::Button>(IDOK)->UserClick();
  });
  ui.host.Script(150, [](qm::ui::Dialog& d) { d.Item<qm::ui::Button>(IDOK)->UserClick(); });
  ASSERT_EQ(driver->DoubleClick(0), S_OK);
  EXPECT_EQ(db.Dist(2), 0);
  EXPECT_EQ(db.Dist(1), 0);
  EXPECT_EQ(training_test::CountCalls(*state, "ChangeEAMode"), 1);  // monitoring, box checked
  EXPECT_TRUE(ui.host.Unended().empty());
  ASSERT_TRUE(console_test::FakeResolver::WaitForLookups());
  EXPECT_EQ(resolver.script.Calls(), std::vector<std::string>{"ResolveDNS 10.0.0.3"});
}

}  // namespace
