// The rule-map page frame, the general page, the HTTP-method page and the
// rule dialogs of methods and signatures, over maps that record what they
// are told to write and the scripted window layer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/foundation/util.h"
#include "console/requests/OperationPages.h"
#include "console/requests/RuleDialogs.h"
#include "console/requests/RuleMapPages.h"
#include "console/requests/RuleMapTemplates.h"
#include "platform/mmc/mmc.h"
#include "platform/registry/registry.h"
#include "platform/ui/controls.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using namespace RequestElemMap;
using qm::ui::Button;
using qm::ui::ComboBox;
using qm::ui::Dialog;
using qm::ui::Edit;
using qm::ui::ListView;

// A map that keeps what its pages write and answers as told.
class RecordingMap : public CRequestElemMap {
 public:
  // The fixed texts are what the administrator test reads back: the general page shows kind as the
  // map's name and map as its attribute, while rawname appears in neither box.
  RecordingMap(MapClass cls, std::vector<STokenRule> rules, bool allow = false) : cls_(cls) {
    rawname = "Operation";
    kind = "HTTP Methods";
    description = "methods";
    map = "method-map";
    items = std::move(rules);
    m_isAllow = allow;
  }
  // The edited copy is recorded before the answer is looked at, so a refused write still counts in
  // writes. Description and items change only on success, which lets a test tell an attempted
  // write from one the map took.
  long ChangeItem(const SMap* edited) override {
    if (!edited) return E_POINTER;
    writes.push_back(*edited);
    if (FAILED(answer)) return answer;
    description = edited->description;
    items = edited->items;
    return S_OK;
  }
  MapClass GetMapClass() const override { return cls_; }

  HRESULT answer = S_OK;
  std::vector<SMap> writes;

 private:
  MapClass cls_;
};

// A rule that notifies, does not block and has no release time, so that name and weight are all
// that set the test rows apart.
STokenRule Method(const std::string& name, const std::string& weight) {
  STokenRule rule;
  rule.appears = name;
  rule.weight = weight;
  rule.notify = "yes";
  rule.auto_block_ip = "no";
  rule.release_hours = "0";
  return rule;
}

// One allowed method and three denied ones. "Delete" is in mixed case to show that the OWA box
// matches names without case, and TRACE is the denied method which that box must leave alone.
std::shared_ptr<RecordingMap> Methods() {
  return std::make_shared<RecordingMap>(
      MapClass::Operation,
      std::vector<STokenRule>{Method("GET", "1"), Method("PROPFIND", "255"), Method("Delete", "255"),
                              Method("TRACE", "255")});
}

class RecordingSheetCallback final : public qm::ComObject<IPropertySheetCallback> {
 public:
  std::vector<CSnapInPropertyPage*> pages;
  HRESULT answer = S_OK;
  // A refused page is not kept, so pages holds just those that were taken. The cast yields null
  // for a page of another class.
  HRESULT AddPage(HPROPSHEETPAGE page) override {
    if (FAILED(answer)) return answer;
    pages.push_back(dynamic_cast<CSnapInPropertyPage*>(page));
    return S_OK;
  }
  HRESULT RemovePage(HPROPSHEETPAGE) override { return E_NOTIMPL; }
};

std::string Selected(Dialog& d, int id) {
  std::string text;
  auto* combo = d.Item<ComboBox>(id);
  combo->GetLBText(combo->GetCurSel(), text);
  return text;
}

// The search starts before the first entry and needs the whole text. A missing entry fails the
// test but returns only from this helper, so the dialog script that called it runs on.
void Choose(Dialog& d, int id, const std::string& text) {
  auto* combo = d.Item<ComboBox>(id);
  const int index = combo->FindStringExact(-1, text);
  ASSERT_GE(index, 0) << text;
  combo->UserSelect(index);
}

