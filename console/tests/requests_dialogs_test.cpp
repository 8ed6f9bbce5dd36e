// The request-frequency and parameter rule dialogs, played through the
// scripted host: what they show for an item, what OK stores, and that a
// rejected OK followed by Cancel leaves the item as it was.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "Common/foundation/util.h"
#include "Common/rulemaps/RequestElemMap.h"
#include "console/requests/BlockingFields.h"
#include "console/requests/FrequencyDialog.h"
#include "console/requests/ParameterDialog.h"
#include "console/requests/tests/sheet_input.h"
#include "platform/ui/controls.h"
#include "platform/ui/testing/scripted_host.h"

namespace RequestElemMap {
// Plays both rule dialogs without a screen. Each test registers a script for a dialog's template
// id and then calls DoModal, which runs the script against the live controls. A script that ends
// with the dialog still open makes DoModal return IDCANCEL, and the tests use this both to look
// without storing and to follow a refused OK. The item passed by pointer is then compared with a
// copy taken before. This printer sits in the item's own namespace so that the test framework
// finds it and shows the fields when such a comparison fails.
void PrintTo(const STokenRule& r, std::ostream* os) {
  *os << "{" << r.appears << "|" << r.signature << "|" << r.weight << "|" << r.exeptions << "|"
      << r.notify << "|" << r.auto_block_ip << "|" << r.release_hours << "|" << r.allow << "|"
      << r.FtMask << "}";
}
}  // namespace RequestElemMap

