// The address-range and find dialogs, driven through the scripted dialog
// host: what each input makes of the range, and what stays open.
#include "console/CfgASRange.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "console/tests/ip_input.h"
#include "platform/ui/controls.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using namespace Helpers_CfgAs;
using console_test::TypeAddress;
using qm::ui::ComboBox;
using qm::ui::Dialog;
using qm::ui::IpAddress;

// Packs four octets with the first in the top byte, so Ip(10, 0, 0, 1) is 0x0A000001 and numeric
// order is address order. The first octet is widened before its shift because a value such as 200
// << 24 does not fit a signed int.
constexpr std::uint32_t Ip(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (b << 16) | (c << 8) | d;
}

class RangeDialogs : public admin_test::LoggedTest {
 protected:
  qm::ui::testing::UiTestEnvironment ui;
  // A reference into ui, so ui must be declared first. It is the live list of boxes shown, which
  // is why a test with several cases empties it between them.
  std::vector<qm::ui::MessageBoxRequest>& boxes = ui.pickers.messageBoxes;
};

// put_time is a fixed mark, 1000, so that a test can tell whether the dialog touched it.
ASRange::CRange Range(std::uint32_t start, std::uint32_t end, int hours = 0, int notify = 0) {
  ASRange::CRange r;
  r.Start = start;
  r.End = end;
  r.put_time = 1000;
  r.release_hours = hours;
  r.notify = notify;
  return r;
}

TEST_F(RangeDialogs, OpeningShowsTheRange) {
  // unblock is checked twice: as the state of the check box and as whether the release edit is
  // enabled, since the two must agree.
  struct Case {
    ASRange::CRange range;
    std::string from, to, release, unit;
    bool unblock;
    std::string notify;
  };
  // 48 hours divide evenly by 24 and show as "2" days, while 30 do not and stay "30" hours. Only
  // notify 1 selects "yes"; 0 and 2 both show "no".
  const std::vector<Case> cases{
      {Range(Ip(10, 0, 0, 1), Ip(10, 0, 0, 9), 48, 1), "10.0.0.1", "10.0.0.9", "2", "days", true,
       "yes"},
      {Range(Ip(10, 0, 0, 1), Ip(10, 0, 0, 1), 30, 0), "10.0.0.1", "10.0.0.1", "30", "hours", true,
       "no"},
      // One end 0: both blank; 0 hours shows "days" and an empty number.
      {Range(0, Ip(10, 0, 0, 1), 0, 2), "", "", "", "days", false, "no"},
  };
  for (const auto& c : cases) {
    // The dialog takes a pointer to a range it may change, so each case hands it a copy of the
    // const entry.
    ASRange::CRange range = c.range;
    // The script is queued before the dialog exists and runs inside DoModal, so the locals it
    // captures by reference must still be alive at that call.
    ui.host.Script(IDD_AS_RANGE_BLOCKED, [&](Dialog& d) {
      EXPECT_EQ(d.Item<IpAddress>(IDC_AS_FROM)->text(), c.from);
      EXPECT_EQ(d.Item<IpAddress>(IDC_AS_TO)->text(), c.to);
      EXPECT_EQ(d.Item<qm::ui::Edit>(IDC_AS_RELEASE)->text(), c.release);
      auto* unit = d.Item<ComboBox>(IDC_AS_RELEASE_UNIT);
      std::string text;
      unit->GetLBText(unit->GetCurSel(), text);
      EXPECT_EQ(text, c.unit);
      EXPECT_EQ(::IsDlgButtonChecked(d.hwnd(), IDC_AS_UNBLOCK) == BST_CHECKED, c.unblock);
      EXPECT_EQ(::IsWindowEnabled(d.Item<qm::ui::Edit>(IDC_AS_RELEASE)->hwnd()) != FALSE,
                c.unblock);
      auto* notify = d.Item<ComboBox>(IDC_AS_NOTIFY);
      notify->GetLBText(notify->GetCurSel(), text);
      EXPECT_EQ(text, c.notify);
      // Without this the script would leave the dialog open. Cancel makes DoModal return 0.
      d.UserCancel();
    });
    CNewASRangeDialog dialog(&range, IDD_AS_RANGE_BLOCKED);
    EXPECT_EQ(dialog.DoModal(), 0);
  }
}

