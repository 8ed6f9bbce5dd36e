// The host contract of platform/mmc/README.md, against a scripted snap-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/mmc/host/console_model.h"
#include "platform/mmc/testing/console_driver.h"
#include "platform/mmc/testing/scripted_snapin.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using qm::mmc::MenuEntry;
using qm::mmc::MenuSource;
using qm::mmc::testing::ConsoleDriver;
using qm::mmc::testing::ScriptedSnapin;
using qm::mmc::testing::ScriptNode;
using Lines = std::vector<std::string>;

// Root
//   A          folder: A1, A2 (A2 has pages)
//   B          owner-data list of 100,000 rows, 3 columns, Delete and Refresh
class ContractTest : public ::testing::Test {
 protected:
  // The tree is filled in before the driver is made, because the driver takes over the snap-in's
  // component data at once. After the moves below a and b are empty, so tests reach the nodes
  // through console paths or handles.
  ContractTest() {
    auto a = std::make_unique<ScriptNode>("A");
    a->children.push_back(std::make_unique<ScriptNode>("A1"));
    a->children.push_back(std::make_unique<ScriptNode>("A2"));
    a->children[1]->hasPages = true;
    // A and A2 have pages and A1 has none; the property sheet tests rely on this difference.
    a->hasPages = true;
    auto b = std::make_unique<ScriptNode>("B");
    b->ownerData = true;
    b->rows = 100000;
    b->columns = {u"Time", u"Event", u"Address"};
    b->verbs = {MMC_VERB_DELETE, MMC_VERB_REFRESH};
    b->hasPages = true;
    snapin.root.children.push_back(std::move(a));
    snapin.root.children.push_back(std::move(b));
    console = std::make_unique<ConsoleDriver>(snapin.componentData());
  }
  // Members are destroyed in reverse order, so the console goes before the snap-in anyway. The
  // explicit reset keeps that order even if the fields are rearranged.
  ~ContractTest() override { console.reset(); }

  // The recorded calls that start with one of the prefixes.
  Lines Log(std::initializer_list<std::string> prefixes) const {
    Lines out;
    // The result keeps the order of the log, not of the prefixes, so tests can compare call
    // sequences. rfind with position 0 can match only at the start of the line, so "C.Notify" does
    // not pick up "CD.Notify".
    for (const auto& line : snapin.log)
      for (const auto& p : prefixes)
        if (line.rfind(p, 0) == 0) {
          out.push_back(line);
          // A line that fits two prefixes is taken once.
          break;
        }
    return out;
  }
  // Compares the whole line, unlike Log, so the arguments have to match too.
  int Count(const std::string& line) const {
    return static_cast<int>(std::count(snapin.log.begin(), snapin.log.end(), line));
  }

  qm::ui::testing::UiTestEnvironment ui;
  ScriptedSnapin snapin;
  // A pointer, because the console can be made only after the constructor body has built the tree.
  std::unique_ptr<ConsoleDriver> console;
  qm::mmc::ConsoleModel& model() { return console->model(); }
};

TEST_F(ContractTest, RootIsNamedFromTheSnapinsDisplayNameAndChildrenByCallback) {
  EXPECT_EQ(u"Root", model().ScopeName(model().Root()));
  EXPECT_TRUE(model().HasExpandButton(model().Root()));
  EXPECT_EQ((Lines{"A", "B"}), console->ChildNames({"Root"}));
  const HSCOPEITEM a = console->Find({"Root", "A"});
  const HSCOPEITEM b = console->Find({"Root", "B"});
  EXPECT_TRUE(model().HasExpandButton(a));   // two children to come
  EXPECT_FALSE(model().HasExpandButton(b));  // none
  // An item that does not say how many children it has shows the button
  // until its first expand finds none.
  ASSERT_EQ(S_OK, console->RunCommand(console->ScopeMenu({"Root"}), u"cd-item"));
  const HSCOPEITEM added = console->Find({"Root", "New 3"});
  // The checks below need a real handle, so the test stops here if the command added nothing.
  ASSERT_NE(0, added);
  EXPECT_TRUE(model().HasExpandButton(added));
  // Finding no children is not an error: the expand still answers S_OK, and only the button goes.
  ASSERT_EQ(S_OK, console->Expand({"Root", "New 3"}));
  EXPECT_FALSE(model().HasExpandButton(added));
}

