// The root, computer and folder nodes against the recording console and a
// recording administration server.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "Common/admin/tests/fake_admin_server.h"
#include "Common/foundation/util.h"
#include "console/IDS.h"
#include "console/IDSItemConfig.h"
#include "console/IDSItemRoot.h"
#include "console/dialogs.h"
#include "console/PolicyManager.h"
#include "console/helpers.h"
#include "console/resource.h"
#include "console/tests/fake_console.h"
#include "console/tests/recording_server.h"
#include "platform/registry/registry.h"
#include "platform/ui/pickers.h"
#include "platform/ui/controls.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using admin_test::Answer;
using admin_test::FakeServerState;
using admin_test::RecordedCall;
using console_test::FakeConsole;
using console_test::RecordingMenu;

// Fixture that drives the snap-in the way the management console would: notifications that change
// the tree go to the data object, menus and view requests go to the component, and both talk to
// one fake console. The inherited server fixture supplies the stored values, the recorded calls
// and activations, the queued answers and the captured message boxes that the tests compare. Nodes
// are identified to the console by their own address, so a node has to outlive the scope item
// inserted for it.
class Nodes : public console_test::RecordingServerTest {
 protected:
  // The order matters: the base prepares the recording server first, the data object gets its
  // console next, and the component is created from the data object before it is initialized. A
  // failed ASSERT here makes the test framework skip the test body, so no test runs on a
  // half-built pair.
  void SetUp() override {
    RecordingServerTest::SetUp();
    ASSERT_EQ(data->Initialize(static_cast<IConsole2*>(console.get())), S_OK);
    ASSERT_EQ(data->CreateComponent(&component), S_OK);
    ASSERT_EQ(component->Initialize(console.get()), S_OK);
  }

  // The downcast is valid because the data member below is created as a CIDS.
  CIDS* ids() const { return static_cast<CIDS*>(data.get()); }
  CIDSItemRoot& root() const { return *ids()->Root(); }
  // The first computer in the list, so the list must not be empty. The reference follows the list:
  // once that computer is deleted, this answers its successor, which is why the deletion test
  // keeps its own pointer.
  CIDSItemComputer& local() const { return *root().Computers().front(); }
  // Gets the data object that stands for a node in the scope pane. Notifications and commands take
  // this object rather than the node itself.
  CComPtr<IDataObject> ScopeData(CSnapInItem* node) {
    CComPtr<IDataObject> d;
    EXPECT_EQ(node->GetDataObject(&d, CCT_SCOPE), S_OK);
    return d;
  }
  // Sends the expand notification with the node's scope item as the parameter. The same
  // notification with FALSE means collapse.
  HRESULT Expand(CIDSItemBase* node, HSCOPEITEM item, BOOL expanding = TRUE) {
    return data->Notify(ScopeData(node), MMCN_EXPAND, expanding, item);
  }
  // Finds the scope item by the node address stored as its lParam, so the node must already have
  // been inserted by expanding its parent.
  HSCOPEITEM ItemOf(CSnapInItem* node) { return console->ItemOf(reinterpret_cast<LPARAM>(node)); }
  // Selects a node for the component by asking for its view, with the node's address as the
  // cookie. Tests that then run menus or commands on the node through the component call this
  // first; the type and options it returns are not looked at.
  void Show(CSnapInItem* node) {
    LPOLESTR type = nullptr;
    LONG options = 0;
    component->GetResultViewType(reinterpret_cast<MMC_COOKIE>(node), &type, &options);
  }

  // Members are destroyed in reverse order, so the component's reference is released first, the
  // data object's next and the console's last.
  CComPtr<FakeConsole> console = qm::MakeComObject<FakeConsole>();
  CComPtr<IComponentData> data = qm::MakeComObject<CIDS>();
  CComPtr<IComponent> component;
};

