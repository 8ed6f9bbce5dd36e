// The classifier node, its add dialog and its property page against the
// recording fake administration server (a small rules document with the
// built-in fields, three address sets and the classifier "Raw"), the
// recording console and the scripted window layer.
#include "console/CfgClass.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "Common/admin/tests/fake_admin_server.h"
#include "Common/rulemaps/tests/fake_rules_document.h"
#include "console/CfgClassDialogs.h"
#include "console/IDS.h"
#include "console/tests/fake_console.h"
#include "platform/base/text.h"
#include "platform/mmc/property_page.h"
#include "platform/ui/controls.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using namespace Helpers_CfgClass;
using admin_test::Answer;
using admin_test::RecordedCall;
using qm::ui::Button;
using qm::ui::ComboBox;
using qm::ui::Dialog;
using qm::ui::Edit;

// Goes through _bstr_t, so a string variant and a 32-bit integer variant both come out as plain
// text; that lets a test compare a sent index, range or threshold with a literal such as "37".
std::string Text(const _variant_t& v) { return _bstr_t(v).str(); }

// Keeps the pages the node adds; refuses them once told to.
class RecordingSheetCallback final : public qm::ComObject<IPropertySheetCallback> {
 public:
  std::vector<CSnapInPropertyPage*> pages;
  // While this holds a failure, AddPage returns it before storing the page, so the caller keeps
  // ownership of what it tried to add.
  HRESULT refuse = S_OK;
  HRESULT AddPage(HPROPSHEETPAGE page) override {
    if (FAILED(refuse)) return refuse;
    // The handle is really a page object here. The raw pointer is stored without an owner, so the
    // test that receives it must delete it or give it to a sheet.
    pages.push_back(dynamic_cast<CSnapInPropertyPage*>(page));
    return S_OK;
  }
  HRESULT RemovePage(HPROPSHEETPAGE) override { return E_NOTIMPL; }
};

// dim is the number of consecutive positions a field takes up in an event, kept as text because
// the rules document stores attributes as strings.
struct Field {
  const char* rawname;
  const char* dim;
};
// The built-in fields, positions 0 to 40, and one without dimension.
const Field kFields[] = {{"ClientHost", "1"},     {"Username", "1"},      {"Service", "1"},
                         {"Machine", "1"},        {"ServerIP", "1"},      {"ProcessingTime", "1"},
                         {"BytesRecvd", "1"},     {"BytesSent", "1"},     {"ServiceStatus", "1"},
                         {"Win32Status", "1"},    {"Operation", "27"},    {"Target", "1"},
                         {"Parameters", "1"},     {"Header", "1"},        {"Empty", "0"},
                         {"AdminConfig", "1"}};
// These are entries in kFields and in the field list, not positions. The two agree up to Operation
// (10) and part after it: Target is entry 11 but position 37, AdminConfig entry 15 but position
// 40.
constexpr int kOperation = 10, kTarget = 11, kParameters = 12, kAdminConfig = 15;