// Selecting an item that was never expanded has to expand it, and an item already expanded must
// not be expanded again. Each case uses a snap-in of its own, so the counts start from zero.
TEST_F(ContractTest, ExpandArrivesOncePerItemAndBeforeItsChildrenAreListed) {
  const struct {
    const char* what;
    std::function<void(ConsoleDriver&)> steps;
    int expandsOfA;
  } cases[] = {
      {"expand twice", [](ConsoleDriver& c) { c.Expand({"Root", "A"}); c.Expand({"Root", "A"}); }, 1},
      {"select never expanded", [](ConsoleDriver& c) { c.Select({"Root", "A"}); }, 1},
      {"expand then select twice",
       [](ConsoleDriver& c) {
         // Leaving A for B and coming back shows A a second time, yet the expand count stays at 1.
         c.Expand({"Root", "A"});
         c.Select({"Root", "A"});
         c.Select({"Root", "B"});
         c.Select({"Root", "A"});
       },
       1},
  };
  for (const auto& c : cases) {
    ScriptedSnapin s;
    auto a = std::make_unique<ScriptNode>("A");
    a->children.push_back(std::make_unique<ScriptNode>("A1"));
    s.root.children.push_back(std::move(a));
    s.root.children.push_back(std::make_unique<ScriptNode>("B"));
    {
      // The driver lives in an inner block, so it is gone before the log is examined, while the
      // snap-in outlives it.
      ConsoleDriver driver(s.componentData());
      c.steps(driver);
      // Listing A's children comes after A's expand.
      if (driver.model().Shown() == driver.Find({"Root", "A"})) {
        // Row 0 can be A1 only if the expand had already inserted it. The case that merely expands
        // A does not show it and skips this check.
        EXPECT_EQ(u"A1", driver.model().CellText(0, 0)) << c.what;
      }
    }
    EXPECT_EQ(c.expandsOfA, static_cast<int>(std::count(s.log.begin(), s.log.end(),
                                                         "CD.Notify EXPAND A")))
        << c.what;
    auto expand = std::find(s.log.begin(), s.log.end(), "CD.Notify EXPAND A");
    auto show = std::find(s.log.begin(), s.log.end(), "C.Notify SHOW A 1");
    // A case that never shows A has no SHOW line to compare. If the EXPAND line were missing, its
    // iterator would be end() and the comparison below would fail.
    if (show != s.log.end()) {
      EXPECT_LT(expand, show) << c.what;
    }
  }
}

TEST_F(ContractTest, SelectingShowsInOrderAndHidesThePreviousItemFirst) {
  console->Expand({"Root"});
  // Drops the calls made while starting up and expanding the root, so the expected list begins
  // with the selection of A.
  snapin.log.clear();
  console->Select({"Root", "A"});
  console->Select({"Root", "B"});
  // 65537 is 1 + (1 << 16): both words are 1, a scope item being selected. The later SELECT A 1
  // has a high word of 0, so A is being deselected. A's hide and deselect both come before the
  // first call for B.
  EXPECT_EQ((Lines{
                "CD.Notify EXPAND A",
                "C.GetResultViewType A",
                "C.Notify ADD_IMAGES A 0",
                "C.Notify SHOW A 1",
                "C.Notify SELECT A 65537",  // scope flag low word, selecting high word
                "C.Notify SHOW A 0",
                "C.Notify SELECT A 1",
                "CD.Notify EXPAND B",
                "C.GetResultViewType B",
                "C.Notify ADD_IMAGES B 0",
                "C.Notify SHOW B 1",
                "C.Notify SELECT B 65537",
            }),
            Log({"CD.Notify", "C.GetResultViewType", "C.Notify"}));
}