// Expands three levels twice each and compares the console's children with the nodes' own lists. A
// second expansion that inserted again would double the lists and break the equality.
TEST_F(Nodes, ExpandingTwiceInsertsEachChildOnce) {
  ASSERT_EQ(Expand(&root(), 1), S_OK);
  ASSERT_EQ(Expand(&root(), 1), S_OK);
  // Scope item 1 is the root's item in the fake console. With no saved computers loaded, its one
  // child is the local computer.
  EXPECT_EQ(console->ChildParams(1), std::vector<LPARAM>{reinterpret_cast<LPARAM>(&local())});
  const HSCOPEITEM computer = ItemOf(&local());
  ASSERT_EQ(Expand(&local(), computer), S_OK);
  ASSERT_EQ(Expand(&local(), computer), S_OK);
  std::vector<LPARAM> children;
  for (const auto& c : local().Children()) children.push_back(reinterpret_cast<LPARAM>(c.get()));
  EXPECT_EQ(console->ChildParams(computer), children);
  // The first child of a computer is the management node; its children are taken by position
  // below, so their order is part of what these tests fix.
  auto* management = static_cast<CIDSItemConfig*>(local().Children()[0].get());
  const HSCOPEITEM item = ItemOf(management);
  ASSERT_EQ(Expand(management, item), S_OK);
  ASSERT_EQ(Expand(management, item), S_OK);
  std::vector<std::string> names;
  // The name of a scope item is requested by its lParam, as the console does when it draws the
  // tree, so this also checks that the stored address leads back to the right node.
  for (LPARAM p : console->ChildParams(item)) {
    SCOPEDATAITEM sdi{};
    sdi.mask = SDI_STR;
    sdi.lParam = p;
    ASSERT_EQ(data->GetDisplayInfo(&sdi), S_OK);
    names.push_back(qm::Utf16ToUtf8(sdi.displayname));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Services", "Policy", "Rules"}));
  // Every node says how many children it has, so the leaves (Services,
  // Policy, the rule nodes, Training Data, Security Alert Log) show no
  // expand button and nothing to open.
  auto* rules = static_cast<CIDSItemBase*>(management->Children()[2].get());
  ASSERT_EQ(Expand(rules, ItemOf(rules)), S_OK);
  int leaves = 0;
  for (const auto& [h, i] : console->items) {
    // No Expand call here inserted the root's own item, so it has no announced count to compare.
    if (h == 1) continue;
    EXPECT_EQ(i.announcedChildren, static_cast<int>(i.children.size())) << h;
    if (i.children.empty()) ++leaves;
  }
  // Without administrator mode the leaves are Services, Policy, two rule nodes, Training Data and
  // Security Alert Log, which makes 6. Administrator mode adds a third rule node and makes it 7.
  EXPECT_EQ(leaves, isNotAdminMode() ? 6 : 7);
  // Collapsing removes the children and answers S_OK.
  EXPECT_EQ(Expand(management, item, FALSE), S_OK);
  EXPECT_TRUE(console->ChildParams(item).empty());
  // Building, naming and collapsing the whole tree must not contact a server; otherwise an
  // unreachable computer would stall the tree.
  EXPECT_TRUE(state->activations.empty());
}

// Outer height of the dialog window in screen coordinates, used to tell the collapsed layout from
// the expanded one.
int WindowHeight(qm::ui::Dialog& d) {
  RECT r{};
  ::GetWindowRect(d.hwnd(), &r);
  return r.bottom - r.top;
}

// The script runs while DoModal is active and walks through one session: expand, a refused OK,
// browse, then an accepted OK. The results are read from the dialog object after it has closed.
TEST_F(Nodes, TheNewComputerDialogWarnsTogglesAndBrowses) {
  // The picker answers are queued before the dialog opens, because Browse consumes one from inside
  // the script.
  ui.pickers.computerAnswers.push_back(std::string("web7"));
  ui.host.Script(IDD_NEW_COMPUTER, [this](qm::ui::Dialog& d) {
    auto* options = d.Item<qm::ui::Button>(IDC_OPTIONS);
    EXPECT_EQ(WindowHeight(d), CNewComputerDlg::kCollapsedHeight);
    EXPECT_EQ(options->text(), "Options >>");
    options->UserClick();
    EXPECT_EQ(WindowHeight(d), CNewComputerDlg::kExpandedHeight);
    EXPECT_EQ(options->text(), "Options <<");
    d.Item<qm::ui::Button>(IDOK)->UserClick();  // no name yet
    EXPECT_FALSE(d.IsEnded());
    // A failed ASSERT inside this lambda leaves the script only, not the test, so the checks after
    // DoModal still run.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Computer Name or IP address required!");
    EXPECT_EQ(boxes[0].caption, "New Computer");
    EXPECT_EQ(boxes[0].type, MB_ICONWARNING);
    d.Item<qm::ui::Button>(IDC_BROWSE)->UserClick();
    EXPECT_EQ(d.Item<qm::ui::Edit>(IDC_MACHINE)->text(), "web7");
    d.Item<qm::ui::Edit>(IDC_USER)->UserType("ops");
    d.Item<qm::ui::Button>(IDOK)->UserClick();
  });
  CNewComputerDlg dialog;
  EXPECT_EQ(dialog.DoModal(), IDOK);
  // The machine name was never typed; it reached the edit box through the picker and was then
  // collected by OK.
  EXPECT_EQ(dialog.m_connectInfo.machine, "web7");
  EXPECT_EQ(dialog.m_connectInfo.user, "ops");
  ASSERT_EQ(ui.pickers.computerRequests.size(), 1u);
  EXPECT_EQ(ui.pickers.computerRequests[0].title, "Select Computer");
}

TEST_F(Nodes, TheAboutBoxShowsVersionAndDate) {
  // The text is copied out inside the script because the dialog's controls belong to the running
  // dialog, while the comparison happens after the command has returned.
  std::string text;
  ui.host.Script(IDD_ABOUT, [&](qm::ui::Dialog& d) {
    text = d.Item<qm::ui::Static>(IDC_ABOUT_TEXT)->text();
    d.Item<qm::ui::Button>(IDOK)->UserClick();
  });
  EXPECT_EQ(ids()->Command(ID_ABOUT, ScopeData(&root())), S_OK);
  EXPECT_EQ(text, "Quillmarch NX Version: 2.0.1.0    Date: 03/25/2011\n\n" + std::string(kCopyright));
  EXPECT_TRUE(ui.host.Unended().empty());
}

// Follows one new server from the dialog through activation and the tree to the saved stream. The
// password must reach the connection and must be absent from the saved bytes.
TEST_F(Nodes, NewServerConnectsAddsAndNeverSavesThePassword) {
  // The root is expanded first so that the new computer has a parent item in the console to be
  // inserted under.
  ASSERT_EQ(Expand(&root(), 1), S_OK);
  ui.host.Script(IDD_NEW_COMPUTER, [](qm::ui::Dialog& d) {
    d.Item<qm::ui::Button>(IDC_OPTIONS)->UserClick();
    d.Item<qm::ui::Edit>(IDC_MACHINE)->UserType("web9");
    d.Item<qm::ui::Edit>(IDC_USER)->UserType("admin");
    d.Item<qm::ui::Edit>(IDC_PASSWORD)->UserType("s3cret");
    d.Item<qm::ui::Button>(IDOK)->UserClick();
  });
  EXPECT_EQ(ids()->Command(ID_NEW_SERVER, ScopeData(&root())), S_OK);
  ASSERT_EQ(root().Computers().size(), 2u);
  const CIDSItemComputer& added = *root().Computers()[1];
  EXPECT_EQ(added.ConnectInfo().user, "admin");
  EXPECT_EQ(added.ConnectInfo().password, "s3cret");
  // The server is activated once, with the credentials typed, before the computer counts as added.
  ASSERT_EQ(state->activations.size(), 1u);
  EXPECT_EQ(state->activations[0].machine, "web9");
  EXPECT_EQ(state->activations[0].password, "s3cret");
  EXPECT_EQ(console->ChildParams(1).back(), reinterpret_cast<LPARAM>(&added));
  EXPECT_EQ(ids()->IsDirty(), S_OK);
  CComPtr<IStream> stream = qm::mmc::CreateMemoryStream();
  ASSERT_EQ(ids()->Save(stream, TRUE), S_OK);
  const std::string bytes = static_cast<qm::mmc::MemoryStream*>(stream.get())->Bytes();
  // The password is searched in both encodings, since the stream stores names as two-byte
  // characters. Six characters make the 12 bytes used in the search below.
  const std::u16string wide = u"s3cret";
  EXPECT_EQ(bytes.find("s3cret"), std::string::npos);
  EXPECT_EQ(bytes.find(std::string(reinterpret_cast<const char*>(wide.data()), 12)),
            std::string::npos);
  // Pins where the second machine name starts: 12 fixed bytes plus the local name and one more
  // character at two bytes each, so a local name of five characters gives 4 + 4 + 12 + 4 = 24. The
  // length 8 is explicit because the literal contains zero bytes. The escape before the 9 ends
  // there because 9 is not an octal digit; a name ending in 7 would be read as a different byte.
  EXPECT_EQ(bytes.find(std::string("w\0e\0b\09\0", 8)), 4 + 4 + 2 * (local().GetMachineName().size() + 1) + 4);
  EXPECT_TRUE(boxes.empty());
}

// A failed activation must leave the list and the dirty flag as they were. The command itself
// still answers S_OK, so the message box is the only sign of the failure.
TEST_F(Nodes, AnUnreachableNewServerIsReportedAndNotAdded) {
  state->activationResult = E_ACCESSDENIED;
  ui.host.Script(IDD_NEW_COMPUTER, [](qm::ui::Dialog& d) {
    d.Item<qm::ui::Edit>(IDC_MACHINE)->UserType("nowhere");
    d.Item<qm::ui::Button>(IDOK)->UserClick();
  });
  EXPECT_EQ(ids()->Command(ID_NEW_SERVER, ScopeData(&root())), S_OK);
  EXPECT_EQ(root().Computers().size(), 1u);
  EXPECT_EQ(ids()->IsDirty(), S_FALSE);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "The computer is not accessible on your network!");
  EXPECT_EQ(boxes[0].caption, "Quillmarch NX");
  EXPECT_EQ(boxes[0].type, MB_OK | MB_ICONERROR | MB_TASKMODAL);
  // Cancelled: nothing is asked of any server.
  state->activations.clear();
  ui.host.Script(IDD_NEW_COMPUTER,
                 [](qm::ui::Dialog& d) { d.Item<qm::ui::Button>(IDCANCEL)->UserClick(); });
  EXPECT_EQ(ids()->Command(ID_NEW_SERVER, ScopeData(&root())), S_OK);
  EXPECT_TRUE(state->activations.empty());
}

