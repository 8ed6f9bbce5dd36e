// The address-set records against the recording fake administration server
// answering a small rules document: what a set loads as, the list's cells,
// and what each change sends.
#include "console/CfgASRecords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "Common/admin/tests/fake_admin_server.h"
#include "Common/rulemaps/tests/fake_rules_document.h"
#include "Common/foundation/util.h"
#include "Common/rules/CMappingModel.h"
#include "console/CfgAS.h"
#include "console/IDS.h"
#include "console/tests/fake_console.h"
#include "platform/base/text.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using Helpers_CfgAs::CAS;
using Helpers_CfgAs::CASDef;
using Helpers_CfgAs::ID_EXPORT_IPS;
using Helpers_CfgAs::ID_IMPORT_IPS;
using Helpers_CfgAs::LeadingDecimal;
using Attributes = std::map<std::string, std::string>;
using Children = std::map<std::string, std::string>;

// Ties a CAS to a fake server and its rules document. A test fills the document with AddSet, then
// has GetTotalRecords read it; what the code sent can be looked up afterwards in state->calls.
class AddressSets : public admin_test::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    CONNECTINFO info;
    info.machine = "localhost";
    ASSERT_EQ(client.GetAdminConfig(&info), S_OK);
    sets = doc.Add(0, "ExcludeSets", {});
    // Answers the request for the sets by passing on a child request for the ExcludeSets element.
    // Handles are one above the element's index, hence sets + 1. The lookup happens at each call,
    // so sets added or moved later are seen by the next read.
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
      // The map yields its keys in sorted order, capitals first, so End is added before Start and
      // both before notify, put_time and release_hours. Loading therefore may not depend on Start
      // coming first.
      for (const auto& [name, text] : r) doc.Add(range, name, {}, text);
    }
  }

  std::string Cell(CAS& cas, int row, int col) {
    RESULTDATAITEM item{};
    item.mask = RDI_STR;
    item.nIndex = row;
    item.nCol = col;
    // GetItem sets the item's text pointer; the text is converted to a string of its own before
    // returning, so the caller need not care how long the pointer lasts.
    EXPECT_EQ(cas.GetItem(&item), S_OK);
    return qm::Utf16ToUtf8(item.str);
  }

  // Members are built in the order declared, and both activation and doc take this state, so it
  // must stay ahead of them.
  std::shared_ptr<admin_test::FakeServerState> state =
      std::make_shared<admin_test::FakeServerState>();
  admin_test::FakeActivation activation{state};
  rulemaps_test::FakeRulesDocument doc{*state};
  CIDSAdminConfig client;
  int sets = 0;
};

// A blank or a sign counts as a character that ends the number, so " 5", "-5" and "+5" all give 0.
// A number too large for 64 bits stops at INT64_MAX instead of wrapping.
TEST(AddressSetNumbers, LeadingDecimalReadsDigitsUpToTheFirstOther) {
  const std::vector<std::pair<std::string, std::int64_t>> cases{
      {"", 0}, {"abc", 0}, {"42", 42}, {"42x7", 42}, {" 5", 0}, {"-5", 0}, {"+5", 0},
      {"1700000000", 1700000000}, {"99999999999999999999999", INT64_MAX}};
  for (const auto& [text, value] : cases) EXPECT_EQ(LeadingDecimal(text), value) << text;
}