// The snap-in inserts its columns again at every show, so columns left from the item before would
// pile up.
TEST_F(ContractTest, ColumnsAreClearedBeforeEachShow) {
  console->Select({"Root", "B"});
  ASSERT_EQ(3u, model().Columns().size());
  console->Select({"Root", "A"});
  ASSERT_EQ(1u, model().Columns().size());
  EXPECT_EQ(u"Name", model().Columns()[0].title);
  // A is a folder, so its rows are its two scope children, A1 and A2.
  EXPECT_EQ(2, model().RowCount());
  console->Select({"Root", "B"});
  // Three columns again on the second visit; keeping the first set would give 3 + 3.
  EXPECT_EQ(3u, model().Columns().size());  // not six
}

// The status bar speaks of the item shown: what the snap-in wrote there for
// one item is gone when another is shown, and stays while the same one is.
TEST_F(ContractTest, TheStatusTextBelongsToTheShownItem) {
  console->Select({"Root", "B"});
  // Every call of the snap-in's tells the view (a timer's call too).
  int told = 0;
  model().SetChangeNotifier([&told] { ++told; });
  std::u16string text = u"100000 Events";
  ASSERT_EQ(S_OK, model().CnSetStatusText(text.data()));
  EXPECT_EQ(1, told);
  // The notifier holds a reference to the local counter, and the console outlives this function
  // body, so it is removed before the test goes on.
  model().SetChangeNotifier(nullptr);
  // Selecting the item already shown must not clear its text.
  console->Select({"Root", "B"});
  EXPECT_EQ(u"100000 Events", model().StatusText());
  console->Select({"Root", "A"});
  EXPECT_EQ(u"", model().StatusText());
}

// A1 is shown and its parent A is deleted, once with A itself and once with only its children. A1
// goes in both runs, so the console has to hide it in both.
TEST_F(ContractTest, DeletingTheShownItemHidesItFirstAndForgetsIt) {
  for (const LONG deleteThis : {TRUE, FALSE}) {
    ScriptedSnapin s;
    auto a = std::make_unique<ScriptNode>("A");
    a->children.push_back(std::make_unique<ScriptNode>("A1"));
    s.root.children.push_back(std::move(a));
    ConsoleDriver driver(s.componentData());
    driver.Select({"Root", "A", "A1"});
    // Both handles are looked up now, because the paths can no longer be resolved once the items
    // are deleted.
    const HSCOPEITEM a1 = driver.Find({"Root", "A", "A1"});
    const HSCOPEITEM aItem = driver.Find({"Root", "A"});
    s.log.clear();
    ASSERT_EQ(S_OK, s.nameSpace->DeleteItem(aItem, deleteThis));
    // The whole log is compared without a filter, so an additional call to the snap-in would fail
    // the test as well.
    EXPECT_EQ((Lines{"C.Notify SHOW A1 0", "C.Notify SELECT A1 1"}), s.log) << deleteThis;
    EXPECT_EQ(0, driver.model().Shown());
    EXPECT_FALSE(driver.model().Exists(a1));
    // A survives only when fDeleteThis is FALSE.
    EXPECT_EQ(!deleteThis, driver.model().Exists(aItem));
    // The old handle is refused as an argument error both by the model and by the namespace.
    EXPECT_EQ(E_INVALIDARG, driver.model().SelectScopeItem(a1));
    EXPECT_EQ(E_INVALIDARG, s.nameSpace->DeleteItem(a1, TRUE));
  }
}

TEST_F(ContractTest, TheRootCannotBeDeletedButItsChildrenCan) {
  // Expanding first gives the root children that the second delete can remove.
  console->Expand({"Root"});
  EXPECT_EQ(E_INVALIDARG, snapin.nameSpace->DeleteItem(model().Root(), TRUE));
  EXPECT_EQ(S_OK, snapin.nameSpace->DeleteItem(model().Root(), FALSE));
  EXPECT_TRUE(model().Children(model().Root()).empty());
}

// B enables Delete and Refresh, while A has no verbs in its script. They can be off for A only
// because the console cleared them.
TEST_F(ContractTest, VerbsAreResetOnEverySelect) {
  console->Select({"Root", "B"});
  EXPECT_TRUE(model().VerbState(MMC_VERB_DELETE, ENABLED));
  console->Select({"Root", "A"});
  EXPECT_FALSE(model().VerbState(MMC_VERB_DELETE, ENABLED));
  EXPECT_FALSE(model().VerbState(MMC_VERB_REFRESH, ENABLED));
}