// Builds one rules document and answers the node's queries from it, so a test can change the
// document and see whether the node reads it again. Control runs from the node through the fake
// activation to the handlers in state, which record each call and look up doc at that moment. The
// members rely on their order: activation and doc are bound to state, and node keeps the address
// of info.
class ClassifierNode : public admin_test::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    info.machine = "localhost";
    for (const Field& f : kFields) doc.Add(0, "Event", {{"rawname", f.rawname}, {"dim", f.dim}});
    sets = doc.Add(1, "ExcludeSets", {});
    for (auto [id, name] : std::vector<std::pair<const char*, const char*>>{
             {"internal", "Trusted"}, {"blocked", "Blocked"}, {"cls", "Classifier excluded"}})
      doc.Add(sets, "ExcludeSet", {{"id", id}, {"name", name}});
    // Add returns the new element's place in doc.elements. The handlers below answer with that
    // number plus one, which is the form in which the fake passes nodes to its callers.
    classifiers = doc.Add(1, "Classifiers", {});
    raw = doc.Add(classifiers, "Classifier", {{"name", "Raw"}});
    auto& h = state->handlers;
    // Rather than building a node list itself, this forwards to the document's own GetchildNodes
    // handler with the ExcludeSets node. With setsReadable cleared, only this query fails, and the
    // rest of the service keeps answering.
    h["GetExcludeSetsNodes"] = [this](const RecordedCall&) {
      if (!setsReadable) return Answer{E_FAIL, {}};
      RecordedCall children{0, "GetchildNodes", {}, {_variant_t(std::int32_t{sets + 1})}};
      return state->handlers["GetchildNodes"](children);
    };
    h["GetClassifierNode"] = [this](const RecordedCall&) {
      return Answer{S_OK, _variant_t(std::int32_t{raw + 1})};
    };
    // An unknown id is answered with success and an empty name, not with an error. Element 3
    // refers to "gone", so its exclude set cell comes out blank.
    h["GetExcludeSetNameByID"] = [this](const RecordedCall& c) {
      for (int s : doc.elements[sets].children)
        if (doc.elements[s].attributes["id"] == Text(c.received[0]))
          return Answer{S_OK, _variant_t(doc.elements[s].attributes["name"].c_str())};
      return Answer{S_OK, _variant_t("")};
    };
    // Adds up dimensions until the running position equals the index, so a name is found only
    // where a field begins: 37 gives Target (10 + 27), while 11 lies inside Operation and gives an
    // empty name. The zero-dimension test lets index 40 pass over Empty, which also sits at 40,
    // and reach AdminConfig.
    h["GetEventElementName"] = [](const RecordedCall& c) {
      const auto index = static_cast<std::int32_t>(c.received[0]);
      int position = 0;
      for (const Field& f : kFields) {
        if (position == index && std::string(f.dim) != "0") return Answer{S_OK, _variant_t(f.rawname)};
        position += std::stoi(f.dim);
      }
      return Answer{S_OK, _variant_t("")};
    };
    // Four rows with four shapes: a range and a known set, a known set alone, a set id that does
    // not exist, and neither. Ids run one ahead of rows, so row 1 is id "2"; a test that expects
    // an id would notice a row number sent in its place.
    for (auto [id, index, range, set, threshold] :
         std::vector<std::tuple<const char*, const char*, const char*, const char*, const char*>>{
             {"1", "10", "27", "internal", "255"},
             {"2", "37", "", "cls", "65535"},
             {"3", "38", "", "gone", "65535"},
             {"4", "39", "", "", "65535"}}) {
      std::map<std::string, std::string> a{{"id", id}, {"index", index}};
      // An empty value leaves the attribute out altogether, so the reader meets a missing
      // attribute and not an empty one.
      if (*range) a["Range"] = range;
      if (*set) a["ExcludeSet"] = set;
      doc.Add(raw, "Element", a, threshold);
    }
  }

  // The calls of one member, in order.
  std::vector<RecordedCall> CallsOf(const std::string& name) {
    // Returns copies, so the result stays usable after a test clears state->calls.
    std::vector<RecordedCall> out;
    for (const auto& c : state->calls)
      if (c.name == name) out.push_back(c);
    return out;
  }
  // Shows the node and makes `row` the selected one.
  void ShowAndSelect(int row) {
    ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
    // Has to follow OnShow, which resets the current row to -1; set earlier, the selection would
    // be lost.
    node.m_nCurrentRow = row;
  }

  std::shared_ptr<admin_test::FakeServerState> state =
      std::make_shared<admin_test::FakeServerState>();
  admin_test::FakeActivation activation{state};
  rulemaps_test::FakeRulesDocument doc{*state};
  CONNECTINFO info;
  qm::ui::testing::UiTestEnvironment ui;
  CComPtr<console_test::FakeConsole> console = qm::MakeComObject<console_test::FakeConsole>();
  CIDSCfgClass node{&info};
  int sets = 0, classifiers = 0, raw = 0;
  bool setsReadable = true;
};

// --- the node -------------------------------------------------------------------

TEST_F(ClassifierNode, ShowListsTheElementsOfRaw) {
  RESULTDATAITEM item{};
  item.mask = RDI_STR;
  EXPECT_EQ(node.GetChildColumnInfo(&item), E_UNEXPECTED);  // never shown
  // A leftover selection, so that the -1 expected after the show proves a reset and not just the
  // starting value.
  node.m_nCurrentRow = 2;
  ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
  EXPECT_EQ(node.m_nCurrentRow, -1);
  EXPECT_EQ(console->pane->itemCount, 4);
  EXPECT_TRUE(console->pane->viewStyleAdded & MMC_NOSORTHEADER);
  // Columns are field name, threshold and exclude set name. The third row's set id is "gone",
  // which has no name, so its cell is as blank as that of the fourth row, which has no set.
  const std::vector<std::vector<std::string>> rows{{"Operation", "255", "Trusted"},
                                                   {"Target", "65535", "Classifier excluded"},
                                                   {"Parameters", "65535", ""},
                                                   {"Header", "65535", ""}};
  for (int r = 0; r < 4; ++r)
    for (int col = 0; col < 3; ++col) {
      item.nIndex = r;
      item.nCol = col;
      ASSERT_EQ(node.GetChildColumnInfo(&item), S_OK);
      EXPECT_EQ(qm::Utf16ToUtf8(item.str), rows[r][col]) << r << "," << col;
    }
  EXPECT_EQ(node.GetChildColumnInfo(nullptr), E_POINTER);

  LPOLESTR view = nullptr;
  LONG options = 0;
  EXPECT_EQ(node.GetResultViewType(&view, &options), S_OK);
  EXPECT_EQ(options, MMC_VIEW_OPTIONS_OWNERDATALIST | MMC_VIEW_OPTIONS_NOLISTVIEWS);
  EXPECT_EQ(node.QueryPagesFor(CCT_RESULT), S_OK);
  EXPECT_EQ(node.QueryPagesFor(CCT_SCOPE), S_OK);
  EXPECT_EQ(node.QueryPagesFor(CCT_UNINITIALIZED), S_FALSE);
  EXPECT_EQ(node.PopulateColumns(nullptr), E_POINTER);

  // A service out of reach makes the show fail and leaves the row as it was.
  node.m_nCurrentRow = 1;
  state->activationResult = static_cast<HRESULT>(0x800706BA);
  // A second node is used because the first already holds records from its successful show. After
  // the failed one, Records() must still be null, so no half-built list is left to be queried.
  CIDSCfgClass other{&info};
  EXPECT_TRUE(FAILED(other.OnShow(TRUE, 0, console)));
  EXPECT_EQ(other.Records(), nullptr);
}