TEST_F(AddressSets, LoadBuildsRangesAndListTextFromTheTextsAsRead) {
  // The description given here is replaced on loading: for the built-in ids the text is fixed by
  // the id, whatever the document says.
  AddSet({{"id", "internal"}, {"name", "Mine"}, {"description", "whatever"}},
         {{{"Start", "10.0.0.1"}, {"End", "10.0.0.1"}},
          {{"Start", "10.0.0.5"}, {"End", "10.0.0.9"}, {"release_hours", "48"}, {"notify", "1"}}});
  AddSet({{"id", "blocked"}, {"name", "Blocked"}, {"description", "x"}},
         {{{"Start", "010.0.0.1"}, {"End", "10.0.0.1"}, {"put_time", "1700000000abc"}}});
  AddSet({{"id", "prevblocked"}, {"name", "Prev"}}, {{{"End", "1.2.3.4"}}});
  AddSet({{"id", "Blocked"}, {"name", "Own"}, {"description", "mine"}}, {});

  CAS cas(&client);
  // This call does the reading; the constructor alone leaves the list empty. The count is fatal
  // because the lines below index the sets.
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

  // The columns are name, description and address text, in that order, so the cells must repeat
  // what was loaded above.
  const std::vector<std::vector<std::string>> rows{
      {"Trusted", "Trusted IP Addresses", "10.0.0.1,10.0.0.5-10.0.0.9"},
      {"Blocked", "Blocked IP Addresses", "010.0.0.1-10.0.0.1"},
      {"Prev", "Previously Blocked IP Addresses", ""},
      {"Own", "mine", ""}};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(Cell(cas, r, c), rows[r][c]) << r << "," << c;

  RESULTDATAITEM image{};
  // The mask decides what is filled in: a request for the image alone gets the icon index.
  image.mask = RDI_IMAGE;
  EXPECT_EQ(cas.GetItem(&image), S_OK);
  EXPECT_EQ(image.nImage, 12);
}

TEST_F(AddressSets, ReadingStartsFromAFreshModel) {
  CAS cas(&client);
  // Drops whatever the constructor may have sent, so the calls checked below belong to the read
  // alone.
  state->calls.clear();
  EXPECT_EQ(cas.GetTotalRecords(), 0);
  ASSERT_GE(state->calls.size(), 2u);
  // A new model is made before the sets are asked for, so a repeated read does not work on a model
  // left from an earlier one.
  EXPECT_EQ(state->calls[0].name, "NewModel");
  EXPECT_EQ(state->calls[1].name, "GetExcludeSetsNodes");
}

// The errors tell the cases apart: a null argument is E_POINTER, a list without sets is E_FAIL,
// and a row outside a filled list is E_UNEXPECTED, below 0 as well as past the end.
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
  // The result points at the element in the CAS's own list, not at a copy. The caller does not own
  // it and should not keep it across another read, which rebuilds the list.
  EXPECT_EQ(def, &cas.Sets()[0]);
}

TEST_F(AddressSets, AFailedReadEmptiesTheListAndIsLogged) {
  AddSet({{"id", "x"}, {"name", "X"}}, {});
  CAS cas(&client);
  ASSERT_EQ(cas.GetTotalRecords(), 1);
  // A scripted result is used up by one call. The read before it filled the list, so an empty list
  // afterwards shows that a failure drops the old sets instead of leaving stale ones.
  state->Script("GetExcludeSetsNodes", E_FAIL);
  EXPECT_EQ(cas.GetTotalRecords(), 0);
  EXPECT_TRUE(cas.Sets().empty());
  EXPECT_NE(admin_test::LogText().find("CAS::GetTotalRecords(): error 0x80004005"),
            std::string::npos);
}

