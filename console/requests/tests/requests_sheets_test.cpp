// The rule-map sheets against the service's own administration class in
// another process, over the local socket, with the built-in rules: which
// pages a map gets, what the pages show, and what an accepted sheet writes,
// read back from the service's document.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/rulemaps/RequestElemMap.h"
#include "Common/rules/CMappingModel.h"
#include "console/requests/BlockingFields.h"
#include "console/requests/FrequencyDialog.h"
#include "console/requests/ParameterDialog.h"
#include "console/requests/ParameterPages.h"
#include "console/requests/RuleMapPages.h"
#include "console/requests/RuleMapTemplates.h"
#include "console/requests/SignaturePages.h"
#include "console/requests/tests/rules_service.h"
#include "console/requests/tests/sheet_input.h"
#include "platform/base/text.h"
#include "platform/mmc/mmc.h"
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
using sheet_test::Choose;
using sheet_test::Click;
using sheet_test::Selected;
using sheet_test::Type;

// The texts of the children of an element with this name.
std::vector<std::string> Texts(const qm::xml::Node& event, const char* name) {
  std::vector<std::string> out;
  // The texts come in document order; a name without matches gives an empty vector, not a failure.
  qm::xml::NodeList list = event.selectNodes(name);
  for (int32_t i = 0; i < list.length(); ++i) out.push_back(list.item(i).text());
  return out;
}

// Compares whole texts, so "/probe-1" is not found in "/probe-10"; an empty list holds nothing.
bool Holds(const std::vector<std::string>& texts, const std::string& text) {
  for (const std::string& t : texts)
    if (t == text) return true;
  return false;
}

// Fixture for the sheets. Reload fetches the maps from the service, Named picks one, Open builds a
// sheet on it, and Event reads the saved document after OK. Because Event starts from the
// published text, it shows what the service stored and not what the pages hold.
class RuleSheets : public RulesServiceTest {
 protected:
  void SetUp() override {
    RulesServiceTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here before the client is used.
    if (!HasFatalFailure()) Reload();
  }
  void TearDown() override {
    // The sheet is dropped before the base class ends the service its maps talk to.
    sheet.reset();
    RulesServiceTest::TearDown();
  }
  // The maps as the service has them now ("Operation", "Target",
  // "Parameters", "Header", then the others).
  void Reload() {
    // This makes new map objects; call Named again afterwards, since a reference taken earlier
    // still means the old map.
    request = std::make_unique<CRequest>(&client, false);
    ASSERT_EQ(request->GetTotalRecords(""), 15);
  }
  // Returns null when no map has exactly this name.
  MapRef Named(const std::string& rawname) {
    for (std::size_t i = 0; i < request->size(); ++i)
      if (request->GetAt(i)->rawname == rawname) return request->GetAt(i);
    return nullptr;
  }
  // Each call makes a separate handle, but all of them report into the same params.
  LONG_PTR NewHandle() {
    return qm::mmc::CreateNotifyHandle([this](LPARAM p) { params.push_back(p); });
  }
  // The sheet owns the pages from here on. Their order in the list is the index that Page and List
  // take.
  void Open(std::vector<qm::ui::PropertyPage*> pages) {
    sheet = std::make_unique<qm::ui::PropertySheet>("");
    for (auto* p : pages) sheet->AddPage(std::unique_ptr<qm::ui::PropertyPage>(p));
    ASSERT_TRUE(sheet->Create());
  }
  // Has a side effect: it switches to the page as a user would, so the page last asked for is also
  // the one on which OK is pressed. A refused switch fails the test.
  Dialog& Page(int index) {
    if (sheet->GetActiveIndex() != index) {
      EXPECT_TRUE(sheet->UserSelectPage(index));
    }
    return *sheet->GetPage(index);
  }
  ListView& List(int page) { return *Page(page).Item<ListView>(IDC_RULE_LIST); }
  // The service's document as it stands.
  qm::xml::Node Event(const char16_t* rawname, bool allow) {
    // The text and the model are members because the model works on a pointer to the text; both
    // have to outlive this call for the returned node to be of use.
    holder = qm::Utf8ToUtf16(proxy->Text());
    model = std::make_unique<CMappingModel>(&holder);
    return model->GetEventNode(rawname, allow);
  }