// Opens the menu once for each stored pair of mode and protect values and compares every item, its
// target position and its flags as one line of text.
TEST_F(Nodes, TheSecurityModeMenuChecksTheCurrentMode) {
  struct Row {
    int mode, protect;
    LONG checked;
  };
  // Mode 2 checks training whatever protect says. In mode 1 only a protect value of exactly 1
  // counts as active, so 7 is shown as inactive. Modes 0 and 3 check nothing, which the 0 in the
  // last column expresses because it matches none of the item ids.
  const Row rows[] = {{2, 0, ID_TRAINING_MODE},       {2, 1, ID_TRAINING_MODE},
                      {1, 1, ID_MONITORING_ACTIVE},   {1, 0, ID_MONITORING_INACTIVE},
                      {1, 7, ID_MONITORING_INACTIVE}, {0, 1, 0},
                      {3, 1, 0}};
  Show(&local());
  for (const Row& row : rows) {
    values = {{"Mode", row.mode}, {"Protect", row.protect}};
    state->activations.clear();
    CComPtr<RecordingMenu> menu = qm::MakeComObject<RecordingMenu>();
    LONG allowed = CCM_INSERTIONALLOWED_VIEW;
    EXPECT_EQ(static_cast<CIDSComponent*>(component.get())
                  ->AddMenuItems(ScopeData(&local()), menu, &allowed),
              S_OK);
    // Each opening of the menu asks the server anew, so a mode changed elsewhere is shown
    // correctly the next time.
    EXPECT_EQ(state->activations.size(), 1u);
    std::vector<std::string> items;
    for (const auto& i : menu->items)
      items.push_back(i.name + "|" + std::to_string(i.id) + "|" + std::to_string(i.point) + "|" +
                      std::to_string(i.flags));
    auto line = [&](const char* name, LONG id, LONG point, LONG flags) {
      return std::string(name) + "|" + std::to_string(id) + "|" + std::to_string(point) + "|" +
             std::to_string(flags);
    };
    auto mark = [&](LONG id) { return id == row.checked ? MF_CHECKED : 0; };
    // The popup has id 200, and the three modes name 200 as their insertion point, which is what
    // places them inside it. The popup and the separator go to the top of the primary menu.
    EXPECT_EQ(items, (std::vector<std::string>{
                         line("Security Mode", 200, CCM_INSERTIONPOINTID_PRIMARY_TOP, MF_POPUP),
                         line("Training Mode", 32807, 200, mark(32807)),
                         line("Monitoring - Inactive", 32808, 200, mark(32808)),
                         line("Monitoring - Active", 32810, 200, mark(32810)),
                         line("", 300, CCM_INSERTIONPOINTID_PRIMARY_TOP, MF_SEPARATOR)}))
        << row.mode << " " << row.protect;
  }
  // A failing sub-menu item skips its group only; the last result counts.
  CComPtr<RecordingMenu> menu = qm::MakeComObject<RecordingMenu>();
  menu->failAt = 1;
  // Two items remain out of the usual five, and the answer is still S_OK because the later item
  // was accepted.
  EXPECT_EQ(local().AddResultMenuItems(menu, nullptr), S_OK);
  EXPECT_EQ(menu->items.size(), 2u);
  // An unreachable server: its error and no items.
  state->activationResult = E_ACCESSDENIED;
  CComPtr<RecordingMenu> none = qm::MakeComObject<RecordingMenu>();
  // With no server to ask, the mode is unknown, so the menu stays empty instead of showing an
  // unchecked one. Opening a menu raises no message box either.
  EXPECT_TRUE(FAILED(local().AddResultMenuItems(none, nullptr)));
  EXPECT_TRUE(none->items.empty());
  EXPECT_TRUE(boxes.empty());
}

