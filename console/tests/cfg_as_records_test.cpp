// The address-set records against the recording fake administration server
// answering a small rules document: what a set loads as, the list's cells,
// and what each change sends.
#include "console/CfgASRecords.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "Common/admin/tests/fake_admin_server.h"
#include "Common/rulemaps/tests/fake_rules_document.h"
#include "console/CfgAS.h"
#include "console/tests/fake_console.h"
#include "platform/base/text.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using Helpers_CfgAs::CAS;
using Helpers_CfgAs::CASDef;
using Helpers_CfgAs::LeadingDecimal;
using Attributes = std::map<std::string, std::string>;
using Children = std::map<std::string, std::string>;

class AddressSets : public admin_test::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    CONNECTINFO info;
    info.machine = "localhost";
    ASSERT_EQ(client.GetAdminConfig(&info), S_OK);
    sets = doc.Add(0, "ExcludeSets", {});
    state->handlers["GetExcludeSetsNodes"] = [this](const admin_test::RecordedCall&) {
      admin_test::RecordedCall children{0, "GetchildNodes", {}, {_variant_t(std::int32_t{sets + 1})}};
      return state->handlers["GetchildNodes"](children);
    };
  }

  // An ExcludeSet with one Range per entry; each range lists its child
  // elements (a missing key: no such child).
  void AddSet(const Attributes& attributes, const std::vector<Children>& ranges) {
    const int set = doc.Add(sets, "ExcludeSet", attributes);
    for (const auto& r : ranges) {
      const int range = doc.Add(set, "Range", {});
      for (const auto& [name, text] : r) doc.Add(range, name, {}, text);
    }
  }

  std::string Cell(CAS& cas, int row, int col) {
    RESULTDATAITEM item{};
    item.mask = RDI_STR;
    item.nIndex = row;
    item.nCol = col;
    EXPECT_EQ(cas.GetItem(&item), S_OK);
    return qm::Utf16ToUtf8(item.str);
  }

  std::shared_ptr<admin_test::FakeServerState> state =
      std::make_shared<admin_test::FakeServerState>();
  admin_test::FakeActivation activation{state};
  rulemaps_test::FakeRulesDocument doc{*state};
  CIDSAdminConfig client;
  int sets = 0;
};

TEST(AddressSetNumbers, LeadingDecimalReadsDigitsUpToTheFirstOther) {
  const std::vector<std::pair<std::string, std::int64_t>> cases{
      {"", 0}, {"abc", 0}, {"42", 42}, {"42x7", 42}, {" 5", 0}, {"-5", 0}, {"+5", 0},
      {"1700000000", 1700000000}, {"99999999999999999999999", INT64_MAX}};
  for (const auto& [text, value] : cases) EXPECT_EQ(LeadingDecimal(text), value) << text;
}