TEST_F(RangeDialogs, OkWritesOnlyAcceptedInput) {
  struct Case {
    std::string from, to;
    std::optional<std::string> release;  // set: check "Unblock after" and type it
    int unit;                            // 0 hours, 1 days
    int notify;                          // 0 "yes", 1 "no"
    int result;
    std::string error;  // the box shown at the first OK, if any
    ASRange::CRange stored;
  };
  // Its addresses and the accepted ones differ in every case, so a refused OK that still wrote
  // something would show.
  const ASRange::CRange original = Range(Ip(1, 1, 1, 1), Ip(1, 1, 1, 2), 0, 0);
  const std::string order = "The value in the From box must be lower them the value in the To box.";
  const std::string positive = "Please enter positive numeric value";
  // An empty To stores the From address in both ends. The unfinished "10.0.0" is refused with the
  // order message. At the upper limit 89,478,485 * 24 is 2,147,483,640, just within a signed
  // 32-bit int, while one more day gives 2,147,483,664 and is refused as not positive.
  const std::vector<Case> cases{
      {"10.0.0.5", "", std::nullopt, 0, 1, 1, "", Range(Ip(10, 0, 0, 5), Ip(10, 0, 0, 5))},
      {"10.0.0.9", "10.0.0.1", std::nullopt, 0, 1, 0, order, original},
      {"200.0.0.1", "200.0.0.2", std::nullopt, 0, 0, 1, "",
       Range(Ip(200, 0, 0, 1), Ip(200, 0, 0, 2), 0, 1)},
      {"10.0.0", "10.0.0.3", std::nullopt, 0, 1, 0, order, original},
      {"10.0.0.1", "10.0.0.3", "2", 1, 1, 1, "", Range(Ip(10, 0, 0, 1), Ip(10, 0, 0, 3), 48)},
      {"10.0.0.1", "10.0.0.3", "30", 0, 1, 1, "", Range(Ip(10, 0, 0, 1), Ip(10, 0, 0, 3), 30)},
      {"10.0.0.1", "10.0.0.3", "", 0, 1, 0, positive, original},
      {"10.0.0.1", "10.0.0.3", "-5", 0, 1, 0, positive, original},
      {"10.0.0.1", "10.0.0.3", "abc", 0, 1, 0, positive, original},
      // 89,478,486 days are more hours than a release time holds.
      {"10.0.0.1", "10.0.0.3", "89478486", 1, 1, 0, positive, original},
      {"10.0.0.1", "10.0.0.3", "89478485", 1, 1, 1, "",
       Range(Ip(10, 0, 0, 1), Ip(10, 0, 0, 3), 89478485 * 24)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " " + c.to + " " + c.release.value_or("-"));
    boxes.clear();
    ASRange::CRange range = original;
    ui.host.Script(IDD_AS_RANGE_BLOCKED, [&](Dialog& d) {
      d.Item<IpAddress>(IDC_AS_FROM)->ClearAddress();
      d.Item<IpAddress>(IDC_AS_TO)->ClearAddress();
      TypeAddress(d, IDC_AS_FROM, c.from);
      if (!c.to.empty()) TypeAddress(d, IDC_AS_TO, c.to);
      if (c.release) {
        // The original range has 0 hours, so the box opens unchecked and one click checks it. The
        // click comes before typing because the edit is disabled until then.
        d.Item<qm::ui::Button>(IDC_AS_UNBLOCK)->UserClick();
        d.Item<qm::ui::Edit>(IDC_AS_RELEASE)->UserType(*c.release);
        d.Item<ComboBox>(IDC_AS_RELEASE_UNIT)->UserSelect(c.unit);
      }
      d.Item<ComboBox>(IDC_AS_NOTIFY)->UserSelect(c.notify);
      d.Item<qm::ui::Button>(IDOK)->UserClick();
      if (!d.IsEnded()) d.UserCancel();  // a refused OK, then Cancel
    });
    CNewASRangeDialog dialog(&range, IDD_AS_RANGE_BLOCKED);
    EXPECT_EQ(dialog.DoModal(), c.result);
    if (c.error.empty()) {
      EXPECT_TRUE(boxes.empty());
    } else {
      // A fatal check, because the next line indexes the list.
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].text, c.error);
    }
    EXPECT_EQ(range.Start, c.stored.Start);
    EXPECT_EQ(range.End, c.stored.End);
    EXPECT_EQ(range.release_hours, c.stored.release_hours);
    EXPECT_EQ(range.notify, c.stored.notify);
    // The dialog edits the range but not its time stamp, so 1000 survives an accepted OK as well
    // as a refused one.
    EXPECT_EQ(range.put_time, 1000);
  }
}

