// The Policy node: its rows over the policy manager, its verbs, its pages
// and the write-back of a page's change, directly and in the console model,
// against a recording administration server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "console/IDS.h"
#include "console/IDSItemConfigPolicy.h"
#include "console/IDSItemRoot.h"
#include "console/policy/PolicyTemplates.h"
#include "console/tests/fake_console.h"
#include "console/tests/recording_server.h"
#include "platform/mmc/testing/console_driver.h"
#include "platform/ui/controls.h"
#include "platform/ui/property_sheet.h"

namespace {

using console_test::FakeConsole;
using Policy::CIDSItemConfigPolicy;

// Fixture for a policy node that stands alone, without the tree around it. Each test shows the
// node in the fake console's result pane, which creates its policy manager and loads the server's
// values, and hides it again to drop the manager.
class PolicyNode : public console_test::RecordingServerTest {
 protected:
  // Reads one cell as a virtual list does, by row and column. The image is requested together with
  // the text and must be number 11 for every cell read here.
  std::string Cell(CIDSItemConfigPolicy& node, int row, int col) {
    RESULTDATAITEM item{};
    item.mask = RDI_STR | RDI_IMAGE;
    item.nIndex = row;
    item.nCol = col;
    EXPECT_EQ(node.GetChildColumnInfo(&item), S_OK);
    EXPECT_EQ(item.nImage, 11);
    return qm::Utf16ToUtf8(item.str);
  }