  std::unique_ptr<CRequest> request;
  qm::ui::testing::UiTestEnvironment ui;
  std::unique_ptr<qm::ui::PropertySheet> sheet;
  std::vector<LPARAM> params;
  std::u16string holder;
  std::unique_ptr<CMappingModel> model;
};

// This process runs the console in its normal mode (no AdminMode value).
TEST_F(RuleSheets, PagesPerMapClass) {
  // What a map should get: page titles in order and, for each page, whether it owns the notify
  // handle.
  struct Row {
    const char* rawname;
    std::vector<std::string> titles;
    std::vector<bool> owners;
  };
  // In each row the first page alone owns the handle, so it is released once however many pages
  // share it.
  const Row rows[] = {
      {"Target", {"Deny", "Request Frequency"}, {true, false}},
      {"Header", {"Deny"}, {true}},
      {"Parameters", {"Deny/Allow", "Length"}, {true, false}},
      {"ProcessingTime", {"Deny/Allow", "Length"}, {true, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rawname);
    auto callback = qm::MakeComObject<sheet_test::KeepingSheetCallback>();
    const LONG_PTR handle = NewHandle();
    ASSERT_EQ(ShowPropertyPage(Named(row.rawname), callback.get(), handle, nullptr, CCT_RESULT),
              S_OK);
    std::vector<std::string> titles;
    std::vector<bool> owners;
    for (CSnapInPropertyPage* p : callback->pages) {
      titles.push_back(p->Title());
      owners.push_back(p->m_bOwnsHandle);
    }
    EXPECT_EQ(titles, row.titles);
    EXPECT_EQ(owners, row.owners);
    // No sheet was built, so the test deletes the pages; deleting the owner must also end the
    // handle, which is checked next.
    for (CSnapInPropertyPage* p : callback->pages) delete p;
    EXPECT_FALSE(qm::mmc::IsNotifyHandleLive(handle));
  }
  // A missing callback is reported as an error even though the map is a valid one.
  EXPECT_EQ(AddRollupPenaltyMapPage(Named("Target"), nullptr, 0, nullptr, CCT_RESULT, true),
            E_POINTER);
  EXPECT_EQ(AddTargetMapPage(Named("Parameters"), nullptr, 0, nullptr, CCT_RESULT, true),
            E_POINTER);
}

// The signature page holds whichever children it is given and writes
// exactly those; the frequency page's rules reach the child only through it.
TEST_F(RuleSheets, SignatureSheetWritesTheChildrenItHolds) {
  struct Row {
    bool allow;
    bool frequency;
  };
  // All four combinations of giving or withholding the allow child and the frequency child.
  const Row rows[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.allow) + std::to_string(row.frequency));
    // The previous pass has changed the document, so each pass starts from the maps as they are
    // stored now.
    Reload();
    params.clear();
    // Rules from earlier passes stay in the document, so each pass uses its own number; a repeated
    // name would be found even if this pass wrote nothing.
    const std::string signature = "/probe-" + std::to_string(n);
    // The counter moves on only here, so both names of a pass carry the same number, such as
    // "/probe-0" and "/often-0".
    const std::string rule = "/often-" + std::to_string(n++);
    MapRef target = Named("Target");
    MapRef allow = AllowChild(target);
    MapRef frequency = FrequencyChild(target);
    ASSERT_TRUE(allow && frequency);
    allow->description = "not written";  // a written allow child would store it
    // Kept as a string, as the baseline for the passes in which the allow event must stay as it
    // is.
    const std::string allowBefore = Event(u"Target", true).xml();
    const LONG_PTR handle = NewHandle();
    // The second page gets the frequency child in every pass; only the first page, which owns the
    // handle, may go without it.
    Open({new CTargetRollupPenaltyPage(target, row.allow ? allow : nullptr,
                                       row.frequency ? frequency : nullptr, handle, true, "Deny",
                                       false),
          new CTargetRollupPenaltyURLPage(frequency, handle, false, "Request Frequency", false)});
    // The script has to be in place before the click, because the modal dialog runs inside it.
    ui.host.Script(IDD_SIGNATURE_DENY, [&](Dialog& d) {
      Type(d, IDC_SIGNATURE_TEXT, signature);
      Click(d, IDOK);
    });
    Click(Page(0), IDC_RULE_ADD);
    // A new rule is appended, so it is the last row.
    EXPECT_EQ(List(0).GetItemText(List(0).GetItemCount() - 1, 0), signature);
    ui.host.Script(IDD_FREQUENCY_RULE, [&](Dialog& d) {
      Type(d, IDC_FREQ_SIGNATURE, rule);
      Type(d, IDC_FREQ_REQUESTS, "5");
      Type(d, IDC_FREQ_SECONDS, "10");
      Click(d, IDOK);
    });
    Click(Page(1), IDC_RULE_ADD);
    // OK on the frequency page: it hands its rules over first.
    ASSERT_TRUE(sheet->UserOk());
    // Two pages, but one value: the sheet reports once.
    EXPECT_EQ(params, std::vector<LPARAM>{4});
    qm::xml::Node event = Event(u"Target", false);
    EXPECT_TRUE(Holds(Texts(event, "Token"), signature));
    // In the second pass the signature page has no frequency child, so "/often-1", though entered
    // on the other page, never reaches the document.
    EXPECT_EQ(Holds(Texts(event, "TokenURL"), rule), row.frequency);
    // The rule for any page survives each pass. It is stored with asterisks, while the frequency
    // page lists it without them.
    EXPECT_TRUE(Holds(Texts(event, "TokenURL"), "*any_target_pages*"));
    const std::string allowAfter = Event(u"Target", true).xml();
    // The changed description is the marker. By the third pass it is already stored from the first
    // two, so the passes without the allow child compare the whole event with its earlier text
    // instead of looking for the marker.
    if (row.allow) {
      EXPECT_NE(allowAfter.find("not written"), std::string::npos);
    } else {
      EXPECT_EQ(allowAfter, allowBefore);
    }
    sheet.reset();
  }
}