class RulePages : public ::testing::Test {
 protected:
  // A sheet over the given pages, opened.
  void Open(std::vector<CSnapInPropertyPage*> pages) {
    // The sheet takes ownership of the raw pages, so callers pass them with new and must not
    // delete them. A second call in one test replaces the earlier sheet.
    sheet = std::make_unique<qm::ui::PropertySheet>("");
    for (auto* page : pages) sheet->AddPage(std::unique_ptr<qm::ui::PropertyPage>(page));
    ASSERT_TRUE(sheet->Create());
  }
  // Turns to the page as a user would, unless it is already in front. The check is an EXPECT
  // because an ASSERT cannot be used in a function that returns a value.
  Dialog& Page(int index) {
    if (sheet->GetActiveIndex() != index) {
      EXPECT_TRUE(sheet->UserSelectPage(index));
    }
    return *sheet->GetPage(index);
  }
  // Goes through Page, so merely reading a list or a column also brings that page to the front.
  ListView& List(int page) { return *Page(page).Item<ListView>(IDC_METHOD_LIST); }
  std::vector<std::string> Column(int page, int column) {
    std::vector<std::string> out;
    for (int r = 0; r < List(page).GetItemCount(); ++r) out.push_back(List(page).GetItemText(r, column));
    return out;
  }
  void ClickOWA(int page) { Page(page).Item<Button>(IDC_METHOD_OWA)->UserClick(); }
  bool OWAChecked(int page) { return Page(page).Item<Button>(IDC_METHOD_OWA)->GetCheck() == BST_CHECKED; }
  // Selects a row and presses Change; the script plays the rule dialog.
  void Change(int page, int row, int templateId, std::function<void(Dialog&)> script) {
    // The order matters: Change is disabled until a row is selected, and the script must be in
    // place before the click, which opens the modal dialog and returns only when that has ended.
    List(page).UserClickItem(row);
    ui.host.Script(templateId, std::move(script));
    Page(page).Item<Button>(IDC_METHOD_CHANGE)->UserClick();
  }
  void TearDown() override {
    // The sheet goes first, since a page that owns the handle may free it. The liveness check then
    // keeps the handle from being freed twice.
    sheet.reset();
    if (handle && qm::mmc::IsNotifyHandleLive(handle)) MMCFreeNotifyHandle(handle);
  }

  qm::ui::testing::UiTestEnvironment ui;
  // Refers into ui, so it must stay declared after it. In the same way params stands before
  // handle, whose callback appends to it.
  std::vector<qm::ui::MessageBoxRequest>& boxes = ui.pickers.messageBoxes;
  std::vector<LPARAM> params;
  LONG_PTR handle = qm::mmc::CreateNotifyHandle([this](LPARAM p) { params.push_back(p); });
  std::unique_ptr<qm::ui::PropertySheet> sheet;
};

// ---- the signature rule dialog ----------------------------------------------