// S_OK means the snap-in dealt with the double click, so the default verb is not run even when it
// is Properties. S_FALSE leaves the work to the console, which opens the scope row or its property
// sheet.
TEST_F(ContractTest, DoubleClickAnsweredSFalseRunsTheDefaultVerb) {
  const struct {
    HRESULT answer;
    MMC_CONSOLE_VERB defaultVerb;
    bool opensA1;
    bool opensSheet;
  } cases[] = {
      {S_OK, MMC_VERB_NONE, false, false},
      {S_FALSE, MMC_VERB_NONE, true, false},      // a scope row opens
      {S_FALSE, MMC_VERB_PROPERTIES, false, true},
      {S_OK, MMC_VERB_PROPERTIES, false, false},
  };
  for (const auto& c : cases) {
    ScriptedSnapin s;
    auto a = std::make_unique<ScriptNode>("A");
    a->children.push_back(std::make_unique<ScriptNode>("A1"));
    a->children[0]->dblclickAnswer = c.answer;
    a->children[0]->defaultVerb = c.defaultVerb;
    a->children[0]->hasPages = true;
    s.root.children.push_back(std::move(a));
    ConsoleDriver driver(s.componentData());
    // A is shown so that its child A1 is row 0, the row double-clicked below.
    driver.Select({"Root", "A"});
    s.log.clear();
    driver.DoubleClick(0);
    EXPECT_EQ(c.opensA1, driver.model().Shown() == driver.Find({"Root", "A", "A1"}))
        << c.answer << " " << c.defaultVerb;
    EXPECT_EQ(c.opensSheet, driver.model().Sheets().size() == 1u)
        << c.answer << " " << c.defaultVerb;
    // The row's data object was asked for the double click itself.
    EXPECT_NE(std::find(s.log.begin(), s.log.end(), "C.Notify DBLCLICK A1 0"), s.log.end());
  }
}

// With no row selected the keys go to IComponentData for the scope item; with a row selected they
// go to IComponent. A enables neither verb, so there both keys send nothing.
TEST_F(ContractTest, DeleteKeyAndF5SendOnlyWhileTheirVerbIsEnabled) {
  const struct {
    std::vector<std::string> path;
    bool rowSelected;
    Lines expected;
  } cases[] = {
      {{"Root", "A"}, false, {}},
      {{"Root", "B"}, false, {"CD.Notify DELETE B", "CD.Notify REFRESH B"}},
      {{"Root", "B"}, true, {"C.Notify DELETE B 0", "C.Notify REFRESH B 0"}},
  };
  for (const auto& c : cases) {
    snapin.log.clear();
    console->Select(c.path);
    if (c.rowSelected) console->SelectRows({4});
    // Cleared again after the selection, so that only what the two keys send is compared.
    snapin.log.clear();
    model().PressDelete();
    model().PressRefresh();
    EXPECT_EQ(c.expected, Log({"CD.Notify DELETE", "CD.Notify REFRESH", "C.Notify DELETE",
                               "C.Notify REFRESH"}))
        << c.path.back() << c.rowSelected;
  }
}

// Moving the focus selects what gets it again, so the verbs are those of
// the focused item: a key pressed in the tree never acts with a row's verbs.
TEST_F(ContractTest, AFocusMoveSelectsWhatGetsTheFocusAgain) {
  console->Select({"Root", "B"});
  console->SelectRows({4});
  snapin.log.clear();
  model().FocusScopePane();
  model().FocusScopePane();  // no move: nothing is sent
  model().FocusResultPane();
  // 65537 has low word 1, the scope item; 65536 is 1 << 16 with low word 0, the row. Three focus
  // calls give two notifications, because the second one moves nothing.
  EXPECT_EQ((Lines{"C.Notify SELECT B 65537", "C.Notify SELECT B 65536"}), Log({"C.Notify SELECT"}));
  snapin.log.clear();
  model().FocusScopePane();
  // Row 4 was selected in the result pane, but the tree has the focus, so the delete goes to
  // IComponentData for B.
  model().PressDelete();
  EXPECT_EQ((Lines{"CD.Notify DELETE B"}), Log({"CD.Notify DELETE", "C.Notify DELETE"}));
}

