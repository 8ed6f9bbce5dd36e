// The blocking field group: fill, enabling and take rules, over a dialog
// that carries the six controls.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "console/requests/BlockingFields.h"
#include "platform/ui/controls.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using namespace RequestElemMap;
using qm::ui::Button;
using qm::ui::ComboBox;
using qm::ui::ControlKind;
using qm::ui::Edit;

// Drives the blocking field group through a small dialog built from this template, which carries
// just the controls the group works on and an OK button. GroupDialog owns the group and routes its
// trigger notifications to UpdateEnabling. The tests call Fill to put stored texts into the
// controls, act on them as a user would, and read the outcome from the controls or back through
// Notify, AutoBlockIp and TakeReleaseHours.
const qm::ui::DialogTemplate kGroupTemplate{
    9901, "Blocking", 200, 100,
    {
        {IDC_BLOCK_NOTIFY, ControlKind::ComboBox, "", CBS_DROPDOWNLIST | WS_TABSTOP, 7, 7, 60, 40},
        {IDC_BLOCK_AUTOBLOCK, ControlKind::ComboBox, "", CBS_DROPDOWNLIST | WS_TABSTOP, 7, 24, 60,
         40},
        {IDC_BLOCK_UNBLOCK, ControlKind::CheckBox, "Unblock after", BS_AUTOCHECKBOX | WS_TABSTOP, 7,
         41, 60, 10},
        {IDC_BLOCK_RELEASE, ControlKind::Edit, "", ES_AUTOHSCROLL | WS_TABSTOP, 70, 41, 30, 12},
        {IDC_BLOCK_UNIT, ControlKind::ComboBox, "", CBS_DROPDOWNLIST | WS_TABSTOP, 104, 41, 40, 40},
        {IDOK, ControlKind::PushButton, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 140, 7, 50, 14},
    }};

class GroupDialog : public qm::ui::Dialog {
 public:
  // The Dialog base is built before the group member, so the reference handed to the group refers
  // to a dialog whose base is already constructed.
  explicit GroupDialog(CBlockingFields::Orders orders)
      : Dialog(kGroupTemplate), group(*this, std::move(orders)) {
    // The group names the control notifications that matter to it, and the dialog has to map them.
    // Without this loop a user's choice would not reach UpdateEnabling.
    for (const auto& t : CBlockingFields::EnableTriggers())
      MapCommand(t.id, t.code, [this] { group.UpdateEnabling(); });
  }
  CBlockingFields group;
};

// The member order matters: ui is constructed before the dialog and destroyed after it, so the
// scripted environment surrounds the dialog's whole life.
struct Fixture {
  qm::ui::testing::UiTestEnvironment ui;
  GroupDialog dlg{{}};
  // EXPECT rather than ASSERT, because a fatal assertion returns a value-less result and cannot be
  // used in a constructor.
  Fixture() { EXPECT_TRUE(dlg.Create()); }
  Edit* edit() { return dlg.Item<Edit>(IDC_BLOCK_RELEASE); }
  Button* box() { return dlg.Item<Button>(IDC_BLOCK_UNBLOCK); }
  ComboBox* unit() { return dlg.Item<ComboBox>(IDC_BLOCK_UNIT); }
  std::string unitText() {
    std::string text;
    unit()->GetLBText(unit()->GetCurSel(), text);
    return text;
  }
};

TEST(BlockingFields, FillShowsHoursOrDays) {
  struct Row {
    const char* hours;
    const char* edit;
    const char* unit;
    bool checked;
  };
  // Whole days are shown as days, so 48 becomes 2 days while 5 stays 5 hours. Leading blanks and
  // trailing text are ignored: "  24x" reads as 24, which is 1 day. Zero, empty and non-numeric
  // texts all leave the box unchecked, the edit empty and the unit on days.
  const Row rows[] = {
      {"48", "2", "days", true}, {"5", "5", "hours", true}, {"0", "", "days", false},
      {"", "", "days", false},   {"  24x", "1", "days", true}, {"abc", "", "days", false},
  };
  for (const Row& row : rows) {
    Fixture f;
    f.dlg.group.Fill("yes", "yes", row.hours);
    EXPECT_EQ(f.edit()->text(), row.edit) << row.hours;
    EXPECT_EQ(f.unitText(), row.unit) << row.hours;
    EXPECT_EQ(f.box()->GetCheck() == BST_CHECKED, row.checked) << row.hours;
  }
}