TEST_F(RuleSheets, SignatureListByModeAndMap) {
  MapRef target = Named("Target");
  MapRef allow = AllowChild(target);
  struct Row {
    MapRef map;
    bool admin;
    std::vector<bool> shown;  // Signature, Appears, Weight, Except, Notify, Enable, AutoBlockIP
  };
  // Normal mode hides the weight, an allow map hides more columns, and administrator mode shows
  // all seven.
  const Row rows[] = {
      {allow, false, {true, true, false, false, false, true, false}},
      {target, false, {true, true, false, true, true, true, true}},
      {target, true, {true, true, true, true, true, true, true}},
  };
  for (const Row& row : rows) {
    Open({new CTargetRollupPenaltyPage(row.map, nullptr, nullptr, NewHandle(), true, "Deny",
                                       row.admin)});
    ListView& list = List(0);
    // Hidden columns still exist with width 0, so a column index means the same in all three
    // cases.
    ASSERT_EQ(list.GetColumnCount(), 7);
    for (int c = 0; c < 7; ++c)
      EXPECT_EQ(list.GetColumn(c)->width > 0, row.shown[static_cast<std::size_t>(c)]) << c;
    EXPECT_EQ(list.GetItemCount(), static_cast<int>(row.map->items.size()));
    EXPECT_EQ(list.GetItemText(0, 0), row.map->items[0].signature);
    // The Enable cell is derived from the weight: "1" reads as "no", other weights as "yes".
    EXPECT_EQ(list.GetItemText(0, 5), row.map->items[0].weight == "1" ? "no" : "yes");
    // Nothing selected: Edit and Remove are off, and a click still arriving
    // does nothing.
    EXPECT_FALSE(Page(0).Item<Button>(IDC_RULE_EDIT)->enabled());
    EXPECT_FALSE(Page(0).Item<Button>(IDC_RULE_REMOVE)->enabled());
    // Sent straight to the window procedure, since the disabled button would not produce the
    // click; the item count must stay the same.
    Page(0).WindowProc(WM_COMMAND, MAKEWPARAM(IDC_RULE_REMOVE, BN_CLICKED), 0);
    EXPECT_EQ(list.GetItemCount(), static_cast<int>(row.map->items.size()));
    // A new allow item opens with "right" in its own dialog.
    const int dialog = row.admin ? IDD_SIGNATURE_ADMIN
                       : row.map->IsAllowMap() ? IDD_SIGNATURE_ALLOW
                                               : IDD_SIGNATURE_DENY;
    std::string appears;
    // The script reads the preset choice and ends without OK, so the dialog counts as cancelled
    // and no row is added.
    ui.host.Script(dialog, [&](Dialog& d) { appears = Selected(d, IDC_SIGNATURE_APPEARS); });
    Click(Page(0), IDC_RULE_ADD);
    EXPECT_EQ(ui.host.ModalRuns().back(), dialog);
    EXPECT_EQ(appears, row.map->IsAllowMap() ? "right" : "anywhere");
    EXPECT_EQ(list.GetItemCount(), static_cast<int>(row.map->items.size()));  // cancelled
    EXPECT_FALSE(sheet->IsApplyEnabled());
    sheet.reset();
  }
}

