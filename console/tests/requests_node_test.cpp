// The Requests node against a recording administration server: its menu,
// the calls a property change makes per parameter, and what a refused
// connection stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "Common/admin/tests/fake_admin_server.h"
#include "console/CfgRequest.h"
#include "console/resource.h"
#include "console/tests/fake_console.h"

namespace {

using namespace RequestElemMap;
using console_test::FakeConsole;
using console_test::RecordingMenu;

class RequestsNode : public admin_test::LoggedTest {
 protected:
  // The names of the calls since the last look, without the connection's
  // own look-ups.
  std::vector<std::string> Calls() {
    std::vector<std::string> out = state->Names();
    state->calls.clear();
    return out;
  }
  bool Made(const std::vector<std::string>& calls, const std::string& name) {
    return std::find(calls.begin(), calls.end(), name) != calls.end();
  }

  std::shared_ptr<admin_test::FakeServerState> state = std::make_shared<admin_test::FakeServerState>();
  admin_test::FakeActivation activation{state};
  CComPtr<FakeConsole> console = qm::MakeComObject<FakeConsole>();
  CONNECTINFO local;
  CIDSCfgRequest node{&local};
};

TEST_F(RequestsNode, MenuOffersExportAndImportAndGraysRestore) {
  auto menu = qm::MakeComObject<RecordingMenu>();
  LONG allowed = CCM_INSERTIONALLOWED_TOP | CCM_INSERTIONALLOWED_NEW | CCM_INSERTIONALLOWED_TASK |
                 CCM_INSERTIONALLOWED_VIEW;
  ASSERT_EQ(node.AddMenuItems(menu.get(), &allowed, CCT_SCOPE), S_OK);
  ASSERT_EQ(menu->items.size(), 3u);
  EXPECT_EQ(menu->items[0].name, "&Restore Default Settings");
  EXPECT_EQ(menu->items[0].id, ID_RESTORE_DEFAULTS);
  EXPECT_TRUE(menu->items[0].flags & MF_GRAYED);
  EXPECT_EQ(menu->items[1].name, "&Export Settings ...");
  EXPECT_EQ(menu->items[1].id, ID_EXPORT_SETTINGS);
  EXPECT_EQ(menu->items[2].name, "&Import Settings ...");
  EXPECT_EQ(menu->items[2].id, ID_IMPORT_SETTINGS);
  for (const auto& item : menu->items) {
    EXPECT_EQ(item.point, CCM_INSERTIONPOINTID_PRIMARY_TOP);
    EXPECT_TRUE(item.status.empty());
  }
  auto none = qm::MakeComObject<RecordingMenu>();
  LONG viewOnly = CCM_INSERTIONALLOWED_VIEW;
  ASSERT_EQ(node.AddMenuItems(none.get(), &viewOnly, CCT_SCOPE), S_OK);
  EXPECT_TRUE(none->items.empty());
}

// 0 (and below) only re-applies the engine mode and refreshes; above 0 the
// maps are re-read and written back first.
TEST_F(RequestsNode, PropertyChangeCallsPerParameter) {
  ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
  Calls();
  for (const LPARAM param : {LPARAM{0}, LPARAM{-1}}) {
    SCOPED_TRACE(param);
    console->pane->itemCount = -1;
    ASSERT_EQ(node.OnPropChange(console, param), S_OK);
    // The engine reset (the mode, then the mode change that re-reads) comes
    // first; the refresh reads the maps after it.
    const auto calls = Calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "GetConfigParam");
    EXPECT_EQ(calls[1], "ChangeEAMode");
    EXPECT_EQ(calls[2], "NewModel");
    EXPECT_EQ(console->pane->itemCount, 0) << "refreshed";
  }
  for (const LPARAM param : {LPARAM{1}, LPARAM{2}, LPARAM{3}}) {
    SCOPED_TRACE(param);
    console->pane->itemCount = -1;
    ASSERT_EQ(node.OnPropChange(console, param), S_OK);
    // The maps are read (and written back) before the engine reset, and
    // read again for the refresh.
    const auto calls = Calls();
    const auto reset = std::find(calls.begin(), calls.end(), "ChangeEAMode");
    ASSERT_NE(reset, calls.end());
    EXPECT_NE(std::find(calls.begin(), reset, "NewModel"), reset);
    EXPECT_NE(std::find(reset, calls.end(), "NewModel"), calls.end());
    EXPECT_EQ(console->pane->itemCount, 0);
  }
  // A refused connection stops a change above 0 before anything is reset.
  state->activationResult = E_ACCESSDENIED;
  EXPECT_TRUE(FAILED(node.OnPropChange(console, 2)));
  EXPECT_FALSE(Made(Calls(), "ChangeEAMode"));
}

TEST_F(RequestsNode, ShowAndSelection) {
  node.m_nCurrentRow = 3;
  EXPECT_EQ(node.OnShow(FALSE, 0, console), S_OK);
  EXPECT_EQ(node.m_nCurrentRow, -1);
  EXPECT_EQ(node.OnDblClick(console), S_OK);
  EXPECT_EQ(console->calls.back(), "SelectScopeItem 0");
  node.m_nCurrentRow = 0;
  EXPECT_EQ(node.OnDblClick(console), S_FALSE);
  EXPECT_EQ(node.OnDblClick(nullptr), E_NOTIMPL);
  EXPECT_EQ(node.OnSelect(FALSE, TRUE, console), S_OK);
  EXPECT_TRUE(console->enabledVerbs[MMC_VERB_PROPERTIES]);
  EXPECT_EQ(node.QueryPagesFor(CCT_RESULT), S_OK);
  EXPECT_EQ(node.QueryPagesFor(CCT_SCOPE), S_OK);
  EXPECT_EQ(node.QueryPagesFor(CCT_SNAPIN_MANAGER), S_FALSE);
  EXPECT_EQ(node.Refresh(nullptr), E_FAIL);

  state->activationResult = E_ACCESSDENIED;
  CIDSCfgRequest unreachable(&local);
  EXPECT_TRUE(FAILED(unreachable.OnShow(TRUE, 0, console)));
}

}  // namespace
