// The classifier node, its add dialog and its page against the service's own
// administration class in another process, over the local socket: what they
// write is read back from the server's rules.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "console/CfgClass.h"
#include "console/CfgClassDialogs.h"
#include "console/policy/tests/service_process.h"
#include "console/requests/tests/published_rules.h"
#include "console/tests/classifier/page_catcher.h"
#include "console/tests/fake_console.h"
#include "platform/base/text.h"
#include "platform/mmc/property_page.h"
#include "platform/ui/controls.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using namespace Helpers_CfgClass;
using qm::ui::Button;
using qm::ui::ComboBox;
using qm::ui::Dialog;
using qm::ui::Edit;

// Runs the classifier node against an administration service in a child process and checks that an
// add, two edits and a delete survive the trip. SetUp publishes the address sets and then starts
// the service; the test shows the node, adds a classifier through the scripted dialog, changes it
// twice through its property page and deletes it. After each step the node's records and cells are
// compared with what was entered. EditRow stands in for the console's property sheet handling, and
// Cell for the way a list asks for its text.
class ClassifierService : public admin_test::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    // The three built-in address sets and one that classifiers exclude.
    proxy = std::make_unique<PublishedRules>(
        "<ExcludeSet id=\"internal\" name=\"Internal\"/>"
        "<ExcludeSet id=\"blocked\" name=\"Blocked\"/>"
        "<ExcludeSet id=\"prevblocked\" name=\"Previously Blocked\"/>"
        "<ExcludeSet id=\"cls\" name=\"Classifier excluded\"/>");
    // The address sets are published before the child starts, so they are already in place when it
    // runs.
    pid = StartAdminService();
    ASSERT_GT(pid, 0);
  }
  void TearDown() override {
    StopAdminService(pid);
    LoggedTest::TearDown();
  }
  // Fetches one cell through the column callback, as a virtual list does when it draws. A null
  // text becomes an empty string, so a classifier without an exclude set can be compared with "".
  std::string Cell(int row, int col) {
    RESULTDATAITEM item{};
    item.mask = RDI_STR;
    item.nIndex = row;
    item.nCol = col;
    EXPECT_EQ(node.GetChildColumnInfo(&item), S_OK);
    return item.str ? qm::Utf16ToUtf8(item.str) : std::string();
  }
  // Opens the page of a row, lets `edit` change it and presses OK.
  void EditRow(int row, const std::function<void(qm::ui::PropertyPage&)>& edit) {
    // The page is built for the current row, so the row has to be set before CreatePropertyPages
    // is called.
    node.m_nCurrentRow = row;
    auto catcher = qm::MakeComObject<PageCatcher>();
    // No console component routes the page's notification here, so the callback calls OnPropChange
    // itself, with 0 in place of the value it receives. Callers look at the list right after
    // EditRow, without another OnShow.
    const LONG_PTR handle = qm::mmc::CreateNotifyHandle([this](LPARAM) {
      EXPECT_EQ(node.OnPropChange(console, 0), S_OK);
    });
    ASSERT_EQ(node.CreatePropertyPages(catcher.get(), handle, nullptr, CCT_RESULT), S_OK);
    qm::ui::PropertySheet sheet("");
    // The sheet takes ownership of the page. The catcher keeps only a plain pointer, which is good
    // for as long as the sheet lives, so the edit has to run inside this function.
    sheet.AddPage(std::unique_ptr<qm::ui::PropertyPage>(catcher->page));
    ASSERT_TRUE(sheet.Create());
    edit(*catcher->page);
    EXPECT_TRUE(sheet.UserOk());
  }

  // Members are destroyed in reverse order: the node goes before the connection data it points to,
  // and the published rules go last, after TearDown has stopped the service.
  std::unique_ptr<PublishedRules> proxy;
  pid_t pid = -1;
  qm::ui::testing::UiTestEnvironment ui;
  CONNECTINFO local;
  CComPtr<console_test::FakeConsole> console = qm::MakeComObject<console_test::FakeConsole>();
  CIDSCfgClass node{&local};
};