  CComPtr<FakeConsole> console = qm::MakeComObject<FakeConsole>();
  CONNECTINFO local;
};

// Checks both cases through the whole life of the list: shown, refreshed, hidden. A new node in
// each round keeps one case's manager from serving the next.
TEST_F(PolicyNode, RowsSummarizeTheServersPolicy) {
  struct Case {
    int attempt, max, collect;
    std::vector<std::string> summaries;
  };
  // The summaries come from bits: 17 is 0x10 + 0x1 and gives two parts, while in the collect value
  // 3 stands for all events and 4 adds the duplicates, so 7 gives both. A maximum of 0 reads as
  // unlimited.
  const Case cases[] = {
      {17, 200, 7,
       {"Visual and Audio Alert, Post 404 Status Code", "200 Events",
        "Collect All Events, Collect Duplicates"}},
      {0, 0, 4, {"", "Unlimited", "Collect Duplicates"}},
  };
  for (const Case& c : cases) {
    values = {{"OnIntrusionAttempt", c.attempt},
              {"MaxTrainingRecords", c.max},
              {"CollectTrainingRecords", c.collect}};
    CIDSItemConfigPolicy node(&local);
    ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
    EXPECT_EQ(console->pane->itemCount, 3);
    EXPECT_EQ(console->pane->viewStyleAdded & MMC_NOSORTHEADER, MMC_NOSORTHEADER);
    const char* names[] = {"Threat Management Options", "Training Duration", "Training Data"};
    for (int row = 0; row < 3; ++row) {
      EXPECT_EQ(Cell(node, row, 0), names[row]);
      EXPECT_EQ(Cell(node, row, 1), c.summaries[static_cast<std::size_t>(row)]) << row;
      EXPECT_EQ(Cell(node, row, 2), "");
    }
    // A refresh reads the server again.
    values["MaxTrainingRecords"] = 42;
    // The count is set to an impossible value, so that finding 3 afterwards proves the refresh set
    // it again.
    console->pane->itemCount = -1;
    ASSERT_EQ(node.OnRefresh(console), S_OK);
    EXPECT_EQ(console->pane->itemCount, 3);
    EXPECT_EQ(Cell(node, 1, 1), "42 Events");
    ASSERT_EQ(node.OnShow(FALSE, 0, console), S_OK);
    // Hiding the list releases the manager, and with it the loaded values. A cell requested after
    // that is refused rather than answered from old data.
    EXPECT_EQ(node.Manager(), nullptr);
    RESULTDATAITEM item{};
    item.mask = RDI_STR;
    EXPECT_EQ(node.GetChildColumnInfo(&item), E_UNEXPECTED);
    // The null item is detected before the missing manager, hence a different error from the line
    // above.
    EXPECT_EQ(node.GetChildColumnInfo(nullptr), E_POINTER);
  }
}

// A refused activation must not keep the list from opening: the node answers S_OK and still shows
// its three rows.
TEST_F(PolicyNode, AnUnreachableServerShowsTheDefaults) {
  state->activationResult = E_ACCESSDENIED;
  CIDSItemConfigPolicy node(&local);
  ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
  EXPECT_EQ(console->pane->itemCount, 3);
  EXPECT_EQ(Cell(node, 1, 0), "Training Duration");
}

TEST_F(PolicyNode, ViewPagesAndDoubleClick) {
  CIDSItemConfigPolicy node(&local);
  LPOLESTR type = nullptr;
  LONG options = 0;
  EXPECT_EQ(node.GetResultViewType(&type, &options), S_OK);
  // An owner-data list stores no text itself; it requests each cell when it draws, which is why
  // the node must keep its manager for as long as the list is shown.
  EXPECT_EQ(options, MMC_VIEW_OPTIONS_NOLISTVIEWS | MMC_VIEW_OPTIONS_OWNERDATALIST);
  EXPECT_EQ(node.PopulateColumns(nullptr), E_POINTER);
  EXPECT_EQ(node.QueryPagesFor(CCT_SCOPE), S_OK);
  EXPECT_EQ(node.QueryPagesFor(CCT_RESULT), S_OK);
  // Only the scope and result contexts offer pages.
  EXPECT_EQ(node.QueryPagesFor(CCT_UNINITIALIZED), S_FALSE);
  // No manager before the list is shown.
  EXPECT_EQ(node.CreatePropertyPages(nullptr, 0, nullptr, CCT_RESULT), E_UNEXPECTED);
  ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
  EXPECT_EQ(node.CreatePropertyPages(nullptr, 0, nullptr, CCT_RESULT), E_NOTIMPL);  // no row

  // Double click: the node's entry in its parent's list selects the node;
  // on a row the console runs the default verb.
  console->calls.clear();
  // With no current row, the double click concerns the node itself, and the node asks the console
  // to select its scope item.
  EXPECT_EQ(node.OnDblClick(console), S_OK);
  ASSERT_FALSE(console->calls.empty());
  EXPECT_EQ(console->calls.back().rfind("SelectScopeItem", 0), 0u);
  node.m_nCurrentRow = 2;
  console->calls.clear();
  // S_FALSE leaves the double click to the console, so the node must not call the console itself
  // on a row.
  EXPECT_EQ(node.OnDblClick(console), S_FALSE);
  EXPECT_TRUE(console->calls.empty());
  // The scope context has no pages even while a row is current, and the refusal leaves that row
  // selected.
  EXPECT_EQ(node.CreatePropertyPages(nullptr, 0, nullptr, CCT_SCOPE), E_NOTIMPL);
  EXPECT_EQ(node.m_nCurrentRow, 2);
  ASSERT_EQ(node.OnShow(FALSE, 0, console), S_OK);
  // Hiding resets the row to -1, so a row from the earlier showing cannot be opened after the next
  // one.
  EXPECT_EQ(node.m_nCurrentRow, -1);
}

// Passes changes to the node the way a property page posts them, and compares the stored value
// with the cell shown.
TEST_F(PolicyNode, AChangeIsWrittenAndTheRowsRedrawnOnlyOnSuccess) {
  values = {{"MaxTrainingRecords", 200}, {"Mode", 2}};
  CIDSItemConfigPolicy node(&local);
  ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
  EXPECT_EQ(node.OnPropChange(console, 0), S_OK);  // nothing to do

  state->calls.clear();
  EXPECT_EQ(node.OnPropChange(console, console_test::PostRowChange(1, 500)), S_OK);
  EXPECT_EQ(values["MaxTrainingRecords"], 500);
  // The manager's own record has followed the write, since this cell is read without a refresh.
  EXPECT_EQ(Cell(node, 1, 1), "500 Events");
  EXPECT_TRUE(boxes.empty());

  state->Script("SetPolicyValue", E_ACCESSDENIED);
  // The error is both returned to the console and shown in one box.
  EXPECT_EQ(node.OnPropChange(console, console_test::PostRowChange(2, 4)), E_ACCESSDENIED);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Operation failed!");

  // A param that carries no change is refused and draws nothing.
  EXPECT_EQ(node.OnPropChange(console, 12345), S_OK);
}

// A property sheet can stay open after the user has moved to another node. Its change must still
// reach the server although the node has no manager left.
TEST_F(PolicyNode, AChangeAfterTheListWasHiddenIsStillWritten) {
  CIDSItemConfigPolicy node(&local);
  ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
  ASSERT_EQ(node.OnShow(FALSE, 0, console), S_OK);
  const LPARAM param = console_test::PostRowChange(2, 5);
  ASSERT_NE(param, 0);
  EXPECT_EQ(node.OnPropChange(console, param), S_OK);
  EXPECT_EQ(values["CollectTrainingRecords"], 5);
  // Writing without a list must not leave a manager behind, or the node would look as if it were
  // shown.
  EXPECT_EQ(node.Manager(), nullptr);
  EXPECT_EQ(node.UpdatePolicy(param), E_UNEXPECTED);  // claimed once only
}

// --- in the console model ---------------------------------------------------------

class PolicyInTheConsole : public console_test::RecordingServerTest {
 protected:
  // The driver takes the console's place and works on the real tree. The machine name is read from
  // the tree because it depends on the computer that runs the test.
  void SetUp() override {
    RecordingServerTest::SetUp();
    driver = std::make_unique<qm::mmc::testing::ConsoleDriver>(data);
    local = static_cast<CIDS*>(data.get())->Root()->Computers().front()->GetMachineName();
  }
  void TearDown() override {
    // The driver is released before the base takes the recording server down, since it still holds
    // the open console model.
    driver.reset();
    RecordingServerTest::TearDown();
  }
  // The path is made of the names displayed in the tree, from the root down to the Policy node.
  std::vector<std::string> Path() const { return {"Quillmarch NX", local, "Management", "Policy"}; }