TEST_F(RuleSheets, FrequencyPageKeepsTheRuleForAnyPage) {
  MapRef frequency = FrequencyChild(Named("Target"));
  // The page stands alone here, so it is made the owner of the handle.
  Open({new CTargetRollupPenaltyURLPage(frequency, NewHandle(), true, "Request Frequency", false)});
  Dialog& page = Page(0);
  ListView& list = List(0);
  EXPECT_EQ(page.Item<qm::ui::Static>(IDC_RULE_LIST_HINT)->text(),
            "Add, Edit, or Remove any important URL Signatures that should be monitored for "
            "frequency of requests.");
  ASSERT_EQ(list.GetColumnCount(), 6);
  EXPECT_EQ(list.GetColumn(0)->text, "URL Signature");
  // The built-in rules hold a single frequency rule, the one for any page.
  ASSERT_EQ(list.GetItemCount(), 1);
  EXPECT_EQ(list.GetItemText(0, 0), "any_target_pages");
  EXPECT_EQ(list.GetItemText(0, 1), "0");
  EXPECT_EQ(list.GetItemText(0, 2), "0");
  EXPECT_EQ(list.GetItemText(0, 4), "no");
  list.UserClickItem(0);
  EXPECT_TRUE(page.Item<Button>(IDC_RULE_EDIT)->enabled());
  // That rule may be edited but not removed, so selecting it enables just one of the two buttons.
  EXPECT_FALSE(page.Item<Button>(IDC_RULE_REMOVE)->enabled());
  // Cancelled: nothing added.
  Click(page, IDC_RULE_ADD);
  // No script was queued for the dialog, so it came back cancelled.
  EXPECT_EQ(list.GetItemCount(), 1);
  ui.host.Script(IDD_FREQUENCY_RULE, [&](Dialog& d) {
    Type(d, IDC_FREQ_SIGNATURE, "/x");
    Type(d, IDC_FREQ_REQUESTS, "3");
    Type(d, IDC_FREQ_SECONDS, "4");
    Choose(d, IDC_BLOCK_ENABLE, "no");
    Click(d, IDOK);
  });
  Click(page, IDC_RULE_ADD);
  ASSERT_EQ(list.GetItemCount(), 2);
  EXPECT_EQ(list.GetItemText(1, 1), "3");
  EXPECT_EQ(list.GetItemText(1, 2), "4");
  EXPECT_EQ(list.GetItemText(1, 4), "no");
  list.UserClickItem(1);
  // The same button is available on a rule that the user added.
  EXPECT_TRUE(page.Item<Button>(IDC_RULE_REMOVE)->enabled());
  Click(page, IDC_RULE_REMOVE);
  EXPECT_EQ(list.GetItemCount(), 1);
  // Adding and then removing a rule leaves the list as it began, yet Apply stays on: the page
  // notes that something was changed and does not compare contents.
  EXPECT_TRUE(sheet->IsApplyEnabled());
}