// Compares the complete call sequence of each command. The commands run one after another on the
// same stored values, so each step starts from what the previous one wrote, and reordering the
// steps changes the expected calls.
TEST_F(Nodes, ModeCommandsMakeTheirExactCalls) {
  Show(&local());
  // The calls are cleared first, so the returned list belongs to this command alone.
  auto run = [&](LONG command) {
    state->calls.clear();
    EXPECT_EQ(static_cast<CIDSComponent*>(component.get())->Command(command, ScopeData(&local())),
              S_OK);
    return Calls();
  };
  // Every mode command reads the current state before it writes. The number at the end of a read
  // is the default passed with the call, not the stored value: Mode is 1 below, yet the line still
  // says 2.
  const std::vector<std::string> reads = {"GetConfigParam Configuration Mode 2",
                                          "GetConfigParam Configuration Protect 0"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = reads;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  values["Mode"] = 1;
  values["Protect"] = 1;
  values["OnIntrusionAttempt"] = 0xFFF;
  // Active while active: the actions stay as they are.
  EXPECT_EQ(run(ID_MONITORING_ACTIVE),
            with({"SetConfigParam Configuration Protect 1", "SetConfigParam Configuration Mode 1",
                  "ChangeEAMode 1 1"}));
  // Leaving active protection saves the old actions before changing them. 0xFFF is saved as 4095,
  // and 0xFFF & 0x2E3 = 739 is written. The mode follows after that, and the server is told to
  // switch last.
  EXPECT_EQ(run(ID_TRAINING_MODE),
            with({"SetConfigParam Configuration Protect 1", "GetPolicyValue OnIntrusionAttempt 17",
                  "SetConfigParam Configuration AttemptOld 4095",
                  "SetPolicyValue OnIntrusionAttempt 739", "SetConfigParam Configuration Mode 2",
                  "ChangeEAMode 2 1"}));
  // Inactive from training: no blocking either way, nothing to switch.
  EXPECT_EQ(run(ID_MONITORING_INACTIVE),
            with({"SetConfigParam Configuration Protect 0", "SetConfigParam Configuration Mode 1",
                  "ChangeEAMode 1 1"}));
  values["OnIntrusionAttempt"] = 0x2E3 & ~0x40;  // sms turned off meanwhile
  // Going back takes the saved 0xFFF without 0x20, 0x40 and 0x400, which is 0xB9F, and adds 0x20
  // and 0x40 as they are now. Only 0x20 is still set, so the result is 0xBBF, or 3007. The default
  // of -1 lets the read tell a missing saved value from a real one.
  EXPECT_EQ(run(ID_MONITORING_ACTIVE),
            with({"SetConfigParam Configuration Protect 1", "GetPolicyValue OnIntrusionAttempt 17",
                  "GetConfigParam Configuration AttemptOld -1",
                  "SetPolicyValue OnIntrusionAttempt 3007", "SetConfigParam Configuration Mode 1",
                  "ChangeEAMode 1 1"}));
  EXPECT_EQ(values["OnIntrusionAttempt"], 0xB9F | 0x20);
  // An id that is no mode command is answered with S_OK and does not even read the state.
  EXPECT_EQ(run(32811), std::vector<std::string>{});
  EXPECT_TRUE(boxes.empty());
}

// A console that never switched this server (started anew, or the switch
// was made by another session or by qmadmin) restores protection from the
// server's stored state: the blocking actions come back.
TEST_F(Nodes, AConsoleStartedAnewRestoresProtection) {
  Show(&local());
  values["Mode"] = 2;
  values["Protect"] = 1;
  values["AttemptOld"] = 0xFFF;
  values["OnIntrusionAttempt"] = 0x2E3;
  // No switch away from protection happens in this test, so the restored bits can come only from
  // the stored AttemptOld.
  EXPECT_EQ(local().OnResultMenuCommand(console.get(), ID_MONITORING_ACTIVE), S_OK);
  // Here both 0x20 and 0x40 are set in the current 0x2E3, so both are added to 0xB9F and the
  // result is 0xBFF.
  EXPECT_EQ(values["OnIntrusionAttempt"], 0xB9F | 0x60);
  EXPECT_EQ(values["OnIntrusionAttempt"] & (0x4 | 0x8 | 0x10 | 0x100), 0x4 | 0x8 | 0x10 | 0x100);
  EXPECT_EQ(values["Mode"], 1);
  EXPECT_EQ(values["Protect"], 1);
  EXPECT_TRUE(boxes.empty());
}

// Breaks the switch at three points in turn: the activation, the first write and the final call.
// Each time the sequence stops there and one box reports it, while the command answers S_OK.
TEST_F(Nodes, AFailedModeSwitchStopsAndIsShown) {
  Show(&local());
  state->activationResult = E_ACCESSDENIED;
  EXPECT_EQ(local().OnResultMenuCommand(console.get(), ID_TRAINING_MODE), S_OK);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "The computer is not accessible on your network!");
  EXPECT_TRUE(state->calls.empty());

  state->activationResult = S_OK;
  boxes.clear();
  // The scripted answer serves one call. The last part of this test relies on that, because its
  // own writes succeed again without a reset.
  state->Script("SetConfigParam", E_ACCESSDENIED);
  EXPECT_EQ(local().OnResultMenuCommand(console.get(), ID_TRAINING_MODE), S_OK);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GetConfigParam Configuration Mode 2",
                                                "GetConfigParam Configuration Protect 0",
                                                "SetConfigParam Configuration Protect 1"}));
  ASSERT_EQ(boxes.size(), 1u);
  // Searching backwards from position 0 makes this a test for the beginning of the text, so the
  // error number that follows is left open.
  EXPECT_EQ(boxes[0].text.rfind("SetProtect: error 0x", 0), 0u) << boxes[0].text;

  state->calls.clear();
  boxes.clear();
  state->Script("ChangeEAMode", E_ACCESSDENIED);
  EXPECT_EQ(local().OnResultMenuCommand(console.get(), ID_MONITORING_INACTIVE), S_OK);
  // The protect and mode values have been written by the time this last call fails; the box then
  // names the call and its error code.
  EXPECT_EQ(Calls().back(), "ChangeEAMode 1 1");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text.rfind("ChangeEAMode: error 0x80070005", 0), 0u) << boxes[0].text;
  EXPECT_EQ(boxes[0].type & MB_ICONERROR, MB_ICONERROR);
}

