/*
 * Runs property sheets made of logging pages and compares the order of the calls the pages get.
 * MakeSheet fills a sheet with ScriptedPage objects; a Script decides which of them veto, refuse
 * or answer, and the pages and the closed handler append to one log. A test opens the sheet with
 * Create, acts through calls such as UserOk or UserCancel, then runs the loop, since page deletion
 * and the closed notice wait for a loop turn. Script and log must outlive the sheet, because the
 * pages hold references to them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/property_sheet.h"
#include "platform/ui/testing/scripted_host.h"

namespace qm::ui {
namespace {

using testing::UiTestEnvironment;

constexpr int kChangeButton = 300;
constexpr int kOkButton = 301;

const DialogTemplate& PageTemplate() {
  static const DialogTemplate tmpl{
      900, "", 200, 120,
      {
          {kChangeButton, ControlKind::PushButton, "Change", 0, 8, 8, 50, 14},
          {kOkButton, ControlKind::PushButton, "Close", 0, 8, 30, 50, 14},
      },
      WS_CHILD};
  return tmpl;
}

// The sets hold page indexes. A default Script lets each step through and answers 0 to each
// sibling query.
struct Script {
  std::set<int> vetoKill;
  std::set<int> refuseApply;
  std::vector<LRESULT> siblingAnswers;  // per page; 0 when absent
};

// A page that writes every call it gets into a shared log ("kill1", "apply0" ...).
class ScriptedPage : public PropertyPage {
 public:
  // Page 1 gets an empty title on purpose, for the test of pages without one; the others are
  // called "Page 0", "Page 2" and so on.
  ScriptedPage(int index, const Script& script, std::vector<std::string>& log)
      : PropertyPage(PageTemplate(), index == 1 ? std::string() : "Page " + std::to_string(index)),
        index_(index), script_(script), log_(log) {
    MapCommand(kChangeButton, BN_CLICKED, [this] { SetModified(true); });
    // The parent of a page's window is the sheet, so this presses the sheet's OK from inside the
    // page's own click handler.
    MapCommand(kOkButton, BN_CLICKED, [this] { SendMessage(GetParent(hwnd()), PSM_PRESSBUTTON, PSBTN_OK, 0); });
  }
  // Writing to the log here shows when the page object dies, which is later than the end of its
  // window.
  ~ScriptedPage() override { Log("deleted"); }

 protected:
  BOOL OnInitDialog() override {
    Log("init");
    return TRUE;
  }
  BOOL OnSetActive() override {
    Log("active");
    return TRUE;
  }
  BOOL OnKillActive() override {
    Log("kill");
    // FALSE keeps the page active, which stops a tab change as well as OK.
    return script_.vetoKill.count(index_) == 0;
  }
  BOOL OnApply() override {
    Log("apply");
    return script_.refuseApply.count(index_) == 0;
  }
  void OnReset() override { Log("reset"); }
  LRESULT OnQuerySiblings(WPARAM, LPARAM) override {
    Log("query");
    size_t i = static_cast<size_t>(index_);
    // A result of 0 passes the question on to the next page; another value ends the query. Pages
    // beyond the end of the list give 0.
    return i < script_.siblingAnswers.size() ? script_.siblingAnswers[i] : 0;
  }

 private:
  // Joins call and page index, so "kill" on page 1 becomes "kill1".
  void Log(const char* what) { log_.push_back(what + std::to_string(index_)); }
  int index_;
  const Script& script_;
  std::vector<std::string>& log_;
};

class SheetTest : public ::testing::Test {
 protected:
  // The script is taken by reference and kept by the pages, so callers must hold it in a variable
  // that lives longer than the sheet.
  std::unique_ptr<PropertySheet> MakeSheet(int pages, const Script& script) {
    auto sheet = std::make_unique<PropertySheet>("Rules");
    for (int i = 0; i < pages; ++i) {
      sheet->AddPage(std::make_unique<ScriptedPage>(i, script, log));
    }
    sheet->SetClosedHandler([this](PropertySheet&) { log.push_back("closed"); });
    return sheet;
  }

  UiTestEnvironment ui;
  std::vector<std::string> log;
};

TEST_F(SheetTest, Rules) {
  using Strings = std::vector<std::string>;
  // One row is a scenario: act runs on a freshly opened sheet of three pages, and calls lists what
  // the log must then hold, in exact order.
  struct Case {
    const char* what;
    Script script;
    std::function<void(PropertySheet&)> act;
    Strings calls;  // after opening (init0, active0)
    int front;      // -1: closed
    LRESULT answer = 0;
  };
  // Declared before the table because the sibling rows capture it by reference; the loop sets it
  // back to 0 for each case.
  LRESULT answer = 0;
  const std::vector<Case> cases = {
      {"OK with only the first page shown", {}, [](auto& s) { EXPECT_TRUE(s.UserOk()); },
       {"kill0", "apply0", "deleted0", "deleted1", "deleted2", "closed"}, -1},
      {"OK after visiting the last page", {}, [](auto& s) {
         // Page 1 is skipped here, so it gets no init, kill or apply. Its object still exists,
         // which is why "deleted1" is in the list.
         s.UserSelectPage(2);
         s.UserOk();
       },
       {"kill0", "init2", "active2", "kill2", "apply0", "apply2", "deleted0", "deleted1", "deleted2", "closed"}, -1},
      {"kill-active vetoed: OK keeps the sheet", {{0}, {}, {}}, [](auto& s) { EXPECT_FALSE(s.UserOk()); },
       {"kill0"}, 0},
      {"kill-active vetoed: the tab stays", {{0}, {}, {}}, [](auto& s) { EXPECT_FALSE(s.UserSelectPage(1)); },
       {"kill0"}, 0},
      {"apply refused by a page behind: it comes to the front and the apply stops", {{}, {1}, {}}, [](auto& s) {
         // Visiting the pages creates them, so OK has three to apply. Page 0 accepts, page 1
         // refuses and is activated, and "apply2" does not appear.
         s.UserSelectPage(1);
         s.UserSelectPage(2);
         s.UserSelectPage(0);
         EXPECT_FALSE(s.UserOk());
       },
       {"kill0", "init1", "active1", "kill1", "init2", "active2", "kill2", "active0", "kill0", "apply0", "apply1",
        "active1"},
       1},
      {"Apply stays open", {}, [](auto& s) { EXPECT_TRUE(s.UserApply()); }, {"kill0", "apply0"}, 0},
      {"Cancel applies nothing", {}, [](auto& s) {
         // Cancel asks no page for leave: there is no "kill1". Reset reaches the two created
         // pages, while all three are deleted.
         s.UserSelectPage(1);
         s.UserCancel();
       },
       {"kill0", "init1", "active1", "reset0", "reset1", "deleted0", "deleted1", "deleted2", "closed"}, -1},
      {"siblings: created pages in order until one answers", {{}, {}, {0, 5, 9}}, [&answer](auto& s) {
         s.UserSelectPage(1);
         s.UserSelectPage(2);
         // The answers are 0, 5 and 9: page 0 passes, page 1 ends the query with 5, and page 2 is
         // not reached.
         answer = s.GetPage(2)->QuerySiblings(0, 0);
       },
       {"kill0", "init1", "active1", "kill1", "init2", "active2", "query0", "query1"}, 2, 5},
      {"siblings: a page never shown is not asked", {{}, {}, {0, 5, 9}}, [&answer](auto& s) {
         s.UserSelectPage(2);
         // The asking page is queried too and passes with 0. Page 1 would give 5 but was not
         // created, so the 9 of page 2 is the result.
         answer = s.GetPage(0)->QuerySiblings(0, 0);
       },
       {"kill0", "init2", "active2", "query0", "query2"}, 2, 9},
  };
  for (const Case& c : cases) {
    // A sheet left open by the case before is destroyed at the end of its turn, and its pages
    // still write "deleted" lines then.
    log.clear();
    answer = 0;
    auto sheet = MakeSheet(3, c.script);
    ASSERT_TRUE(sheet->Create()) << c.what;
    EXPECT_EQ(log, (Strings{"init0", "active0"})) << c.what;
    log.clear();
    c.act(*sheet);
    ui.loop.RunPending();  // a closed sheet deletes its pages from the loop
    EXPECT_EQ(log, c.calls) << c.what;
    EXPECT_EQ(sheet->IsOpen() ? sheet->GetActiveIndex() : -1, c.front) << c.what;
    EXPECT_EQ(answer, c.answer) << c.what;
  }
}

TEST_F(SheetTest, ChangesEnableApplyUntilApplied) {
  Script script;
  auto sheet = MakeSheet(2, script);
  ASSERT_TRUE(sheet->Create());
  EXPECT_FALSE(sheet->IsApplyEnabled());
  PropertyPage* first = sheet->GetPage(0);
  // The click runs the page's mapped handler, which calls SetModified(true). The button is there
  // because Create has already created page 0.
  first->Item<Button>(kChangeButton)->UserClick();
  EXPECT_TRUE(sheet->IsApplyEnabled());
  first->SetModified(false);
  EXPECT_FALSE(sheet->IsApplyEnabled());
  first->SetModified(true);
  EXPECT_TRUE(sheet->UserApply());
  EXPECT_FALSE(sheet->IsApplyEnabled());
  EXPECT_TRUE(sheet->IsOpen());
}

TEST_F(SheetTest, PagesSetTheCaptionAndMayHaveNoTitle) {
  Script script;
  auto sheet = MakeSheet(2, script);
  ASSERT_TRUE(sheet->Create());
  EXPECT_EQ(sheet->text(), "Rules");
  EXPECT_EQ(sheet->GetPage(1)->Title(), "");
  HWND page = sheet->GetPage(0)->hwnd();
  EXPECT_EQ(GetParent(page), sheet->hwnd());
  // With PSH_PROPTITLE the sheet adds " Properties" to the text; with 0, as below, the text is
  // used as it is.
  SendMessage(GetParent(page), PSM_SETTITLE, PSH_PROPTITLE, reinterpret_cast<LPARAM>("Request map"));
  EXPECT_EQ(sheet->text(), "Request map Properties");
  SendMessage(GetParent(page), PSM_SETTITLE, 0, reinterpret_cast<LPARAM>("Plain"));
  EXPECT_EQ(WindowText(sheet->hwnd()), "Plain");
  EXPECT_EQ(SendMessage(sheet->hwnd(), PSM_GETCURRENTPAGEHWND, 0, 0), reinterpret_cast<LRESULT>(page));
  EXPECT_EQ(ui.host.SheetsMade(), 1);
}

TEST_F(SheetTest, APageMayCloseTheSheetFromItsOwnHandler) {
  Script script;
  auto sheet = MakeSheet(2, script);
  ASSERT_TRUE(sheet->Create());
  HWND page = sheet->GetPage(0)->hwnd();
  // The page's button presses OK on the sheet: the page must outlive its handler.
  sheet->GetPage(0)->Item<Button>(kOkButton)->UserClick();
  EXPECT_FALSE(sheet->IsOpen());
  EXPECT_FALSE(IsWindow(page));
  // The last entry is still "apply0": the window is gone, but the page object was not deleted
  // while its click handler was on the stack.
  EXPECT_EQ(log.back(), "apply0");
  ui.loop.RunPending();
  EXPECT_EQ(log.back(), "closed");
  EXPECT_EQ(sheet->GetPageCount(), 0);
}

TEST_F(SheetTest, TheOwnerMayDeleteTheSheetWhenToldItClosed) {
  Script script;
  // After release no smart pointer owns the sheet; the closed handler below is what deletes it.
  PropertySheet* raw = MakeSheet(1, script).release();
  raw->SetClosedHandler([&](PropertySheet& s) {
    log.push_back("closed");
    // The delete is posted, not done here, because the sheet is still in the middle of calling
    // this handler.
    ui.loop.Post([&s] { delete &s; });
  });
  ASSERT_TRUE(raw->Create());
  raw->UserCancel();
  ui.loop.RunPending();
  // Gives the posted delete a further turn in case the first pass left it in the queue.
  ui.loop.RunPending();
  EXPECT_EQ(log.back(), "closed");
  // A sheet deleted before its loop turn takes its pages with it.
  auto gone = MakeSheet(1, script);
  ASSERT_TRUE(gone->Create());
  gone->UserCancel();
  gone.reset();
  // Destroying the sheet has already logged its page's deletion. After this clear, an entry could
  // only come from a leftover loop task.
  log.clear();
  ui.loop.RunPending();
  EXPECT_TRUE(log.empty());
}

TEST_F(SheetTest, CreateNeedsPagesAndALiveOwner) {
  PropertySheet empty("Empty");
  EXPECT_FALSE(empty.Create());
  Script script;
  // 0x777 stands for an owner handle with no window behind it; the sheet does get a page, so the
  // owner is what makes Create fail.
  auto sheet = std::make_unique<PropertySheet>("Orphan", reinterpret_cast<HWND>(0x777));
  sheet->AddPage(std::make_unique<ScriptedPage>(0, script, log));
  EXPECT_FALSE(sheet->Create());
}

}  // namespace
}  // namespace qm::ui
