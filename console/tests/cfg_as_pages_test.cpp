// The property sheet of an address set against the recording fake
// administration server and the scripted window layer: which pages a mode
// gets, how the pages share the set, and what an apply sends.
#include "console/CfgASPages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "Common/admin/tests/fake_admin_server.h"
#include "console/CfgAS.h"
#include "console/CfgASRange.h"
#include "console/tests/ip_input.h"
#include "console/tests/recording_sheet.h"
#include "platform/base/text.h"
#include "platform/mmc/property_page.h"
#include "platform/ui/controls.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using namespace Helpers_CfgAs;
using console_test::RecordingSheetCallback;
using console_test::TypeAddress;
using qm::ui::Button;
using qm::ui::Dialog;
using qm::ui::Edit;
using qm::ui::IpAddress;
using qm::ui::ListView;
using Span = std::pair<std::uint32_t, std::uint32_t>;

constexpr std::uint32_t Ip(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (b << 16) | (c << 8) | d;
}

// A single address is a range whose start and end are equal. Zero hours is the default; tests that
// need an unblock time pass their own.
ASRange::CRange Range(std::uint32_t start, std::uint32_t end, int hours = 0) {
  ASRange::CRange r;
  r.Start = start;
  r.End = end;
  r.put_time = 1000;
  r.release_hours = hours;
  r.notify = 0;
  return r;
}

// A null string reads as empty. The variant's type is not checked, so the caller must pass one
// that holds a string.
std::string Text(const _variant_t& v) { return qm::Utf16ToUtf8(v.bstrVal ? v.bstrVal : u""); }

// Opens the real pages over def and drives them as a user would. What they send ends up in
// state->calls, what they notify in notified, and message boxes in ui.pickers, so a test checks
// effects rather than page internals.
class AddressSetSheet : public admin_test::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    info.machine = "localhost";
    def.id = "blocked";
    def.name = "Blocked";
    def.description = "Blocked IP Addresses";
    // The order is deliberately neither ascending nor descending, so that sorting in either
    // direction moves rows. The 48 hours of the first range show as "after 2 days".
    def.ranges = {Range(Ip(10, 0, 0, 1), Ip(10, 0, 0, 9), 48), Range(Ip(200, 0, 0, 1), Ip(200, 0, 0, 1)),
                  Range(Ip(10, 0, 0, 20), Ip(10, 0, 0, 30))};
  }
  // The sheet goes first, because a page that owns the notify handle frees it on the way out. The
  // handle is then freed here only if it is still live, which covers an Open that stopped early
  // and avoids a double free.
  void TearDown() override {
    sheet.reset();
    if (handle && qm::mmc::IsNotifyHandleLive(handle)) MMCFreeNotifyHandle(handle);
    LoggedTest::TearDown();
  }

  // Takes the same route as the console: the pages are handed to a callback, and the sheet is
  // built from what it collected. A failing ASSERT in here leaves only this method, not the
  // calling test. Calling it again replaces the sheet and the handle.
  void Open(bool adminMode) {
    auto callback = qm::MakeComObject<RecordingSheetCallback>();
    handle = qm::mmc::CreateNotifyHandle([this](LPARAM p) { notified.push_back(p); });
    ASSERT_EQ(AddAddressSetPages(callback.get(), handle, def, &info, adminMode), S_OK);
    sheet = callback->TakeSheet();
    ASSERT_TRUE(sheet->Create());
  }
  // Has a side effect: it switches to the page as a user would, so the page being left can
  // validate its input and refuse. A refusal is reported as a test failure, but the requested page
  // is still returned.
  Dialog& Page(int index) {
    if (sheet->GetActiveIndex() != index) {
      EXPECT_TRUE(sheet->UserSelectPage(index));
    }
    return *sheet->GetPage(index);
  }
  ListView& List(int page) { return *Page(page).item<ListView>(IDC_AS_LIST); }
  // Reads the rows in display order, after making the page active.
  std::vector<std::string> Column(int page, int column) {
    std::vector<std::string> out;
    for (int i = 0; i < List(page).GetItemCount(); ++i) out.push_back(List(page).GetItemText(i, column));
    return out;
  }
  void Click(int page, int id) { Page(page).item<Button>(id)->UserClick(); }
  bool Enabled(int page, int id) { return Page(page).item<Button>(id)->enabled(); }

  // The ranges and texts of the last set sent with SetExcludeSetRange.
  std::vector<Span> SentRanges() const {
    std::vector<Span> out;
    for (const auto& c : state->calls) {
      // Each new range list starts over, so only the ranges added since the last CreateRange
      // remain.
      if (c.name == "CreateRange") out.clear();
      if (c.name == "AddToRange")
        out.emplace_back(static_cast<std::uint32_t>(c.received[0]), static_cast<std::uint32_t>(c.received[1]));
    }
    return out;
  }
  // Searches from the newest call back and gives id, name and description. The result is empty if
  // no set was sent.
  std::vector<std::string> SentSet() const {
    for (auto it = state->calls.rbegin(); it != state->calls.rend(); ++it)
      if (it->name == "SetExcludeSetRange")
        return {Text(it->received[0]), Text(it->received[1]), Text(it->received[2])};
    return {};
  }
  // Counts calls that were scripted to fail as well as those that succeeded.
  int CallsOf(const std::string& name) const {
    int n = 0;
    for (const auto& c : state->calls) n += c.name == name;
    return n;
  }

  // Must be declared before activation, which is constructed from it.
  std::shared_ptr<admin_test::FakeServerState> state = std::make_shared<admin_test::FakeServerState>();
  admin_test::FakeActivation activation{state};
  qm::ui::testing::UiTestEnvironment ui;
  CONNECTINFO info;
  CASDef def;
  LONG_PTR handle = 0;
  std::vector<LPARAM> notified;
  std::unique_ptr<qm::ui::PropertySheet> sheet;
};