TEST_F(ClassifierNode, MenuOffersClassifierUnderNewOnly) {
  auto menu = qm::MakeComObject<console_test::RecordingMenu>();
  // The three other insertion points are allowed together and still add nothing, which shows that
  // the item depends on the NEW flag alone.
  LONG allowed = CCM_INSERTIONALLOWED_TOP | CCM_INSERTIONALLOWED_TASK | CCM_INSERTIONALLOWED_VIEW;
  EXPECT_EQ(node.AddMenuItems(menu.get(), &allowed, CCT_SCOPE), S_OK);
  EXPECT_TRUE(menu->items.empty());
  allowed = CCM_INSERTIONALLOWED_NEW;
  EXPECT_EQ(node.AddMenuItems(menu.get(), &allowed, CCT_SCOPE), S_OK);
  ASSERT_EQ(menu->items.size(), 1u);
  EXPECT_EQ(menu->items[0].name, "Classifier...");
  EXPECT_EQ(menu->items[0].id, ID_ADD_CLASSIFIER);
  EXPECT_EQ(menu->items[0].point, CCM_INSERTIONPOINTID_PRIMARY_NEW);
  // The command reaches the add handler.
  EXPECT_EQ(node.Command(ID_ADD_CLASSIFIER, nullptr, CCT_SCOPE), E_POINTER);
}

TEST_F(ClassifierNode, VerbsAndDoubleClick) {
  ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
  EXPECT_EQ(node.OnSelect(FALSE, TRUE, console), S_OK);
  EXPECT_TRUE(console->enabledVerbs[MMC_VERB_PROPERTIES]);
  EXPECT_TRUE(console->enabledVerbs[MMC_VERB_DELETE]);
  // A null console is accepted here because deselecting does not touch the verbs.
  EXPECT_EQ(node.OnSelect(TRUE, FALSE, nullptr), S_OK);  // deselecting: nothing
  EXPECT_EQ(node.OnDblClick(nullptr), E_NOTIMPL);
  EXPECT_EQ(node.OnDblClick(console), S_OK);  // no row: selects the node itself
  EXPECT_EQ(console->calls.back(), "SelectScopeItem 0");
  // With a row selected the node declines the double click with S_FALSE, which MMC takes as leave
  // to run the default verb, instead of moving the selection to itself.
  node.m_nCurrentRow = 3;
  EXPECT_EQ(node.OnDblClick(console), S_FALSE);
}

TEST_F(ClassifierNode, DeleteAsksThenDeletesTheRowsElementById) {
  CIDSCfgClass fresh{&info};
  ui.pickers.messageBoxAnswers.push_back(IDYES);
  EXPECT_EQ(fresh.OnDelete(console), E_NOTIMPL);  // no row
  // A row number set by hand gets past the missing-row check, but there are no records behind it,
  // hence a different error from the case above.
  fresh.m_nCurrentRow = 0;
  ui.pickers.messageBoxAnswers.push_back(IDYES);
  EXPECT_EQ(fresh.OnDelete(console), E_UNEXPECTED);  // never shown

  ShowAndSelect(1);
  // Answering No must end the command before anything is sent, and S_FALSE tells it apart from a
  // finished delete.
  ui.pickers.messageBoxAnswers.push_back(IDNO);
  EXPECT_EQ(node.OnDelete(console), S_FALSE);
  EXPECT_TRUE(CallsOf("DeleteClassifier").empty());
  ASSERT_FALSE(ui.pickers.messageBoxes.empty());
  EXPECT_EQ(ui.pickers.messageBoxes.back().text,
            "Do you really want to delete this classifier (deleting classifiers can brake system "
            "functionality)?");

  // The service removes the element; the list is read again from a fresh model.
  state->handlers["DeleteClassifier"] = [this](const RecordedCall& c) {
    auto& children = doc.elements[raw].children;
    for (auto it = children.begin(); it != children.end(); ++it)
      if (doc.elements[*it].attributes["id"] == Text(c.received[0])) {
        // Only the link from the classifier is removed. The element stays in doc.elements, so the
        // stored places of the others remain valid. The loop must stop here because erase
        // invalidates the iterator.
        children.erase(it);
        break;
      }
    return Answer{};
  };
  // Drops the calls made by the show, so the counts below cover this delete only.
  state->calls.clear();
  ui.pickers.messageBoxAnswers.push_back(IDYES);
  EXPECT_EQ(node.OnDelete(console), S_OK);
  const auto deletes = CallsOf("DeleteClassifier");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(Text(deletes[0].received[0]), "2");
  EXPECT_FALSE(static_cast<bool>(deletes[0].received[1]));
  const auto names = state->Names();
  const auto del = std::find(names.begin(), names.end(), "DeleteClassifier");
  // The search starts at the delete, so only a model loaded after it counts. Without that reload
  // the pane would go on listing the removed element; with it the count falls from 4 to 3.
  EXPECT_NE(std::find(del, names.end(), "NewModel"), names.end());
  EXPECT_EQ(console->pane->itemCount, 3);

  // A refused delete is returned and the list stays.
  state->Script("DeleteClassifier", E_FAIL);
  ui.pickers.messageBoxAnswers.push_back(IDYES);
  EXPECT_EQ(node.OnDelete(console), E_FAIL);
  EXPECT_EQ(console->pane->itemCount, 3);
}