// The number ending each line is the sum of the insertion flags: 7 is top, new and task (1 + 2 +
// 4), 8 is view alone, and 15 is all four. The view part is asked of IComponent for the shown
// item, so a scope item that is not shown gets no such call.
TEST_F(ContractTest, MenusAskTheRightInterfaceWithTheRightDataObjectAndFlags) {
  const struct {
    const char* what;
    std::function<std::vector<MenuEntry>(ConsoleDriver&)> open;
    Lines expected;
  } cases[] = {
      {"scope item not shown",
       [](ConsoleDriver& c) {
         c.Select({"Root", "B"});
         return c.ScopeMenu({"Root", "A"});
       },
       {"CD.AddMenuItems A SCOPE 7"}},
      {"shown scope item",
       [](ConsoleDriver& c) {
         c.Select({"Root", "A"});
         return c.ScopeMenu({"Root", "A"});
       },
       {"CD.AddMenuItems A SCOPE 7", "C.AddMenuItems A SCOPE 8"}},
      {"a row",
       [](ConsoleDriver& c) {
         c.Select({"Root", "B"});
         c.SelectRows({5});
         return c.ResultMenu();
       },
       {"C.AddMenuItems B RESULT 15", "C.AddMenuItems B SCOPE 8"}},
      {"the empty pane",
       [](ConsoleDriver& c) {
         c.Select({"Root", "B"});
         return c.ResultMenu();
       },
       {"C.AddMenuItems B SCOPE 8"}},
  };
  for (const auto& c : cases) {
    snapin.log.clear();
    const auto menu = c.open(*console);
    EXPECT_EQ(c.expected, Log({"CD.AddMenuItems", "C.AddMenuItems"})) << c.what;
  }
}

TEST_F(ContractTest, VerbsJoinTheMenuAndCommandsGoBackToWhoAddedThem) {
  console->Select({"Root", "B"});
  console->SelectRows({5});
  const auto menu = console->ResultMenu();
  std::vector<std::u16string> names;
  for (const auto& e : menu) names.push_back(e.name);
  // The two c-item entries come from the two IComponent asks, one for the row and one for the
  // shown item. The verbs follow the snap-in's own entries.
  EXPECT_EQ((std::vector<std::u16string>{u"c-item", u"c-item", u"Refresh", u"Delete"}), names);
  snapin.log.clear();
  // Two entries share this name, and the first one is run: the command arrives with the row's
  // RESULT object.
  EXPECT_EQ(S_OK, console->RunCommand(menu, u"c-item"));
  EXPECT_EQ((Lines{"C.Command 200 B RESULT"}), Log({"C.Command", "CD.Command"}));
  EXPECT_EQ(S_OK, console->RunCommand(menu, u"Delete"));
  EXPECT_EQ((Lines{"C.Notify DELETE B 0"}), Log({"C.Notify DELETE"}));
  snapin.log.clear();
  // B is still shown, yet the command goes to IComponentData with A's data object, the one its
  // menu was opened for.
  EXPECT_EQ(S_OK, console->RunCommand(console->ScopeMenu({"Root", "A"}), u"cd-item"));
  EXPECT_EQ((Lines{"CD.Command 100 A SCOPE"}), Log({"C.Command", "CD.Command"}));
}