TEST_F(RuleSheets, ParameterSheetInNormalMode) {
  MapRef parameters = Named("Parameters");
  const LONG_PTR handle = NewHandle();
  // Both pages work on one map and one handle; the first is the owner.
  Open({new CIDSTargetMapParameterPage(handle, parameters, true, "Deny/Allow", false),
        new CIDSTargetMapPage(handle, parameters, false, "Length", false)});
  ListView& list = List(0);
  // Two of the map's items are not listed, among them the length threshold, so a row number is not
  // an index into items.
  EXPECT_EQ(list.GetItemCount(), static_cast<int>(parameters->items.size()) - 2);
  EXPECT_EQ(list.GetItemText(0, 0), ";");
  EXPECT_EQ(list.GetItemText(0, 1), "Allow");
  EXPECT_EQ(list.GetItemText(0, 4), "yes");
  EXPECT_EQ(list.GetItemText(1, 1), "Deny");
  // Row 0 is the first signature, not the threshold.
  list.UserClickItem(0);
  std::string shown;
  ui.host.Script(IDD_PARAMETER_RULE, [&](Dialog& d) {
    // Read before anything is changed, to show which rule the dialog was opened with.
    shown = d.Item<Edit>(IDC_PARAM_SIGNATURE)->text();
    Choose(d, IDC_PARAM_STATUS, "deny");
    Click(d, IDOK);
  });
  Click(Page(0), IDC_RULE_EDIT);
  EXPECT_EQ(shown, ";");
  EXPECT_EQ(list.GetItemText(0, 1), "Deny");

  Dialog& length = Page(1);
  EXPECT_EQ(length.Item<qm::ui::Static>(IDC_LENGTH_THRESHOLD_LABEL)->text(), "Maximum length:");
  EXPECT_EQ(length.Item<qm::ui::Static>(IDC_LENGTH_UNIT_LABEL)->text(), "byte(s)");
  EXPECT_EQ(length.Item<Edit>(IDC_LENGTH_THRESHOLD)->text(), "1500");
  EXPECT_TRUE(length.Item<Edit>(IDC_LENGTH_THRESHOLD)->visible());
  // In normal mode the weight field exists but is hidden; its value is still written, as the
  // Factor check at the end shows.
  EXPECT_FALSE(length.Item<Edit>(IDC_LENGTH_WEIGHT)->visible());
  EXPECT_FALSE(length.Item<qm::ui::Static>(IDC_LENGTH_WEIGHT_LABEL)->visible());
  EXPECT_EQ(length.Item<qm::ui::Control>(IDC_LENGTH_HEADING)->text(), "Control Parameters");
  EXPECT_EQ(Selected(length, IDC_BLOCK_ENABLE), "no");
  Type(length, IDC_LENGTH_THRESHOLD, "not a number");
  Choose(length, IDC_BLOCK_ENABLE, "yes");
  // An unblock value that is no number keeps the user on the page.
  Choose(length, IDC_BLOCK_AUTOBLOCK, "yes");
  Click(length, IDC_BLOCK_UNBLOCK);
  Type(length, IDC_BLOCK_RELEASE, "-1");
  // The refusal leaves the sheet open with its entries, so the test can correct the one field and
  // press OK again.
  EXPECT_FALSE(sheet->UserOk());
  ASSERT_EQ(ui.pickers.messageBoxes.size(), 1u);
  EXPECT_EQ(ui.pickers.messageBoxes[0].text, "Please enter positive numeric value");
  Type(length, IDC_BLOCK_RELEASE, "2");
  ASSERT_TRUE(sheet->UserOk());
  // The refused attempt sent nothing; the single 4 comes from the accepted one.
  EXPECT_EQ(params, std::vector<LPARAM>{4});

  qm::xml::Node event = Event(u"Parameters", false);
  EXPECT_EQ(event.getAttribute("enable").value_or(""), "yes");
  EXPECT_EQ(event.getAttribute("auto_block_ip").value_or(""), "yes");
  // The 2 typed into the page is stored in hours: 2 * 24 = 48.
  EXPECT_EQ(event.getAttribute("release_hours").value_or(""), "48");
  EXPECT_EQ(Texts(event, "Maxlen"), std::vector<std::string>{"not a number"});
  EXPECT_EQ(Texts(event, "Factor"), std::vector<std::string>{"65535"});
  // This rule was listed as "Allow" and switched to deny in the dialog, which the document records
  // as weight 65535.
  qm::xml::Node first = event.selectNodes("Token").item(0);
  EXPECT_EQ(first.text(), ";");
  EXPECT_EQ(first.getAttribute("weight").value_or(""), "65535");
}