TEST_F(RulePages, SignatureDialogOpensAsItsTemplateAndModeSay) {
  struct Row {
    int templateId;
    bool admin;
    STokenRule item;
    const char* weightShown;
    const char* appears;
    const char* enable;
    const char* caption;
  };
  // Everything but allow stays at the defaults of STokenRule, as for a rule that is being added.
  STokenRule newAllow;
  newAllow.allow = true;
  STokenRule deny;
  deny.signature = "/scripts/";
  deny.appears = "right";
  deny.weight = "1";
  deny.notify = "no";
  deny.auto_block_ip = "yes";
  deny.release_hours = "48";
  // Two values that the dialog does not recognise: "Right" differs in case from the list's "right"
  // and is shown as "anywhere", and a weight of 300 is not "1", so Enable reads "yes".
  STokenRule rightCase = deny;
  rightCase.appears = "Right";
  rightCase.weight = "300";
  // Outside administrator mode the hidden weight box holds 65535 even for the deny rule whose
  // weight is 1. The Enable list still follows the rule itself and shows "no" for that 1.
  const Row rows[] = {
      {IDD_SIGNATURE_ALLOW, false, newAllow, "65535", "right", "yes", "Allow Request Rule Details"},
      {IDD_SIGNATURE_DENY, false, deny, "65535", "right", "no", "Deny Request Rule Details"},
      {IDD_SIGNATURE_ADMIN, true, deny, "1", "right", "no", "Add/Edit Request Target Classification"},
      {IDD_SIGNATURE_ADMIN, true, rightCase, "300", "anywhere", "yes",
       "Add/Edit Request Target Classification"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.templateId);
    // The dialog works on this copy through a pointer, so the row keeps the original to compare
    // with after the cancel.
    STokenRule item = row.item;
    CTargetRollupPenaltyDialog dialog(row.templateId, &item, row.admin);
    ui.host.Script(row.templateId, [&](Dialog& d) {
      EXPECT_EQ(d.text(), row.caption);
      EXPECT_EQ(d.Item<Edit>(IDC_RULE_WEIGHT)->text(), row.weightShown);
      EXPECT_EQ(d.Item<Edit>(IDC_RULE_WEIGHT)->visible(), row.admin);
      EXPECT_EQ(Selected(d, IDC_SIGNATURE_APPEARS), row.appears);
      EXPECT_EQ(Selected(d, IDC_BLOCK_ENABLE), row.enable);
      EXPECT_EQ(d.Item<Edit>(IDC_SIGNATURE_TEXT)->text(), row.item.signature);
      // Hidden rows leave no band: the Enable list stands at most 6 units
      // (with rounding) below the shown row above it, OK near the bottom.
      const RECT appears = d.Item<ComboBox>(IDC_SIGNATURE_APPEARS)->rect();
      const RECT enable = d.Item<ComboBox>(IDC_BLOCK_ENABLE)->rect();
      const RECT ok = d.Item<Button>(IDOK)->rect();
      const qm::ui::DialogBaseUnits base = ui.host.BaseUnits(d.Template().font);
      // Twelve vertical dialog units turned into pixels with the template's own font, so the limit
      // scales with the font as the layout does.
      const LONG twelve = qm::ui::MapDialogRect(RECT{0, 0, 0, 12}, base).bottom;
      if (row.templateId == IDD_SIGNATURE_ALLOW) {
        EXPECT_LE(enable.top - appears.bottom, twelve);
      }
      EXPECT_LE(d.rect().height() - ok.bottom, twelve);
      d.UserCancel();
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    // Cancelling must not write back what the dialog displayed, for example "anywhere" in place of
    // the stored "Right".
    EXPECT_EQ(item, row.item);
  }
}

TEST_F(RulePages, SignatureDialogStoresWeightsByEnableOrAsTyped) {
  struct Row {
    int templateId;
    bool admin;
    const char* enable;
    const char* typedWeight;  // null: leave the box
    const char* storedWeight;
  };
  // Without a visible weight box, Enable decides: "yes" stores 65535 and "no" stores 1. In
  // administrator mode the typed 77 stands, although Enable is set to "no".
  const Row rows[] = {
      {IDD_SIGNATURE_DENY, false, "yes", nullptr, "65535"},
      {IDD_SIGNATURE_DENY, false, "no", nullptr, "1"},
      {IDD_SIGNATURE_ALLOW, false, "no", nullptr, "1"},
      {IDD_SIGNATURE_ADMIN, true, "no", "77", "77"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.templateId) + " " + row.enable);
    STokenRule item;
    item.signature = "old";
    item.weight = "65535";
    item.FtMask = "14";
    CTargetRollupPenaltyDialog dialog(row.templateId, &item, row.admin);
    ui.host.Script(row.templateId, [&](Dialog& d) {
      d.Item<Edit>(IDC_SIGNATURE_TEXT)->UserType("/new/");
      // Typed before the Enable choice on purpose of order: the later "no" must not replace the
      // typed 77.
      if (row.typedWeight) d.Item<Edit>(IDC_RULE_WEIGHT)->UserType(row.typedWeight);
      Choose(d, IDC_BLOCK_ENABLE, row.enable);
      Choose(d, IDC_SIGNATURE_APPEARS, "right");
      Choose(d, IDC_BLOCK_AUTOBLOCK, "yes");
      d.Item<Button>(IDC_BLOCK_UNBLOCK)->UserClick();
      d.Item<Edit>(IDC_BLOCK_RELEASE)->UserType("3");
      Choose(d, IDC_BLOCK_UNIT, "days");
      d.Item<Button>(IDOK)->UserClick();
    });
    ASSERT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(item.signature, "/new/");
    EXPECT_EQ(item.weight, row.storedWeight);
    EXPECT_EQ(item.appears, "right");
    EXPECT_EQ(item.auto_block_ip, "yes");
    // The release time is stored in hours whatever unit was chosen: 3 days times 24 gives 72.
    EXPECT_EQ(item.release_hours, "72");
    // The script touches no control for this field, so it has to come through the OK unchanged.
    EXPECT_EQ(item.FtMask, "14");
  }
}

// A refused OK stores nothing, so a Cancel after it leaves the item whole.
TEST_F(RulePages, RefusedOkThenCancelLeavesTheItem) {
  struct Row {
    int templateId;
    bool admin;
    const char* weight;
    const char* release;
    const char* message;
  };
  // The bad weights lie just outside the limits: 0 for signatures, 0 and 256 for methods, which
  // accept 1 to 255. In the row with weight 20 the weight passes, so the refusal comes from the
  // release time "x". The rows with a null weight leave the weight box as it is.
  const Row rows[] = {
      {IDD_SIGNATURE_ADMIN, true, "0", "5", "Please enter positive numeric value"},
      {IDD_SIGNATURE_ADMIN, true, "x", "5", "Please enter positive numeric value"},
      {IDD_SIGNATURE_DENY, false, nullptr, "-1", "Please enter positive numeric value"},
      {IDD_METHOD_ADMIN, true, "0", "5", "Please enter numeric value between 1 and 255."},
      {IDD_METHOD_ADMIN, true, "256", "5", "Please enter numeric value between 1 and 255."},
      {IDD_METHOD_ADMIN, true, "20", "x", "Please enter positive numeric value"},
      {IDD_METHOD_NORMAL, false, nullptr, "-3", "Please enter positive numeric value"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.templateId) + " " + row.release);
    STokenRule item = Method("PUT", "255");
    item.signature = "kept";
    item.release_hours = "5";
    item.auto_block_ip = "yes";
    const STokenRule before = item;
    std::unique_ptr<Dialog> dialog;
    // The template decides the class: the method templates belong to CReqMapPropDialog, the
    // signature templates to CTargetRollupPenaltyDialog. One script then plays both through the
    // common base.
    if (row.templateId == IDD_METHOD_ADMIN || row.templateId == IDD_METHOD_NORMAL)
      dialog = std::make_unique<CReqMapPropDialog>(row.templateId, &item);
    else
      dialog = std::make_unique<CTargetRollupPenaltyDialog>(row.templateId, &item, row.admin);
    // The message boxes pile up over the whole test, so each row starts from none to be able to
    // expect exactly one.
    boxes.clear();
    ui.host.Script(row.templateId, [&](Dialog& d) {
      // The signature box and the Status list are each used only where the template has them.
      // Several fields are changed before OK, so that storing even one of them ahead of the failed
      // check would show in the final comparison.
      if (d.Item<Edit>(IDC_SIGNATURE_TEXT)) d.Item<Edit>(IDC_SIGNATURE_TEXT)->UserType("changed");
      if (d.Item<ComboBox>(IDC_METHOD_STATUS)) Choose(d, IDC_METHOD_STATUS, "allow");
      if (row.weight) d.Item<Edit>(IDC_RULE_WEIGHT)->UserType(row.weight);
      Choose(d, IDC_BLOCK_NOTIFY, "no");
      d.Item<Edit>(IDC_BLOCK_RELEASE)->UserType(row.release);
      d.Item<Button>(IDOK)->UserClick();
      // A refusal leaves the dialog running, which is why the script has to cancel it to let
      // DoModal return.
      EXPECT_FALSE(d.IsEnded());
      d.UserCancel();
    });
    EXPECT_EQ(dialog->DoModal(), IDCANCEL);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, row.message);
    EXPECT_EQ(item, before);
  }
}

