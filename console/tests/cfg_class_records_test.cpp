// The classifier records against the recording fake administration server
// answering a small rules document: the list, its cells, and what each
// change sends.
#include "console/CfgClassRecords.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "Common/admin/tests/fake_admin_server.h"
#include "Common/rulemaps/tests/fake_rules_document.h"
#include "platform/base/text.h"

namespace {

using Helpers_CfgClass::CClass;
using Helpers_CfgClass::CClassElem;

// Tests CClass directly, without node, console pane or dialogs. GetTotalRecords loads the elements
// of "Raw" through the fake service, GetItem turns them into cells, and the add, change and delete
// calls are checked by what arrives in state->calls. The handlers read raw and hasRaw when called,
// so a test can alter the document or hide the classifier between two reads of the same object.
class Classifiers : public admin_test::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    info.machine = "localhost";
    raw = doc.Add(0, "Classifier", {{"name", "Raw"}});
    state->handlers["GetClassifierNode"] = [this](const admin_test::RecordedCall& c) {
      // A missing classifier is answered with success and a null variant, so the reader has to
      // check the value and not just the result code.
      if (_bstr_t(c.received[0]).str() != "Raw" || !hasRaw) {
        _variant_t none;
        none.vt = VT_NULL;
        return admin_test::Answer{S_OK, none};
      }
      return admin_test::Answer{S_OK, _variant_t(std::int32_t{raw + 1})};
    };
    state->handlers["GetExcludeSetNameByID"] = [](const admin_test::RecordedCall& c) {
      const std::string id = _bstr_t(c.received[0]).str();
      return admin_test::Answer{S_OK, _variant_t(id == "cls" ? "Classifier excluded" : "")};
    };
    // Knows only the two positions used by the tests; an index such as 12 gets an empty name,
    // which appears as a blank cell.
    state->handlers["GetEventElementName"] = [](const admin_test::RecordedCall& c) {
      const auto index = static_cast<std::int32_t>(c.received[0]);
      return admin_test::Answer{
          S_OK, _variant_t(index == 10 ? "Operation" : index == 37 ? "Target" : "")};
    };
  }

  std::string Cell(CClass& c, int row, int col) {
    RESULTDATAITEM item{};
    item.mask = RDI_STR;
    item.nIndex = row;
    item.nCol = col;
    EXPECT_EQ(c.GetItem(&item), S_OK);
    return qm::Utf16ToUtf8(item.str);
  }

  std::shared_ptr<admin_test::FakeServerState> state =
      std::make_shared<admin_test::FakeServerState>();
  admin_test::FakeActivation activation{state};
  rulemaps_test::FakeRulesDocument doc{*state};
  CONNECTINFO info;
  int raw = 0;
  bool hasRaw = true;
};

TEST_F(Classifiers, ListReadsRangeEitherWayAndKeepsABadElement) {
  doc.Add(raw, "Element", {{"id", "e1"}, {"index", "10"}, {"Range", "27"}}, "5");
  // Here the attribute is spelled in lower case, above with a capital. Both spellings must end up
  // in the same range member, since a lost range would be missing from the next write.
  doc.Add(raw, "Element", {{"id", "e2"}, {"index", "37"}, {"range", "3"}, {"ExcludeSet", "cls"}},
          "7");
  doc.Add(raw, "Element", {{"id", "e3"}, {"index", "12"}, {"ExcludeSet", "gone"}}, "9");
  // An element without an index still gets a row, with a blank field name and a log entry.
  // Dropping it would move later rows away from the elements they stand for.
  doc.Add(raw, "Element", {{"id", "e4"}}, "1");  // no index
  CClass c(&info);
  ASSERT_EQ(c.GetTotalRecords(), 4);
  const auto& e = c.Elements();
  EXPECT_EQ(e[0].range, "27");
  EXPECT_EQ(e[1].range, "3");
  EXPECT_EQ(e[2].range, "");
  // The id is kept although no set has it; only the displayed name is blank, so a later write can
  // still send it back.
  EXPECT_EQ(e[2].excludeSetId, "gone");
  const std::vector<std::vector<std::string>> rows{{"Operation", "5", ""},
                                                   {"Target", "7", "Classifier excluded"},
                                                   {"", "9", ""},
                                                   {"", "1", ""}};
  for (int r = 0; r < 4; ++r)
    for (int col = 0; col < 3; ++col) EXPECT_EQ(Cell(c, r, col), rows[r][col]) << r << "," << col;
  EXPECT_NE(admin_test::LogText().find("element \"e4\" has no index"), std::string::npos);

  RESULTDATAITEM item{};
  item.mask = RDI_IMAGE;
  ASSERT_EQ(c.GetItem(&item), S_OK);
  EXPECT_EQ(item.nImage, 14);
  // The valid rows are 0 to 3, so 4 is the first one past the end.
  item.nIndex = 4;
  EXPECT_EQ(c.GetItem(&item), E_UNEXPECTED);
  EXPECT_EQ(c.GetItem(nullptr), E_POINTER);
  CClassElem* elem = nullptr;
  EXPECT_EQ(c.GetItemDescription(nullptr, 0), E_POINTER);
  EXPECT_EQ(c.GetItemDescription(&elem, -1), E_UNEXPECTED);
  ASSERT_EQ(c.GetItemDescription(&elem, 1), S_OK);
  // The caller gets a pointer into the list itself, not a copy, so it must not be held across
  // GetTotalRecords, which replaces or empties that list.
  EXPECT_EQ(elem, &c.Elements()[1]);
}