// In administrator mode the general page writes the description first; the
// parameter and length pages, which do not show it, keep it.
TEST_F(RuleSheets, AdministratorParameterSheetKeepsANewDescription) {
  MapRef parameters = Named("Parameters");
  const LONG_PTR handle = NewHandle();
  // The three pages share one map, so a page that writes later could overwrite the description
  // with the one it was opened with; the test guards against that.
  Open({new CIDSItemGenericMapPage(parameters, handle, true, "General", true),
        new CIDSTargetMapParameterPage(handle, parameters, false, "Deny/Allow", true),
        new CIDSTargetMapPage(handle, parameters, false, "Length", true)});
  // The comma and the angle brackets also check that the text survives being stored as an XML
  // attribute.
  Type(Page(0), IDC_MAP_DESCRIPTION, "Parameters, <reviewed>");
  ui.host.Script(IDD_PARAMETER_RULE, [&](Dialog& d) {
    // A pattern with a group and an alternative, entered with the regular-expression box ticked;
    // it must come back unchanged.
    Type(d, IDC_PARAM_SIGNATURE, "probe(1|2)");
    Click(d, IDC_PARAM_REGEX);
    Click(d, IDOK);
  });
  Click(Page(1), IDC_RULE_ADD);
  Dialog& length = Page(2);
  EXPECT_EQ(length.Item<qm::ui::Static>(IDC_LENGTH_THRESHOLD_LABEL)->text(), "&Threshold:");
  EXPECT_TRUE(length.Item<Edit>(IDC_LENGTH_WEIGHT)->visible());
  EXPECT_EQ(length.Item<Edit>(IDC_LENGTH_WEIGHT)->text(), "65535");
  // Changes the weight only; the threshold is left alone and must keep its 1500.
  Type(length, IDC_LENGTH_WEIGHT, "777");
  ASSERT_TRUE(sheet->UserOk());
  // The general page reports 0 first, then the parameter and length pages together report a single
  // 4.
  EXPECT_EQ(params, (std::vector<LPARAM>{0, 4}));

  qm::xml::Node event = Event(u"Parameters", false);
  EXPECT_EQ(event.getAttribute("description").value_or(""), "Parameters, <reviewed>");
  EXPECT_EQ(Texts(event, "Factor"), std::vector<std::string>{"777"});
  EXPECT_EQ(Texts(event, "Maxlen"), std::vector<std::string>{"1500"});
  EXPECT_TRUE(Holds(Texts(event, "Token"), "probe(1|2)"));
}

TEST_F(RuleSheets, LengthPageOfOneOrNoItem) {
  struct Row {
    bool admin;
    bool empty;
    bool weightShown;
  };
  // The weight field needs both administrator mode and an item to show: the first row lacks the
  // mode, the last one the item.
  const Row rows[] = {{false, false, false}, {true, false, true}, {true, true, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.admin) + std::to_string(row.empty));
    // Fetches the map again, because the pass before has written to it.
    Reload();
    MapRef processing = Named("ProcessingTime");
    // Empties only the console's copy; the service still has the item.
    if (row.empty) processing->items.clear();
    Open({new CIDSTargetMapPage(NewHandle(), processing, false, "Length", row.admin)});
    Dialog& page = Page(0);
    // This map has no threshold, so those controls stay hidden in every pass.
    EXPECT_FALSE(page.Item<Edit>(IDC_LENGTH_THRESHOLD)->visible());
    EXPECT_FALSE(page.Item<qm::ui::Static>(IDC_LENGTH_THRESHOLD_LABEL)->visible());
    EXPECT_EQ(page.Item<Edit>(IDC_LENGTH_WEIGHT)->visible(), row.weightShown);
    if (row.weightShown) {
      // The pass in normal mode has already saved this map once, so finding 1024 here also shows
      // that a hidden weight is written back unchanged.
      EXPECT_EQ(page.Item<Edit>(IDC_LENGTH_WEIGHT)->text(), "1024");
      Type(page, IDC_LENGTH_WEIGHT, "2048");
    }
    Choose(page, IDC_BLOCK_NOTIFY, "no");
    ASSERT_TRUE(sheet->UserOk());
    qm::xml::Node event = Event(u"ProcessingTime", false);
    EXPECT_EQ(event.getAttribute("notify").value_or(""), "no");
    if (row.weightShown) {
      EXPECT_EQ(Texts(event, "Factor"), std::vector<std::string>{"2048"});
    }
    sheet.reset();
  }
}

