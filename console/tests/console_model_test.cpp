// The snap-in in the console model: what a user sees and does, step by step.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "Common/admin/tests/fake_admin_server.h"
#include "console/IDS.h"
#include "console/IDSItemRoot.h"
#include "console/PolicyManager.h"
#include "platform/base/text.h"
#include "platform/mmc/testing/console_driver.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using admin_test::Answer;
using admin_test::RecordedCall;

// Drives the snap-in through a simulated console while a fake administration server answers and
// records its calls. SetUp installs the answer for GetConfigParam, then creates the driver over
// the snap-in data and notes the local computer's name, which the tree paths need. The tests then
// select nodes, open menus, run commands and press OK by way of the driver. They check what the
// user would see, and which activations and server calls it caused.
class InTheConsole : public admin_test::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    // The handler reads mode and protect at the time of the call, so a test can change them after
    // SetUp. For other parameters it returns the third argument as it came in, so the caller gets
    // back the value it passed.
    state->handlers["GetConfigParam"] = [this](const RecordedCall& c) {
      const std::string name = qm::Utf16ToUtf8(c.received[1].bstrVal);
      if (name == "Mode") return Answer{S_OK, _variant_t(std::int32_t{mode})};
      if (name == "Protect") return Answer{S_OK, _variant_t(std::int32_t{protect})};
      return Answer{S_OK, c.received[2]};
    };
    driver = std::make_unique<qm::mmc::testing::ConsoleDriver>(data);
    local = static_cast<CIDS*>(data.get())->Root()->Computers().front()->GetMachineName();
  }
  void TearDown() override {
    // The driver goes first, while the snap-in data and the fake server it works with still exist.
    driver.reset();
    LoggedTest::TearDown();
  }
  // The names of the recorded calls in the order they were made, so a test can compare a whole
  // sequence at once.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& c : state->calls) out.push_back(c.name);
    return out;
  }

  qm::ui::testing::UiTestEnvironment ui;
  // Declared before the activation, which is constructed from it. Both share the state, so the
  // tests can read the calls and activations directly.
  std::shared_ptr<admin_test::FakeServerState> state =
      std::make_shared<admin_test::FakeServerState>();
  admin_test::FakeActivation activation{state};
  int mode = 2, protect = 0;
  CComPtr<IComponentData> data = qm::MakeComObject<CIDS>();
  std::unique_ptr<qm::mmc::testing::ConsoleDriver> driver;
  std::string local;
};

TEST_F(InTheConsole, TheTreeShowsTheComputerAndItsFolders) {
  EXPECT_EQ(driver->ChildNames({"Quillmarch NX"}), std::vector<std::string>{local});
  EXPECT_EQ(driver->ChildNames({"Quillmarch NX", local}),
            (std::vector<std::string>{"Management", "Training Data", "Security Alert Log"}));
  EXPECT_EQ(driver->ChildNames({"Quillmarch NX", local, "Management"}),
            (std::vector<std::string>{"Services", "Policy", "Rules"}));
  EXPECT_EQ(driver->ChildNames({"Quillmarch NX", local, "Management", "Rules"}),
            (std::vector<std::string>{"Requests", "IP Addresses"}));
  // Walking the tree only lists names; it must not start the service.
  EXPECT_TRUE(state->activations.empty());
  // The lists are read from the service when they are shown.
  EXPECT_EQ(driver->Select({"Quillmarch NX", local, "Management", "Policy"}), S_OK);
  EXPECT_FALSE(state->activations.empty());
  // Cleared so that the next check proves Training Data makes its own activation and does not pass
  // on the one left by Policy.
  state->activations.clear();
  EXPECT_EQ(driver->Select({"Quillmarch NX", local, "Training Data"}), S_OK);
  EXPECT_FALSE(state->activations.empty());
}

// New Server is enabled: it brings back a computer removed from the console.
TEST_F(InTheConsole, TheRootMenuOffersAboutAndNewServer) {
  std::vector<std::u16string> names;
  std::vector<LONG> flags;
  for (const auto& entry : driver->ScopeMenu({"Quillmarch NX"})) {
    // Entries with a verb are the console's standard ones, such as Delete or Refresh, and are left
    // out so that only the snap-in's own commands are compared.
    if (entry.verb != MMC_VERB_NONE) continue;
    names.push_back(entry.name);
    // Only the grayed bit is kept, so 0 means the command is enabled whatever other flags it has.
    flags.push_back(entry.flags & MF_GRAYED);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"&About", u"New Server to Defend..."}));
  EXPECT_EQ(flags, (std::vector<LONG>{0, 0}));
}

TEST_F(InTheConsole, MonitoringActiveFromTheComputersPane) {
  mode = 2;
  ASSERT_EQ(driver->Select({"Quillmarch NX", local}), S_OK);
  const auto menu = driver->ResultMenu();
  // Stays 0 when nothing is checked, so the comparison below also fails if the menu marks no mode
  // at all.
  LONG checked = 0;
  for (const auto& entry : menu)
    if (entry.flags & MF_CHECKED) checked = entry.commandId;
  EXPECT_EQ(checked, 32807);
  // Selecting the computer and building its menu may call the server too; only the command's calls
  // belong in the sequence.
  state->calls.clear();
  ASSERT_EQ(driver->RunCommand(menu, u"Monitoring - Active"), S_OK);
  // Mode and Protect are read first: from training the saved actions would
  // come back, and this server has none saved (AttemptOld).
  EXPECT_EQ(Names(), (std::vector<std::string>{"GetConfigParam", "GetConfigParam", "SetConfigParam",
                                               "GetPolicyValue", "GetConfigParam", "SetConfigParam",
                                               "ChangeEAMode"}));
  EXPECT_TRUE(ui.pickers.messageBoxes.empty());
}

TEST_F(InTheConsole, FoldersOfferTheProductsEmptyPage) {
  // The sheet stays open after this returns, so the test can inspect its page and then close it
  // with OK.
  ASSERT_EQ(driver->OpenProperties({"Quillmarch NX", local}), S_OK);
  qm::ui::PropertySheet* sheet = driver->FrontSheet();
  ASSERT_NE(sheet, nullptr);
  ASSERT_EQ(sheet->GetPageCount(), 1);
  EXPECT_EQ(sheet->GetPage(0)->Title(), "Quillmarch NX");
  EXPECT_TRUE(driver->PressOk());
  EXPECT_EQ(driver->FrontSheet(), nullptr);
  // The Management folder has none.
  EXPECT_NE(driver->OpenProperties({"Quillmarch NX", local, "Management"}), S_OK);
  // A node without pages must not leave an empty sheet behind.
  EXPECT_EQ(driver->FrontSheet(), nullptr);
}

}  // namespace