// ---- the HTTP-method rule dialog --------------------------------------------

TEST_F(RulePages, MethodDialogTakesStatusOrTypedWeight) {
  struct Row {
    int templateId;
    const char* stored;
    const char* status;
    const char* typed;  // null: leave the box
    const char* weight;
  };
  const Row rows[] = {
      // The hidden box of the normal dialog is not checked: a stored 7
      // passes and the Status choice decides.
      {IDD_METHOD_NORMAL, "7", "allow", nullptr, "1"},
      {IDD_METHOD_NORMAL, "1", "deny", nullptr, "255"},
      // The administrator's dialog takes the typed weight, not the Status.
      {IDD_METHOD_ADMIN, "1", "deny", "42", "42"},
      {IDD_METHOD_ADMIN, "255", "allow", "255", "255"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.templateId) + " " + row.stored);
    STokenRule item = Method("MKCOL", row.stored);
    CReqMapPropDialog dialog(row.templateId, &item);
    ui.host.Script(row.templateId, [&](Dialog& d) {
      EXPECT_EQ(d.text(), "HTTP Method Rule Details ");
      EXPECT_EQ(d.Item<Edit>(IDC_METHOD_NAME)->text(), "MKCOL");
      // Only a stored weight of exactly 1 is shown as "allow". The stored 7 of the first row
      // therefore opens as "deny", like 255.
      EXPECT_EQ(Selected(d, IDC_METHOD_STATUS), std::string(row.stored) == "1" ? "allow" : "deny");
      if (row.templateId == IDD_METHOD_NORMAL) {
        EXPECT_EQ(d.Item<qm::ui::Static>(IDC_METHOD_LABEL)->text(), "HTTP Method:");
      }
      Choose(d, IDC_METHOD_STATUS, row.status);
      if (row.typed) d.Item<Edit>(IDC_RULE_WEIGHT)->UserType(row.typed);
      d.Item<Button>(IDOK)->UserClick();
    });
    ASSERT_EQ(dialog.DoModal(), IDOK);
    // The first administrator row ends at 42 rather than the 255 of its "deny", and the second
    // keeps 255 in spite of "allow". In the normal dialog the choice alone gives 1 or 255.
    EXPECT_EQ(item.weight, row.weight);
    EXPECT_EQ(item.appears, "MKCOL");
  }
}