TEST_F(ContractTest, ScrolledOwnerDataListAsksHintsOfAtMost100RowsAndOnlyVisibleCells) {
  console->Select({"Root", "B"});
  ASSERT_TRUE(model().IsOwnerData());
  EXPECT_EQ(100000, model().RowCount());
  EXPECT_EQ(0, snapin.cellsAsked);  // no row is materialised
  const struct {
    int first;
    int count;
    Lines hints;
  } cases[] = {
      {0, 40, {"C.CacheHint 0 39"}},
      {50000, 250, {"C.CacheHint 50000 50099", "C.CacheHint 50100 50199", "C.CacheHint 50200 50249"}},
      {99990, 40, {"C.CacheHint 99990 99999"}},  // cut at the end of the list
  };
  for (const auto& c : cases) {
    snapin.log.clear();
    snapin.cellsAsked = 0;
    const auto rows = console->ShowRows(c.first, c.count);
    EXPECT_EQ(c.hints, Log({"C.CacheHint"})) << c.first;
    // At most one ask for each cell of three columns, so 120 for 40 rows.
    EXPECT_LE(snapin.cellsAsked, c.count * 3) << c.first;
    ASSERT_FALSE(rows.empty());
    // Columns count from 0, so cell 1 of the first row reads "r50000c1" in the second case.
    EXPECT_EQ(u"r" + qm::Utf8ToUtf16(std::to_string(c.first)) + u"c1", rows[0][1]);
  }
}

TEST_F(ContractTest, SelectionIsEnumeratedFromMinusOneAndAMultiSelectionIsCookieMinusTwo) {
  console->Select({"Root", "B"});
  snapin.log.clear();
  console->SelectRows({3, 7, 9});
  // Three rows make one request with the multi-select cookie, not one request for each row.
  EXPECT_EQ((Lines{"C.QueryDataObject -2 UNINIT"}), Log({"C.QueryDataObject"}));
  EXPECT_EQ((Lines{"C.Notify SELECT Multi 65536"}), Log({"C.Notify SELECT"}));
  CComPtr<IResultData> result = CComPtr<IResultData>::QueryFrom(snapin.componentConsole);
  RESULTDATAITEM item{};
  item.mask = RDI_STATE;
  // -1 starts before row 0. GetNextItem writes the row it finds into nIndex, so the next call goes
  // on from there.
  item.nIndex = -1;
  item.nState = LVIS_SELECTED;
  std::vector<int> seen;
  HRESULT hr;
  while ((hr = result->GetNextItem(&item)) == S_OK) seen.push_back(item.nIndex);
  EXPECT_EQ(S_FALSE, hr);
  EXPECT_EQ((std::vector<int>{3, 7, 9}), seen);
  // One row: S_OK once, then S_FALSE (a multi-select test stops there).
  console->SelectRows({5});
  // The search has to be set back to the start, or it would go on from the earlier one.
  item.nIndex = -1;
  item.nState = LVIS_SELECTED;
  EXPECT_EQ(S_OK, result->GetNextItem(&item));
  EXPECT_EQ(5, item.nIndex);
  EXPECT_EQ(S_FALSE, result->GetNextItem(&item));
}

TEST_F(ContractTest, EveryRowEventAsksForTheRowsDataObject) {
  console->Select({"Root", "B"});
  const struct {
    const char* what;
    std::function<void(ConsoleDriver&)> event;
  } cases[] = {
      {"selection", [](ConsoleDriver& c) { c.SelectRows({5}); }},
      {"menu", [](ConsoleDriver& c) { c.ResultMenu(); }},
      {"properties", [](ConsoleDriver& c) { c.OpenRowProperties(); }},
      {"double click", [](ConsoleDriver& c) { c.DoubleClick(5); }},
  };
  // The menu and properties cases act on the current selection, so row 5 is selected before the
  // loop.
  console->SelectRows({5});
  for (const auto& c : cases) {
    snapin.log.clear();
    c.event(*console);
    // Exactly one request: none would mean a reused data object, and two a needless second ask.
    EXPECT_EQ(1, Count("C.QueryDataObject 5 RESULT")) << c.what;
  }
}

TEST_F(ContractTest, HeaderClickSortsAscendingWithOptionOneUnlessSortingIsOff) {
  console->Select({"Root", "B"});
  snapin.log.clear();
  model().ClickColumnHeader(1);
  model().ClickColumnHeader(1);
  model().ClickColumnHeader(2);
  // A first click on a column sorts ascending (1), a second click on it turns to descending (0),
  // and a different column starts at ascending again.
  EXPECT_EQ((Lines{"C.SortItems 1 1", "C.SortItems 1 0", "C.SortItems 2 1"}), Log({"C.SortItems"}));
  CComPtr<IResultData> result = CComPtr<IResultData>::QueryFrom(snapin.componentConsole);
  result->ModifyViewStyle(MMC_NOSORTHEADER, 0);
  snapin.log.clear();
  // With the no-sort style added, the click answers S_FALSE and the snap-in hears nothing of it.
  EXPECT_EQ(S_FALSE, model().ClickColumnHeader(1));
  EXPECT_TRUE(Log({"C.SortItems"}).empty());
}