TEST(BlockingFields, ListsFollowTheGivenOrderAndExactTexts) {
  struct Row {
    const char* notify;
    const char* autoBlock;
    const char* shownNotify;
    const char* shownAutoBlock;
  };
  // Matching is case-sensitive. "No" and "Yes" match nothing and get the same fallback as empty
  // text: "yes" for notify and "no" for auto-block. The rows hold for both list orders, so the
  // fallback is not simply the first entry.
  const Row rows[] = {
      {"no", "yes", "no", "yes"},
      {"No", "Yes", "yes", "no"},
      {"", "", "yes", "no"},
  };
  for (bool reversed : {false, true}) {
    for (const Row& row : rows) {
      qm::ui::testing::UiTestEnvironment ui;
      CBlockingFields::Orders orders;
      if (reversed) orders.autoBlock = {"yes", "no"};
      GroupDialog dlg(orders);
      ASSERT_TRUE(dlg.Create());
      dlg.group.Fill(row.notify, row.autoBlock, "0");
      EXPECT_EQ(dlg.group.Notify(), row.shownNotify);
      EXPECT_EQ(dlg.group.AutoBlockIp(), row.shownAutoBlock);
      std::string first;
      dlg.Item<ComboBox>(IDC_BLOCK_AUTOBLOCK)->GetLBText(0, first);
      EXPECT_EQ(first, reversed ? "yes" : "no");
    }
  }
}

TEST(BlockingFields, AutoBlockEnablesTheUnblockControls) {
  Fixture f;
  f.dlg.group.Fill("yes", "no", "0");
  EXPECT_FALSE(f.box()->enabled());
  EXPECT_FALSE(f.edit()->enabled());
  EXPECT_FALSE(f.unit()->enabled());
  ComboBox* autoBlock = f.dlg.Item<ComboBox>(IDC_BLOCK_AUTOBLOCK);
  // UserSelect stands for a user's choice and raises the notification that GroupDialog maps; the
  // enabling checked below depends on it.
  autoBlock->UserSelect(autoBlock->FindStringExact(-1, "yes"));
  EXPECT_TRUE(f.box()->enabled());
  // The edit and the unit need two things, auto-block on "yes" and the box checked. Fill got "0",
  // so the box is still unchecked here.
  EXPECT_FALSE(f.edit()->enabled());
  EXPECT_FALSE(f.unit()->enabled());
  f.box()->UserClick();
  EXPECT_TRUE(f.edit()->enabled());
  EXPECT_TRUE(f.unit()->enabled());
  f.box()->UserClick();
  EXPECT_FALSE(f.edit()->enabled());
}

TEST(BlockingFields, TakeReleaseHours) {
  struct Row {
    bool checked;
    const char* edit;
    const char* unit;
    std::optional<std::string> taken;
  };
  // Days are multiplied by 24, so 3 days give "72". An unchecked box gives "0" whatever the edit
  // holds, and a typed 0 is accepted too. Negative, non-numeric and empty texts give no value.
  // 99999999 days would be 2399999976 hours, above the signed 32-bit limit of 2147483647, and are
  // refused as well.
  const Row rows[] = {
      {false, "7", "days", "0"},         {true, "3", "days", "72"},
      {true, "5", "hours", "5"},         {true, "0", "hours", "0"},
      {true, "-1", "hours", std::nullopt}, {true, "x", "days", std::nullopt},
      {true, "", "hours", std::nullopt}, {true, "99999999", "days", std::nullopt},
  };
  for (const Row& row : rows) {
    Fixture f;
    f.dlg.group.Fill("yes", "yes", "5");
    f.box()->SetCheck(row.checked ? BST_CHECKED : BST_UNCHECKED);
    // The check was set from code rather than by a click, so the enabling is brought up to date by
    // hand before the edit is filled.
    f.dlg.group.UpdateEnabling();
    f.edit()->SetText(row.edit);
    f.unit()->SetCurSel(f.unit()->FindStringExact(-1, row.unit));
    // Emptied so that the count below covers TakeReleaseHours alone.
    f.ui.pickers.messageBoxes.clear();
    EXPECT_EQ(f.dlg.group.TakeReleaseHours(), row.taken) << row.edit << " " << row.unit;
    if (row.taken) {
      EXPECT_TRUE(f.ui.pickers.messageBoxes.empty());
    } else {
      ASSERT_EQ(f.ui.pickers.messageBoxes.size(), 1u) << row.edit;
      EXPECT_EQ(f.ui.pickers.messageBoxes[0].text, "Please enter positive numeric value");
    }
  }
}

}  // namespace