TEST_F(ClassifierNode, PropertyChangeReadsTheListAgain) {
  EXPECT_EQ(node.OnPropChange(console, 0), E_UNEXPECTED);
  ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
  EXPECT_EQ(node.OnPropChange(nullptr, 0), E_POINTER);
  // Changes the document behind the node's back. The count can go from 4 to 5 only if OnPropChange
  // reads the service again and does not redraw the records it holds.
  doc.Add(raw, "Element", {{"id", "5"}, {"index", "40"}}, "1");
  EXPECT_EQ(node.OnPropChange(console, 0), S_OK);
  EXPECT_EQ(console->pane->itemCount, 5);
}

// --- adding -----------------------------------------------------------------------

// The snap-in's component data and one component over the recording console.
struct Snapin {
  CComPtr<console_test::FakeConsole> console = qm::MakeComObject<console_test::FakeConsole>();
  CComPtr<IComponentData> data = qm::MakeComObject<CIDS>();
  CComPtr<IComponent> component;
  // The order matters: the component data is initialized first, then creates the component, which
  // is initialized against the same console. EXPECT is used because the ASSERT macros return from
  // the function and cannot be used in a constructor.
  Snapin() {
    EXPECT_EQ(data->Initialize(static_cast<IConsole2*>(console.get())), S_OK);
    EXPECT_EQ(data->CreateComponent(&component), S_OK);
    EXPECT_EQ(component->Initialize(console.get()), S_OK);
  }
  // OnAddClassifier decides how to refresh by which of these two objects it is given: this one
  // leads to a scope item selection, result() to a reread of the pane.
  CSnapInObjectRootBase* scope() const { return static_cast<CIDS*>(data.get()); }
  CSnapInObjectRootBase* result() const { return static_cast<CIDSComponent*>(component.get()); }
};

