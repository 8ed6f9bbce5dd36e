// The Services node against the recording console and a recording
// administration server: its row texts, the refresh timer, and the writes a
// page's apply sends.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "Common/admin/tests/fake_admin_server.h"
#include "console/IDSItemConfigServices.h"
#include "console/PolicyManager.h"
#include "console/tests/fake_console.h"
#include "console/tests/recording_server.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using admin_test::Answer;
using admin_test::FakeServerState;
using admin_test::RecordedCall;
using console_test::FakeConsole;
using console_test::RecordingMenu;

// Tables for the functions that turn codes into texts. Only 1 and 2 name a service status, the
// other values give Unknown; mode 2 ignores the inactive flag, while mode 1 is split by it.
TEST(ServicesTexts, StatusModeAndBlocking) {
  const std::vector<std::pair<int, std::string>> status = {
      {0, "Unknown"}, {1, "Down"}, {2, "Running"}, {3, "Unknown"}, {-1, "Unknown"}};
  for (const auto& [in, text] : status) EXPECT_EQ(ServiceStatusText(in), text) << in;
  struct ModeCase {
    int mode, inactive;
    std::string text;
  };
  const ModeCase modes[] = {{2, 0, "Training"},
                            {2, 1, "Training"},
                            {1, 1, "Monitoring - Inactive"},
                            {1, 0, "Monitoring - Active"},
                            {0, 0, "Unknown"},
                            {3, 1, "Unknown"}};
  for (const ModeCase& c : modes)
    EXPECT_EQ(SecurityModeText(c.mode, c.inactive), c.text) << c.mode << "/" << c.inactive;
  EXPECT_STREQ(FirewallStatusText(0), "On");
  EXPECT_STREQ(FirewallStatusText(1), "Off");
  // Only 0 reads On; even a negative status reads Off.
  EXPECT_STREQ(FirewallStatusText(-5), "Off");
  struct LogCase {
    CIDSAdminConfig::SALDBStatus status;
    std::string text;
  };
  // The fields are rows, limit, full and skipped. Rows of -1 give Unknown, and the 52797 skipped
  // alerts leave no trace in the text for a full log.
  const LogCase logs[] = {{{-1, 0, false, 0}, "Unknown"},
                          {{120, 100000, false, 0}, "OK (120 of 100000)"},
                          {{100000, 100000, true, 52797}, "Full - new alerts not saved"}};
  for (const LogCase& c : logs) EXPECT_EQ(AlertLogStatusText(c.status), c.text) << c.status.rows;
}