// Runs the purge three times: declined, accepted, and accepted with a failing server. The command
// answers S_OK each time, so the boxes carry the outcome.
TEST_F(Nodes, PurgeAsksFirstAndReportsTheOutcome) {
  answers = {IDNO};
  EXPECT_EQ(ids()->Command(ID_PURGE_ALERTS, ScopeData(&local())), S_OK);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Purge SAL DB to last 1000 items?");
  EXPECT_EQ(boxes[0].type, MB_YESNO);
  // Declining must happen before the server is contacted at all, not merely before the purge.
  EXPECT_TRUE(state->activations.empty());

  boxes.clear();
  answers = {IDYES};
  EXPECT_EQ(ids()->Command(ID_PURGE_ALERTS, ScopeData(&local())), S_OK);
  EXPECT_EQ(Calls(), std::vector<std::string>{"PurgeSALDB 1000"});
  // The first box is the question and the second the result.
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text, "SAL DB proceeded ok.");
  EXPECT_EQ(boxes[1].type, MB_OK);

  boxes.clear();
  answers = {IDYES};
  state->Script("PurgeSALDB", E_FAIL);
  EXPECT_EQ(ids()->Command(ID_PURGE_ALERTS, ScopeData(&local())), S_OK);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text, "Purge failed");
  EXPECT_EQ(boxes[1].type, MB_OK | MB_ICONWARNING);
}

