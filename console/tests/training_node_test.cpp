/*
 * Drives the Training Data node directly, with a fake console pane for the selection and a fake
 * server that keeps its vectors in a test database. A test adds vectors, shows the node, sets the
 * current row or the selected rows, and queues the dialog and message box answers before it issues
 * the command. The outcome is then read from three places: the class stored in the database, the
 * calls the server recorded, and the pane's item count.
 */
#include "console/IDSItemDB.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "console/EventDialog.h"
#include "console/tests/fake_console.h"
#include "console/tests/fake_resolver.h"
#include "console/tests/training_db.h"
#include "platform/ui/controls.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using admin_test::FakeServerState;
using admin_test::RecordedCall;
using console_test::FakeConsole;
using console_test::RecordingMenu;

// Members are built in declaration order and depend on it: state comes before activation and db,
// ui before the reference into its pickers, and info before the node that holds its address.
class TrainingNode : public admin_test::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    // The handler captures the fixture, not a value, so a test can change engineMode between
    // commands and the next query sees it.
    state->handlers["GetConfigParam"] = [this](const RecordedCall& c) {
      // The argument count and type are checked before bstrVal is read; a call that isn't for
      // "Mode" gets its last argument back.
      const bool mode = c.received.size() > 1 && c.received[1].vt == VT_BSTR &&
                        std::u16string(c.received[1].bstrVal) == u"Mode";
      return admin_test::Answer{S_OK, mode ? _variant_t(static_cast<std::int32_t>(engineMode))
                                           : c.received.back()};
    };
  }
  // Shows the node with `count` vectors (row 0 the newest).
  void Show(int count) {
    // Classes alternate from 0, so odd ids are class 0 and even ids class 1. Show(2) therefore
    // gives row 0 = id 2, class 1, and row 1 = id 1, class 0.
    db.AddVectors(count);
    ASSERT_EQ(node.OnShow(1, 0, console.get()), S_OK);
    ASSERT_EQ(console->pane->itemCount, count);
  }
  // The retrain prompt's next answer: Yes (with the box as given) or No.
  void Prompt(bool yes, bool retrainNow = true) {
    // The arguments are captured by value because the script runs after Prompt has returned, when
    // the dialog opens.
    ui.host.Script(150, [=](qm::ui::Dialog& d) {
      // The box starts out checked, so a single click clears it.
      if (!retrainNow) d.Item<qm::ui::Button>(IDS_RETRAIN_NOW)->UserClick();
      d.Item<qm::ui::Button>(yes ? IDOK : IDCANCEL)->UserClick();
    });
  }
  std::vector<std::string> Menu(bool multi) {
    CComPtr<RecordingMenu> menu = qm::MakeComObject<RecordingMenu>();
    LONG allowed = CCM_INSERTIONALLOWED_TOP;
    EXPECT_EQ(node.OnAddMenuItems(menu, &allowed, multi, console.get()), S_OK);
    std::vector<std::string> names;
    for (const auto& i : menu->items) names.push_back(i.id ? i.name : "-");
    // An item with id 0 is a separator and is listed as "-".
    return names;
  }
  int Calls(const std::string& name) const { return training_test::CountCalls(*state, name); }

  std::shared_ptr<FakeServerState> state = std::make_shared<FakeServerState>();
  admin_test::FakeActivation activation{state};
  training_test::TrainingDatabase db{state};
  qm::ui::testing::UiTestEnvironment ui;
  std::deque<int>& answers = ui.pickers.messageBoxAnswers;
  CComPtr<FakeConsole> console = qm::MakeComObject<FakeConsole>();
  CONNECTINFO info;
  CIDSItemDB node{&info};
  int engineMode = 2;  // training
};

// Class 0 counts as trusted, class 1 as untrusted, and class 2 as neither, so a class 2 row is
// offered both classifications.
TEST_F(TrainingNode, MenusByClassForOneAndSeveralRows) {
  db.AddVector(0);
  db.AddVector(1);
  db.AddVector(2);
  ASSERT_EQ(node.OnShow(1, 0, console.get()), S_OK);  // rows: 0 class 2, 1 class 1, 2 class 0
  const std::vector<std::string> trusted = {"Event Details", "Classify Event as UnTrusted"};
  // Only a selection that is entirely class 1 is offered the blocking command.
  const std::vector<std::string> untrusted = {"Event Details", "Classify Event as Trusted", "-",
                                              "Add IP to Blocked List"};
  // The same menu serves a lone class 2 row and a selection of differing classes.
  const std::vector<std::string> mixed = {"Classify Events as Trusted", "Classify Events as UnTrusted"};
  const struct {
    int row;                // the current row; -1: several rows
    std::set<int> selected;
    std::vector<std::string> menu;
  } cases[] = {
      {2, {2}, trusted},
      {1, {1}, untrusted},
      {0, {0}, mixed},
      {-1, {2}, {"Classify Event as UnTrusted"}},
      {-1, {1}, {"Classify Event as Trusted", "-", "Add IP to Blocked List"}},
      {-1, {1, 2}, mixed},
      {-1, {0, 1}, mixed},
  };
  for (const auto& c : cases) {
    node.m_nCurrentRow = c.row;
    console->pane->selectedRows = c.selected;
    // A row of -1 also sets the multi-selection flag; those menus have no "Event Details", which
    // needs one row.
    EXPECT_EQ(Menu(c.row < 0), c.menu) << c.row << " " << c.selected.size();
  }
  CComPtr<RecordingMenu> menu = qm::MakeComObject<RecordingMenu>();
  // Without the top insertion flag the node must add nothing, yet still succeed.
  LONG none = 0;
  EXPECT_EQ(node.OnAddMenuItems(menu, &none, false, console.get()), S_OK);
  EXPECT_TRUE(menu->items.empty());
}

