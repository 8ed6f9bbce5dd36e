// The helpers the console's nodes and editors share.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "Common/admin/tests/fake_admin_server.h"
#include "console/helpers.h"
#include "console/resource.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

TEST(Helpers, AskYesNoAndShowErrorBox) {
  qm::ui::testing::UiTestEnvironment ui;
  struct Row {
    int id;
    int answer;  // 0: the box is closed
    bool yes;
    const char* text;
  };
  const Row rows[] = {
      {IDS_ASK_DELETE_RECORD, IDYES, true,
       "Do you really want to delete this record from training database?"},
      {IDS_ASK_DELETE_ADDRESS_SET, IDNO, false, "Do you really want to delete this address set?"},
      {IDS_ASK_DELETE_RECORDS, 0, false,
       "Do you really want to delete records from training database?"},
      {4711, IDYES, true, ""},
  };
  for (const Row& row : rows) {
    ui.pickers.messageBoxes.clear();
    if (row.answer) ui.pickers.messageBoxAnswers.push_back(row.answer);
    EXPECT_EQ(AskYesNo(nullptr, row.id), row.yes) << row.id;
    ASSERT_EQ(ui.pickers.messageBoxes.size(), 1u);
    EXPECT_EQ(ui.pickers.messageBoxes[0].text, row.text);
    EXPECT_EQ(ui.pickers.messageBoxes[0].caption, "Quillmarch NX");
    EXPECT_EQ(ui.pickers.messageBoxes[0].type, MB_YESNO | MB_ICONQUESTION | MB_TASKMODAL);
  }
  ui.pickers.messageBoxes.clear();
  EXPECT_EQ(ShowErrorBox(nullptr, IDS_POSITIVE_NUMBER), IDOK);
  ASSERT_EQ(ui.pickers.messageBoxes.size(), 1u);
  EXPECT_EQ(ui.pickers.messageBoxes[0].text, "Please enter positive numeric value");
  EXPECT_EQ(ui.pickers.messageBoxes[0].type, MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

TEST(Helpers, SortRangeListByStartAddress) {
  auto starts = [](const CRangeList& list) {
    std::vector<std::uint32_t> out;
    for (const auto& r : list) out.push_back(r.Start);
    return out;
  };
  auto make = [](std::vector<std::uint32_t> values) {
    CRangeList list;
    for (std::uint32_t v : values) {
      ASRange::CRange r;
      r.Start = v;
      r.End = v + 1;
      list.push_back(r);
    }
    return list;
  };
  CRangeList empty;
  empty.SortRangeList(true);
  EXPECT_TRUE(empty.empty());
  CRangeList one = make({7});
  one.SortRangeList(false);
  EXPECT_EQ(starts(one), std::vector<std::uint32_t>{7});
  CRangeList many = make({0xC0A80001u, 5, 0xFFFFFFFFu, 0x0A000000u});
  many.SortRangeList(true);
  EXPECT_EQ(starts(many), (std::vector<std::uint32_t>{5, 0x0A000000u, 0xC0A80001u, 0xFFFFFFFFu}));
  many.SortRangeList(false);
  EXPECT_EQ(starts(many), (std::vector<std::uint32_t>{0xFFFFFFFFu, 0xC0A80001u, 0x0A000000u, 5}));
}

class EventNode : public admin_test::LoggedTest {};

TEST_F(EventNode, AReaderOverTheServicesElement) {
  auto state = std::make_shared<admin_test::FakeServerState>();
  admin_test::FakeActivation activation{state};
  EXPECT_EQ(GetEventNodeRdr(nullptr, "SQL Injection", true), nullptr);
  CIDSAdminConfig admin;
  CONNECTINFO info;
  info.machine = "localhost";
  ASSERT_EQ(admin.GetAdminConfig(&info), S_OK);
  std::unique_ptr<XMLDOMNodeRdr> reader = GetEventNodeRdr(&admin, "SQL Injection", true);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->AdminConfig(), &admin);
  ASSERT_EQ(state->calls.size(), 1u);
  EXPECT_EQ(state->calls[0].name, "GetEventNode");
  state->Script("GetEventNode", E_FAIL);
  EXPECT_EQ(GetEventNodeRdr(&admin, "SQL Injection", false), nullptr);
}

}  // namespace