class Services : public console_test::RecordingServerTest {
 protected:
  // Writes the registry value that RefreshIntervalSeconds reads. RegCreateKeyEx opens the key if
  // it is already there, so a test may call this repeatedly. It returns void because ASSERT_EQ
  // needs that.
  void SetInterval(DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration", 0,
                             nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, "UpdateInterval", 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  std::string Cell(CIDSItemConfigServices& node, int col) {
    RESULTDATAITEM item{};
    item.mask = RDI_STR;
    item.nCol = col;
    EXPECT_EQ(node.GetChildColumnInfo(&item), S_OK);
    return qm::Utf16ToUtf8(item.str);
  }

  CComPtr<FakeConsole> console = qm::MakeComObject<FakeConsole>();
};

TEST_F(Services, RefreshIntervalIsClamped) {
  EXPECT_EQ(CIDSItemConfigServices::RefreshIntervalSeconds(), 15u);  // absent
  // A value of 0 counts as absent and gives 15, and anything above 3600 is cut to 3600. 0xFFFFFFFF
  // has to hit that upper bound too; read as a signed number it would be -1.
  const std::vector<std::pair<DWORD, UINT>> cases = {
      {0, 15}, {1, 1}, {60, 60}, {3600, 3600}, {1000000, 3600}, {0xFFFFFFFF, 3600}};
  for (const auto& [value, seconds] : cases) {
    SetInterval(value);
    EXPECT_EQ(CIDSItemConfigServices::RefreshIntervalSeconds(), seconds) << value;
  }
}

TEST_F(Services, ShowReadsTheRowAndTheTimerFollowsTheShownNode) {
  values = {{"Mode", 1}, {"Protect", 0}};
  state->handlers["GetStatus"] = [](const RecordedCall&) { return Answer{S_OK, _variant_t(std::int32_t{4})}; };
  state->handlers["GetPFStatus"] = [](const RecordedCall&) { return Answer{S_OK, _variant_t(std::int32_t{0})}; };
  // The security alert log: rows, limit, full, skipped.
  std::int32_t alertLog[4] = {7, 100000, 0, 0};
  // Answers one number per call, picked by the first argument; & 3 keeps the index inside the four
  // entries. The array is captured by reference, so changing it below changes the next answer.
  state->handlers["GetSALDBStatus"] = [&alertLog](const RecordedCall& c) {
    return Answer{S_OK, _variant_t(alertLog[c.received[0].lVal & 3])};
  };
  SetInterval(60);
  CIDSItemConfigServices a(nullptr), b(nullptr);
  ASSERT_EQ(a.OnShow(TRUE, 0, console), S_OK);
  EXPECT_EQ(CIDSItemConfigServices::ShownNode(), &a);
  EXPECT_EQ(Cell(a, 0), "Quillmarch NX");
  EXPECT_EQ(Cell(a, 1), "Running");
  EXPECT_EQ(Cell(a, 2), "Monitoring - Inactive");
  EXPECT_EQ(Cell(a, 3), "On");
  EXPECT_EQ(Cell(a, 4), "OK (7 of 100000)");
  EXPECT_EQ(Cell(a, 5), "");
  RESULTDATAITEM image{};
  image.mask = RDI_IMAGE;
  ASSERT_EQ(a.GetChildColumnInfo(&image), S_OK);
  EXPECT_EQ(image.nImage, 9);
  EXPECT_EQ(a.GetChildColumnInfo(nullptr), E_POINTER);

  // A tick a minute later reads the status again, through the same client.
  state->calls.clear();
  values["Mode"] = 2;
  alertLog[0] = 100000, alertLog[2] = 1, alertLog[3] = 3;
  // 59 seconds must stay silent and the sixtieth must bring the tick: the new mode and log state
  // set above reach the row only through that read.
  ui.loop.AdvanceTime(std::chrono::seconds(59));
  EXPECT_TRUE(state->calls.empty());
  ui.loop.AdvanceTime(std::chrono::seconds(1));
  EXPECT_FALSE(state->calls.empty());
  EXPECT_EQ(Cell(a, 2), "Training");
  EXPECT_EQ(Cell(a, 4), "Full - new alerts not saved");
  EXPECT_EQ(state->activations.size(), 1u);

  // Another computer's list takes the timer; hiding it stops it.
  ASSERT_EQ(b.OnShow(TRUE, 0, console), S_OK);
  EXPECT_EQ(CIDSItemConfigServices::ShownNode(), &b);
  // By now b holds the timer, so hiding a must leave it alone: the stop is tied to the node that
  // is shown, not to just any OnShow(FALSE).
  ASSERT_EQ(a.OnShow(FALSE, 0, console), S_OK);
  EXPECT_EQ(CIDSItemConfigServices::ShownNode(), &b);
  ASSERT_EQ(b.OnShow(FALSE, 0, console), S_OK);
  EXPECT_EQ(CIDSItemConfigServices::ShownNode(), nullptr);
  state->calls.clear();
  ui.loop.AdvanceTime(std::chrono::seconds(120));
  EXPECT_TRUE(state->calls.empty());
}

TEST_F(Services, ADestroyedNodeIsForgottenByTheTimer) {
  {
    CIDSItemConfigServices a(nullptr);
    // Left without OnShow(FALSE), so the destructor alone has to take the node out of ShownNode; a
    // later tick would otherwise use a destroyed object.
    ASSERT_EQ(a.OnShow(TRUE, 0, console), S_OK);
  }
  EXPECT_EQ(CIDSItemConfigServices::ShownNode(), nullptr);
  state->calls.clear();
  // 3600 seconds is the longest interval possible, so a timer still running would tick at least
  // once whatever the registry holds.
  ui.loop.AdvanceTime(std::chrono::seconds(3600));
  EXPECT_TRUE(state->calls.empty());
}

TEST_F(Services, AnUnreachableServerIsUnknown) {
  // The client cannot be activated, yet OnShow still succeeds: the failure turns into Unknown
  // texts and image 10, where a running service has 9.
  state->activationResult = E_ACCESSDENIED;
  CIDSItemConfigServices node(nullptr);
  ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
  EXPECT_EQ(Cell(node, 1), "Unknown");
  EXPECT_EQ(Cell(node, 2), "Unknown");
  EXPECT_EQ(Cell(node, 4), "Unknown");
  RESULTDATAITEM image{};
  image.mask = RDI_IMAGE;
  ASSERT_EQ(node.GetChildColumnInfo(&image), S_OK);
  EXPECT_EQ(image.nImage, 10);
  ASSERT_EQ(node.OnShow(FALSE, 0, console), S_OK);
}

TEST_F(Services, PropertyChangeWritesInOrderAndSwitchesTheMode) {
  struct Case {
    LPARAM param;
    int inactive;
    std::vector<std::string> writes;
  };
  // Written first and in this order for both modes; the mode's own writes follow, and ChangeEAMode
  // comes last.
  const std::vector<std::string> settings = {
      "SetManagementMachine mgr", "SetNotificationMachine note",
      "SetConfigParam Configuration RMEngineMode 1", "SetOWAMode 1",
      "SetPolicyValue EngineFilter 7", "SetConfigParam Configuration EngineThresholdUntrusted 80",
      "SetConfigParam Configuration EngineThresholdTrusted 95",
      "SetConfigParam Configuration EnginePercentage 50"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = settings;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // 5 selects mode 1 and also writes Protect, as the opposite of m_inactive; 6 selects mode 2 and
  // leaves Protect alone. Other numbers, here 0 and 7, write nothing, not even the settings.
  const Case cases[] = {
      {5, 0,
       with({"SetConfigParam Configuration Protect 1", "SetConfigParam Configuration Mode 1",
             "ChangeEAMode 1 1"})},
      {5, 1,
       with({"SetConfigParam Configuration Protect 0", "SetConfigParam Configuration AttemptOld 17",
             "SetPolicyValue OnIntrusionAttempt 1", "SetConfigParam Configuration Mode 1",
             "ChangeEAMode 1 1"})},
      {6, 0, with({"SetConfigParam Configuration Mode 2", "ChangeEAMode 2 1"})},
      {0, 0, {}},
      {7, 1, {}},
  };
  for (const Case& c : cases) {
    values = {{"OnIntrusionAttempt", 17}};
    CIDSItemConfigServices node(nullptr);
    node.m_managementMachine = "mgr";
    node.m_notificationMachine = "note";
    node.m_engine = 1;
    node.m_owaMode = 1;
    node.m_engineFilter = 7;
    node.m_untrustedThreshold = 80;
    node.m_trustedThreshold = 95;
    node.m_enginePercentage = 50;
    node.m_inactive = c.inactive;
    state->calls.clear();
    EXPECT_EQ(node.OnPropChange(console, c.param), S_OK) << c.param;
    const std::vector<std::string> writes = Writes();
    // The attempt policy's own writes depend on its rules; the order of
    // the node's writes and the mode switch are what matter here.
    std::vector<std::string> mine;
    for (const std::string& w : writes)
      if (w.find("AttemptOld") == std::string::npos && w.find("OnIntrusionAttempt") == std::string::npos)
        mine.push_back(w);
    std::vector<std::string> expected;
    // The same names are taken out of the expected list, so both lists are compared without them.
    for (const std::string& w : c.writes)
      if (w.find("AttemptOld") == std::string::npos && w.find("OnIntrusionAttempt") == std::string::npos)
        expected.push_back(w);
    EXPECT_EQ(mine, expected) << c.param << "/" << c.inactive;
    if (!c.writes.empty()) {
      // The node was not shown in this test, so its mode can come only from this OnPropChange: 5
      // gives 1, 6 gives 2.
      EXPECT_EQ(node.GetMode(), c.param == 5 ? 1 : 2);
    }
  }
  EXPECT_TRUE(boxes.empty());
}

TEST_F(Services, AnUnreadOwaModeIsNotWritten) {
  CIDSItemConfigServices node(nullptr);
  // -1 marks a mode that was not read; a new node starts with it, and OnPropChange then skips
  // SetOWAMode.
  ASSERT_EQ(node.m_owaMode, -1);
  ASSERT_EQ(node.OnPropChange(console, 6), S_OK);
  for (const std::string& w : Writes()) EXPECT_EQ(w.find("SetOWAMode"), std::string::npos) << w;
}

TEST_F(Services, AFailingWriteStopsTheSequenceAndIsShown) {
  CIDSItemConfigServices node(nullptr);
  // With 0 instead of -1 the node has an OWA mode to write, so SetOWAMode would show up in Writes
  // if the sequence went on.
  node.m_owaMode = 0;
  state->Script("SetNotificationMachine", E_ACCESSDENIED);
  EXPECT_EQ(node.OnPropChange(console, 5), E_ACCESSDENIED);
  // The failing call itself is recorded and is the last one. The entries end in a blank because
  // both machine names are empty.
  EXPECT_EQ(Writes(), (std::vector<std::string>{"SetManagementMachine ", "SetNotificationMachine "}));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Quillmarch NX");
  // rfind with position 0 tests for a prefix, so the text may go on after the code; 0x80070005 is
  // E_ACCESSDENIED.
  EXPECT_EQ(boxes[0].text.rfind("SetNotificationMachine: error 0x80070005", 0), 0u) << boxes[0].text;
  EXPECT_NE(node.GetMode(), 1);
}

TEST_F(Services, ApplyTrainingDataOnlyInMonitoring) {
  values = {{"Mode", 2}};
  CIDSItemConfigServices node(nullptr);
  ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
  CComPtr<RecordingMenu> menu = qm::MakeComObject<RecordingMenu>();
  EXPECT_EQ(node.AddResultMenuItems(menu, nullptr), S_OK);
  EXPECT_TRUE(menu->items.empty());
  // In training the command does nothing and asks nothing, even when it arrives although the menu
  // did not offer it.
  EXPECT_EQ(node.OnResultMenuCommand(console, 32768), S_OK);
  EXPECT_TRUE(boxes.empty());

  values["Mode"] = 1;
  ASSERT_EQ(node.OnRefresh(console), S_OK);
  EXPECT_EQ(node.AddResultMenuItems(menu, nullptr), S_OK);
  ASSERT_EQ(menu->items.size(), 1u);
  EXPECT_EQ(menu->items[0].name, "Apply Training Data");
  EXPECT_EQ(menu->items[0].id, 32768);

  state->calls.clear();
  // The answer the next message box gets. No must end the command before a single server call is
  // made.
  answers = {IDNO};
  EXPECT_EQ(node.OnResultMenuCommand(console, 32768), S_OK);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Do you want to apply changes and restart Quillmarch NX service?");
  EXPECT_TRUE(state->calls.empty());

  answers = {IDYES};
  EXPECT_EQ(node.OnResultMenuCommand(console, 32768), S_OK);
  // Shorter than a property change: no engine settings and no Protect are written, only the two
  // machine names, the mode and the switch.
  EXPECT_EQ(Writes(), (std::vector<std::string>{"SetManagementMachine ", "SetNotificationMachine ",
                                                "SetConfigParam Configuration Mode 1",
                                                "ChangeEAMode 1 1"}));
  ASSERT_EQ(node.OnShow(FALSE, 0, console), S_OK);
}

}  // namespace