// ---- the HTTP-method page ---------------------------------------------------

TEST_F(RulePages, NormalModeMethodPageWritesItselfAndTellsTheOWAChoice) {
  auto map = Methods();
  // The one page owns the notify handle (true) and runs outside administrator mode (false), so it
  // writes the map itself and sends the notice.
  Open({new CIDSRequestMapPage(handle, map, true, "", false)});
  EXPECT_EQ(sheet->text(), "Rules Properties");
  EXPECT_EQ(Page(0).Item<qm::ui::Static>(IDC_METHOD_HINT)->text(),
            "To change the status of a HTTP Method, highlight it, and select Change.");
  ListView& list = List(0);
  ASSERT_EQ(list.GetColumnCount(), 4);
  std::vector<std::string> titles;
  for (int c = 0; c < 4; ++c) titles.push_back(list.GetColumn(c)->text);
  EXPECT_EQ(titles, (std::vector<std::string>{"HTTP Method", "Status", "Notify", "AutoBlockIP"}));
  EXPECT_EQ(Column(0, 0), (std::vector<std::string>{"GET", "PROPFIND", "Delete", "TRACE"}));
  EXPECT_EQ(Column(0, 1), (std::vector<std::string>{"allow", "deny", "deny", "deny"}));
  // Nothing is selected yet, so there is no row for Change to work on.
  EXPECT_FALSE(Page(0).Item<Button>(IDC_METHOD_CHANGE)->enabled());
  EXPECT_FALSE(OWAChecked(0));

  // Checking the box allows the listed methods in any case, and only them.
  ClickOWA(0);
  EXPECT_TRUE(OWAChecked(0));
  // GET was allowed from the start; PROPFIND and Delete are the two rows that the box turned. So
  // far this is only in the page's working copy, and the map sees it at the apply.
  EXPECT_EQ(Column(0, 1), (std::vector<std::string>{"allow", "allow", "allow", "deny"}));
  EXPECT_TRUE(map->writes.empty());
  ASSERT_TRUE(sheet->UserApply());
  ASSERT_EQ(map->writes.size(), 1u);
  EXPECT_EQ(map->writes[0].items[2].weight, "1");
  EXPECT_EQ(map->writes[0].items[3].weight, "255");
  // The value sent after a write carries the OWA choice: 1 for a box just checked, 2 for one just
  // cleared and 3 for a write without such a choice.
  EXPECT_EQ(params, (std::vector<LPARAM>{1}));

  ClickOWA(0);
  EXPECT_FALSE(OWAChecked(0));
  ASSERT_TRUE(sheet->UserApply());
  // Clearing the box denies the listed methods again by giving them 255, so PROPFIND goes from 1
  // back to 255.
  EXPECT_EQ(map->writes.back().items[1].weight, "255");
  EXPECT_EQ(params.back(), 2);

  // A method changed after the box: the next apply tells no OWA choice.
  ClickOWA(0);
  // Row 3 is TRACE, which the box does not cover. Accepting this change drops the choice made by
  // the click before it, so the notice below is 3 and not 1.
  Change(0, 3, IDD_METHOD_NORMAL, [](Dialog& d) {
    Choose(d, IDC_METHOD_STATUS, "allow");
    d.Item<Button>(IDOK)->UserClick();
  });
  EXPECT_EQ(Column(0, 1)[3], "allow");
  ASSERT_TRUE(sheet->UserOk());
  EXPECT_EQ(map->writes.back().items[3].weight, "1");
  EXPECT_EQ(params.back(), 3);
  // The freed handle is looked for only after the pending work of the loop has run, because
  // closing the sheet may leave its clean-up queued there.
  ui.loop.RunPending();
  EXPECT_FALSE(qm::mmc::IsNotifyHandleLive(handle)) << "the owner frees the handle";
}