  CComPtr<IComponentData> data = qm::MakeComObject<CIDS>();
  std::unique_ptr<qm::mmc::testing::ConsoleDriver> driver;
  std::string local;
};

// Plays the whole path through the console: select the node, select a row, open its sheet, type,
// press OK, and see the change in the list. The second half repeats it with a server that refuses
// the write.
TEST_F(PolicyInTheConsole, ARowsPageWritesTheServerAndRedrawsTheList) {
  values = {{"MaxTrainingRecords", 200}, {"Mode", 2}};
  ASSERT_EQ(driver->Select(Path()), S_OK);
  qm::mmc::ConsoleModel& model = driver->model();
  EXPECT_TRUE(model.VerbState(MMC_VERB_REFRESH, ENABLED));
  // Properties belongs to a row, so it stays disabled until one is selected.
  EXPECT_FALSE(model.VerbState(MMC_VERB_PROPERTIES, ENABLED));
  const auto rows = driver->ShowRows(0, 3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], (std::vector<std::u16string>{u"Training Duration", u"200 Events"}));

  ASSERT_EQ(driver->SelectRows({1}), S_OK);
  EXPECT_TRUE(model.VerbState(MMC_VERB_PROPERTIES, ENABLED));
  EXPECT_EQ(model.DefaultVerb(), MMC_VERB_PROPERTIES);
  ASSERT_EQ(driver->OpenRowProperties(), S_OK);
  qm::ui::PropertySheet* sheet = driver->FrontSheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->text(), "Policy Properties");
  // Taking the redrawn rows empties the record, so anything found in it after OK was redrawn
  // because of the change.
  model.TakeRedrawnRows();
  ASSERT_TRUE(sheet->GetPage(0)->item<qm::ui::Edit>(Policy::IDC_DURATION)->UserType("750"));
  ASSERT_TRUE(driver->PressOk());
  EXPECT_EQ(values["MaxTrainingRecords"], 750);
  EXPECT_FALSE(model.TakeRedrawnRows().empty());
  EXPECT_EQ(driver->ShowRows(1, 1)[0][1], u"750 Events");

  // A refused write: the box, and no redraw.
  ASSERT_EQ(driver->SelectRows({1}), S_OK);
  ASSERT_EQ(driver->OpenRowProperties(), S_OK);
  state->Script("SetPolicyValue", E_ACCESSDENIED);
  ASSERT_TRUE(driver->FrontSheet()->GetPage(0)->item<qm::ui::Edit>(Policy::IDC_DURATION)->UserType("800"));
  // OK succeeds and the sheet closes even though the write is refused: the page only posts its
  // change, and the node does the writing and the reporting.
  ASSERT_TRUE(driver->PressOk());
  EXPECT_EQ(values["MaxTrainingRecords"], 750);
  // The rows are left alone after a refused write, so the list does not suggest a value the server
  // has not taken.
  EXPECT_TRUE(model.TakeRedrawnRows().empty());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Operation failed!");
}

}  // namespace