// Deletes one of two computers and checks the console's items, the list, the dirty flag and the
// shown node. The second computer is there to show that nothing outside the deleted subtree goes.
TEST_F(Nodes, DeletingAComputerRemovesItsSubtreeOnly) {
  CONNECTINFO other;
  other.machine = "web2";
  root().AddComputer(other);
  ASSERT_EQ(Expand(&root(), 1), S_OK);
  CIDSItemComputer* first = &local();
  const HSCOPEITEM item = ItemOf(first);
  ASSERT_EQ(Expand(first, item), S_OK);
  const std::size_t before = console->items.size();
  Show(first);
  CComPtr<IDataObject> d = ScopeData(first);
  // The low word marks the scope pane and the high word marks the node as selected, which is what
  // enables the delete verb.
  EXPECT_EQ(component->Notify(d, MMCN_SELECT, MAKELONG(1, 1), 0), S_OK);
  EXPECT_TRUE(console->enabledVerbs[MMC_VERB_DELETE]);
  // Asked first, No the default: No keeps it.
  EXPECT_EQ(component->Notify(d, MMCN_DELETE, 0, 0), S_FALSE);
  ASSERT_EQ(ui.pickers.messageBoxes.size(), 1u);
  EXPECT_NE(ui.pickers.messageBoxes[0].text.find("Remove " + first->GetMachineName() + " from this console?"),
            std::string::npos);
  EXPECT_EQ(ui.pickers.messageBoxes[0].type & MB_DEFMASK, static_cast<UINT>(MB_DEFBUTTON2));
  EXPECT_EQ(console->items.size(), before);
  EXPECT_EQ(root().Computers().size(), 2u);
  ui.pickers.messageBoxAnswers.push_back(IDYES);
  // The node is destroyed by this call, so the pointer to it must not be used in the checks that
  // follow.
  EXPECT_EQ(component->Notify(d, MMCN_DELETE, 0, 0), S_OK);
  // Four items go: the computer and its three children. Its management node was not expanded, so
  // nothing deeper had been inserted.
  EXPECT_EQ(console->items.size(), before - 4);
  ASSERT_EQ(root().Computers().size(), 1u);
  EXPECT_EQ(root().Computers()[0]->GetMachineName(), "web2");
  EXPECT_EQ(console->ChildParams(1),
            std::vector<LPARAM>{reinterpret_cast<LPARAM>(root().Computers()[0].get())});
  EXPECT_EQ(ids()->IsDirty(), S_OK);
  // The component must forget the deleted node, or a later menu or command would reach it through
  // a dangling pointer.
  EXPECT_EQ(static_cast<CIDSComponent*>(component.get())->ShownNode(), nullptr);
}