// The flag of AddRange asks to skip a range that is already there: the second high is dropped with
// true and appended with false, giving two and then three ranges.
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
  // Returns the position of the first range holding the address, both ends included: 0xC8000002 is
  // the end of the range at 1, and the copy at 2 is not reached. 0x0A00000A lies one past the
  // first range's end and gives -1.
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

  // Both calls must turn a null definition into false instead of reading through it.
  EXPECT_FALSE(cas.AddItem(nullptr, true));
  EXPECT_FALSE(cas.ChangeItem(nullptr));

  state->calls.clear();
  // The flag chooses between the two adding calls: false lets the set go without its id, true
  // sends the id along. The ranges travel first: one CreateRange, one AddToRange for the single
  // range, then the call that stores the set.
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
  // Fails the next store only, so the deletions further down are not affected by it.
  state->Script("SetExcludeSetRange", E_FAIL);
  EXPECT_FALSE(cas.ChangeItem(&def));
  EXPECT_EQ(state->calls.back().name, "SetExcludeSetRange");
  EXPECT_NE(admin_test::LogText().find("CAS::ChangeItem: error 0x80004005"), std::string::npos);

  state->Script("DeleteExcludeSet", E_FAIL);
  // Deleting passes the server's result on as it is, where adding and changing only say true or
  // false. The scripted failure is spent by the first call, so the second succeeds.
  EXPECT_EQ(cas.DeleteItem(2), E_FAIL);
  EXPECT_EQ(cas.DeleteItem(2), S_OK);
  // The position goes to the server unchanged: 2 in, 2 sent.
  EXPECT_EQ(static_cast<std::int32_t>(state->calls.back().received[0]), 2);
}

// The two sets share a description, so a match on that alone would return 0. Changing only the
// case of the name is enough to lose the match, unlike the import, which compares ids without
// case.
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

// Adds the node and a fake console over three sets at known positions: internal 0, blocked 1,
// extra 2. The delete tests count on this order.
class AddressSetNode : public AddressSets {
 protected:
  void SetUp() override {
    AddressSets::SetUp();
    AddSet({{"id", "internal"}, {"name", "Trusted"}}, {});
    AddSet({{"id", "blocked"}, {"name", "Blocked"}}, {});
    AddSet({{"id", "extra"}, {"name", "Extra"}}, {});
    info.machine = "localhost";
  }
  // Lists the positions sent with each deletion, in the order of the calls, so an empty result
  // means nothing was deleted.
  std::vector<std::string> Deletes() {
    std::vector<std::string> out;
    for (const auto& c : state->calls)
      if (c.name == "DeleteExcludeSet")
        out.push_back(std::to_string(static_cast<std::int32_t>(c.received[0])));
    return out;
  }
  // Moves the set at `from` of the server's document to the end.
  void MoveToEnd(int from) {
    // Only the order of the children changes. The elements keep their own indexes, so the handles
    // made from them still name the same sets.
    auto& children = doc.elements[sets].children;
    const int moved = children[from];
    children.erase(children.begin() + from);
    children.push_back(moved);
  }

  // The node is built with this object's address, so info has to be declared before it and outlive
  // it.
  CONNECTINFO info;
  qm::ui::testing::UiTestEnvironment ui;
  CComPtr<console_test::FakeConsole> console = qm::MakeComObject<console_test::FakeConsole>();
  Helpers_CfgAs::CIDSCfgAS node{&info};
};

TEST_F(AddressSetNode, ShowListsTheSetsWithoutSortHeader) {
  ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
  EXPECT_EQ(console->pane->itemCount, 3);
  // The pane is shown without sortable headers, so a row keeps the position of its set in the
  // list.
  EXPECT_TRUE(console->pane->viewStyleAdded & MMC_NOSORTHEADER);
  RESULTDATAITEM item{};
  item.mask = RDI_STR;
  item.nIndex = 0;
  ASSERT_EQ(node.GetChildColumnInfo(&item), S_OK);
  EXPECT_EQ(qm::Utf16ToUtf8(item.str), "Trusted");
  EXPECT_EQ(node.GetChildColumnInfo(nullptr), E_POINTER);
  Helpers_CfgAs::CIDSCfgAS fresh{&info};
  // A node that was never shown has no list to take a cell from, which is an error of its own and
  // not an empty text.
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
  // The row chosen was 0, but after the move the server's order is blocked, extra, internal. The
  // set is looked up again before deleting, so 2 is sent; sending the row would have deleted
  // "blocked".
  EXPECT_EQ(Deletes(), std::vector<std::string>{"2"});
  // One box for the declined attempt and one for the accepted one: each deletion asks anew.
  ASSERT_EQ(ui.pickers.messageBoxes.size(), 2u);
  EXPECT_EQ(ui.pickers.messageBoxes[1].text, "Do you really want to delete this address set?");
  // A set that has gone is not looked for at another's position.
  state->calls.clear();
  node.m_nCurrentRow = 0;
  doc.elements[sets].children.erase(doc.elements[sets].children.begin());  // "blocked"
  ui.pickers.messageBoxAnswers.push_back(IDYES);
  node.OnDelete(console);  // the list still holds "blocked" at row 0
  EXPECT_TRUE(Deletes().empty());
  // The pane is refilled even though nothing was sent. It shows extra and internal; internal is
  // still there because the fake server records a deletion without changing its document.
  EXPECT_EQ(console->pane->itemCount, 2);
}