TEST_F(RuleSheets, FailedWriteIsShownAndKeepsTheSheetOpen) {
  MapRef parameters = Named("Parameters");
  const LONG_PTR handle = NewHandle();
  Open({new CIDSTargetMapParameterPage(handle, parameters, true, "Deny/Allow", false)});
  // Stopped after the sheet has opened, so the pages loaded normally and the write is the first
  // thing to fail.
  StopService();
  EXPECT_FALSE(sheet->UserOk());
  EXPECT_TRUE(sheet->IsOpen());
  ASSERT_EQ(ui.pickers.messageBoxes.size(), 1u);
  EXPECT_EQ(ui.pickers.messageBoxes[0].text, "Operation failed!");
  // A value is sent only for a successful write, so nothing reaches the node here.
  EXPECT_TRUE(params.empty());
}

TEST_F(RuleSheets, SiblingNoticesReachOnlyTheOwner) {
  MapRef target = Named("Target");
  // This page owns the handle and holds all three maps; the other has no children, no handle and
  // no part in writing.
  auto* owner = new CTargetRollupPenaltyPage(target, AllowChild(target), FrequencyChild(target),
                                             NewHandle(), true, "Deny", false);
  auto* other = new CTargetRollupPenaltyPage(target, nullptr, nullptr, 0, false, "Deny", false);
  Open({owner, other});
  // One item and no description, so the test can tell taking over the items from taking over the
  // whole map.
  SMap replacement;
  replacement.items.resize(1);
  replacement.items[0].signature = "/only";
  const std::size_t count = target->items.size();
  // The values just outside the valid kinds 1 to 3; both return 0 and change nothing.
  for (int kind : {0, 4}) {
    SSiblingNotice notice{kind, &replacement};
    // The sender travels as an integer, so it is first cast to CRuleMapPage*: the address of a
    // base can differ from that of the derived object, and both ends have to mean the same type.
    EXPECT_EQ(owner->WindowProc(PSM_QUERYSIBLINGS, reinterpret_cast<WPARAM>(static_cast<CRuleMapPage*>(other)),
                                reinterpret_cast<LPARAM>(&notice)),
              0);
  }
  SSiblingNotice main{SSiblingNotice::kMain, &replacement};
  // From itself, or to a page that does not write the sheet: ignored.
  owner->WindowProc(PSM_QUERYSIBLINGS, reinterpret_cast<WPARAM>(static_cast<CRuleMapPage*>(owner)),
                    reinterpret_cast<LPARAM>(&main));
  other->WindowProc(PSM_QUERYSIBLINGS, reinterpret_cast<WPARAM>(static_cast<CRuleMapPage*>(owner)),
                    reinterpret_cast<LPARAM>(&main));
  EXPECT_EQ(owner->WorkingCopy().items.size(), count);
  EXPECT_EQ(other->WorkingCopy().items.size(), count);
  // Together the three kinds fill the working, allow and frequency copies, one copy for each kind.
  for (int kind : {1, 2, 3}) {
    SSiblingNotice notice{kind, &replacement};
    owner->WindowProc(PSM_QUERYSIBLINGS, reinterpret_cast<WPARAM>(static_cast<CRuleMapPage*>(other)),
                      reinterpret_cast<LPARAM>(&notice));
  }
  EXPECT_EQ(owner->WorkingCopy().items, replacement.items);
  EXPECT_EQ(owner->AllowCopy().items, replacement.items);
  EXPECT_EQ(owner->FrequencyCopy().items, replacement.items);
  // Only items were taken over: the replacement's empty description did not displace the map's
  // own.
  EXPECT_EQ(owner->WorkingCopy().description, target->description);
}

}  // namespace