TEST_F(AddressSetSheet, PagesByMode) {
  struct Case {
    bool admin;
    std::vector<std::string> titles;
    std::vector<int> templates;
  } cases[] = {
      {true, {"General", "Addresses"}, {IDD_AS_GENERAL, IDD_AS_ADDRESSES}},
      {false, {""}, {IDD_AS_ADDRESSES}},
  };
  for (const Case& c : cases) {
    auto callback = qm::MakeComObject<RecordingSheetCallback>();
    const LONG_PTR h = qm::mmc::CreateNotifyHandle([](LPARAM) {});
    ASSERT_EQ(AddAddressSetPages(callback.get(), h, def, &info, c.admin), S_OK);
    ASSERT_EQ(callback->pages.size(), c.titles.size());
    for (std::size_t i = 0; i < c.titles.size(); ++i) {
      EXPECT_EQ(callback->pages[i]->Title(), c.titles[i]);
      EXPECT_EQ(callback->pages[i]->Template().id, c.templates[i]);
      EXPECT_EQ(callback->pages[i]->m_bOwnsHandle, i == 0);  // exactly one page frees it
    }
    // No sheet was built to take over the pages, so they are deleted by hand; the one with
    // m_bOwnsHandle set takes the notify handle with it.
    for (CSnapInPropertyPage* p : callback->pages) delete p;
    EXPECT_FALSE(qm::mmc::IsNotifyHandleLive(h));
  }
  // Refused pages are freed here, with the handle.
  auto callback = qm::MakeComObject<RecordingSheetCallback>();
  // Makes the callback turn pages away, so that AddAddressSetPages has to clean up itself.
  callback->refuseFrom = E_FAIL;
  const LONG_PTR h = qm::mmc::CreateNotifyHandle([](LPARAM) {});
  EXPECT_EQ(AddAddressSetPages(callback.get(), h, def, &info, true), E_FAIL);
  EXPECT_FALSE(qm::mmc::IsNotifyHandleLive(h));
  EXPECT_EQ(AddAddressSetPages(nullptr, 0, def, &info, true), E_POINTER);
}