TEST_F(AddressSetNode, ARowOffersPropertiesAndTheNodeNeither) {
  // The arguments say that the selection is not in the scope pane and that it is being selected,
  // which is how a row in the list reports itself.
  ASSERT_EQ(node.OnSelect(FALSE, TRUE, console), S_OK);
  EXPECT_TRUE(console->enabledVerbs[MMC_VERB_PROPERTIES]);
  // The expected value is taken from the current mode, so the test holds whether or not the
  // process runs in admin mode.
  EXPECT_EQ(console->enabledVerbs[MMC_VERB_DELETE], !isNotAdminMode());
}

TEST_F(AddressSetNode, PropChangeRefillsAndDoubleClickOnARowRunsTheDefaultVerb) {
  // Before the first OnShow there is no list to refill, so a property change is refused.
  EXPECT_EQ(node.OnPropChange(console, 0), E_UNEXPECTED);  // never shown
  ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
  AddSet({{"id", "new"}, {"name", "New"}}, {});
  EXPECT_EQ(node.OnPropChange(console, 0), S_OK);
  EXPECT_EQ(console->pane->itemCount, 4);
  EXPECT_EQ(node.OnDblClick(console), S_OK);  // no row: selects the node itself
  node.m_nCurrentRow = 1;
  // S_FALSE asks the management console to carry out the default verb for the row, while the S_OK
  // above says that the double click has been dealt with.
  EXPECT_EQ(node.OnDblClick(console), S_FALSE);
}

// --- import and export ------------------------------------------------------------