TEST_F(AddressSets, LoadBuildsRangesAndListTextFromTheTextsAsRead) {
  AddSet({{"id", "internal"}, {"name", "Mine"}, {"description", "whatever"}},
         {{{"Start", "10.0.0.1"}, {"End", "10.0.0.1"}},
          {{"Start", "10.0.0.5"}, {"End", "10.0.0.9"}, {"release_hours", "48"}, {"notify", "1"}}});
  AddSet({{"id", "blocked"}, {"name", "Blocked"}, {"description", "x"}},
         {{{"Start", "010.0.0.1"}, {"End", "10.0.0.1"}, {"put_time", "1700000000abc"}}});
  AddSet({{"id", "prevblocked"}, {"name", "Prev"}}, {{{"End", "1.2.3.4"}}});
  AddSet({{"id", "Blocked"}, {"name", "Own"}, {"description", "mine"}}, {});

  CAS cas(&client);
  ASSERT_EQ(cas.GetTotalRecords(), 4);
  const auto& s = cas.Sets();
  EXPECT_EQ(s[0].addressText, "10.0.0.1,10.0.0.5-10.0.0.9");
  ASSERT_EQ(s[0].ranges.size(), 2u);
  EXPECT_EQ(s[0].ranges[0].put_time, 0);  // no put_time: 0, not now
  EXPECT_EQ(s[0].ranges[1].Start, 0x0A000005u);
  EXPECT_EQ(s[0].ranges[1].End, 0x0A000009u);
  EXPECT_EQ(s[0].ranges[1].release_hours, 48);
  EXPECT_EQ(s[0].ranges[1].notify, 1);
  EXPECT_EQ(s[0].description, "Trusted IP Addresses");
  // Texts that differ but name one address still show as a range.
  EXPECT_EQ(s[1].addressText, "010.0.0.1-10.0.0.1");
  EXPECT_EQ(s[1].ranges[0].put_time, 1700000000);
  EXPECT_EQ(s[1].description, "Blocked IP Addresses");
  // A range without Start starts at 0 and adds nothing to the list text.
  ASSERT_EQ(s[2].ranges.size(), 1u);
  EXPECT_EQ(s[2].ranges[0].Start, 0u);
  EXPECT_EQ(s[2].ranges[0].End, 0x01020304u);
  EXPECT_EQ(s[2].addressText, "");
  EXPECT_EQ(s[2].description, "Previously Blocked IP Addresses");
  // Ids compare exactly: "Blocked" is not a built-in set.
  EXPECT_EQ(s[3].description, "mine");

  const std::vector<std::vector<std::string>> rows{
      {"Trusted", "Trusted IP Addresses", "10.0.0.1,10.0.0.5-10.0.0.9"},
      {"Blocked", "Blocked IP Addresses", "010.0.0.1-10.0.0.1"},
      {"Prev", "Previously Blocked IP Addresses", ""},
      {"Own", "mine", ""}};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(Cell(cas, r, c), rows[r][c]) << r << "," << c;

  RESULTDATAITEM image{};
  image.mask = RDI_IMAGE;
  EXPECT_EQ(cas.GetItem(&image), S_OK);
  EXPECT_EQ(image.nImage, 12);
}

TEST_F(AddressSets, ReadingStartsFromAFreshModel) {
  CAS cas(&client);
  state->calls.clear();
  EXPECT_EQ(cas.GetTotalRecords(), 0);
  ASSERT_GE(state->calls.size(), 2u);
  EXPECT_EQ(state->calls[0].name, "NewModel");
  EXPECT_EQ(state->calls[1].name, "GetExcludeSetsNodes");
}

TEST_F(AddressSets, CellAndRecordErrors) {
  CAS cas(&client);
  RESULTDATAITEM item{};
  item.mask = RDI_STR;
  EXPECT_EQ(cas.GetItem(nullptr), E_POINTER);
  EXPECT_EQ(cas.GetItem(&item), E_FAIL);  // no sets
  AddSet({{"id", "x"}, {"name", "X"}}, {});
  ASSERT_EQ(cas.GetTotalRecords(), 1);
  item.nIndex = 1;
  EXPECT_EQ(cas.GetItem(&item), E_UNEXPECTED);
  item.nIndex = -1;
  EXPECT_EQ(cas.GetItem(&item), E_UNEXPECTED);

  CASDef* def = nullptr;
  EXPECT_EQ(cas.GetItemDescription(nullptr, 0), E_POINTER);
  EXPECT_EQ(cas.GetItemDescription(&def, 1), E_UNEXPECTED);
  ASSERT_EQ(cas.GetItemDescription(&def, 0), S_OK);
  EXPECT_EQ(def, &cas.Sets()[0]);
}

TEST_F(AddressSets, AFailedReadEmptiesTheListAndIsLogged) {
  AddSet({{"id", "x"}, {"name", "X"}}, {});
  CAS cas(&client);
  ASSERT_EQ(cas.GetTotalRecords(), 1);
  state->Script("GetExcludeSetsNodes", E_FAIL);
  EXPECT_EQ(cas.GetTotalRecords(), 0);
  EXPECT_TRUE(cas.Sets().empty());
  EXPECT_NE(admin_test::LogText().find("CAS::GetTotalRecords(): error 0x80004005"),
            std::string::npos);
}