namespace {

using namespace RequestElemMap;
using qm::ui::Button;
using qm::ui::ComboBox;
using qm::ui::Dialog;
using qm::ui::Edit;
using sheet_test::Choose;
using sheet_test::Selected;
using sheet_test::Type;

void ClickOk(Dialog& d) { sheet_test::Click(d, IDOK); }

// Builds a rule whose weight packs three parts, requests:seconds:enable, so "10:60:no" means 10
// requests, 60 seconds and not enabled. The fields not set here keep their defaults.
STokenRule FrequencyRule(const char* signature, const char* weight) {
  STokenRule rule;
  rule.signature = signature;
  rule.weight = weight;
  rule.notify = "yes";
  rule.auto_block_ip = "yes";
  rule.release_hours = "48";
  return rule;
}

TEST(FrequencyRuleDialog, ShowsTheRule) {
  struct Row {
    STokenRule rule;
    const char* signature;
    bool signatureEnabled;
    const char* requests;
    const char* seconds;
    const char* enable;
    const char* notify;
    const char* autoBlock;
  };
  STokenRule lower = FrequencyRule("/cgi-bin/", "10:60:no");
  lower.notify = "No";
  lower.auto_block_ip = "";
  // Missing parts of the weight have defaults: "25" shows 25 requests, 0 seconds and "yes", and an
  // empty weight shows 0, 0 and "yes". The any-pages signature is recognized in either case, loses
  // its asterisks on screen and locks the edit.
  Row rows[] = {
      {FrequencyRule("*any_target_pages*", "0:0:no"), "any_target_pages", false, "0", "0", "no",
       "yes", "yes"},
      {FrequencyRule("*ANY_TARGET_PAGES*", "3:4:yes"), "any_target_pages", false, "3", "4", "yes",
       "yes", "yes"},
      {FrequencyRule("/login", "25"), "/login", true, "25", "0", "yes", "yes", "yes"},
      {FrequencyRule("/x", ""), "/x", true, "0", "0", "yes", "yes", "yes"},
      // Exact comparisons: "No" is not "no"; an empty AutoBlockIP shows "yes".
      {lower, "/cgi-bin/", true, "10", "60", "no", "yes", "yes"},
  };
  for (Row& row : rows) {
    qm::ui::testing::UiTestEnvironment ui;
    ui.host.Script(IDD_FREQUENCY_RULE, [&](Dialog& d) {
      EXPECT_EQ(d.text(), "Request Frequency Rule Details");
      Edit* signature = d.Item<Edit>(IDC_FREQ_SIGNATURE);
      EXPECT_EQ(signature->text(), row.signature);
      EXPECT_EQ(signature->enabled(), row.signatureEnabled);
      EXPECT_EQ(signature->GetLimitText(), 255);
      EXPECT_EQ(d.Item<Edit>(IDC_FREQ_REQUESTS)->text(), row.requests);
      EXPECT_EQ(d.Item<Edit>(IDC_FREQ_SECONDS)->text(), row.seconds);
      EXPECT_EQ(Selected(d, IDC_BLOCK_ENABLE), row.enable);
      EXPECT_EQ(Selected(d, IDC_BLOCK_NOTIFY), row.notify);
      EXPECT_EQ(Selected(d, IDC_BLOCK_AUTOBLOCK), row.autoBlock);
      std::string first;
      d.Item<ComboBox>(IDC_BLOCK_AUTOBLOCK)->GetLBText(0, first);
      EXPECT_EQ(first, "yes");  // this dialog lists "yes" first
      // Each row keeps the 48 hours set by FrequencyRule, which appear as 2 days.
      EXPECT_EQ(d.Item<Edit>(IDC_BLOCK_RELEASE)->text(), "2");
      EXPECT_EQ(Selected(d, IDC_BLOCK_UNIT), "days");
    });
    // Taken before the dialog exists, so the comparison also catches a change made while loading.
    // The capital spelling of the any-pages signature, for one, must survive a look that ends
    // without OK.
    STokenRule before = row.rule;
    CTargetRollupPenaltyURLDialog dlg(&row.rule);
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(row.rule, before) << row.signature;
  }
}

TEST(FrequencyRuleDialog, OkStoresEveryFieldOrNothing) {
  struct Row {
    const char* name;
    std::function<void(Dialog&)> edit;
    bool accepted;
    STokenRule expected;  // when accepted
  };
  STokenRule changed;
  changed.signature = "/search";
  changed.weight = "100:10:no";
  changed.notify = "no";
  changed.auto_block_ip = "no";
  changed.release_hours = "48";  // the box stays checked, only disabled
  // The words are typed in capitals and without asterisks, yet stored in lower case with them. The
  // 5 is stored unchanged because the script also switches the unit from days to hours.
  STokenRule anyPages = FrequencyRule("*any_target_pages*", "0:0:yes");
  anyPages.release_hours = "5";
  Row rows[] = {
      {"all fields",
       [](Dialog& d) {
         Type(d, IDC_FREQ_SIGNATURE, "/search");
         Type(d, IDC_FREQ_REQUESTS, "100");
         Type(d, IDC_FREQ_SECONDS, "10");
         Choose(d, IDC_BLOCK_ENABLE, "no");
         Choose(d, IDC_BLOCK_NOTIFY, "no");
         Choose(d, IDC_BLOCK_AUTOBLOCK, "no");
       },
       true, changed},
      {"typed any_target_pages in capitals",
       [](Dialog& d) {
         Type(d, IDC_FREQ_SIGNATURE, "ANY_TARGET_PAGES");
         Type(d, IDC_FREQ_REQUESTS, "0");
         Type(d, IDC_FREQ_SECONDS, "0");
         Choose(d, IDC_BLOCK_UNIT, "hours");
         Type(d, IDC_BLOCK_RELEASE, "5");
       },
       true, anyPages},
      {"negative requests", [](Dialog& d) { Type(d, IDC_FREQ_REQUESTS, "-1"); }, false, {}},
      {"text seconds", [](Dialog& d) { Type(d, IDC_FREQ_SECONDS, "soon"); }, false, {}},
      {"empty requests", [](Dialog& d) { Type(d, IDC_FREQ_REQUESTS, ""); }, false, {}},
      // The release time is checked last: the other edits must not leak.
      {"bad release time",
       [](Dialog& d) {
         Type(d, IDC_FREQ_SIGNATURE, "/changed");
         Type(d, IDC_FREQ_REQUESTS, "7");
         Choose(d, IDC_BLOCK_NOTIFY, "no");
         // The box is already checked, since the starting rule has 48 hours, so this text is read
         // and refused.
         Type(d, IDC_BLOCK_RELEASE, "-3");
       },
       false, {}},
  };
  for (Row& row : rows) {
    qm::ui::testing::UiTestEnvironment ui;
    // Each row starts from this rule and edits only some fields; a refused row must end with
    // exactly these values.
    STokenRule rule = FrequencyRule("/old", "1:2:yes");
    const STokenRule before = rule;
    ui.host.Script(IDD_FREQUENCY_RULE, [&](Dialog& d) {
      row.edit(d);
      ClickOk(d);
    });
    CTargetRollupPenaltyURLDialog dlg(&rule);
    // A refused OK keeps the dialog open, so the script runs out and the result is IDCANCEL.
    EXPECT_EQ(dlg.DoModal(), row.accepted ? IDOK : IDCANCEL) << row.name;
    if (row.accepted) {
      STokenRule expected = row.expected;
      // The dialog has no control for the mask, so the value from before is expected back.
      expected.FtMask = before.FtMask;
      EXPECT_EQ(rule, expected) << row.name;
      EXPECT_TRUE(ui.pickers.messageBoxes.empty()) << row.name;
    } else {
      EXPECT_EQ(rule, before) << row.name;
      ASSERT_EQ(ui.pickers.messageBoxes.size(), 1u) << row.name;
      EXPECT_EQ(ui.pickers.messageBoxes[0].text, "Please enter positive numeric value");
    }
  }
}

TEST(FrequencyRuleDialog, DisabledAnyPagesSignatureIsKept) {
  qm::ui::testing::UiTestEnvironment ui;
  // Mixed case on purpose: the signature edit is locked and the script never touches it, but OK
  // still writes the lower-case form.
  STokenRule rule = FrequencyRule("*Any_Target_Pages*", "0:0:no");
  ui.host.Script(IDD_FREQUENCY_RULE, [&](Dialog& d) {
    Type(d, IDC_FREQ_REQUESTS, "20");
    ClickOk(d);
  });
  CTargetRollupPenaltyURLDialog dlg(&rule);
  ASSERT_EQ(dlg.DoModal(), IDOK);
  EXPECT_EQ(rule.signature, "*any_target_pages*");
  // Only the first part of "0:0:no" was edited; the seconds and the enable flag are written back
  // from their controls.
  EXPECT_EQ(rule.weight, "20:0:no");
}

// A complete item that OK writes back unchanged, which lets the tests below describe just the
// differences. The mask is a decimal text: 78 is 64 + 8 + 4 + 2, the GET, POST, Cookie and HTTPS
// boxes. The weight "65535" shows as deny.
STokenRule ParameterItem() {
  STokenRule item;
  item.appears = "Token";
  item.signature = "<script";
  item.weight = "65535";
  item.notify = "yes";
  item.auto_block_ip = "no";
  item.release_hours = "0";
  item.FtMask = "78";
  return item;
}

TEST(ParameterRuleDialog, ShowsMaskStatusAndBlocking) {
  struct Row {
    const char* ftMask;
    const char* weight;
    bool boxes[6];  // GET, POST, Cookie, HTTPS, URI encoded, Regular expression
    const char* status;
    const char* excludeLabel;
  };
  // An empty mask shows the same boxes as 78. 48 is 32 + 16, the regular expression and URI
  // encoded boxes, and 1 matches no box. The weight "1" shows as allow, while 255 and 65535 both
  // show as deny.
  const Row rows[] = {
      {"", "65535", {true, true, true, true, false, false}, "deny", "&Exclude URLs:"},
      {"78", "65535", {true, true, true, true, false, false}, "deny", "&Exclude URLs:"},
      {"48", "1", {false, false, false, false, true, true}, "allow", "&Exclude URL:"},
      {"1", "255", {false, false, false, false, false, false}, "deny", "&Exclude URLs:"},
  };
  // Must stay in the order of the boxes array, because both are read with the same index.
  const int ids[] = {IDC_PARAM_GET,   IDC_PARAM_POST,        IDC_PARAM_COOKIE,
                     IDC_PARAM_HTTPS, IDC_PARAM_URI_ENCODED, IDC_PARAM_REGEX};
  for (const Row& row : rows) {
    qm::ui::testing::UiTestEnvironment ui;
    STokenRule item = ParameterItem();
    item.FtMask = row.ftMask;
    item.weight = row.weight;
    ui.host.Script(IDD_PARAMETER_RULE, [&](Dialog& d) {
      EXPECT_EQ(d.text(), "Add/Edit Request Parameter Classification");
      for (int i = 0; i < 6; ++i)
        EXPECT_EQ(d.Item<Button>(ids[i])->GetCheck() == BST_CHECKED, row.boxes[i])
            << row.ftMask << " box " << ids[i];
      EXPECT_EQ(Selected(d, IDC_PARAM_STATUS), row.status);
      EXPECT_EQ(d.Item<qm::ui::Control>(IDC_PARAM_EXCLUDE_LABEL)->text(), row.excludeLabel);
      EXPECT_EQ(d.Item<Edit>(IDC_PARAM_EXCLUDE)->GetLimitText(), 1024);
      std::string first;
      d.Item<ComboBox>(IDC_BLOCK_AUTOBLOCK)->GetLBText(0, first);
      // The opposite of the frequency dialog, which puts "yes" at the top of the same list.
      EXPECT_EQ(first, "no");
    });
    CParameterRollupDialog dlg(&item);
    dlg.DoModal();
  }
}

TEST(ParameterRuleDialog, AllowDisablesTheDenyControls) {
  qm::ui::testing::UiTestEnvironment ui;
  STokenRule item = ParameterItem();
  // Auto-block on and a release time above zero are both needed for the unblock box, the edit and
  // the unit to start enabled, as the first loop in the script expects.
  item.auto_block_ip = "yes";
  item.release_hours = "5";
  const int denyOnly[] = {IDC_BLOCK_NOTIFY, IDC_BLOCK_AUTOBLOCK,  IDC_BLOCK_UNBLOCK,
                          IDC_BLOCK_RELEASE, IDC_BLOCK_UNIT,      IDC_PARAM_GET,
                          IDC_PARAM_POST,    IDC_PARAM_COOKIE,    IDC_PARAM_HTTPS,
                          IDC_PARAM_URI_ENCODED, IDC_PARAM_REGEX};
  ui.host.Script(IDD_PARAMETER_RULE, [&](Dialog& d) {
    for (int id : denyOnly) EXPECT_TRUE(d.Item<qm::ui::Control>(id)->enabled()) << id;
    Choose(d, IDC_PARAM_STATUS, "allow");
    for (int id : denyOnly) EXPECT_FALSE(d.Item<qm::ui::Control>(id)->enabled()) << id;
    // The signature and the excluded URLs apply to an allow rule too, so they stay editable.
    EXPECT_TRUE(d.Item<Edit>(IDC_PARAM_SIGNATURE)->enabled());
    EXPECT_TRUE(d.Item<Edit>(IDC_PARAM_EXCLUDE)->enabled());
    // A click that still reaches the unblock box does not enable the edit.
    d.Item<Button>(IDC_BLOCK_UNBLOCK)->UserClick();
    // Allow outranks the group's own rule, under which the box and auto-block alone decide about
    // the edit.
    EXPECT_FALSE(d.Item<Edit>(IDC_BLOCK_RELEASE)->enabled());
    d.Item<Button>(IDC_PARAM_REGEX)->SetCheck(BST_CHECKED);
    d.Item<Button>(IDC_PARAM_REGEX)->UserClick();
    Choose(d, IDC_PARAM_STATUS, "deny");
    // Auto-block is still "yes", so returning to deny is enough to enable the box again.
    EXPECT_TRUE(d.Item<Button>(IDC_BLOCK_UNBLOCK)->enabled());
    ClickOk(d);
  });
  CParameterRollupDialog dlg(&item);
  ASSERT_EQ(dlg.DoModal(), IDOK);
  // The trip through allow leaves no trace: the weight is the deny value, not the "1" that allow
  // stores.
  EXPECT_EQ(item.weight, "65535");
}

TEST(ParameterRuleDialog, OkStoresOrRefuses) {
  struct Row {
    const char* name;
    std::function<void(Dialog&)> edit;
    bool accepted;
    // In a refused row an empty text means that the wording is not compared; the caption still is.
    const char* box;      // expected message box text ("" none)
    const char* caption;  // and its caption
    // Turns a copy of the starting item into the expected one. Refused rows pass null, since it is
    // called only when OK is accepted.
    std::function<void(STokenRule&)> expect;
  };
  Row rows[] = {
      {"unchanged new-style item", [](Dialog&) {}, true, "", "", [](STokenRule&) {}},
      {"allow",
       [](Dialog& d) { Choose(d, IDC_PARAM_STATUS, "allow"); },
       true, "", "", [](STokenRule& i) { i.weight = "1"; }},
      {"regular expression",
       [](Dialog& d) {
         Type(d, IDC_PARAM_SIGNATURE, "sel(ect|ete)");
         Type(d, IDC_PARAM_EXCLUDE, "/admin/.*");
         // A click toggles the box. The item starts with regular expression off and Cookie on, so
         // this click adds 32 to the mask and the next one removes 8.
         d.Item<Button>(IDC_PARAM_REGEX)->UserClick();
         d.Item<Button>(IDC_PARAM_COOKIE)->UserClick();
       },
       true, "", "",
       [](STokenRule& i) {
         i.signature = "sel(ect|ete)";
         i.exeptions = "/admin/.*";
         i.FtMask = "102";  // 78 - 8 + 32
       }},
      {"empty exclude with a regular expression",
       [](Dialog& d) { d.Item<Button>(IDC_PARAM_REGEX)->UserClick(); }, true, "", "",
       [](STokenRule& i) { i.FtMask = "110"; }},
      {"brace in the signature",
       [](Dialog& d) {
         // The brace is refused only together with the regular expression box; a later row stores
         // the same text as a plain signature.
         Type(d, IDC_PARAM_SIGNATURE, "a{2}");
         d.Item<Button>(IDC_PARAM_REGEX)->UserClick();
       },
       false, "Operator \"{}\" currently is not supported", "Quillmarch NX", nullptr},
      {"brace in the exclude URLs",
       [](Dialog& d) {
         // A single closing brace is enough, and the excluded URLs are checked as well as the
         // signature.
         Type(d, IDC_PARAM_EXCLUDE, "}");
         d.Item<Button>(IDC_PARAM_REGEX)->UserClick();
       },
       false, "Operator \"{}\" currently is not supported", "Quillmarch NX", nullptr},
      {"braces without regular expression are text",
       [](Dialog& d) { Type(d, IDC_PARAM_SIGNATURE, "a{2}"); }, true, "", "",
       [](STokenRule& i) { i.signature = "a{2}"; }},
      {"unbalanced parenthesis",
       [](Dialog& d) {
         // Without braces the text gets as far as being checked as a pattern, and the caption then
         // names the field that failed.
         Type(d, IDC_PARAM_SIGNATURE, "(abc");
         d.Item<Button>(IDC_PARAM_REGEX)->UserClick();
       },
       false, getRegExpErrorText(3), "Signature", nullptr},
      {"bad exclude pattern",
       [](Dialog& d) {
         // A range that runs backwards is not a valid pattern. The signature is still "<script",
         // which is a valid one, so the failure comes from this field.
         Type(d, IDC_PARAM_EXCLUDE, "[z-a]");
         d.Item<Button>(IDC_PARAM_REGEX)->UserClick();
       },
       false, "", "Exclude URL", nullptr},
      {"bad release time after other edits",
       [](Dialog& d) {
         Type(d, IDC_PARAM_SIGNATURE, "changed");
         // Going to allow and back leaves the status at deny, so the release time is still checked
         // on OK.
         Choose(d, IDC_PARAM_STATUS, "allow");
         Choose(d, IDC_PARAM_STATUS, "deny");
         Choose(d, IDC_BLOCK_AUTOBLOCK, "yes");
         // The item starts with auto-block "no" and 0 hours, so auto-block has to be switched on
         // and this box checked before the release edit counts.
         d.Item<Button>(IDC_BLOCK_UNBLOCK)->UserClick();
         Type(d, IDC_BLOCK_RELEASE, "x");
       },
       false, "Please enter positive numeric value", "Quillmarch NX", nullptr},
  };
  for (Row& row : rows) {
    qm::ui::testing::UiTestEnvironment ui;
    STokenRule item = ParameterItem();
    // Compared as a whole after a refusal, so an edit stored before the failing check would show
    // up here.
    const STokenRule before = item;
    ui.host.Script(IDD_PARAMETER_RULE, [&](Dialog& d) {
      row.edit(d);
      ClickOk(d);
    });
    CParameterRollupDialog dlg(&item);
    EXPECT_EQ(dlg.DoModal(), row.accepted ? IDOK : IDCANCEL) << row.name;
    if (row.accepted) {
      STokenRule expected = before;
      // Starting from the old item means that a field the row does not mention must come back
      // unchanged.
      row.expect(expected);
      EXPECT_EQ(item, expected) << row.name;
      EXPECT_TRUE(ui.pickers.messageBoxes.empty()) << row.name;
    } else {
      EXPECT_EQ(item, before) << row.name;
      ASSERT_EQ(ui.pickers.messageBoxes.size(), 1u) << row.name;
      if (*row.box) {
        EXPECT_EQ(ui.pickers.messageBoxes[0].text, row.box) << row.name;
      }
      EXPECT_EQ(ui.pickers.messageBoxes[0].caption, row.caption) << row.name;
      // Each refusal must be task modal, whichever check raised it.
      EXPECT_TRUE(ui.pickers.messageBoxes[0].taskModal()) << row.name;
    }
  }
}

TEST(ParameterRuleDialog, NewItemAndRebuiltMask) {
  struct Row {
    const char* stored;
    const char* written;
  };
  // A new item opens with 78; a stored 1 (a bit no box shows) comes back 0.
  const Row rows[] = {{"", "78"}, {"78", "78"}, {"1", "0"}, {"255", "126"}};
  for (const Row& row : rows) {
    qm::ui::testing::UiTestEnvironment ui;
    STokenRule item;
    // The mask is the one field set here. OK builds it anew from the six boxes, whose bits add up
    // to 126, so 255 comes back as 126 without its 1 and 128.
    item.FtMask = row.stored;
    ui.host.Script(IDD_PARAMETER_RULE, [](Dialog& d) {
      Type(d, IDC_PARAM_SIGNATURE, "x");
      ClickOk(d);
    });
    CParameterRollupDialog dlg(&item);
    ASSERT_EQ(dlg.DoModal(), IDOK) << row.stored;
    EXPECT_EQ(item.FtMask, row.written) << row.stored;
    // The script types only a signature, so these are the values a new item ends up with when the
    // user accepts everything else as shown.
    EXPECT_EQ(item.appears, "Token");
    EXPECT_EQ(item.weight, "65535");
    EXPECT_EQ(item.notify, "yes");
    EXPECT_EQ(item.auto_block_ip, "no");
    EXPECT_EQ(item.release_hours, "0");
  }
}

}  // namespace