std::string FileText(const std::string& path) {
  // Binary mode keeps the carriage returns, which the exact comparison with kStart needs. A file
  // that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the import and export commands through node.Command with scripted file choices. Run
// prepares the answer and empties the records, so Writes and Boxes describe the latest command
// alone.
class AddressSetTransfer : public AddressSetNode {
 protected:
  void SetUp() override {
    AddressSetNode::SetUp();
    // The commands reach the console through this object, so it has to be given the console before
    // any of them runs. The node must also have been shown, or they refuse with E_UNEXPECTED.
    ASSERT_EQ(data->Initialize(static_cast<IConsole2*>(console.get())), S_OK);
    ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
    const char* root = std::getenv("QUILLMARCH_ROOT");
    folder = std::string(root ? root : "/tmp");
  }
  // Runs a menu command with the user choosing this file (none: Cancel).
  HRESULT Run(LONG command, const std::string& file) {
    // The file dialog opens inside the command, so its answer has to be queued beforehand. The 2
    // in a real answer is the filter index.
    if (file.empty())
      ui.pickers.fileAnswers.push_back(std::nullopt);
    else
      ui.pickers.fileAnswers.push_back(qm::ui::FileDialogResult{folder + "/" + file, 2});
    state->calls.clear();
    ui.pickers.messageBoxes.clear();
    return node.Command(command, static_cast<CIDS*>(data.get()), CCT_SCOPE);
  }
  void WriteFile(const std::string& file, const std::string& text) {
    std::ofstream(folder + "/" + file, std::ios::binary) << text;
    // The scripted file dialog keeps its own list of files that exist, so writing to disk alone
    // would not be enough for a dialog that requires an existing file.
    ui.pickers.existingFiles.insert(folder + "/" + file);
  }
  std::vector<std::string> Boxes() const {
    std::vector<std::string> out;
    for (const auto& b : ui.pickers.messageBoxes) out.push_back(b.text);
    return out;
  }
  // Each write of a set: its call and the ranges sent before it.
  std::vector<std::string> Writes() const {
    std::vector<std::string> out;
    std::string ranges;
    for (const auto& c : state->calls) {
      if (c.name == "CreateRange") ranges.clear();
      if (c.name == "AddToRange")
        ranges += " " + ASRange::CRange::AddressText(static_cast<std::uint32_t>(c.received[0])) + "-" +
                  ASRange::CRange::AddressText(static_cast<std::uint32_t>(c.received[1])) + "/" +
                  std::to_string(static_cast<std::int32_t>(c.received[2]));
      if (c.name == "AddExcludeSetRangeWithID" || c.name == "AddExcludeSetRange" ||
          c.name == "SetExcludeSetRange") {
        std::string line = c.name;
        // A null string counts as empty but still adds its blank, so a set without description
        // gives two blanks before the colon, as in "x X  :".
        for (const auto& v : c.received) line += " " + qm::Utf16ToUtf8(v.bstrVal ? v.bstrVal : u"");
        out.push_back(line + " :" + ranges);
      }
    }
    return out;
  }

  CComPtr<IComponentData> data = qm::MakeComObject<CIDS>();
  std::string folder;
};

// What an export writes when there are no sets, down to tabs and line ends. It is compared byte
// for byte, so a change of layout in the writer has to be made here too.
constexpr char kStart[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<FSMappingRules type=\"IIS\">\r\n"
    "\t<ExcludeSets>\r\n\t</ExcludeSets>\r\n</FSMappingRules>";

TEST_F(AddressSetTransfer, ExportWithoutSetsIsTheStartingTextExactly) {
  // Removes the three sets of the fixture from the server's document.
  doc.elements[sets].children.clear();
  ASSERT_EQ(Run(ID_EXPORT_IPS, "none.xml"), S_OK);
  EXPECT_EQ(FileText(folder + "/none.xml"), kStart);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Export success"});
  const auto& request = ui.pickers.fileRequests.back();
  EXPECT_TRUE(request.save);
  EXPECT_EQ(request.filterIndex, 2);
  EXPECT_EQ(request.defaultExt, "xml");
  EXPECT_TRUE(request.flags & OFN_OVERWRITEPROMPT);
  // Sets that cannot be read are a failed export, not an empty success.
  state->Script("GetExcludeSetsNodes", E_FAIL);
  ASSERT_EQ(Run(ID_EXPORT_IPS, "failed.xml"), S_OK);
  // The failure leaves the starting text behind in the file, so the message is the only sign that
  // tells a failed export from an empty one.
  EXPECT_EQ(FileText(folder + "/failed.xml"), kStart);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Export failed"});
  EXPECT_EQ(ui.pickers.messageBoxes[0].type & MB_ICONMASK, MB_ICONERROR);
  // A file that cannot be made is a failure too.
  ASSERT_EQ(Run(ID_EXPORT_IPS, "no/such/folder.xml"), S_OK);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Export failed"});
  // Cancel does nothing.
  ASSERT_EQ(Run(ID_EXPORT_IPS, ""), S_OK);
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(AddressSetTransfer, ExportWritesEachSetInTheFormOfItsId) {
  doc.elements[sets].children.clear();
  AddSet({{"id", "internal"}, {"name", "Trusted"}}, {{{"Start", "10.0.0.1"}, {"End", "10.0.0.9"}}});
  AddSet({{"id", "blocked"}, {"name", "Blocked"}},
         {{{"Start", "1.2.3.4"}, {"End", "1.2.3.4"}, {"put_time", "77"}, {"release_hours", "5"},
           {"notify", "1"}}});
  ASSERT_EQ(Run(ID_EXPORT_IPS, "sets.xml"), S_OK);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Export success"});
  // The result is loaded back through the model instead of being compared as text, so this test
  // depends on the content and not on the layout.
  CMappingModel file((folder + "/sets.xml").c_str(), false, CMappingModel::kLoadFromFile);
  auto list = file.GetExcludeSetsNodes();
  ASSERT_EQ(list.length(), 2);
  EXPECT_EQ(list.item(0).getAttribute("id").value_or(""), "internal");
  EXPECT_EQ(list.item(0).getAttribute("description").value_or(""), "Trusted IP Addresses");
  EXPECT_EQ(list.item(0).selectSingleNode("Range/End").text(), "10.0.0.9");
  // A trusted range is written with its addresses only, while a blocked one also carries its time
  // and notify values.
  EXPECT_FALSE(list.item(0).selectSingleNode("Range/put_time"));
  EXPECT_EQ(list.item(1).selectSingleNode("Range/put_time").text(), "77");
  EXPECT_EQ(list.item(1).selectSingleNode("Range/notify").text(), "1");
}

TEST_F(AddressSetTransfer, ImportMergesByIdWithoutCaseAndAddsOnlyNewSets) {
  // Server: internal, blocked (one range), extra.
  doc.elements[sets].children.clear();
  AddSet({{"id", "internal"}, {"name", "Trusted"}}, {});
  AddSet({{"id", "blocked"}, {"name", "Blocked"}}, {{{"Start", "1.1.1.1"}, {"End", "1.1.1.1"}}});
  WriteFile("in.xml",
            "<FSMappingRules><Events/><ExcludeSets>"
            // Same id in other case and another description: merged, no second set.
            "<ExcludeSet id=\"BLOCKED\" name=\"B\" description=\"other\">"
            "<Range><Start>1.1.1.1</Start><End>1.1.1.1</End></Range>"
            "<Range><Start>2.2.2.2</Start><End>2.2.2.9</End><release_hours>-5</release_hours></Range>"
            "</ExcludeSet>"
            // A new id: added; its second appearance merges into it.
            "<ExcludeSet id=\"x\" name=\"X\"><Range><Start>3.3.3.3</Start><End>3.3.3.3</End></Range>"
            "</ExcludeSet>"
            "<ExcludeSet id=\"x\" name=\"X2\"><Range><Start>4.4.4.4</Start><End>4.4.4.4</End>"
            "<put_time>12</put_time></Range></ExcludeSet>"
            // No id: always added, without one.
            "<ExcludeSet name=\"N\"/>"
            "</ExcludeSets></FSMappingRules>");
  ASSERT_EQ(Run(ID_IMPORT_IPS, "in.xml"), S_OK);
  EXPECT_TRUE(Boxes().empty());
  EXPECT_EQ(Writes(),
            (std::vector<std::string>{
                "SetExcludeSetRange blocked Blocked Blocked IP Addresses : 1.1.1.1-1.1.1.1/0 "
                "2.2.2.2-2.2.2.9/0",
                "AddExcludeSetRangeWithID x X  : 3.3.3.3-3.3.3.3/0",
                "SetExcludeSetRange x X  : 3.3.3.3-3.3.3.3/0 4.4.4.4-4.4.4.4/12",
                "AddExcludeSetRange N  :",
            }));
  const auto& request = ui.pickers.fileRequests.back();
  EXPECT_FALSE(request.save);
  EXPECT_TRUE(request.flags & OFN_FILEMUSTEXIST);
  // The scope pane's command selects the node again.
  EXPECT_NE(std::find(console->calls.begin(), console->calls.end(), "SelectScopeItem 0"),
            console->calls.end());
}

TEST_F(AddressSetTransfer, ABadRangeStopsTheImportAfterTheSetsBeforeIt) {
  struct Case {
    std::string range;
    // An import is stricter than reading from the server: there a missing Start counts as 0, here
    // it is E_POINTER. A start above the end is E_UNEXPECTED.
    HRESULT logged;
  } cases[] = {
      {"<Start>10.0.0.9</Start><End>10.0.0.1</End>", E_UNEXPECTED},
      {"<End>10.0.0.1</End>", E_POINTER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    WriteFile("bad.xml",
              "<FSMappingRules><ExcludeSets>"
              "<ExcludeSet id=\"first\" name=\"F\"/>"
              "<ExcludeSet id=\"second\" name=\"S\"><Range>" + c.range + "</Range></ExcludeSet>"
              "<ExcludeSet id=\"third\" name=\"T\"/>"
              "</ExcludeSets></FSMappingRules>");
    const int shown = console->pane->itemCount;
    ASSERT_EQ(Run(ID_IMPORT_IPS, "bad.xml"), S_OK);
    // The import is not undone: "first" has already been sent and stays. "second" is not sent even
    // in part, and "third" is not reached.
    EXPECT_EQ(Writes(), std::vector<std::string>{"AddExcludeSetRangeWithID first F  :"});
    EXPECT_EQ(Boxes(), std::vector<std::string>{"Operation failed!"});
    char code[16];
    // Matches the log's form, lower-case hex without padding: E_UNEXPECTED becomes 0x8000ffff. Ten
    // characters and the final zero fit the buffer.
    std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(c.logged));
    EXPECT_NE(admin_test::LogText().find(std::string("CAS::Import error ") + code), std::string::npos);
    EXPECT_EQ(console->pane->itemCount, shown);
  }
  // A file that does not load imports nothing; a refused write fails.
  WriteFile("junk.xml", "not xml");
  // A file that is not XML ends without any box, unlike a bad range inside a file that loads.
  ASSERT_EQ(Run(ID_IMPORT_IPS, "junk.xml"), S_OK);
  EXPECT_TRUE(Writes().empty());
  EXPECT_TRUE(Boxes().empty());
  WriteFile("one.xml", "<FSMappingRules><ExcludeSets><ExcludeSet id=\"n\"/></ExcludeSets></FSMappingRules>");
  // The failure is used up by the import below, so the last import fails for its own reason, the
  // sets that could not be read.
  state->Script("AddExcludeSetRangeWithID", E_FAIL);
  ASSERT_EQ(Run(ID_IMPORT_IPS, "one.xml"), S_OK);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Operation failed!"});
  // Unread server sets would make duplicates: nothing is written.
  state->Script("GetExcludeSetsNodes", E_FAIL);
  ASSERT_EQ(Run(ID_IMPORT_IPS, "one.xml"), S_OK);
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Operation failed!"});
}

TEST_F(AddressSetTransfer, CommandsOfANodeNeverShownOrWithoutConsole) {
  Helpers_CfgAs::CIDSCfgAS fresh{&info};
  bool handled = false;
  EXPECT_EQ(fresh.OnExportSet(handled, static_cast<CIDS*>(data.get())), E_UNEXPECTED);
  // The command counts as handled even when it is refused, so handled says nothing about success;
  // the result does.
  EXPECT_TRUE(handled);
  EXPECT_EQ(fresh.OnImportSet(handled, static_cast<CIDS*>(data.get())), E_UNEXPECTED);
  EXPECT_EQ(node.OnImportSet(handled, nullptr), E_POINTER);
  EXPECT_EQ(node.OnExportSet(handled, nullptr), E_POINTER);
  // Both the missing list and the missing console are noticed before the file dialog opens, so the
  // user is not asked for a file that could not be used.
  EXPECT_TRUE(ui.pickers.fileRequests.empty());
}

}  // namespace