TEST_F(TrainingNode, ClassifyingAsksTheRetrainPrompt) {
  const struct {
    const char* name;
    // 101 classifies as trusted (class 0), 102 as untrusted (class 1).
    LONG command;
    bool yes, box;
    int mode;
    int dist;      // of the selected vector afterwards
    // Measured as the growth in ChangeEAMode calls during the case.
    int resets;    // ResetEA calls
  } cases[] = {
      {"No changes nothing", 101, false, true, 1, 1, 0},
      {"Yes in training: no retrain", 101, true, true, 2, 0, 0},
      {"Yes in monitoring, box checked: retrain", 101, true, true, 1, 0, 1},
      {"Yes in monitoring, box cleared: no retrain", 101, true, false, 1, 0, 0},
      {"untrusted", 102, true, true, 2, 1, 0},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.AddVector(1);  // the newest: row 0
    // Ids count up from 1 and each case adds one vector, so id names the vector that is now at row
    // 0.
    ++id;
    engineMode = c.mode;
    ASSERT_EQ(node.OnShow(1, 0, console.get()), S_OK);
    console->pane->selectedRows = {0};
    // Recorded calls pile up over the cases, so only the difference belongs to this one.
    const int resets = Calls("ChangeEAMode");
    Prompt(c.yes, c.box);
    EXPECT_EQ(node.OnMenuCommand(console.get(), c.command), S_OK);
    EXPECT_EQ(db.Dist(id), c.dist);
    EXPECT_EQ(Calls("ChangeEAMode") - resets, c.resets);
  }
  // A script left over would mean that an expected prompt never opened.
  EXPECT_TRUE(ui.host.Unended().empty());
}

TEST_F(TrainingNode, ARefusedReclassificationIsShownAndNotRetrained) {
  // In monitoring a confirmed change would retrain, so the absence of ChangeEAMode below is due to
  // the refusal and not to the mode.
  engineMode = 1;
  Show(2);
  console->pane->selectedRows = {0};
  state->Script("Reclassify", E_ACCESSDENIED);
  Prompt(true);
  // Answers the message box that reports the error.
  answers.push_back(IDOK);
  EXPECT_EQ(node.OnMenuCommand(console.get(), 101), E_ACCESSDENIED);
  EXPECT_EQ(Calls("ChangeEAMode"), 0);
  ASSERT_EQ(ui.pickers.messageBoxes.size(), 1u);
  EXPECT_EQ(ui.pickers.messageBoxes[0].caption, "Quillmarch NX");
  EXPECT_EQ(state->calls.back().name.substr(0, 3), "Get");  // the list was read again
}

// Double-click on a row: the Event Details dialog with that row's event;
// a changed class goes through the retrain prompt to the server.
TEST_F(TrainingNode, DoubleClickOpensTheEventAndAppliesItsChange) {
  const struct {
    const char* name;
    bool toggle;   // the user switches the class in the dialog
    int end;       // how the dialog closes
    // The prompt is expected only when the class was changed and the dialog closed with OK.
    bool prompted, yes;
    int mode;
    int dist;      // of the vector afterwards
    int resets;    // ResetEA calls
  } cases[] = {
      {"OK without a change", false, IDOK, false, false, 1, 1, 0},
      {"a change cancelled", true, IDCANCEL, false, false, 1, 1, 0},
      {"a change, No in the prompt", true, IDOK, true, false, 1, 1, 0},
      {"a change in training", true, IDOK, true, true, 2, 0, 0},
      {"a change in monitoring: retrain", true, IDOK, true, true, 1, 0, 1},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.AddVector(1);
    ++id;
    engineMode = c.mode;
    ASSERT_EQ(node.OnShow(1, 0, console.get()), S_OK);
    node.m_nCurrentRow = 0;
    // Capturing by reference works here because the script runs inside OnDblClick, within the same
    // iteration.
    ui.host.Script(151, [&](qm::ui::Dialog& d) {
      EXPECT_NE(qm::ui::WindowText(GetDlgItem(d.hwnd(), IDC_EVENT_DESCRIPTION))
                    .find("Source IP:\t10.0.0." + std::to_string(id % 250 + 1) + "\r"),
                std::string::npos);
      EXPECT_EQ(IsDlgButtonChecked(d.hwnd(), IDC_EVENT_UNTRUSTED), static_cast<UINT>(BST_CHECKED));
      if (c.toggle) d.Item<qm::ui::Button>(IDC_EVENT_TRUSTED)->UserClick();
      d.Item<qm::ui::Button>(c.end)->UserClick();
    });
    // Queued only where a prompt is due, since an unused script would fail the Unended check at
    // the end.
    if (c.prompted) Prompt(c.yes);
    const int resets = Calls("ChangeEAMode");
    EXPECT_EQ(node.OnDblClick(console.get()), S_OK);
    EXPECT_EQ(db.Dist(id), c.dist);
    EXPECT_EQ(Calls("ChangeEAMode") - resets, c.resets);
  }
  EXPECT_TRUE(ui.host.Unended().empty());
  EXPECT_TRUE(console_test::FakeResolver::WaitForLookups());
}