TEST_F(ContractTest, PropertiesOnAnItemWithAnOpenSheetBringsThatSheetForward) {
  ASSERT_EQ(S_OK, console->OpenProperties({"Root", "A", "A2"}));
  ASSERT_EQ(S_OK, console->OpenProperties({"Root", "A", "A2"}));
  // The second request made no new pages; it only raised the open sheet, hence the count of 1
  // below.
  EXPECT_EQ(1, Count("CD.CreatePropertyPages A2 SCOPE"));
  ASSERT_EQ(1u, model().Sheets().size());
  EXPECT_EQ(1, model().Sheets()[0]->timesBroughtToFront);
  EXPECT_TRUE(model().Sheets()[0]->sheet->IsOpen());
  // A second item gets a sheet of its own; an item without pages none.
  EXPECT_EQ(S_OK, console->OpenProperties({"Root", "A"}));
  EXPECT_EQ(S_FALSE, console->OpenProperties({"Root", "A", "A1"}));
  EXPECT_EQ(2u, model().Sheets().size());
}

TEST_F(ContractTest, PropertyChangeIsQueuedAndCarriesTheSheetsDataObject) {
  ASSERT_EQ(S_OK, console->OpenProperties({"Root", "A", "A2"}));
  console->Select({"Root", "B"});  // another node is shown when the change comes
  ASSERT_EQ(1u, snapin.pages.size());
  snapin.pages[0]->notifyParam = 4;
  snapin.log.clear();
  ASSERT_TRUE(console->PressOk());
  // The page is applied and deleted before the notification arrives, so delivery cannot depend on
  // the page. It names A2 although B is shown, and ends with the 4 set above.
  EXPECT_EQ((Lines{"Page.Apply A2 SCOPE", "Page.Applied A2 SCOPE", "Page.Deleted A2 SCOPE",
                   "C.Notify PROPERTY_CHANGE A2 1 4"}),
            Log({"Page.", "C.Notify PROPERTY_CHANGE"}));
  EXPECT_TRUE(model().Sheets().empty());
}

TEST_F(ContractTest, PropertyChangeForAnItemThatHasGoneIsDropped) {
  ASSERT_EQ(S_OK, console->OpenProperties({"Root", "A", "A2"}));
  snapin.pages[0]->notifyParam = 2;
  const HSCOPEITEM a = console->Find({"Root", "A"});
  ASSERT_TRUE(console->FrontSheet()->UserApply());  // queued, not yet delivered
  // Deleting A takes its child A2 along, the item the queued change is meant for.
  snapin.nameSpace->DeleteItem(a, TRUE);
  snapin.log.clear();
  // The return value of 0 shows that the waiting change was dropped and not delivered.
  EXPECT_EQ(0, model().RunQueued());
  EXPECT_TRUE(Log({"C.Notify PROPERTY_CHANGE"}).empty());
}

TEST_F(ContractTest, AFreedNotifyHandleIsRefused) {
  ASSERT_EQ(S_OK, console->OpenProperties({"Root", "A", "A2"}));
  // Copied out first, because cancelling deletes the page that holds it.
  const LONG_PTR handle = snapin.pages[0]->m_lNotifyHandle;
  EXPECT_TRUE(qm::mmc::IsNotifyHandleLive(handle));
  console->PressCancel();  // the page is deleted and frees its handle
  EXPECT_FALSE(qm::mmc::IsNotifyHandleLive(handle));
  EXPECT_EQ(E_INVALIDARG, MMCPropertyChangeNotify(handle, 1));
  EXPECT_EQ(E_INVALIDARG, MMCFreeNotifyHandle(handle));
}

}  // namespace