TEST_F(ClassifierNode, AddSendsWhatTheDialogChoseAndRefreshesWhereItCameFrom) {
  Snapin snapin;
  // Passed by reference and set even when the command fails, so a failing add still counts as
  // dealt with.
  bool handled = false;
  EXPECT_EQ(node.OnAddClassifier(handled, snapin.scope()), E_UNEXPECTED);  // never shown
  EXPECT_TRUE(handled);
  ASSERT_EQ(node.OnShow(TRUE, 0, snapin.console), S_OK);

  // Cancelled: nothing is added.
  ui.host.Script(IDD_ADD_CLASSIFIER, [](Dialog& d) { d.Item<Button>(IDCANCEL)->UserClick(); });
  EXPECT_EQ(node.OnAddClassifier(handled, snapin.scope()), S_OK);
  EXPECT_TRUE(CallsOf("AddClassifier").empty());

  // From the scope side: the node selects itself.
  ui.host.Script(IDD_ADD_CLASSIFIER, [](Dialog& d) {
    // OK starts disabled because the threshold is empty, and typing one enables it, as checked
    // further down.
    EXPECT_FALSE(d.Item<Button>(IDOK)->enabled());
    EXPECT_FALSE(d.Item<Button>(IDC_CLASS_ALLOW)->visible());
    EXPECT_FALSE(d.Item<Button>(IDC_CLASS_ALLOW)->enabled());
    auto* field = d.Item<ComboBox>(IDC_CLASS_FIELD);
    auto* set = d.Item<ComboBox>(IDC_CLASS_EXCLUDE_SET);
    EXPECT_EQ(field->GetCurSel(), 0);
    // "None" comes first and the three sets follow in document order, so entry 3 is "cls".
    EXPECT_EQ(set->GetCount(), 4);
    EXPECT_EQ(set->GetCurSel(), 0);
    std::string none;
    set->GetLBText(0, none);
    EXPECT_EQ(none, "None");
    field->UserSelect(kOperation);
    set->UserSelect(3);
    d.Item<Edit>(IDC_CLASS_THRESHOLD)->UserType("-5");
    EXPECT_TRUE(d.Item<Button>(IDOK)->enabled());
    d.Item<Button>(IDOK)->UserClick();
  });
  // The console has already recorded calls, so the test first checks that the count grew and only
  // then that the latest call is the selection. The rfind from position 0 is a prefix test, which
  // leaves the item number open.
  const std::size_t selectsBefore = snapin.console->calls.size();
  EXPECT_EQ(node.OnAddClassifier(handled, snapin.scope()), S_OK);
  auto adds = CallsOf("AddClassifier");
  ASSERT_EQ(adds.size(), 1u);
  // No id: the service makes one.
  const std::vector<std::string> sent{"10", "27", "-5", "cls"};
  ASSERT_EQ(adds[0].received.size(), 5u);
  // The order sent is index, range, threshold and exclude set id, followed by a flag that must be
  // false. The range 27 was not typed; it comes from the dimension of Operation.
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(Text(adds[0].received[i]), sent[i]) << i;
  EXPECT_FALSE(static_cast<bool>(adds[0].received[4]));
  ASSERT_GT(snapin.console->calls.size(), selectsBefore);
  EXPECT_EQ(snapin.console->calls.back().rfind("SelectScopeItem", 0), 0u);

  // From the result pane: the list is read again in place.
  doc.Add(raw, "Element", {{"id", "5"}, {"index", "37"}}, "0");
  ui.host.Script(IDD_ADD_CLASSIFIER, [](Dialog& d) {
    d.Item<ComboBox>(IDC_CLASS_FIELD)->UserSelect(kTarget);
    d.Item<Edit>(IDC_CLASS_THRESHOLD)->UserType("0");
    d.Item<Button>(IDOK)->UserClick();
  });
  EXPECT_EQ(node.OnAddClassifier(handled, snapin.result()), S_OK);
  adds = CallsOf("AddClassifier");
  ASSERT_EQ(adds.size(), 2u);
  // Target begins at 37 because the ten fields before Operation take 10 positions and Operation
  // takes 27. Its own dimension is 1, so the range goes out empty, and "None" likewise sends an
  // empty set id.
  EXPECT_EQ(Text(adds[1].received[0]), "37");
  EXPECT_EQ(Text(adds[1].received[1]), "");
  EXPECT_EQ(Text(adds[1].received[3]), "");
  EXPECT_EQ(snapin.console->pane->itemCount, 5);

  // A refused add changes nothing and is not an error of the command.
  state->Script("AddClassifier", E_FAIL);
  ui.host.Script(IDD_ADD_CLASSIFIER, [](Dialog& d) {
    d.Item<Edit>(IDC_CLASS_THRESHOLD)->UserType("1");
    d.Item<Button>(IDOK)->UserClick();
  });
  EXPECT_EQ(node.OnAddClassifier(handled, snapin.result()), S_OK);
  // Confirms that each scripted dialog was closed, the one with the refused add included.
  EXPECT_TRUE(ui.host.Unended().empty());
}

TEST_F(ClassifierNode, AddDialogThresholds) {
  struct Case {
    std::string typed;
    bool accepted;
    std::string stored;
  } cases[] = {
      {"0", true, "0"},
      {"-5", true, "-5"},
      {"abc", false, ""},
      {"", false, ""},  // OK stays disabled
      {std::string(299, '0') + "7", true, std::string(254, '0') + "0"},
  };
  // The typed text has 300 characters with the 7 in the last place, so it is cut off before the
  // threshold is checked and only zeros are stored.
  cases[4].stored = std::string(255, '0');  // typing stops at 255 characters
  CIDSCfgClass shown{&info};
  ASSERT_EQ(shown.OnShow(TRUE, 0, console), S_OK);
  for (const Case& c : cases) {
    ui.pickers.messageBoxes.clear();
    ui.host.Script(IDD_ADD_CLASSIFIER, [&](Dialog& d) {
      d.Item<Edit>(IDC_CLASS_THRESHOLD)->UserType(c.typed);
      d.Item<Button>(IDOK)->UserClick();
      // A refused OK has to leave the dialog open for correction. The script then cancels it,
      // since DoModal does not return until the dialog has ended.
      EXPECT_EQ(d.IsEnded(), c.accepted) << c.typed;
      if (!d.IsEnded()) d.Item<Button>(IDCANCEL)->UserClick();  // a refused OK then Cancel
    });
    CClassElem elem;
    CNewClassDialog dialog(&shown);
    EXPECT_EQ(dialog.DoModal(nullptr, &elem), c.accepted ? 1 : 0) << c.typed;
    // A refused value followed by Cancel must leave the caller's element untouched, so its
    // threshold is still empty.
    EXPECT_EQ(elem.threshold, c.stored);
    const bool boxed = !ui.pickers.messageBoxes.empty();
    // Only "abc" reaches the check and its message. With nothing typed OK is disabled, so the
    // click does nothing and no box appears.
    EXPECT_EQ(boxed, c.typed == "abc") << c.typed;
    if (boxed) {
      EXPECT_EQ(ui.pickers.messageBoxes[0].text,
                "Invalid threshold value.  Please correct the value and save it again.");
    }
  }
  CNewClassDialog dialog(&shown);
  EXPECT_EQ(dialog.DoModal(nullptr, nullptr), 0);
}