TEST_F(RulePages, CancelledMethodChangeKeepsRowAndOWAChoice) {
  auto map = Methods();
  Open({new CIDSRequestMapPage(handle, map, true, "", false)});
  ClickOWA(0);
  Change(0, 3, IDD_METHOD_NORMAL, [](Dialog& d) {
    Choose(d, IDC_METHOD_STATUS, "allow");
    d.UserCancel();
  });
  EXPECT_EQ(Column(0, 1)[3], "deny");
  ASSERT_TRUE(sheet->UserOk());
  // The cancelled dialog counts as no change, so the choice from the box is still pending and is
  // told as 1. An accepted change would have made it 3.
  EXPECT_EQ(params, (std::vector<LPARAM>{1}));
}

TEST_F(RulePages, MapWithoutOWAMethodsShowsTheBoxChecked) {
  auto map = std::make_shared<RecordingMap>(
      MapClass::Operation, std::vector<STokenRule>{Method("GET", "255"), Method("HEAD", "1")});
  Open({new CIDSRequestMapPage(handle, map, true, "", false)});
  // Neither GET nor HEAD is a method that the box covers, so no covered method is denied and the
  // box counts as checked, even though GET itself is denied.
  EXPECT_TRUE(OWAChecked(0));
}

TEST_F(RulePages, FailedWriteIsShownAndKeepsTheSheetOpen) {
  auto map = Methods();
  map->answer = E_FAIL;
  Open({new CIDSRequestMapPage(handle, map, true, "", false)});
  ClickOWA(0);
  // The refused write stops the OK. The user sees one message, and no notice goes out for a change
  // that did not happen.
  EXPECT_FALSE(sheet->UserOk());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Operation failed!");
  EXPECT_TRUE(params.empty());
  // The edits are still there for a second try.
  map->answer = S_OK;
  ASSERT_TRUE(sheet->UserOk());
  // The refused attempt was recorded too, so the successful write is the last entry and not the
  // only one.
  EXPECT_EQ(map->writes.back().items[1].weight, "1");
}