TEST_F(AddressSetSheet, HelperByIdFitsColumnsLabelAndAdd) {
  struct Case {
    std::string id;
    std::vector<std::string> columns;
    std::string label;
    bool add;
    // The id is matched with case: "Blocked" is not "blocked" and falls back to two columns, the
    // client set label and the trusted range dialog.
    int dialog;
  } cases[] = {
      {"internal", {"From", "To"}, "Trusted IP Addresses:", true, IDD_AS_RANGE_TRUSTED},
      {"blocked", {"From", "To", "Time", "Unblock After", "Notify"}, "Blocked IP Addresses:", true,
       IDD_AS_RANGE_BLOCKED},
      {"prevblocked", {"From", "To", "Time"}, "Previously Blocked IP Addresses:", false,
       IDD_AS_RANGE_PREVBLOCKED},
      {"Blocked", {"From", "To"}, "Client Set IP Addresses:", true, IDD_AS_RANGE_TRUSTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    def.id = c.id;
    Open(false);
    EXPECT_EQ(sheet->text(), "Rules Properties");
    ListView& list = List(0);
    ASSERT_EQ(list.GetColumnCount(), static_cast<int>(c.columns.size()));
    RECT rc{};
    ::GetClientRect(list.hwnd(), &rc);
    // The base width is the client width less 13, divided by the number of columns. With a client
    // width of 313 and five columns that is 60, so Time gets 7 * 60 / 6 = 70 and Notify 2 * 60 / 3
    // = 40. These are integer divisions, so the order of the operations matters.
    const int w = (rc.right - rc.left - 13) / static_cast<int>(c.columns.size());
    for (int i = 0; i < list.GetColumnCount(); ++i) EXPECT_EQ(list.GetColumn(i)->text, c.columns[i]);
    EXPECT_EQ(list.GetColumn(0)->width, w);
    if (c.columns.size() == 5) {
      EXPECT_EQ(list.GetColumn(2)->width, 7 * w / 6);
      EXPECT_EQ(list.GetColumn(4)->width, 2 * w / 3);
    }
    EXPECT_TRUE(list.GetExtendedStyle() & LVS_EX_FULLROWSELECT);
    EXPECT_EQ(Page(0).item<qm::ui::Static>(IDC_AS_LIST_LABEL)->text(), c.label);
    EXPECT_EQ(Enabled(0, IDC_AS_ADD), c.add);
    // The rows come up in the order stored in the set; nothing is sorted on opening.
    EXPECT_EQ(Column(0, 0), (std::vector<std::string>{"10.0.0.1", "200.0.0.1", "10.0.0.20"}));
    EXPECT_EQ(Column(0, 1), (std::vector<std::string>{"10.0.0.9", "200.0.0.1", "10.0.0.30"}));
    if (c.columns.size() == 5) {
      EXPECT_EQ(list.GetItemText(0, 3), "after 2 days");
    }
    // Editing opens the range dialog of the set.
    list.UserClickItem(1);
    // Edit needs a selected row, hence the click before it. No script is set for the dialog, as
    // only the template it was opened with is checked.
    Click(0, IDC_AS_EDIT);
    ASSERT_FALSE(ui.host.ModalRuns().empty());
    EXPECT_EQ(ui.host.ModalRuns().back(), c.dialog);
    sheet->UserCancel();
  }
}

TEST_F(AddressSetSheet, AdminSheetSendsTheGeneralNameWithTheAddressesPageRanges) {
  Open(true);
  EXPECT_EQ(Page(0).item<Edit>(IDC_AS_NAME)->text(), "Blocked");
  EXPECT_EQ(Page(0).item<Edit>(IDC_AS_NAME)->GetLimitText(), 255);
  EXPECT_FALSE(sheet->IsApplyEnabled());
  // The longest name the field accepts, to show that it reaches the server uncut.
  const std::string longName(255, 'n');
  Page(0).item<Edit>(IDC_AS_NAME)->UserType(longName);
  EXPECT_TRUE(sheet->IsApplyEnabled());
  // Add a range on the addresses page, remove the first one, and come back.
  ui.host.Script(IDD_AS_RANGE_BLOCKED, [](Dialog& d) {
    // The script is set before the click on Add, because that click runs the dialog and returns
    // only once it has closed. Only the From field is filled in, and the range comes out as the
    // single address 1.2.3.4.
    TypeAddress(d, IDC_AS_FROM, "1.2.3.4");
    d.Item<Button>(IDOK)->UserClick();
  });
  EXPECT_FALSE(Enabled(1, IDC_AS_EDIT));
  Click(1, IDC_AS_ADD);
  List(1).UserClickItem(0);
  EXPECT_TRUE(Enabled(1, IDC_AS_REMOVE));
  Click(1, IDC_AS_REMOVE);
  // The new range was appended at the end, and removing row 0 moved the others up.
  EXPECT_EQ(Column(1, 0), (std::vector<std::string>{"200.0.0.1", "10.0.0.20", "1.2.3.4"}));
  // No row is selected after a removal, so Edit is disabled again.
  EXPECT_FALSE(Enabled(1, IDC_AS_EDIT));
  // Goes back so that OK is pressed on the general page, while the range edits were made on the
  // other one.
  Page(0);
  // The addresses page applies nothing itself: one set goes out.
  ASSERT_TRUE(sheet->UserOk());
  EXPECT_EQ(CallsOf("SetExcludeSetRange"), 1);
  EXPECT_EQ(SentSet(), (std::vector<std::string>{"blocked", longName, "Blocked IP Addresses"}));
  // The ranges go out in the order the list shows them.
  EXPECT_EQ(SentRanges(), (std::vector<Span>{{Ip(200, 0, 0, 1), Ip(200, 0, 0, 1)},
                                             {Ip(10, 0, 0, 20), Ip(10, 0, 0, 30)},
                                             {Ip(1, 2, 3, 4), Ip(1, 2, 3, 4)}}));
  EXPECT_EQ(CallsOf("ChangeEAMode"), 1);
  // One notification for the whole apply, although two pages took part.
  EXPECT_EQ(notified, std::vector<LPARAM>{0});
}

// The set "internal" goes by "Trusted" on its page too, as in the list; the
// sheet is "Rules Properties" from its first page on.
TEST_F(AddressSetSheet, TheTrustedSetOpensUnderItsListedName) {
  def.id = "internal";
  // The stored name differs from the one shown, so the check below proves that the id decides the
  // displayed name.
  def.name = "Internal";
  Open(true);
  EXPECT_EQ(Page(0).item<Edit>(IDC_AS_NAME)->text(), "Trusted");
  EXPECT_EQ(sheet->text(), "Rules Properties");
  // The title is checked again after a switch, since activating a page could change it.
  Page(1);
  EXPECT_EQ(sheet->text(), "Rules Properties");
  // For another id the given name passes through unchanged.
  EXPECT_EQ(SetDisplayName("blocked", "Blocked"), "Blocked");
}

TEST_F(AddressSetSheet, AddressesPageTakesTheGeneralPageNameWhenItApplies) {
  // An OK from the addresses page: kill-active there first, then apply.
  Open(true);
  Page(0).item<Edit>(IDC_AS_DESCRIPTION)->UserType("mine");
  // Leaving the general page hands its edits to the shared set, which is how "mine" gets into a
  // set applied from the addresses page.
  Page(1);
  List(1).UserClickItem(2);
  Click(1, IDC_AS_REMOVE);
  // The name was never touched, so it must be sent as it was loaded, next to the edited
  // description.
  ASSERT_TRUE(sheet->UserOk());
  EXPECT_EQ(SentSet(), (std::vector<std::string>{"blocked", "Blocked", "mine"}));
  EXPECT_EQ(SentRanges().size(), 2u);
}

TEST_F(AddressSetSheet, AnEmptyNameKeepsTheGeneralPage) {
  Open(true);
  Page(0).item<Edit>(IDC_AS_NAME)->UserType("");
  EXPECT_FALSE(sheet->UserSelectPage(1));
  EXPECT_FALSE(sheet->UserOk());
  EXPECT_TRUE(sheet->IsOpen());
  // One box for the refused page switch and one for the refused OK.
  ASSERT_EQ(ui.pickers.messageBoxes.size(), 2u);
  EXPECT_EQ(ui.pickers.messageBoxes[0].text, "The name is empty or not valid.  Enter a valid name.");
  EXPECT_EQ(CallsOf("SetExcludeSetRange"), 0);
}

TEST_F(AddressSetSheet, AFailedWriteKeepsTheSheetOpenWithTheEdits) {
  for (bool admin : {true, false}) {
    SCOPED_TRACE(admin);
    // Both passes share one fixture, so calls, boxes and notifications of the first must not count
    // in the second.
    state->calls.clear();
    ui.pickers.messageBoxes.clear();
    notified.clear();
    Open(admin);
    // The addresses page is second in the admin sheet and the only page otherwise.
    const int page = admin ? 1 : 0;
    List(page).UserClickItem(0);
    Click(page, IDC_AS_REMOVE);
    // The scripted failure is used up by one call, so the second OK below gets through.
    state->Script("SetExcludeSetRange", E_FAIL);
    EXPECT_FALSE(sheet->UserOk());
    EXPECT_TRUE(sheet->IsOpen());
    ASSERT_EQ(ui.pickers.messageBoxes.size(), 1u);
    EXPECT_EQ(ui.pickers.messageBoxes[0].text, "Operation failed!");
    // A failed write must neither notify the console nor go on to ChangeEAMode.
    EXPECT_TRUE(notified.empty());
    EXPECT_EQ(CallsOf("ChangeEAMode"), 0);
    // Trying again sends the same edits.
    ASSERT_TRUE(sheet->UserOk());
    EXPECT_EQ(SentRanges().size(), 2u);
    EXPECT_EQ(notified, std::vector<LPARAM>{0});
    // 0x80004005 is E_FAIL. In the admin sheet the error is logged by the general page, even
    // though the addresses page is the active one; alone, the addresses page logs it itself.
    EXPECT_NE(admin_test::LogText().find(admin ? "CIDSItemASGeneralPage::ChangeItem: error 0x80004005"
                                               : "CIDSItemASAddressesPage::ChangeItem: error 0x80004005"),
              std::string::npos);
  }
}

TEST_F(AddressSetSheet, SortFlipsOnColumnZeroAndIsWhatApplyStores) {
  Open(false);
  List(0).UserClickColumn(1);  // only column 0 sorts
  EXPECT_EQ(Column(0, 0), (std::vector<std::string>{"10.0.0.1", "200.0.0.1", "10.0.0.20"}));
  List(0).UserClickColumn(0);
  // The first click sorts descending, the next ascending, and so on in turn.
  EXPECT_EQ(Column(0, 0), (std::vector<std::string>{"200.0.0.1", "10.0.0.20", "10.0.0.1"}));
  // Sorting alone does not count as a change, so Apply stays disabled.
  EXPECT_FALSE(sheet->IsApplyEnabled());
  List(0).UserClickColumn(0);
  EXPECT_EQ(Column(0, 0), (std::vector<std::string>{"10.0.0.1", "10.0.0.20", "200.0.0.1"}));
  List(0).UserClickColumn(0);
  // The third click left the list descending. Applying sends that order, not the one the set was
  // opened with.
  ASSERT_TRUE(sheet->UserApply());
  EXPECT_EQ(SentRanges(), (std::vector<Span>{{Ip(200, 0, 0, 1), Ip(200, 0, 0, 1)},
                                             {Ip(10, 0, 0, 20), Ip(10, 0, 0, 30)},
                                             {Ip(10, 0, 0, 1), Ip(10, 0, 0, 9)}}));
}

TEST_F(AddressSetSheet, FindSelectsTheFirstRangeHoldingTheAddress) {
  Open(false);
  // The address is captured by value because the script runs later, during the click that opens
  // the dialog.
  auto find = [this](const std::string& address) {
    ui.host.Script(IDD_AS_FIND, [address](Dialog& d) {
      TypeAddress(d, IDC_AS_FIND_ADDRESS, address);
      d.Item<Button>(IDOK)->UserClick();
    });
    Click(0, IDC_AS_FIND_IP);
  };
  find("10.0.0.25");
  EXPECT_EQ(List(0).GetNextItem(-1, LVNI_SELECTED), 2);
  EXPECT_EQ(List(0).GetNextItem(-1, LVNI_FOCUSED), 2);
  EXPECT_EQ(List(0).GetEnsureVisibleRequest(), 2);
  EXPECT_TRUE(Enabled(0, IDC_AS_EDIT));
  find("10.0.0.15");
  EXPECT_EQ(List(0).GetNextItem(-1, LVNI_SELECTED), -1);
  EXPECT_FALSE(Enabled(0, IDC_AS_EDIT));
  ASSERT_EQ(ui.pickers.messageBoxes.size(), 1u);
  EXPECT_EQ(ui.pickers.messageBoxes[0].text, "Requested IP Address not found!");
  EXPECT_EQ(ui.pickers.messageBoxes[0].caption, "Find IP Address");
  // The type also carries the button bits, so only the icon bits are compared.
  EXPECT_EQ(ui.pickers.messageBoxes[0].type & MB_ICONMASK, MB_ICONWARNING);
}

TEST_F(AddressSetSheet, EditRewritesTheRowAndMarksTheSheet) {
  Open(false);
  ui.host.Script(IDD_AS_RANGE_BLOCKED, [](Dialog& d) {
    // The range starts with 48 hours, so its box is ticked and this click clears it; the "Unblock
    // After" column then goes empty.
    d.Item<Button>(IDC_AS_UNBLOCK)->UserClick();
    d.Item<Button>(IDOK)->UserClick();
  });
  List(0).UserClickItem(0);
  Click(0, IDC_AS_EDIT);
  EXPECT_EQ(List(0).GetItemText(0, 3), "");
  EXPECT_TRUE(sheet->IsApplyEnabled());
  // A cancelled edit changes nothing.
  Click(0, IDC_AS_EDIT);
  ASSERT_TRUE(sheet->UserOk());
  // Still three ranges: an edit replaces its row and does not add another.
  EXPECT_EQ(SentRanges().size(), 3u);
}

TEST_F(AddressSetSheet, PreviouslyBlockedRangeLeavesThePageOnceBlockedAgain) {
  def.id = "prevblocked";
  Open(false);
  EXPECT_FALSE(Enabled(0, IDC_AS_ADD));
  // Drives the range dialog to block a row again for 5 of the first unit. A click toggles the box,
  // so it is clicked only when it is not already ticked.
  auto reblock = [this](int row) {
    ui.host.Script(IDD_AS_RANGE_PREVBLOCKED, [](Dialog& d) {
      if (d.Item<Button>(IDC_AS_UNBLOCK)->GetCheck() != BST_CHECKED)
        d.Item<Button>(IDC_AS_UNBLOCK)->UserClick();
      d.Item<Edit>(IDC_AS_RELEASE)->UserType("5");
      d.Item<qm::ui::ComboBox>(IDC_AS_RELEASE_UNIT)->UserSelect(0);
      d.Item<Button>(IDOK)->UserClick();
    });
    List(0).UserClickItem(row);
    Click(0, IDC_AS_EDIT);
  };
  // Only the first attempt fails; the second call to reblock meets the normal answer.
  state->Script("AddToBlockedRange", E_FAIL);
  reblock(1);
  EXPECT_EQ(List(0).GetItemCount(), 3);  // a failed re-block keeps the row
  reblock(1);
  EXPECT_EQ(Column(0, 0), (std::vector<std::string>{"10.0.0.1", "10.0.0.20"}));
  // The service was sent the range with its new release time.
  std::vector<const admin_test::RecordedCall*> sent;
  for (const auto& c : state->calls)
    if (c.name == "AddToRange") sent.push_back(&c);
  // Must come before the checks below, since back() on an empty vector is undefined.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(static_cast<std::uint32_t>(sent.back()->received[0]), Ip(200, 0, 0, 1));
  // The value sent is 5, so the first unit passes the typed number on without conversion.
  EXPECT_EQ(static_cast<std::int32_t>(sent.back()->received[3]), 5);
  // The failed attempt and the successful one both reached the server.
  EXPECT_EQ(CallsOf("AddToBlockedRange"), 2);
  ASSERT_TRUE(sheet->UserOk());
  // The final OK sends the set without the range that was blocked again, leaving two of the three.
  EXPECT_EQ(SentRanges().size(), 2u);
}

// --- the node's side ---------------------------------------------------------------

TEST_F(AddressSetSheet, NodeOffersPagesForTheSelectedRowOnly) {
  CIDSCfgAS node(&info);
  auto callback = qm::MakeComObject<RecordingSheetCallback>();
  // This answer depends only on the kind of item, not on a selected row; CreatePropertyPages below
  // is stricter and turns the scope item down.
  EXPECT_EQ(node.QueryPagesFor(CCT_RESULT), S_OK);
  EXPECT_EQ(node.QueryPagesFor(CCT_SCOPE), S_OK);
  EXPECT_EQ(node.QueryPagesFor(CCT_UNINITIALIZED), S_FALSE);
  // The null callback is reported even though no row is selected either, so that check comes
  // first.
  EXPECT_EQ(node.CreatePropertyPages(nullptr, 0, CCT_RESULT, true), E_POINTER);
  EXPECT_EQ(node.CreatePropertyPages(callback.get(), 0, CCT_RESULT, true), E_NOTIMPL);  // no row
  // Set directly, without ever showing the list. The row index alone is not enough for the result
  // item to get its pages.
  node.m_nCurrentRow = 0;
  EXPECT_EQ(node.CreatePropertyPages(callback.get(), 0, CCT_SCOPE, true), E_NOTIMPL);
  EXPECT_EQ(node.CreatePropertyPages(callback.get(), 0, CCT_RESULT, true), E_UNEXPECTED);  // never shown
  // None of the refused calls may leave a page behind in the callback.
  EXPECT_TRUE(callback->pages.empty());
}

}  // namespace