TEST_F(Nodes, RulesRestoresTheServersDefaults) {
  CIDSItemConfig& management = *static_cast<CIDSItemConfig*>(local().Children()[0].get());
  CSnapInItem* rules = management.Children()[2].get();
  EXPECT_EQ(ids()->Command(ID_RESTORE_DEFAULTS, ScopeData(rules)), S_OK);
  EXPECT_EQ(Calls(), std::vector<std::string>{"RestoreDefaultSettings"});
  state->activationResult = E_ACCESSDENIED;
  // Unlike the purge and the new server command, this one returns the server's error to the
  // caller.
  EXPECT_EQ(ids()->Command(ID_RESTORE_DEFAULTS, ScopeData(rules)), E_ACCESSDENIED);
  // Management has no commands.
  EXPECT_EQ(ids()->Command(ID_RESTORE_DEFAULTS, ScopeData(&management)), S_OK);
  // The count is still 1 because neither the refused activation nor the command on the management
  // node reached the server with a call.
  EXPECT_EQ(state->calls.size(), 1u);
}

// The import dialog is replaced by a counter. The connection must exist before the dialog opens,
// so a refused activation leaves the counter at 1.
TEST_F(Nodes, ImportOpensTheDialogOnlyForAReachableServer) {
  int opened = 0;
  console::BindImportDialog([&](CIDSAdminConfig& admin, HWND) {
    EXPECT_TRUE(admin.IsConnected());
    ++opened;
  });
  EXPECT_EQ(ids()->Command(ID_IMPORT_IIS_LOG, ScopeData(&local())), S_OK);
  EXPECT_EQ(opened, 1);
  state->activationResult = E_ACCESSDENIED;
  EXPECT_EQ(ids()->Command(ID_IMPORT_IIS_LOG, ScopeData(&local())), S_OK);
  EXPECT_EQ(opened, 1);
  // The bound function outlives the test and refers to a local variable, so it is unbound before
  // that variable goes away.
  console::BindImportDialog({});
}