namespace {

TEST_F(RuleSheets, ParameterRowOfABadRegularExpressionKeepsItsCells) {
  MapRef parameters = Named("Parameters");
  auto* page = new CIDSTargetMapParameterPage(NewHandle(), parameters, true, "Deny/Allow", false);
  Open({page});
  ListView& list = List(0);
  // Read from the row, so the test does not depend on how the built-in rule is set.
  const std::string status = list.GetItemText(0, 1);
  STokenRule bad;
  bad.appears = "Token";
  bad.signature = "(unclosed";
  // Chosen to give the opposite status: for a row showing "Allow" it is "65535", which would read
  // as "Deny". An unchanged cell then proves that the row was not touched.
  bad.weight = status == "Allow" ? "65535" : "1";
  // The value 32 carries the regular-expression bit, so the signature is parsed as a pattern and
  // its open parenthesis is an error.
  bad.FtMask = "32";
  page->AddParamToRaw(bad, 0);
  EXPECT_EQ(list.GetItemText(0, 0), ";");
  EXPECT_EQ(list.GetItemText(0, 1), status);
  // The page shows no sign of the refusal; the log entry is the trace it leaves.
  EXPECT_NE(admin_test::WholeLog().find(
                "CParameterRollupDialog::AddParamToRaw() parsing error for '(unclosed', code = 3"),
            std::string::npos);
  // Without the regular-expression bit the same text is a plain signature.
  bad.FtMask = "2";
  page->AddParamToRaw(bad, 0);
  // Taken literally, the same text now replaces the signature in row 0.
  EXPECT_EQ(list.GetItemText(0, 0), "(unclosed");
  EXPECT_EQ(list.GetItemText(0, 4), "yes");
  EXPECT_EQ(list.GetItemText(0, 5), "no");
}

}  // namespace

namespace {

// The length page's notice gives the parameter page the map's settings and
// the threshold; other notices leave it alone.
TEST_F(RuleSheets, ParameterPageTakesTheLengthPagesSettings) {
  MapRef parameters = Named("Parameters");
  const LONG_PTR handle = NewHandle();
  auto* signatures = new CIDSTargetMapParameterPage(handle, parameters, true, "Deny/Allow", false);
  auto* length = new CIDSTargetMapPage(handle, parameters, false, "Length", false);
  Open({signatures, length});
  // A full copy of the map, so that it differs from the page's own only in the fields set below.
  SMap sent(parameters.get());
  sent.notify = "no";
  sent.enable = "yes";
  sent.auto_block_ip = "yes";
  sent.release_hours = "24";
  sent.description = "not taken";
  // The first item is the threshold and should be taken over; the fourth is changed as well, to
  // show that other items are not.
  sent.items[0].signature = "999";
  sent.items[3].signature = "not taken either";
  // A copy by value, made before any notice is sent; taken further down is a reference to the live
  // map and would follow each change.
  const SMap before = signatures->WorkingCopy();
  // Sends a notice to the parameter page from a chosen sender. The return value is 0 whether the
  // notice is used or ignored, so only the working copy tells the two apart.
  auto send = [&](CRuleMapPage* from, std::int32_t kind) {
    SSiblingNotice notice{kind, &sent};
    EXPECT_EQ(signatures->WindowProc(PSM_QUERYSIBLINGS, reinterpret_cast<WPARAM>(from),
                                     reinterpret_cast<LPARAM>(&notice)),
              0);
  };
  // Two notices that must have no effect: the right kind from the page itself, then the wrong kind
  // from the length page.
  send(signatures, SSiblingNotice::kMain);
  send(length, SSiblingNotice::kFrequency);
  EXPECT_EQ(signatures->WorkingCopy().notify, before.notify);
  EXPECT_EQ(signatures->WorkingCopy().items, before.items);
  // Right sender and right kind: the four blocking settings and the threshold are taken, while the
  // description and the other signature keep their earlier values.
  send(length, SSiblingNotice::kMain);
  const SMap& taken = signatures->WorkingCopy();
  EXPECT_EQ(taken.notify, "no");
  EXPECT_EQ(taken.enable, "yes");
  EXPECT_EQ(taken.auto_block_ip, "yes");
  EXPECT_EQ(taken.release_hours, "24");
  EXPECT_EQ(taken.description, before.description);
  EXPECT_EQ(taken.items[0].signature, "999");
  EXPECT_EQ(taken.items[3].signature, before.items[3].signature);
}

}  // namespace