TEST_F(AddressSets, FindAddressAndAddRange) {
  CASDef def;
  ASRange::CRange low, high;
  low.Start = 0x0A000001;
  low.End = 0x0A000009;
  high.Start = 0xC8000001;  // past 2^31: compared unsigned
  high.End = 0xC8000002;
  def.AddRange(low, true);
  def.AddRange(high, true);
  def.AddRange(high, true);
  ASSERT_EQ(def.ranges.size(), 2u);
  def.AddRange(high, false);
  EXPECT_EQ(def.ranges.size(), 3u);
  EXPECT_EQ(def.FindAddress(0x0A000005), 0);
  EXPECT_EQ(def.FindAddress(0xC8000002), 1);
  EXPECT_EQ(def.FindAddress(0x0A00000A), -1);
  EXPECT_EQ(def.FindAddress(0), -1);
}

TEST_F(AddressSets, ChangesSendOneCallSequenceAndReportFailure) {
  CAS cas(&client);
  CASDef def;
  def.id = "blocked";
  def.name = "Blocked";
  def.description = "Blocked IP Addresses";
  ASRange::CRange r;
  r.Start = r.End = 0x01020304;
  def.ranges.push_back(r);

  EXPECT_FALSE(cas.AddItem(nullptr, true));
  EXPECT_FALSE(cas.ChangeItem(nullptr));

  state->calls.clear();
  EXPECT_TRUE(cas.AddItem(&def, false));
  EXPECT_EQ(state->Names(), (std::vector<std::string>{"CreateRange", "AddToRange",
                                                      "AddExcludeSetRange"}));
  state->calls.clear();
  EXPECT_TRUE(cas.AddItem(&def, true));
  EXPECT_EQ(state->calls.back().name, "AddExcludeSetRangeWithID");

  state->calls.clear();
  EXPECT_TRUE(cas.ChangeItem(&def));
  // The engine is re-applied after the set is stored.
  EXPECT_EQ(state->Names(),
            (std::vector<std::string>{"CreateRange", "AddToRange", "SetExcludeSetRange",
                                      "GetConfigParam", "ChangeEAMode"}));
  // A refused write is a failure, and the engine is not re-applied.
  state->calls.clear();
  state->Script("SetExcludeSetRange", E_FAIL);
  EXPECT_FALSE(cas.ChangeItem(&def));
  EXPECT_EQ(state->calls.back().name, "SetExcludeSetRange");
  EXPECT_NE(admin_test::LogText().find("CAS::ChangeItem: error 0x80004005"), std::string::npos);

  state->Script("DeleteExcludeSet", E_FAIL);
  EXPECT_EQ(cas.DeleteItem(2), E_FAIL);
  EXPECT_EQ(cas.DeleteItem(2), S_OK);
  EXPECT_EQ(static_cast<std::int32_t>(state->calls.back().received[0]), 2);
}

TEST_F(AddressSets, FindMatchesNameIdAndDescriptionExactly) {
  AddSet({{"id", "a"}, {"name", "A"}, {"description", "d"}}, {});
  AddSet({{"id", "b"}, {"name", "B"}, {"description", "d"}}, {});
  CAS cas(&client);
  ASSERT_EQ(cas.GetTotalRecords(), 2);
  CASDef probe;
  probe.id = "b";
  probe.name = "B";
  probe.description = "d";
  EXPECT_EQ(cas.Find(probe), 1);
  probe.name = "b";
  EXPECT_EQ(cas.Find(probe), -1);
}