// In administrator mode the general page writes the sheet: the method
// page's edits reach it by the sibling notice, and the OWA box changes only
// this map.
TEST_F(RulePages, AdministratorSheetWritesThroughTheGeneralPage) {
  auto map = Methods();
  // Both pages share one handle, but only the general page owns it. If both did, it would be freed
  // twice when the sheet closes.
  Open({new CIDSItemGenericMapPage(map, handle, true, "General", true),
        new CIDSRequestMapPage(handle, map, false, "Deny", true)});
  // The map by the name the Requests list gives it.
  EXPECT_EQ(Page(0).Item<Edit>(IDC_MAP_NAME)->text(), "HTTP Methods");
  EXPECT_EQ(Page(0).Item<Edit>(IDC_MAP_ATTRIBUTE)->text(), "method-map");
  EXPECT_EQ(Page(0).Item<Edit>(IDC_MAP_DESCRIPTION)->text(), "methods");
  EXPECT_EQ(List(1).GetColumn(0)->text, "Request");
  EXPECT_EQ(List(1).GetColumn(1)->text, "Weight");
  EXPECT_EQ(Column(1, 1), (std::vector<std::string>{"1", "255", "255", "255"}));
  ClickOWA(1);
  Change(1, 0, IDD_METHOD_ADMIN, [](Dialog& d) {
    d.Item<Edit>(IDC_RULE_WEIGHT)->UserType("17");
    d.Item<Button>(IDOK)->UserClick();
  });
  EXPECT_EQ(Column(1, 1)[0], "17");
  ASSERT_TRUE(sheet->UserOk());
  // Two pages with edits in play still make a single write: the general page applies the copy it
  // got from the method page, together with its own description.
  ASSERT_EQ(map->writes.size(), 1u);
  EXPECT_EQ(map->writes[0].items[0].weight, "17");
  // PROPFIND went from 255 to 1 by the box and GET from 1 to 17 by the dialog, so both edits
  // arrived in the same copy.
  EXPECT_EQ(map->writes[0].items[1].weight, "1");
  EXPECT_EQ(map->writes[0].description, "methods");
  // The general page's write is told as 0, without any OWA choice, although the box was clicked.
  EXPECT_EQ(params, (std::vector<LPARAM>{0}));
}

TEST_F(RulePages, GeneralPageWritesTheDescription) {
  // The longest text the box accepts, an empty one and an ordinary one. The empty text must be
  // written as it is and not be taken for "no change".
  for (const std::string& text : {std::string(255, 'd'), std::string(), std::string("new words")}) {
    auto map = Methods();
    // Each round needs a handle of its own, because the page owns it and the sheet is closed by OK
    // at the end of the round.
    Open({new CIDSItemGenericMapPage(map, qm::mmc::CreateNotifyHandle([this](LPARAM p) { params.push_back(p); }), true, "General", true)});
    EXPECT_EQ(Page(0).Item<Edit>(IDC_MAP_DESCRIPTION)->GetLimitText(), 255);
    EXPECT_FALSE(sheet->IsApplyEnabled());
    Page(0).Item<Edit>(IDC_MAP_DESCRIPTION)->UserType(text);
    EXPECT_TRUE(sheet->IsApplyEnabled());
    ASSERT_TRUE(sheet->UserOk());
    ASSERT_EQ(map->writes.size(), 1u);
    EXPECT_EQ(map->writes[0].description, text);
    // A fresh map supplies the original rules to compare with, since writing a new description
    // must not disturb them.
    EXPECT_EQ(map->writes[0].items, Methods()->items);
  }
  EXPECT_EQ(params, (std::vector<LPARAM>{0, 0, 0}));
}

// Notices from the page itself, without a copy, or of another kind than the
// main map are not taken.
TEST_F(RulePages, GeneralPageTakesOnlyForeignMainNotices) {
  auto map = Methods();
  auto* general = new CIDSItemGenericMapPage(map, handle, true, "General", true);
  Open({general});
  SMap other;
  other.items = {Method("ONLY", "1")};
  SSiblingNotice allow{SSiblingNotice::kAllow, &other};
  SSiblingNotice frequency{SSiblingNotice::kFrequency, &other};
  SSiblingNotice empty{SSiblingNotice::kMain, nullptr};
  SSiblingNotice main{SSiblingNotice::kMain, &other};
  // The first argument names the sending page. The page's own address marks its own notice, and 1
  // merely stands for some other sender.
  const auto send = [&](WPARAM from, SSiblingNotice* notice) {
    return general->QuerySiblings(from, reinterpret_cast<LPARAM>(notice));
  };
  // Zero lets a sheet pass the query on to its remaining pages, so it is expected for notices
  // taken and not taken alike. Whether one was taken shows only in the working copy.
  EXPECT_EQ(send(reinterpret_cast<WPARAM>(general), &main), 0);
  EXPECT_EQ(send(1, &allow), 0);
  EXPECT_EQ(send(1, &frequency), 0);
  EXPECT_EQ(send(1, &empty), 0);
  EXPECT_EQ(send(1, nullptr), 0);
  EXPECT_EQ(general->WorkingCopy().items, map->items);
  EXPECT_EQ(send(1, &main), 0);
  // The accepted notice replaces the whole rule list, four rules by one, and does not merge the
  // two.
  EXPECT_EQ(general->WorkingCopy().items, other.items);
  EXPECT_EQ(map->items.size(), 4u) << "the map changes only on apply";
}