// --- the field lists -------------------------------------------------------------

TEST_F(ClassifierNode, FieldPositionsAreSumsOfTheDimensionsBefore) {
  // The index of an entry is the sum of the dimensions before it. For AdminConfig that is 10 + 27
  // + 1 + 1 + 1 + 0 = 40, so the zero-dimension field before it shifts nothing.
  struct Case {
    int entry;
    const char* index;
    const char* range;
  } cases[] = {
      {0, "0", ""},           {9, "9", ""},           {kOperation, "10", "27"},
      {kTarget, "37", ""},    {kParameters, "38", ""}, {kAdminConfig, "40", ""},  // after a 0
  };
  // A bare dialog made from the add template supplies real combo boxes, so the list helpers can be
  // tested without the add dialog's or the page's own logic.
  qm::ui::Dialog host(*ClassifierTemplate(IDD_ADD_CLASSIFIER));
  ASSERT_TRUE(host.Create());
  auto* combo = host.Item<ComboBox>(IDC_CLASS_FIELD);
  ASSERT_TRUE(InitMappedFieldList(&info, combo, nullptr));
  ASSERT_EQ(combo->GetCount(), static_cast<int>(std::size(kFields)));
  for (const Case& c : cases) {
    std::string index;
    ASSERT_TRUE(GetMappedFieldIndex(combo, c.entry, &index));
    EXPECT_EQ(index, c.index) << c.entry;
    // Each list entry carries its field's dimension as item data. A dimension of 0 or 1 means no
    // range, so only Operation yields one.
    EXPECT_EQ(combo->GetItemData(c.entry) > 1 ? std::to_string(combo->GetItemData(c.entry)) : "",
              c.range);
  }
  std::string out;
  EXPECT_FALSE(GetMappedFieldIndex(combo, -1, &out));
  EXPECT_FALSE(GetMappedFieldIndex(combo, 0, nullptr));

  // The selection follows the index: the field that begins there, else the first.
  for (auto [index, selected] : std::vector<std::pair<std::string, int>>{
           {"10", kOperation}, {"37", kTarget}, {"40", kAdminConfig}, {"11", 0}, {"", 0}}) {
    combo->ResetContent();
    ASSERT_TRUE(InitMappedFieldList(&info, combo, &index));
    // "11" falls inside Operation's 10 to 36 but starts no field, so it selects entry 0, just as
    // an empty index does.
    EXPECT_EQ(combo->GetCurSel(), selected) << index;
  }
  // A server out of reach leaves the list empty and says so.
  combo->ResetContent();
  // Stays set from here on, so the exclude set list below meets the same failure and must log it
  // under its own name.
  state->activationResult = static_cast<HRESULT>(0x800706BA);
  EXPECT_FALSE(InitMappedFieldList(&info, combo, nullptr));
  EXPECT_EQ(combo->GetCount(), 0);
  EXPECT_NE(admin_test::LogText().find("InitMappedFieldList error 0x800706ba"), std::string::npos);
  std::vector<std::string> ids;
  EXPECT_FALSE(InitExcludeSetList(&info, host.Item<ComboBox>(IDC_CLASS_EXCLUDE_SET), ids, nullptr));
  EXPECT_NE(admin_test::LogText().find("InitExcludeSetList error 0x800706ba"), std::string::npos);
  ::DestroyWindow(host.hwnd());
}

// --- the property page ------------------------------------------------------------