class AddressSetNode : public AddressSets {
 protected:
  void SetUp() override {
    AddressSets::SetUp();
    AddSet({{"id", "internal"}, {"name", "Trusted"}}, {});
    AddSet({{"id", "blocked"}, {"name", "Blocked"}}, {});
    AddSet({{"id", "extra"}, {"name", "Extra"}}, {});
    info.machine = "localhost";
  }
  std::vector<std::string> Deletes() {
    std::vector<std::string> out;
    for (const auto& c : state->calls)
      if (c.name == "DeleteExcludeSet")
        out.push_back(std::to_string(static_cast<std::int32_t>(c.received[0])));
    return out;
  }
  // Moves the set at `from` of the server's document to the end.
  void MoveToEnd(int from) {
    auto& children = doc.elements[sets].children;
    const int moved = children[from];
    children.erase(children.begin() + from);
    children.push_back(moved);
  }

  CONNECTINFO info;
  qm::ui::testing::UiTestEnvironment ui;
  CComPtr<console_test::FakeConsole> console = qm::MakeComObject<console_test::FakeConsole>();
  Helpers_CfgAs::CIDSCfgAS node{&info};
};

TEST_F(AddressSetNode, ShowListsTheSetsWithoutSortHeader) {
  ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
  EXPECT_EQ(console->pane->itemCount, 3);
  EXPECT_TRUE(console->pane->viewStyleAdded & MMC_NOSORTHEADER);
  RESULTDATAITEM item{};
  item.mask = RDI_STR;
  item.nIndex = 0;
  ASSERT_EQ(node.GetChildColumnInfo(&item), S_OK);
  EXPECT_EQ(qm::Utf16ToUtf8(item.str), "Trusted");
  EXPECT_EQ(node.GetChildColumnInfo(nullptr), E_POINTER);
  Helpers_CfgAs::CIDSCfgAS fresh{&info};
  EXPECT_EQ(fresh.GetChildColumnInfo(&item), E_UNEXPECTED);
}

TEST_F(AddressSetNode, DeleteRemovesTheChosenSetWhereverItNowStands) {
  ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
  node.m_nCurrentRow = 0;  // "internal"
  // Declined: nothing is sent.
  ui.pickers.messageBoxAnswers.push_back(IDNO);
  EXPECT_EQ(node.OnDelete(console), S_FALSE);
  EXPECT_TRUE(Deletes().empty());
  // Someone else reordered the server's sets meanwhile.
  MoveToEnd(0);
  ui.pickers.messageBoxAnswers.push_back(IDYES);
  EXPECT_EQ(node.OnDelete(console), S_OK);
  EXPECT_EQ(Deletes(), std::vector<std::string>{"2"});
  ASSERT_EQ(ui.pickers.messageBoxes.size(), 2u);
  EXPECT_EQ(ui.pickers.messageBoxes[1].text, "Do you really want to delete this address set?");
  // A set that has gone is not looked for at another's position.
  state->calls.clear();
  node.m_nCurrentRow = 0;
  doc.elements[sets].children.erase(doc.elements[sets].children.begin());  // "blocked"
  ui.pickers.messageBoxAnswers.push_back(IDYES);
  node.OnDelete(console);  // the list still holds "blocked" at row 0
  EXPECT_TRUE(Deletes().empty());
  EXPECT_EQ(console->pane->itemCount, 2);
}

TEST_F(AddressSetNode, PropChangeRefillsAndDoubleClickOnARowRunsTheDefaultVerb) {
  EXPECT_EQ(node.OnPropChange(console, 0), E_UNEXPECTED);  // never shown
  ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
  AddSet({{"id", "new"}, {"name", "New"}}, {});
  EXPECT_EQ(node.OnPropChange(console, 0), S_OK);
  EXPECT_EQ(console->pane->itemCount, 4);
  EXPECT_EQ(node.OnDblClick(console), S_OK);  // no row: selects the node itself
  node.m_nCurrentRow = 1;
  EXPECT_EQ(node.OnDblClick(console), S_FALSE);
}

}  // namespace