TEST_F(RangeDialogs, UnblockingEmptiesAZeroReleaseTime) {
  // Five hours make the dialog open with "Unblock after" checked and the edit enabled, which the
  // first half of the script depends on.
  ASRange::CRange range = Range(Ip(10, 0, 0, 1), Ip(10, 0, 0, 1), 5);
  ui.host.Script(IDD_AS_RANGE_BLOCKED, [&](Dialog& d) {
    auto* release = d.Item<qm::ui::Edit>(IDC_AS_RELEASE);
    release->UserType("0");
    // The text is judged when focus leaves the edit, not while typing, so each typed value is
    // followed by a loss of focus.
    release->UserFocus(false);
    EXPECT_EQ(release->text(), "");
    release->UserType("x");
    release->UserFocus(false);
    EXPECT_EQ(release->text(), "x");  // checked: only the number 0 is emptied
    d.Item<qm::ui::Button>(IDC_AS_UNBLOCK)->UserClick();
    EXPECT_EQ(release->text(), "");  // unchecked: no number is emptied too
    EXPECT_FALSE(::IsWindowEnabled(release->hwnd()));
    // With the box unchecked an empty release time is no error: OK is accepted and stores 0 hours
    // in place of the former 5.
    d.Item<qm::ui::Button>(IDOK)->UserClick();
  });
  CNewASRangeDialog dialog(&range, IDD_AS_RANGE_BLOCKED);
  EXPECT_EQ(dialog.DoModal(), 1);
  EXPECT_EQ(range.release_hours, 0);
}

TEST_F(RangeDialogs, TemplatesCarryTheirCaptionsAndLocks) {
  EXPECT_EQ(AddressSetTemplate(IDD_AS_RANGE_TRUSTED)->caption, "Trusted IP Address Rule Details ");
  EXPECT_TRUE(AddressSetTemplate(IDD_AS_RANGE_TRUSTED)->find(IDC_AS_NOTIFY)->hidden);
  EXPECT_EQ(AddressSetTemplate(IDD_AS_RANGE_BLOCKED)->caption, "Blocked IP Address Rule Details");
  const auto* prev = AddressSetTemplate(IDD_AS_RANGE_PREVBLOCKED);
  EXPECT_EQ(prev->caption, "Edit Previously Blocked IP Address");
  EXPECT_EQ(prev->find(IDOK)->text, "Re-Block");
  // The start address of a previously blocked entry is locked by the template's own style, so no
  // code has to disable it at run time.
  EXPECT_TRUE(prev->find(IDC_AS_FROM)->style & WS_DISABLED);
  EXPECT_EQ(AddressSetTemplate(IDD_AS_FIND)->caption, "Find IP Address");
  // An id that belongs to none of these dialogs yields null, so a caller with an arbitrary id has
  // to check the result.
  EXPECT_EQ(AddressSetTemplate(1), nullptr);
}

TEST_F(RangeDialogs, FindStoresTheAddressOrAllOnes) {
  // 7 is neither the address typed below nor all ones, so both results prove that the dialog wrote
  // the variable.
  std::uint32_t address = 7;
  ui.host.Script(IDD_AS_FIND, [&](Dialog& d) {
    // Three octets are not an address: OK shows a box and keeps the dialog open, so the same
    // script can go on and type a full one.
    TypeAddress(d, IDC_AS_FIND_ADDRESS, "10.0.0");
    d.Item<qm::ui::Button>(IDOK)->UserClick();
    EXPECT_FALSE(d.IsEnded());
    TypeAddress(d, IDC_AS_FIND_ADDRESS, "10.0.0.4");
    d.Item<qm::ui::Button>(IDOK)->UserClick();
  });
  CFindIpASRangeDialog find(&address);
  EXPECT_EQ(find.DoModal(), 1);
  EXPECT_EQ(address, Ip(10, 0, 0, 4));
  // The one box comes from the refused first OK; the accepted one shows none.
  EXPECT_EQ(boxes.size(), 1u);

  ui.host.Script(IDD_AS_FIND, [](Dialog& d) { d.UserCancel(); });
  CFindIpASRangeDialog cancel(&address);
  EXPECT_EQ(cancel.DoModal(), 0);
  EXPECT_EQ(address, 0xFFFFFFFFu);
}

}  // namespace