class ClassifierPage : public ClassifierNode {
 protected:
  // Opens the page of a row in a sheet.
  void Open(int row) {
    // The node must be shown before its pages are made, because the page is filled from the node's
    // records.
    ShowAndSelect(row);
    auto callback = qm::MakeComObject<RecordingSheetCallback>();
    handle = qm::mmc::CreateNotifyHandle([this](LPARAM p) { params.push_back(p); });
    ASSERT_EQ(node.CreatePropertyPages(callback.get(), handle, nullptr, CCT_RESULT), S_OK);
    ASSERT_EQ(callback->pages.size(), 1u);
    page = callback->pages[0];
    sheet = std::make_unique<qm::ui::PropertySheet>("");
    // The sheet takes ownership. The page member keeps a plain pointer for the tests, valid only
    // while the sheet exists.
    sheet->AddPage(std::unique_ptr<qm::ui::PropertyPage>(page));
    ASSERT_TRUE(sheet->Create());
    // Opening the page queries the service too. Clearing here leaves only what an apply sends for
    // SetSent to find.
    state->calls.clear();
  }
  std::string Selected(int id) {
    auto* combo = page->Item<ComboBox>(id);
    std::string text;
    combo->GetLBText(combo->GetCurSel(), text);
    return text;
  }
  // Returns the arguments of the single SetClassifier call since the last clear, as text: id,
  // index, range, threshold, exclude set id. A test that applies twice must clear state->calls in
  // between, or the count check fails.
  std::vector<std::string> SetSent() {
    const auto sets = CallsOf("SetClassifier");
    EXPECT_EQ(sets.size(), 1u);
    std::vector<std::string> out;
    // EXPECT_EQ does not stop the function, so this return prevents indexing into an empty list
    // when nothing was sent.
    if (sets.empty()) return out;
    for (int i = 0; i < 5; ++i) out.push_back(Text(sets[0].received[i]));
    return out;
  }
  void TearDown() override {
    // Destroys the sheet, and the page with it, before the base teardown runs; the page pointer
    // must not be used after this.
    sheet.reset();
    ClassifierNode::TearDown();
  }

  std::unique_ptr<qm::ui::PropertySheet> sheet;
  CSnapInPropertyPage* page = nullptr;
  LONG_PTR handle = 0;
  std::vector<LPARAM> params;
};

TEST_F(ClassifierPage, OnlyARowHasAPageAndItOwnsTheHandle) {
  auto callback = qm::MakeComObject<RecordingSheetCallback>();
  EXPECT_EQ(node.CreatePropertyPages(nullptr, 0, nullptr, CCT_RESULT), E_POINTER);
  // The failures are told apart on purpose: a row on a node that was not shown is unexpected, no
  // row or a scope request means there is no page to offer, and row 4 is one past the last of four
  // records.
  node.m_nCurrentRow = 0;
  EXPECT_EQ(node.CreatePropertyPages(callback.get(), 0, nullptr, CCT_RESULT), E_UNEXPECTED);
  ShowAndSelect(-1);
  EXPECT_EQ(node.CreatePropertyPages(callback.get(), 0, nullptr, CCT_RESULT), E_NOTIMPL);
  node.m_nCurrentRow = 0;
  EXPECT_EQ(node.CreatePropertyPages(callback.get(), 0, nullptr, CCT_SCOPE), E_NOTIMPL);
  node.m_nCurrentRow = 4;
  EXPECT_EQ(node.CreatePropertyPages(callback.get(), 0, nullptr, CCT_RESULT), E_UNEXPECTED);
  // A refused page is freed with the handle it owns.
  callback->refuse = E_FAIL;
  node.m_nCurrentRow = 0;
  const LONG_PTR owned = qm::mmc::CreateNotifyHandle([](LPARAM) {});
  EXPECT_EQ(node.CreatePropertyPages(callback.get(), owned, nullptr, CCT_RESULT), E_FAIL);
  EXPECT_FALSE(qm::mmc::IsNotifyHandleLive(owned));

  callback->refuse = S_OK;
  const LONG_PTR kept = qm::mmc::CreateNotifyHandle([](LPARAM) {});
  ASSERT_EQ(node.CreatePropertyPages(callback.get(), kept, nullptr, CCT_RESULT), S_OK);
  // The refused page was not stored, so the list holds only this second one.
  ASSERT_EQ(callback->pages.size(), 1u);
  EXPECT_EQ(callback->pages[0]->Title(), "Classifier");
  EXPECT_EQ(callback->pages[0]->Template().id, IDD_CLASSIFIER_PAGE);
  EXPECT_EQ(callback->pages[0]->Template().caption, "Classifier Properties");
  EXPECT_TRUE(callback->pages[0]->m_bOwnsHandle);
  // No sheet took this page, so the test must free it. Its destructor releases the notification
  // handle because m_bOwnsHandle is set.
  delete callback->pages[0];
  EXPECT_FALSE(qm::mmc::IsNotifyHandleLive(kept));
}