TEST_F(ClassifierService, AddChangeAndDeleteRoundTripThroughTheServer) {
  ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
  const int before = console->pane->itemCount;
  ASSERT_EQ(before, 4);
  EXPECT_EQ(Cell(0, 2), "Trusted");  // the set "internal", as the IP Addresses list names it
  EXPECT_EQ(Cell(0, 0), "Operation");
  // The service writes "Range": the list reads it back.
  EXPECT_EQ(node.Records()->Elements()[0].range, "27");

  ui.host.Script(IDD_ADD_CLASSIFIER, [](Dialog& d) {
    auto* field = d.Item<ComboBox>(IDC_CLASS_FIELD);
    EXPECT_EQ(field->FindStringExact(-1, "Target"), 11);
    field->UserSelect(field->FindStringExact(-1, "Target"));
    d.Item<Edit>(IDC_CLASS_THRESHOLD)->UserType("42");
    d.Item<Button>(IDOK)->UserClick();
  });
  CClassElem elem;
  CNewClassDialog dialog(&node);
  ASSERT_EQ(dialog.DoModal(nullptr, &elem), 1);
  // DoModal only fills elem; storing it is a separate call, and the OnShow after it reloads the
  // list that the checks below read.
  ASSERT_TRUE(node.Records()->AddItem(&elem));
  ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
  ASSERT_EQ(console->pane->itemCount, before + 1);
  // Rows count from zero, so with four rows at 0 to 3 the new classifier is row 4.
  const int added = before;
  EXPECT_EQ(Cell(added, 0), "Target");
  EXPECT_EQ(Cell(added, 1), "42");
  EXPECT_EQ(Cell(added, 2), "");
  // The id ties the steps together: both edits work on this row, the first is checked to keep the
  // id, and after the delete no record may carry it.
  const std::string id = node.Records()->Elements()[added].id;
  EXPECT_FALSE(id.empty());

  // To a field of many components with an exclude set, then back to one.
  EditRow(added, [](qm::ui::PropertyPage& page) {
    auto* field = page.Item<ComboBox>(IDC_CLASS_FIELD);
    EXPECT_EQ(field->GetCurSel(), 11);
    field->UserSelect(field->FindStringExact(-1, "Operation"));
    page.Item<ComboBox>(IDC_CLASS_EXCLUDE_SET)->UserSelect(1);
    page.Item<Edit>(IDC_CLASS_THRESHOLD)->UserType("7");
  });
  ASSERT_EQ(console->pane->itemCount, before + 1);
  // Taken as a copy, so the second edit cannot alter the values compared here.
  const CClassElem changed = node.Records()->Elements()[added];
  EXPECT_EQ(changed.id, id);
  EXPECT_EQ(changed.index, "10");
  EXPECT_EQ(changed.range, "27");
  EXPECT_EQ(changed.threshold, "7");
  EXPECT_FALSE(changed.excludeSetId.empty());
  EXPECT_EQ(Cell(added, 0), "Operation");
  EXPECT_FALSE(Cell(added, 2).empty());

  EditRow(added, [](qm::ui::PropertyPage& page) {
    auto* field = page.Item<ComboBox>(IDC_CLASS_FIELD);
    EXPECT_EQ(field->GetCurSel(), 10);
    field->UserSelect(field->FindStringExact(-1, "Header"));
    // Entry 0 of the exclude list means no set and saves an empty id, while entry 1 above saved a
    // real one.
    page.Item<ComboBox>(IDC_CLASS_EXCLUDE_SET)->UserSelect(0);
  });
  const CClassElem back = node.Records()->Elements()[added];
  EXPECT_EQ(back.index, "39");
  EXPECT_EQ(back.range, "");
  EXPECT_EQ(back.excludeSetId, "");

  node.m_nCurrentRow = added;
  // The delete asks for confirmation, so the answer has to be queued before the call.
  ui.pickers.messageBoxAnswers.push_back(IDYES);
  EXPECT_EQ(node.OnDelete(console), S_OK);
  EXPECT_EQ(console->pane->itemCount, before);
  for (const CClassElem& e : node.Records()->Elements()) EXPECT_NE(e.id, id);
  EXPECT_TRUE(ui.host.Unended().empty());
}

}  // namespace