TEST_F(Classifiers, NoRawClassifierOrAFailedReadShowsAnEmptyList) {
  doc.Add(raw, "Element", {{"id", "e1"}, {"index", "10"}}, "5");
  CClass c(&info);
  // A successful read comes first so that the failure below has something to clear; otherwise an
  // empty list would prove nothing.
  ASSERT_EQ(c.GetTotalRecords(), 1);
  state->Script("NewModel", E_FAIL);
  EXPECT_EQ(c.GetTotalRecords(), 0);
  EXPECT_TRUE(c.Elements().empty());
  EXPECT_NE(admin_test::LogText().find("CClass::GetTotalRecords () error 0x80004005"),
            std::string::npos);
  hasRaw = false;
  EXPECT_EQ(c.GetTotalRecords(), 0);
}

TEST_F(Classifiers, ChangesGoOutByIdEachOverItsOwnConnection) {
  doc.Add(raw, "Element", {{"id", "e1"}, {"index", "10"}}, "5");
  doc.Add(raw, "Element", {{"id", "e2"}, {"index", "37"}}, "7");
  CClass c(&info);
  ASSERT_EQ(c.GetTotalRecords(), 2);
  // Reading starts from a fresh model.
  std::vector<std::string> names = state->Names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "NewModel");

  CClassElem elem;
  elem.id = "e2";
  elem.index = "37";
  elem.range = "3";
  elem.threshold = "11";
  elem.excludeSetId = "cls";
  const int before = state->objects;
  // With the record cleared, a count of one also shows that a write does not load a model or
  // reread the list by itself.
  state->calls.clear();
  EXPECT_TRUE(c.AddItem(&elem));
  ASSERT_EQ(state->calls.size(), 1u);
  EXPECT_EQ(state->calls[0].name, "AddClassifier");
  // The index is the first argument of an add, so the id "e2" set in the element is not sent in
  // its place. The change below does start with the id.
  EXPECT_EQ(_bstr_t(state->calls[0].received[0]).str(), "37");
  // One add creates exactly one more server object, so the connection used for reading is not
  // reused.
  EXPECT_EQ(state->objects, before + 1);

  state->calls.clear();
  EXPECT_EQ(c.ChangeItem(&elem), S_OK);
  ASSERT_EQ(state->calls.size(), 1u);
  EXPECT_EQ(state->calls[0].name, "SetClassifier");
  EXPECT_EQ(_bstr_t(state->calls[0].received[0]).str(), "e2");
  EXPECT_EQ(c.ChangeItem(nullptr), E_POINTER);
  EXPECT_FALSE(c.AddItem(nullptr));

  state->calls.clear();
  // DeleteItem takes a row and looks up the id itself. Row 2 is past the two records and must fail
  // before anything is sent; row 1 sends "e2".
  EXPECT_EQ(c.DeleteItem(2), E_UNEXPECTED);
  EXPECT_TRUE(state->calls.empty());
  EXPECT_EQ(c.DeleteItem(1), S_OK);
  ASSERT_EQ(state->calls.size(), 1u);
  EXPECT_EQ(state->calls[0].name, "DeleteClassifier");
  EXPECT_EQ(_bstr_t(state->calls[0].received[0]).str(), "e2");

  // A refusal reaches the caller in two ways: ChangeItem passes on the service's result code,
  // while AddItem can only report false.
  state->Script("SetClassifier", E_FAIL);
  EXPECT_EQ(c.ChangeItem(&elem), E_FAIL);
  state->Script("AddClassifier", E_FAIL);
  EXPECT_FALSE(c.AddItem(&elem));
}

}  // namespace