TEST_F(ClassifierPage, OpensOnTheRowAndWritesTheChangedElementById) {
  Open(0);
  EXPECT_EQ(page->Item<Edit>(IDC_CLASS_THRESHOLD)->text(), "255");
  EXPECT_EQ(page->Item<Edit>(IDC_CLASS_THRESHOLD)->GetLimitText(), 255);
  EXPECT_EQ(Selected(IDC_CLASS_FIELD), "Operation");
  EXPECT_EQ(Selected(IDC_CLASS_EXCLUDE_SET), "Trusted");
  EXPECT_FALSE(page->Item<Button>(IDC_CLASS_ALLOW)->visible());
  EXPECT_FALSE(sheet->IsApplyEnabled());

  // A list change alone does not mark the page, but OK applies it.
  page->Item<ComboBox>(IDC_CLASS_FIELD)->UserSelect(kTarget);
  page->Item<ComboBox>(IDC_CLASS_EXCLUDE_SET)->UserSelect(0);
  EXPECT_FALSE(sheet->IsApplyEnabled());
  page->Item<Edit>(IDC_CLASS_THRESHOLD)->UserType("17");
  EXPECT_TRUE(sheet->IsApplyEnabled());
  ASSERT_TRUE(sheet->UserOk());
  // One component: the range of Operation goes.
  EXPECT_EQ(SetSent(), (std::vector<std::string>{"1", "37", "", "17", ""}));
  // One successful OK sends exactly one notification, with the parameter 0.
  EXPECT_EQ(params, std::vector<LPARAM>{0});
}

TEST_F(ClassifierPage, AnUnknownExcludeSetIsShownAndKept) {
  Open(2);  // ExcludeSet "gone"
  auto* sets = page->Item<ComboBox>(IDC_CLASS_EXCLUDE_SET);
  // "None", the unknown id and the three known sets. The id is inserted at entry 1 and pushes
  // Trusted to 2, so the ids kept beside the list must shift with it; choosing entry 2 below has
  // to send "internal".
  EXPECT_EQ(sets->GetCount(), 5);
  EXPECT_EQ(sets->GetCurSel(), 1);
  EXPECT_EQ(Selected(IDC_CLASS_EXCLUDE_SET), "gone");
  std::string after;
  sets->GetLBText(2, after);
  EXPECT_EQ(after, "Trusted");
  // Applying without touching the list must send "gone" back. If the page fell back to "None",
  // merely saving would erase the reference.
  ASSERT_TRUE(sheet->UserApply());
  EXPECT_EQ(SetSent(), (std::vector<std::string>{"3", "38", "", "65535", "gone"}));
  // Another choice replaces it; each apply starts from the row as opened.
  state->calls.clear();
  sets->UserSelect(2);
  page->Item<ComboBox>(IDC_CLASS_FIELD)->UserSelect(kOperation);
  ASSERT_TRUE(sheet->UserApply());
  EXPECT_EQ(SetSent(), (std::vector<std::string>{"3", "10", "27", "65535", "internal"}));
}

TEST_F(ClassifierPage, UnreadableSetsKeepTheElementsExcludeSet) {
  // Must be cleared before Open, because the list is filled while the page is being created.
  setsReadable = false;
  Open(1);  // ExcludeSet "cls"
  // An empty list has no selection to read a set from, so the apply has to keep the id the element
  // came with and not send an empty one.
  EXPECT_EQ(page->Item<ComboBox>(IDC_CLASS_EXCLUDE_SET)->GetCount(), 0);
  ASSERT_TRUE(sheet->UserApply());
  EXPECT_EQ(SetSent(), (std::vector<std::string>{"2", "37", "", "65535", "cls"}));
}

TEST_F(ClassifierPage, RefusedAppliesKeepTheSheetOpen) {
  Open(3);
  struct Case {
    std::string typed;
    HRESULT server;
    const char* box;
  } cases[] = {
      {"abc", S_OK, "Invalid threshold value.  Please correct the value and save it again."},
      {"", S_OK, "Invalid threshold value.  Please correct the value and save it again."},
      {"12", E_FAIL, "Operation failed!"},
  };
  for (const Case& c : cases) {
    ui.pickers.messageBoxes.clear();
    state->calls.clear();
    // Scripted only for the case in which the service refuses; the two bad thresholds are stopped
    // on the page.
    if (FAILED(c.server)) state->Script("SetClassifier", c.server);
    page->Item<Edit>(IDC_CLASS_THRESHOLD)->UserType(c.typed);
    EXPECT_FALSE(sheet->UserOk()) << c.typed;
    EXPECT_TRUE(sheet->IsOpen());
    ASSERT_EQ(ui.pickers.messageBoxes.size(), 1u) << c.typed;
    EXPECT_EQ(ui.pickers.messageBoxes[0].text, c.box);
    // Bad text must not reach the service at all, while "12" is valid, is sent once and fails
    // there.
    EXPECT_EQ(CallsOf("SetClassifier").size(), FAILED(c.server) ? 1u : 0u);
    // A notification after a failed apply would make the node reread a list that has not changed.
    EXPECT_TRUE(params.empty());
  }
  // Thresholds the number reader takes are stored as typed.
  for (const std::string typed : {"0", "-5"}) {
    state->calls.clear();
    page->Item<Edit>(IDC_CLASS_THRESHOLD)->UserType(typed);
    ASSERT_TRUE(sheet->UserApply());
    EXPECT_EQ(SetSent()[3], typed);
  }
}

}  // namespace