// The administrator's console is read once per process: each answer is
// checked in a child of its own.
TEST(RulesFolder, AdminModeAddsTheClassifierNode) {
  struct Row {
    int adminMode;  // -1: no value
    int children;
  };
  // A missing value and 0 both give two rule nodes. Any of the nonzero values tried, 7 as well as
  // 1, gives three.
  for (const Row row : {Row{-1, 2}, Row{0, 2}, Row{1, 3}, Row{7, 3}}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      qm::registry::RegKey key;
      key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration",
                 KEY_ALL_ACCESS);
      // The value is removed first, so the row marked -1 really runs without one, whatever was
      // stored before.
      key.DeleteValue("AdminMode");
      if (row.adminMode >= 0) key.SetDword("AdminMode", static_cast<DWORD>(row.adminMode));
      CONNECTINFO info;
      CIDSItemConfigProps rules(&info);
      const int announced = rules.m_scopeDataItem.cChildren;
      // The exit status carries the result to the parent: the announced number of children, or 99
      // if it differs from the real list. _exit ends the child at once, so it does not return into
      // the test framework and run the remaining tests a second time.
      _exit(announced == static_cast<int>(rules.Children().size()) ? announced : 99);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child that crashed has no exit status to compare, so that case is caught here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), row.children) << row.adminMode;
  }
}

}  // namespace