// ---- which pages a map's sheet gets ------------------------------------------

struct SheetShape {
  std::vector<std::string> titles;
  std::vector<bool> owners;
  HRESULT result;
};

// Collects the pages that ShowPropertyPage hands to the callback without opening a sheet. The
// callback's answer must be set before the call, which may end early on a failure.
SheetShape Shape(const MapRef& map, HRESULT answer = S_OK) {
  auto callback = qm::MakeComObject<RecordingSheetCallback>();
  callback->answer = answer;
  const LONG_PTR handle = qm::mmc::CreateNotifyHandle([](LPARAM) {});
  SheetShape shape;
  shape.result = ShowPropertyPage(map, callback.get(), handle, nullptr, CCT_RESULT);
  // No sheet takes these pages over, so they are deleted here once title and ownership have been
  // read. Deleting the owner may already free the handle, hence the check after the loop.
  for (auto* page : callback->pages) {
    shape.titles.push_back(page->Title());
    shape.owners.push_back(page->m_bOwnsHandle);
    delete page;
  }
  if (qm::mmc::IsNotifyHandleLive(handle)) MMCFreeNotifyHandle(handle);
  return shape;
}

TEST_F(RulePages, NormalModeSheetsByMapClass) {
  // The expectations below hold only in normal mode, so the test stops at once if the process was
  // set up otherwise.
  ASSERT_TRUE(isNotAdminMode());
  const SheetShape methods = Shape(Methods());
  EXPECT_EQ(methods.result, S_OK);
  EXPECT_EQ(methods.titles, (std::vector<std::string>{""}));
  EXPECT_EQ(methods.owners, (std::vector<bool>{true}));
  const SheetShape plain = Shape(std::make_shared<RecordingMap>(MapClass::Plain, std::vector<STokenRule>{}));
  EXPECT_EQ(plain.titles, (std::vector<std::string>{"General"}));
  EXPECT_EQ(plain.owners, (std::vector<bool>{true}));
  EXPECT_EQ(Shape(Methods(), E_FAIL).result, E_FAIL);
  // A missing callback and a missing map are both answered with E_POINTER; no page is made that
  // somebody would have to delete.
  EXPECT_EQ(ShowPropertyPage(Methods(), nullptr, 0, nullptr, CCT_RESULT), E_POINTER);
  EXPECT_EQ(ShowPropertyPage(nullptr, nullptr, 0, nullptr, CCT_RESULT), E_POINTER);
}

// The mode is read once per process (each test runs in a process of its
// own): the administrator's answer in a child that sets it first.
TEST_F(RulePages, AdministratorSheetsByMapClass) {
  // The child has its own copy of the process, so the mode it reads does not reach the parent.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    qm::registry::RegKey key;
    key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration", KEY_ALL_ACCESS);
    // Has to be set before the first call to Shape, since the mode stays as it was first read.
    key.SetDword("AdminMode", 1);
    int failures = 0;
    const SheetShape methods = Shape(Methods());
    failures += methods.titles != std::vector<std::string>{"General", "Deny"};
    // The general page owns the handle whenever it is present, and the method page beside it does
    // not.
    failures += methods.owners != std::vector<bool>{true, false};
    auto allow = std::make_shared<RecordingMap>(MapClass::Operation, std::vector<STokenRule>{}, true);
    failures += Shape(allow).titles != std::vector<std::string>{"General", "Allow"};
    const SheetShape plain = Shape(std::make_shared<RecordingMap>(MapClass::Plain, std::vector<STokenRule>{}));
    failures += plain.titles != std::vector<std::string>{"General"};
    // Checks failing in the child would go unnoticed by the parent, so mismatches are counted and
    // handed over as the exit status. _exit leaves at once, without running the exit handlers and
    // test clean-up inherited from the parent.
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child that crashed has no exit status to trust, so a normal end is required before the count
  // is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