TEST_F(TrainingNode, ARefusedChangeFromTheEventDialogIsShownAndNotRetrained) {
  engineMode = 1;
  Show(2);
  // Row 1 is id 1, so choosing untrusted in the dialog is a real change.
  node.m_nCurrentRow = 1;  // class 0
  state->Script("Reclassify", E_ACCESSDENIED);
  ui.host.Script(151, [](qm::ui::Dialog& d) {
    d.Item<qm::ui::Button>(IDC_EVENT_UNTRUSTED)->UserClick();
    d.Item<qm::ui::Button>(IDOK)->UserClick();
  });
  Prompt(true);
  answers.push_back(IDOK);
  EXPECT_EQ(node.ShowEventDialog(console.get()), E_ACCESSDENIED);
  EXPECT_EQ(Calls("ChangeEAMode"), 0);
  ASSERT_EQ(ui.pickers.messageBoxes.size(), 1u);
  // With no current row there is no event to open, and the call must fail before any dialog
  // appears.
  node.m_nCurrentRow = -1;
  EXPECT_EQ(node.ShowEventDialog(console.get()), E_UNEXPECTED);
  EXPECT_TRUE(console_test::FakeResolver::WaitForLookups());
}

TEST_F(TrainingNode, BlockingTakesTheSelectedSources) {
  Show(3);
  console->pane->selectedRows = {0, 2};
  EXPECT_EQ(node.OnMenuCommand(console.get(), 104), S_OK);
  std::vector<std::uint32_t> added;
  for (const RecordedCall& c : state->calls)
    if (c.name == "AddToIPs") added.push_back(static_cast<std::uint32_t>(c.received[0].ulVal));
  // Sorting leaves the order in which the addresses are sent open.
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (std::vector<std::uint32_t>{0x0A000002u, 0x0A000004u}));
  // Two addresses, but a single AddToBlocked call for the selection.
  EXPECT_EQ(Calls("AddToBlocked"), 1);
}

TEST_F(TrainingNode, DeletionAsksFirst) {
  Show(3);
  node.m_nCurrentRow = 0;
  answers.push_back(IDNO);
  // Declining gives S_FALSE, which tells it apart from a completed deletion.
  EXPECT_EQ(node.OnDelete(console.get()), S_FALSE);
  EXPECT_EQ(Calls("DeleteVectorID"), 0);
  answers.push_back(IDYES);
  EXPECT_EQ(node.OnDelete(console.get()), S_OK);
  // Dist gives -1 for an id with no row, so vector 3 is gone.
  EXPECT_EQ(db.Dist(3), -1);
  EXPECT_EQ(console->pane->itemCount, 2);

  console->pane->selectedRows = {0, 1};
  answers.push_back(IDNO);
  EXPECT_EQ(node.DeleteItems(console.get()), S_FALSE);
  answers.push_back(IDYES);
  EXPECT_EQ(node.DeleteItems(console.get()), S_OK);
  EXPECT_EQ(console->pane->itemCount, 0);
  // One from the single deletion and two from the selection; the declined attempts added none.
  EXPECT_EQ(Calls("DeleteVectorID"), 3);
}

// Guards the cost of large selections: reading the elements of each selected row would add 10000
// queries just to build a menu.
TEST_F(TrainingNode, SelectingAllRowsQueriesNoElements) {
  Show(10000);
  for (int i = 0; i < 10000; ++i) console->pane->selectedRows.insert(i);
  // Taken after Show, so queries made while listing don't count.
  const int queries = Calls("GetElementRS");
  EXPECT_EQ(Menu(true), (std::vector<std::string>{"Classify Events as Trusted",
                                                 "Classify Events as UnTrusted"}));
  // Answering No keeps the command from reclassifying 10000 vectors; it still returns S_OK.
  Prompt(false);
  EXPECT_EQ(node.OnMenuCommand(console.get(), 101), S_OK);
  EXPECT_EQ(Calls("GetElementRS"), queries);
}

}  // namespace
