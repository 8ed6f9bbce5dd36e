// The policy manager, its pages and dialogs, against a recording
// administration server and the scripted window layer.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "Common/admin/tests/fake_admin_server.h"
#include "console/PolicyManager.h"
#include "console/policy/PolicyDialogs.h"
#include "console/policy/PolicyPages.h"
#include "console/policy/PolicyTemplates.h"
#include "console/tests/recording_sheet.h"
#include "platform/base/text.h"
#include "platform/mmc/property_page.h"
#include "platform/ui/controls.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using admin_test::Answer;
using admin_test::FakeServerState;
using admin_test::RecordedCall;
using console_test::RecordingSheetCallback;
using namespace Policy;
using qm::ui::Button;
using qm::ui::ComboBox;
using qm::ui::Dialog;
using qm::ui::Edit;
using qm::ui::ListView;

// Turns a call argument into text for comparison. A null string counts as empty, and a type that
// is not handled gives a question mark, so an argument of an unexpected type shows up as a
// mismatch.
std::string Render(const VARIANT& v) {
  if (v.vt == VT_BSTR) return qm::Utf16ToUtf8(v.bstrVal ? v.bstrVal : u"");
  if (v.vt == VT_I4) return std::to_string(v.lVal);
  if (v.vt == VT_BOOL) return v.boolVal ? "true" : "false";
  return "?";
}

// Fixture with a small working server behind the fake activation: writes are remembered by machine
// and name, and later reads return them. Tests prepare the stored values, let a manager or a
// dialog work, and then compare the calls, the stored values and the message boxes.
class PolicyTest : public admin_test::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    // The table of posted changes is shared by the whole process, so it is emptied before and
    // after each test to keep one test's leftovers from the next.
    DiscardUnclaimedPolicyChanges();
    // Each server keeps what it is told, configuration values by their
    // second argument and policy values by their first.
    auto key = [this](const RecordedCall& c, int name) {
      return state->activations.at(static_cast<std::size_t>(c.object - 1)).machine + "/" +
             Render(c.received[name]);
    };
    // An unknown name is answered with the default that the caller passed in the argument after
    // it. This is how tests that store nothing still see the manager's defaults.
    auto get = [this, key](int name) {
      // The key function is captured by value because it is a local of SetUp, while the handlers
      // run long after SetUp has returned.
      return [this, key, name](const RecordedCall& c) {
        const auto it = values.find(key(c, name));
        return Answer{S_OK, it != values.end() ? it->second : c.received[name + 1]};
      };
    };
    auto set = [this, key](int name) {
      return [this, key, name](const RecordedCall& c) {
        // A failing write stores nothing, and the name is compared without the machine, so it
        // fails on every server in the test.
        if (failing.count(Render(c.received[name]))) return Answer{E_FAIL, {}};
        values[key(c, name)] = c.received[name + 1];
        return Answer{};
      };
    };
    // Configuration calls carry the section first and the name second, policy calls start with the
    // name; the index passed in is the position of the name.
    state->handlers["GetConfigParam"] = get(1);
    state->handlers["SetConfigParam"] = set(1);
    state->handlers["GetPolicyValue"] = get(0);
    state->handlers["SetPolicyValue"] = set(0);
    // Reads the member at the time of the call, so a test may set the carriers after SetUp.
    state->handlers["GetAllPagingCarriers"] = [this](const RecordedCall&) {
      return Answer{S_OK, _variant_t(carriers.c_str())};
    };
    state->handlers["GetPFStatus"] = [this](const RecordedCall&) {
      return Answer{S_OK, _variant_t(std::int32_t{pfStatus})};
    };
  }
  void TearDown() override {
    DiscardUnclaimedPolicyChanges();
    LoggedTest::TearDown();
  }

  // The calls since the last Clear, with their arguments.
  std::vector<std::string> Calls(bool writesOnly = false) const {
    std::vector<std::string> out;
    for (const RecordedCall& c : state->calls) {
      if (writesOnly && c.name.rfind("Set", 0) != 0 && c.name != "ChangeEAMode") continue;
      std::string line = c.name;
      for (const _variant_t& v : c.received) line += " " + Render(v);
      out.push_back(line);
    }
    return out;
  }
  int Int(const std::string& machine, const std::string& name) {
    // Answers -999 for a value that was never written, which sets it apart from the 0 and -1 that
    // occur as real values.
    return values.count(machine + "/" + name) ? static_cast<int>(values[machine + "/" + name].lVal) : -999;
  }
  std::string Text(const std::string& name) { return Render(values["/" + name]); }

  // Declared before the activation because the activation is constructed from it.
  std::shared_ptr<FakeServerState> state = std::make_shared<FakeServerState>();
  admin_test::FakeActivation activation{state};
  std::map<std::string, _variant_t> values;  // "machine/name"
  std::set<std::string> failing;             // names whose writes fail
  std::string carriers;
  int pfStatus = 0;
  qm::ui::testing::UiTestEnvironment ui;
  // An alias for the boxes captured by the environment above, so it has to be declared after it.
  std::vector<qm::ui::MessageBoxRequest>& boxes = ui.pickers.messageBoxes;
  CONNECTINFO local;
};

// --- rows ---------------------------------------------------------------------

TEST_F(PolicyTest, RowsNameAndSummarizeTheRecord) {
  CPolicyManager m(&local);
  // In row 0 each bit adds one phrase, joined by commas: 17 = 0x10 + 0x1 gives two. In row 1 zero
  // and negative numbers mean unlimited. In row 2 the bits are 1 for trusted, 2 for untrusted and
  // 4 for duplicates, and 1 and 2 together are worded as all events, so 6 reads as untrusted plus
  // duplicates.
  struct Case {
    int row;
    std::int32_t value;
    const char* summary;
  } cases[] = {
      {0, 17, "Visual and Audio Alert, Post 404 Status Code"},
      {0, 0, ""},
      {0, 0xFFF,
       "Visual and Audio Alert, Display 20 Most Recent Security Alerts, Send Security Alerts to Email, "
       "Send Alerts via SMS, Write to Application Log, Notify by NetSend Service, Add Untrusted IP "
       "Addresses to the Blocked List, Stop Web Services, Firewall, Post 404 Status Code, Enable cookie "
       "SQL Injection filter"},
      {1, 200, "200 Events"},
      {1, 0, "Unlimited"},
      {1, -3, "Unlimited"},
      {2, 3, "Collect All Events"},
      {2, 7, "Collect All Events, Collect Duplicates"},
      {2, 1, "Collect Only Trusted Events"},
      {2, 6, "Collect Only Untrusted Events, Collect Duplicates"},
      {2, 4, "Collect Duplicates"},
      {2, 0, ""},
  };
  for (const Case& c : cases) {
    m.OnIntrusionAttempt = c.row == 0 ? c.value : 0;
    m.MaxTrainingRecords = c.row == 1 ? c.value : 0;
    m.CollectTrainingRecords = c.row == 2 ? c.value : 0;
    // Starts with a text that is not empty, so that an empty summary proves the description was
    // written and not merely left alone.
    std::string text = "x";
    EXPECT_TRUE(m.GetPolicyDescription(c.row, text));
    EXPECT_EQ(text, c.summary) << c.row << " " << c.value;
  }
  std::string text = "x";
  // A row outside 0 to 2 is refused, and the text is cleared as well, so a caller that ignores the
  // result shows nothing stale.
  EXPECT_FALSE(m.GetPolicyDescription(3, text));
  EXPECT_EQ(text, "");
  text = "x";
  EXPECT_FALSE(m.GetPolicyName(-1, text));
  EXPECT_EQ(text, "");
  const char* names[] = {"Threat Management Options", "Training Duration", "Training Data"};
  for (int row = 0; row < 3; ++row) {
    EXPECT_TRUE(m.GetPolicyName(row, text));
    EXPECT_EQ(text, names[row]);
  }
}

// Loads from a server that has one stored value, so all the other numbers are the defaults the
// manager passes with its reads.
TEST_F(PolicyTest, LoadReadsTheRecordWithItsDefaults) {
  carriers = "Zeta;smtp.z;Alpha;smtp.a";
  // A stored -1 has to survive the load as it is, instead of being replaced by a default.
  values["/BASCount"] = _variant_t(std::int32_t{-1});
  CPolicyManager m(&local);
  EXPECT_EQ(m.MaxTrainingRecords, 0);
  EXPECT_EQ(m.CollectTrainingRecords, -1);
  m.Load();
  EXPECT_EQ(m.MaxTrainingRecords, 200);
  EXPECT_EQ(m.CollectTrainingRecords, 3);
  EXPECT_EQ(m.SecurityLogPolicy, 5);
  EXPECT_EQ(m.OnIntrusionAttempt, 17);
  EXPECT_EQ(m.NotifyFilter, 15);
  EXPECT_EQ(m.MultipartLimit, 10240u);
  EXPECT_TRUE(m.HTTPS_PCI);
  EXPECT_EQ(m.BASCount, -1);
  ASSERT_EQ(m.Carriers.size(), 2u);
  // The carriers arrive as name and mail server in turn, separated by semicolons. They keep the
  // server's order, because the stored carrier number is a position in this list.
  EXPECT_EQ(m.Carriers[1].name, "Alpha");
  std::vector<std::string> reads;
  for (const RecordedCall& c : state->calls)
    if (c.name == "GetConfigParam") reads.push_back(Render(c.received[1]));
  // Fixes the names and the order of the configuration reads; the policy values are read by
  // another call and are filtered out above.
  EXPECT_EQ(reads, (std::vector<std::string>{"SMTPServer", "FromEmail", "NotifyEmail", "PagerCarrier",
                                             "PagerNumber", "PagerSmtp", "PagerFromEmail", "BASCount",
                                             "BASTimeDiff", "BASLimit", "BASNotify", "NetSendNotify",
                                             "MultipartLimit", "HTTPS_PCI"}));
}

// --- UpdatePolicy ---------------------------------------------------------------

std::unique_ptr<PolicyChange> Change(int row, std::int64_t value) {
  auto c = std::make_unique<PolicyChange>();
  c->row = row;
  c->value = value;
  return c;
}

TEST_F(PolicyTest, UpdatingATrainingRowWritesResetsAndWarnsWhenRaisedWhileMonitoring) {
  struct Case {
    int mode;
    int previous;
    int value;
    // The warning is due when the mode is 1 and the new value is above the previous one: 300 over
    // 200 warns, while 200 and 100 do not, and neither does 300 in mode 2.
    bool warned;
  } cases[] = {{1, 200, 300, true}, {1, 200, 100, false}, {1, 200, 200, false}, {2, 200, 300, false}};
  for (const Case& c : cases) {
    values["/Mode"] = _variant_t(std::int32_t{c.mode});
    CPolicyManager m(&local);
    m.Load();
    // Normally set when the property pages are created; this test skips the pages and sets the
    // value the comparison needs.
    m.PreviousMaxTrainingRecords = c.previous;
    state->calls.clear();
    boxes.clear();
    EXPECT_EQ(m.UpdatePolicy(Change(1, c.value)), S_OK);
    // The second argument of the mode change is 1 when the value differs from the loaded 200, and
    // 0 when the same value is written again.
    const std::string reset = "ChangeEAMode " + std::to_string(c.mode) + (c.value != 200 ? " 1" : " 0");
    EXPECT_EQ(Calls(true),
              (std::vector<std::string>{"SetPolicyValue MaxTrainingRecords " + std::to_string(c.value),
                                        reset}));
    ASSERT_EQ(boxes.size(), c.warned ? 1u : 0u) << c.mode << " " << c.value;
    if (c.warned) {
      EXPECT_EQ(boxes[0].text,
                "For changes in Policy Settings to take effect, double click Quillmarch NX in Services, "
                "and switch Mode to Training.");
      EXPECT_EQ(boxes[0].caption, "Quillmarch NX");
      EXPECT_EQ(boxes[0].type & MB_ICONMASK, MB_ICONWARNING);
    }
    EXPECT_EQ(m.MaxTrainingRecords, c.value);
    // Removes what this round wrote, so the next manager loads the default of 200 again.
    values.erase("/MaxTrainingRecords");
  }
  CPolicyManager m(&local);
  m.Load();
  state->calls.clear();
  EXPECT_EQ(m.UpdatePolicy(Change(2, 5)), S_OK);
  EXPECT_EQ(Calls(true), (std::vector<std::string>{"SetPolicyValue CollectTrainingRecords 5",
                                                   "ChangeEAMode 2 1"}));
}

// Gives every field of the record its own value, so that two swapped fields would show in the
// expected calls.
TEST_F(PolicyTest, UpdatingThreatManagementWritesInOrderAndResetsWithoutRereading) {
  CPolicyManager m(&local);
  m.Load();
  auto c = Change(0, 0);
  c->settings = std::make_unique<ThreatManagementSettings>();
  ThreatManagementSettings& s = *c->settings;
  // 0x8A3 is the 2211 in the first expected write.
  s.flags = 0x8A3;
  s.NotifyFilter = 5;
  s.SMTPServer = "mail";
  s.FromEmail = "from@x";
  s.NotifyEmail = "to@x";
  s.PagerCarrier = 2;
  s.PagerNumber = "555";
  s.PagerSmtp = "psmtp";
  s.PagerFromEmail = "pfrom";
  s.BASCount = 3;
  s.BASTimeDiff = 60;
  s.BASLimit = 48;
  s.BASNotify = 1;
  s.NetSendNotify = "a;b";
  s.MultipartLimit = 512;
  s.HTTPS_PCI = false;
  state->calls.clear();
  EXPECT_EQ(m.UpdatePolicy(std::move(c)), S_OK);
  // The two policy values go first, the fourteen configuration values follow in a fixed order, and
  // the mode change closes the sequence so that the server switches with all the new values in
  // place. Its last argument is 0, unlike the 1 sent for a changed training row. A false flag is
  // sent as the number 0.
  EXPECT_EQ(Calls(true),
            (std::vector<std::string>{
                "SetPolicyValue OnIntrusionAttempt 2211", "SetPolicyValue NotifyFilter 5",
                "SetConfigParam Configuration SMTPServer mail", "SetConfigParam Configuration FromEmail from@x",
                "SetConfigParam Configuration NotifyEmail to@x", "SetConfigParam Configuration PagerCarrier 2",
                "SetConfigParam Configuration PagerNumber 555", "SetConfigParam Configuration PagerSmtp psmtp",
                "SetConfigParam Configuration PagerFromEmail pfrom", "SetConfigParam Configuration BASCount 3",
                "SetConfigParam Configuration BASTimeDiff 60", "SetConfigParam Configuration BASLimit 48",
                "SetConfigParam Configuration BASNotify 1", "SetConfigParam Configuration NetSendNotify a;b",
                "SetConfigParam Configuration MultipartLimit 512",
                "SetConfigParam Configuration HTTPS_PCI 0", "ChangeEAMode 2 0"}));
  // After the write the manager's own record holds the new values, so the rows can be drawn
  // without loading again.
  EXPECT_EQ(m.OnIntrusionAttempt, 0x8A3);
  EXPECT_EQ(m.NetSendNotify, "a;b");
  EXPECT_FALSE(m.HTTPS_PCI);
  EXPECT_TRUE(boxes.empty());
  // Row 0 without its record writes nothing but still rereads and resets.
  state->calls.clear();
  EXPECT_EQ(m.UpdatePolicy(Change(0, 0)), S_OK);
  EXPECT_EQ(Calls(true), std::vector<std::string>{"ChangeEAMode 2 0"});
}

// Two of the names fail, and the update must still try all the others. One box covers both
// failures.
TEST_F(PolicyTest, AFailedWriteIsShownOnceAndTheRestIsStillWritten) {
  CPolicyManager m(&local);
  m.Load();
  failing = {"SMTPServer", "PagerNumber"};
  auto c = Change(0, 0);
  c->settings = std::make_unique<ThreatManagementSettings>();
  state->calls.clear();
  EXPECT_EQ(m.UpdatePolicy(std::move(c)), E_FAIL);
  const auto calls = Calls(true);
  // Two policy values, fourteen configuration values and the mode change make 17, so neither
  // failure shortened the sequence.
  EXPECT_EQ(calls.size(), 17u);
  EXPECT_EQ(calls.back(), "ChangeEAMode 2 0");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Operation failed!");
  EXPECT_EQ(boxes[0].type & MB_ICONMASK, MB_ICONERROR);

  failing = {"MaxTrainingRecords"};
  boxes.clear();
  const HRESULT hr = m.UpdatePolicy(Change(1, 50));
  // For a training row the test demands a failure of any kind, not a particular code.
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(boxes.size(), 1u);
}

// Separates the two refusals: something that is no change at all gives S_FALSE, and a real change
// for a row that does not exist gives E_NOTIMPL.
TEST_F(PolicyTest, UpdateRefusesWhatIsNoChangeOfARow) {
  CPolicyManager m(&local);
  state->calls.clear();
  EXPECT_EQ(m.UpdatePolicy(std::unique_ptr<PolicyChange>()), S_FALSE);
  EXPECT_EQ(m.UpdatePolicy(Change(3, 1)), E_NOTIMPL);
  EXPECT_EQ(m.UpdatePolicy(Change(-1, 1)), E_NOTIMPL);
  // A param that no page posted is no change.
  PolicyChange stray;
  // The address of a real object is not enough. A param counts only if it is in the table of
  // posted changes, so the console cannot make the manager work on arbitrary memory.
  EXPECT_EQ(m.UpdatePolicy(reinterpret_cast<LPARAM>(&stray)), S_FALSE);
  EXPECT_EQ(m.UpdatePolicy(LPARAM{0}), S_FALSE);
  // The refusals end before the closing mode change too, so the server sees no write at all.
  EXPECT_TRUE(Calls(true).empty());
}

// Follows the ownership of a posted change. The post hands it to the table, the claim hands it to
// the receiver, and what is neither delivered nor claimed must be freed by the table.
TEST_F(PolicyTest, PostedChangesAreClaimedOnceAndFreedWhenNotDeliverable) {
  std::vector<LPARAM> params;
  const LONG_PTR handle = qm::mmc::CreateNotifyHandle([&](LPARAM p) { params.push_back(p); });
  EXPECT_EQ(PostPolicyChange(handle, Change(1, 7)), S_OK);
  ASSERT_EQ(params.size(), 1u);
  auto claimed = ClaimPolicyChange(params[0]);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->value, 7);
  // The first claim took the change out of the table, so a param delivered twice cannot lead to
  // two owners.
  EXPECT_FALSE(ClaimPolicyChange(params[0]));
  MMCFreeNotifyHandle(handle);
  // The handle is gone, so posting fails and the callback is not run; the number of collected
  // params stays at 1.
  EXPECT_TRUE(FAILED(PostPolicyChange(handle, Change(1, 8))));
  EXPECT_EQ(params.size(), 1u);
  // Posted and never claimed: discarded with the table.
  const LONG_PTR other = qm::mmc::CreateNotifyHandle([&](LPARAM p) { params.push_back(p); });
  EXPECT_EQ(PostPolicyChange(other, Change(2, 1)), S_OK);
  DiscardUnclaimedPolicyChanges();
  EXPECT_FALSE(ClaimPolicyChange(params.back()));
  MMCFreeNotifyHandle(other);
}

// --- CreatePropertyPages --------------------------------------------------------

TEST_F(PolicyTest, PagesOfEachRow) {
  CPolicyManager m(&local);
  m.Load();
  // Changed after the load, so the check further down shows that creating the pages remembers the
  // current value and not the loaded one.
  m.MaxTrainingRecords = 321;
  struct Case {
    int row;
    std::vector<std::string> titles;
    std::vector<int> templates;
  } cases[] = {
      {0, {"Notification", "Action"}, {IDD_ATTEMPT_NOTIFY, IDD_ATTEMPT_ACTION}},
      {1, {""}, {IDD_POLICY_DURATION}},  // not in administrator mode: no title
      {2, {""}, {IDD_POLICY_COLLECT}},
  };
  for (const Case& c : cases) {
    auto callback = qm::MakeComObject<RecordingSheetCallback>();
    const LONG_PTR handle = qm::mmc::CreateNotifyHandle([](LPARAM) {});
    int row = c.row;
    EXPECT_EQ(m.CreatePropertyPages(row, callback.get(), handle), S_OK);
    // The row is passed by reference and is set to -1 once the pages exist, which is why the loop
    // works on a copy of the case's row.
    EXPECT_EQ(row, -1);
    ASSERT_EQ(callback->pages.size(), c.titles.size());
    for (std::size_t i = 0; i < c.titles.size(); ++i) {
      EXPECT_EQ(callback->pages[i]->Title(), c.titles[i]);
      EXPECT_EQ(callback->pages[i]->Template().id, c.templates[i]);
      // The pages of a sheet share one handle, but the first alone frees it. Two owners would free
      // it twice, and none would leak it.
      EXPECT_EQ(callback->pages[i]->m_bOwnsHandle, i == 0);
    }
    // The recording callback does not take ownership, so the test deletes the pages, and with the
    // first one the handle goes as well.
    for (CSnapInPropertyPage* p : callback->pages) delete p;
    EXPECT_FALSE(qm::mmc::IsNotifyHandleLive(handle));
  }
  EXPECT_EQ(m.PreviousMaxTrainingRecords, 321);
  auto callback = qm::MakeComObject<RecordingSheetCallback>();
  int row = 3;
  EXPECT_EQ(m.CreatePropertyPages(row, callback.get(), 0), E_NOTIMPL);
  // A refused row is left as it was, since nothing has been opened for it.
  EXPECT_EQ(row, 3);
  // Pages the sheet refuses are freed here, with the handle they own.
  callback->refuseFrom = E_FAIL;
  const LONG_PTR handle = qm::mmc::CreateNotifyHandle([](LPARAM) {});
  row = 0;
  EXPECT_EQ(m.CreatePropertyPages(row, callback.get(), handle), E_FAIL);
  // After a failure the row keeps its value too, so the caller can try again.
  EXPECT_EQ(row, 0);
  EXPECT_FALSE(qm::mmc::IsNotifyHandleLive(handle));
}

// --- the row-0 sheet --------------------------------------------------------------

class ThreatSheet : public PolicyTest {
 protected:
  // Opens row 0's sheet for a server in this mode and packet-filter state.
  void Open(int protect, int mode, int pf) {
    values["/Protect"] = _variant_t(std::int32_t{protect});
    values["/Mode"] = _variant_t(std::int32_t{mode});
    pfStatus = pf;
    manager = std::make_unique<CPolicyManager>(&local);
    manager->Load();
    auto callback = qm::MakeComObject<RecordingSheetCallback>();
    handle = qm::mmc::CreateNotifyHandle([this](LPARAM p) { params.push_back(p); });
    int row = 0;
    ASSERT_EQ(manager->CreatePropertyPages(row, callback.get(), handle), S_OK);
    sheet = std::make_unique<qm::ui::PropertySheet>("");
    // The sheet takes ownership of the pages, so they are not deleted by hand as in the page test
    // above.
    for (CSnapInPropertyPage* p : callback->pages) sheet->AddPage(std::unique_ptr<qm::ui::PropertyPage>(p));
    ASSERT_TRUE(sheet->Create());
  }
  Dialog& Page(int index) {
    // Switches only when needed, as selecting a page is a user action of its own that lets the
    // page being left react.
    if (sheet->GetActiveIndex() != index) {
      EXPECT_TRUE(sheet->UserSelectPage(index));
    }
    return *sheet->GetPage(index);
  }
  bool Checked(int page, int id) { return Page(page).item<Button>(id)->GetCheck() == BST_CHECKED; }
  bool Enabled(int page, int id) { return Page(page).item<Button>(id)->enabled(); }
  // The one record the accepted sheet sent.
  std::unique_ptr<PolicyChange> Sent() {
    EXPECT_EQ(params.size(), 1u);
    if (params.empty()) return nullptr;
    return ClaimPolicyChange(params.back());
  }
  void TearDown() override {
    // The sheet goes first, while the manager and the list its handle posts into are still alive.
    // Left to the destructors, that list would be gone before the sheet.
    sheet.reset();
    PolicyTest::TearDown();
  }

  std::unique_ptr<CPolicyManager> manager;
  std::unique_ptr<qm::ui::PropertySheet> sheet;
  LONG_PTR handle = 0;
  std::vector<LPARAM> params;
};

// The notification page owns only some of the flags. The rest of the value has to pass through it
// unchanged, apart from the one bit it drops.
TEST_F(ThreatSheet, NotificationPageKeepsTheActionBitsAndTheCookieFilter) {
  values["/OnIntrusionAttempt"] = _variant_t(std::int32_t{0xFFF});
  Open(1, 1, 0);
  EXPECT_EQ(sheet->text(), "Threat Management Properties");
  EXPECT_EQ(Page(0).item<Button>(IDC_NOTIFY_EMAIL)->text(), "Send Security Alerts via E-mail");
  EXPECT_TRUE(Enabled(0, IDC_NOTIFY_EMAIL_SETTINGS));
  Page(0).item<Button>(IDC_NOTIFY_EMAIL)->UserClick();
  Page(0).item<Button>(IDC_NOTIFY_ALERT)->UserClick();
  EXPECT_FALSE(Enabled(0, IDC_NOTIFY_EMAIL_SETTINGS));
  EXPECT_TRUE(sheet->IsApplyEnabled());
  ASSERT_TRUE(sheet->UserOk());
  auto sent = Sent();
  ASSERT_TRUE(sent && sent->settings);
  EXPECT_EQ(sent->row, 0);
  // The two clicks clear 0x1 and 0x20. 0x400 goes without a click, since the page does not carry
  // it over, so 0xFFF - 0x421 = 0xBDE is sent.
  EXPECT_EQ(sent->settings->flags, 0xFFF & ~0x1 & ~0x20 & ~0x400);
  EXPECT_EQ(manager->UpdatePolicy(std::move(sent)), S_OK);
  EXPECT_EQ(Int("", "OnIntrusionAttempt"), 0xBDE);
}

TEST_F(ThreatSheet, ActionPageComposesItsBits) {
  // The four boxes stand for 0x4 (stop web), 0x8 (block), 0x10 (404) and 0x100 (firewall). In the
  // first case 0x8B3 loses 0x10 and gains 0x4, which gives 0x8A7. A locked box is unchecked and so
  // clears its bit: 0x9BF without 0x11C is 0x8A3. In the last case the click clears 0x8 and the
  // locked firewall clears 0x100, which leaves 0x14.
  struct Case {
    int protect, mode, pf;
    std::int32_t before;
    std::vector<int> clicks;
    std::int32_t after;
    std::vector<int> disabled;
  } cases[] = {
      // Protect mode: the four actions as the boxes say; 0x800 stays.
      {1, 1, 0, 0x8B3, {IDC_ACTION_404, IDC_ACTION_STOPWEB}, 0x8A7, {}},
      // Training: the four boxes open disabled and unchecked.
      {1, 2, 0, 0x9BF, {}, 0x8A3, {IDC_ACTION_STOPWEB, IDC_ACTION_BLOCK, IDC_ACTION_404, IDC_ACTION_FIREWALL}},
      // Monitoring inactive: locked too.
      {0, 1, 0, 0x11C, {}, 0x000, {IDC_ACTION_STOPWEB, IDC_ACTION_BLOCK, IDC_ACTION_404, IDC_ACTION_FIREWALL}},
      // No packet filter: only the firewall box is locked.
      {1, 1, 1, 0x11C, {IDC_ACTION_BLOCK}, 0x014, {IDC_ACTION_FIREWALL}},
  };
  for (const Case& c : cases) {
    // Every round sends one change, and Sent expects to find exactly one.
    params.clear();
    values["/OnIntrusionAttempt"] = _variant_t(std::int32_t{c.before});
    Open(c.protect, c.mode, c.pf);
    for (int id : {IDC_ACTION_STOPWEB, IDC_ACTION_BLOCK, IDC_ACTION_404, IDC_ACTION_FIREWALL}) {
      const bool locked = std::find(c.disabled.begin(), c.disabled.end(), id) != c.disabled.end();
      EXPECT_EQ(Enabled(1, id), !locked) << id;
      if (locked) {
        EXPECT_FALSE(Checked(1, id)) << id;
      }
    }
    EXPECT_EQ(Page(1).item<Button>(IDC_ACTION_FIREWALL)->text(), "Deny All Ports with Network IP Blocking");
    for (int id : c.clicks) Page(1).item<Button>(id)->UserClick();
    // The settings button follows the box it belongs to, including the case where the box is
    // locked and therefore unchecked.
    EXPECT_EQ(Enabled(1, IDC_ACTION_BLOCK_SETTINGS), Checked(1, IDC_ACTION_BLOCK));
    ASSERT_TRUE(sheet->UserOk());
    const auto sent = Sent();
    ASSERT_TRUE(sent && sent->settings);
    EXPECT_EQ(sent->settings->flags, c.after) << std::hex << c.before;
    // The old sheet is released before the next Open replaces the manager it was created from.
    sheet.reset();
  }
}

// These two controls do not enable Apply, yet OK must collect them all the same. Reading the pages
// only when the sheet is marked as changed would lose both.
TEST_F(ThreatSheet, MultipartAndHttpsAreTakenWithoutMarkingTheSheet) {
  Open(1, 1, 0);
  Page(1).item<Edit>(IDC_ACTION_MULTIPART)->UserType("77");
  Page(1).item<Button>(IDC_ACTION_HTTPS)->UserClick();
  EXPECT_FALSE(sheet->IsApplyEnabled());
  ASSERT_TRUE(sheet->UserOk());
  const auto sent = Sent();
  ASSERT_TRUE(sent && sent->settings);
  EXPECT_EQ(sent->settings->MultipartLimit, 77u);
  // The flag is on by default, so one click turns it off.
  EXPECT_FALSE(sent->settings->HTTPS_PCI);
}

// Changes made in the secondary dialogs do not mark the sheet either. The first half cancels the
// sheet and expects nothing to be sent; the second presses OK and expects the new addresses.
TEST_F(ThreatSheet, MailSettingsAloneAreSentOnOk) {
  Open(1, 1, 0);
  // Stored after the first Open, so it counts for the second one: with 0x20 set, the e-mail box
  // starts checked and its settings button can be clicked. The first sheet still works with the
  // default of 17, where the box starts unchecked and two clicks bring it back.
  values["/OnIntrusionAttempt"] = _variant_t(std::int32_t{0x20});
  ui.host.Script(IDD_EMAIL_SETTINGS, [](Dialog& d) {
    d.item<Edit>(IDC_MAIL_SMTP)->UserType("smtp.example");
    d.item<Edit>(IDC_MAIL_TO)->UserType("admin@example");
    d.item<Button>(IDOK)->UserClick();
  });
  Page(0).item<Button>(IDC_NOTIFY_EMAIL)->UserClick();
  Page(0).item<Button>(IDC_NOTIFY_EMAIL)->UserClick();
  sheet->UserCancel();
  EXPECT_TRUE(params.empty());
  Open(1, 1, 0);
  ui.host.Script(IDD_EMAIL_SETTINGS, [](Dialog& d) {
    d.item<Edit>(IDC_MAIL_SMTP)->UserType("smtp.example");
    d.item<Edit>(IDC_MAIL_TO)->UserType("admin@example");
    d.item<Button>(IDOK)->UserClick();
  });
  // The filter dialog is opened and cancelled, so the filter sent must still be the default of 15.
  ui.host.Script(IDD_NOTIFY_FILTER, [](Dialog& d) { d.item<Button>(IDCANCEL)->UserClick(); });
  Page(0).item<Button>(IDC_NOTIFY_EMAIL_SETTINGS)->UserClick();
  Page(0).item<Button>(IDC_NOTIFY_FILTER)->UserClick();
  EXPECT_FALSE(sheet->IsApplyEnabled());
  ASSERT_TRUE(sheet->UserOk());
  const auto sent = Sent();
  ASSERT_TRUE(sent && sent->settings);
  EXPECT_EQ(sent->settings->SMTPServer, "smtp.example");
  EXPECT_EQ(sent->settings->NotifyEmail, "admin@example");
  EXPECT_EQ(sent->settings->NotifyFilter, 15);
}

// --- Training pages ---------------------------------------------------------------

TEST_F(PolicyTest, TrainingDurationRefusesZeroAndFromTenThousand) {
  struct Case {
    const char* typed;
    bool accepted;
  } cases[] = {{"9999", true}, {"1", true},  {"0", false},     {"", false},
               {"abc", false}, {"-5", false}, {"20000", false}, {"10000", false}};
  for (const Case& c : cases) {
    std::vector<LPARAM> params;
    const LONG_PTR handle = qm::mmc::CreateNotifyHandle([&](LPARAM p) { params.push_back(p); });
    qm::ui::PropertySheet sheet("");
    // The raw pointer is kept for access to the controls; the sheet owns the page from the next
    // line on.
    auto* page = new CIDSItemPolicyLVPage(handle, true, "", 200);
    sheet.AddPage(std::unique_ptr<qm::ui::PropertyPage>(page));
    ASSERT_TRUE(sheet.Create());
    EXPECT_EQ(sheet.text(), "Policy Properties");
    EXPECT_EQ(page->item<Edit>(IDC_DURATION)->text(), "200");
    EXPECT_FALSE(sheet.IsApplyEnabled());
    boxes.clear();
    // Typed as the user types: 20000 must not lose a digit on the way.
    page->item<Edit>(IDC_DURATION)->SetText("");
    page->item<Edit>(IDC_DURATION)->UserType(c.typed);
    // The edit box must take the text as typed. If it cut 20000 to four digits, the page would
    // accept 2000 without a word.
    EXPECT_EQ(page->item<Edit>(IDC_DURATION)->text(), c.typed);
    EXPECT_EQ(sheet.UserOk(), c.accepted) << c.typed;
    ASSERT_EQ(params.size(), c.accepted ? 1u : 0u) << c.typed;
    // A refused OK shows one box, posts nothing and leaves the sheet open, which is why it is
    // cancelled further down.
    ASSERT_EQ(boxes.size(), c.accepted ? 0u : 1u);
    if (c.accepted) {
      EXPECT_EQ(ClaimPolicyChange(params[0])->value, std::stoi(c.typed));
    } else {
      EXPECT_EQ(boxes[0].text,
                "No more than 10000 records can be used for Training. Please designate a number <10000 "
                "and then click OK.");
      sheet.UserCancel();
    }
  }
  // A value over the limit set by program is refused too.
  const LONG_PTR handle = qm::mmc::CreateNotifyHandle([](LPARAM) {});
  qm::ui::PropertySheet sheet("");
  auto* page = new CIDSItemPolicyLVPage(handle, true, "", 10000);
  sheet.AddPage(std::unique_ptr<qm::ui::PropertyPage>(page));
  ASSERT_TRUE(sheet.Create());
  // Nothing was typed here, so the range is checked on OK and not only while the user edits.
  EXPECT_FALSE(sheet.UserOk());
}

// Starts from 5, that is 1 for trusted and 4 for duplicates. Clicking both boxes off leaves 0, and
// a change to 0 must be sent like any other.
TEST_F(PolicyTest, TrainingDataSendsItsBits) {
  std::vector<LPARAM> params;
  const LONG_PTR handle = qm::mmc::CreateNotifyHandle([&](LPARAM p) { params.push_back(p); });
  qm::ui::PropertySheet sheet("");
  auto* page = new CIDSItemPolicyChoicePage(handle, true, "Policy Settings", 5);
  sheet.AddPage(std::unique_ptr<qm::ui::PropertyPage>(page));
  ASSERT_TRUE(sheet.Create());
  EXPECT_EQ(page->item<Button>(IDC_COLLECT_TRUSTED)->GetCheck(), BST_CHECKED);
  EXPECT_EQ(page->item<Button>(IDC_COLLECT_UNTRUSTED)->GetCheck(), BST_UNCHECKED);
  page->item<Button>(IDC_COLLECT_TRUSTED)->UserClick();
  page->item<Button>(IDC_COLLECT_DUPLICATES)->UserClick();
  EXPECT_TRUE(sheet.IsApplyEnabled());
  ASSERT_TRUE(sheet.UserOk());
  ASSERT_EQ(params.size(), 1u);
  const auto sent = ClaimPolicyChange(params[0]);
  EXPECT_EQ(sent->row, 2);
  EXPECT_EQ(sent->value, 0);
}

// --- SwitchAttemptPolicy ----------------------------------------------------------

// The switch follows the directions it is given (the server's stored mode
// before and after), and the saved actions live on the server: a console
// started anew, or in another session, restores what another one saved.
TEST_F(PolicyTest, SwitchingFollowsTheServersStoredState) {
  CONNECTINFO alpha{"alpha", "", "", ""};
  CONNECTINFO beta{"beta", "", "", ""};
  auto put = [&](const std::string& machine, int value) {
    values[machine + "/OnIntrusionAttempt"] = _variant_t(std::int32_t{value});
  };
  auto onAttempt = [&](const std::string& machine) { return Int(machine, "OnIntrusionAttempt"); };
  put("alpha", 0xFFF);
  put("beta", 0x11C);

  // The same direction changes nothing.
  EXPECT_EQ(CPolicyManager(&alpha).SwitchAttemptPolicy(false, false), S_OK);
  EXPECT_EQ(CPolicyManager(&alpha).SwitchAttemptPolicy(true, true), S_OK);
  EXPECT_EQ(onAttempt("alpha"), 0xFFF);
  EXPECT_EQ(Int("alpha", "AttemptOld"), -999);
  // Towards blocking on a server never switched away from it: nothing saved,
  // nothing restored.
  EXPECT_EQ(CPolicyManager(&alpha).SwitchAttemptPolicy(true, false), S_OK);
  EXPECT_EQ(onAttempt("alpha"), 0xFFF);

  // Training: the actions go, the old value is kept on the server.
  EXPECT_EQ(CPolicyManager(&alpha).SwitchAttemptPolicy(false, true), S_OK);
  // 0xFFF & 0x2E3 = 0x2E3: the four blocking actions go, and 0x400 and 0x800 with them.
  EXPECT_EQ(onAttempt("alpha"), 0x2E3);
  EXPECT_EQ(Int("alpha", "AttemptOld"), 0xFFF);
  EXPECT_EQ(CPolicyManager(&beta).SwitchAttemptPolicy(false, true), S_OK);
  // The value 0x11C consists of the blocking actions alone, so nothing remains. The two servers
  // keep separate saved values.
  EXPECT_EQ(onAttempt("beta"), 0x000);
  EXPECT_EQ(Int("beta", "AttemptOld"), 0x11C);

  // Back to protect, by another manager than the one that switched away:
  // everything but e-mail and SMS from the saved value.
  put("alpha", 0x2E3 & ~0x20);
  EXPECT_EQ(CPolicyManager(&alpha).SwitchAttemptPolicy(true, false), S_OK);
  // The saved 0xFFF contributes 0xB9F. Of the two bits taken from the present value, 0x20 was
  // switched off in the line above the call and 0x40 is still on, so the result is 0xBDF.
  EXPECT_EQ(onAttempt("alpha"), 0xB9F | 0x40);
  put("beta", 0x60);
  EXPECT_EQ(CPolicyManager(&beta).SwitchAttemptPolicy(true, false), S_OK);
  // Both present bits are on, and the saved 0x11C has no others to drop, so the result is 0x17C.
  EXPECT_EQ(onAttempt("beta"), 0x11C | 0x60);
}

// A switch whose write failed must not count as done. The second attempt finds 0x1F still in place
// and writes 0x1F & 0x2E3 = 0x3.
TEST_F(PolicyTest, AFailedSwitchIsTriedAgain) {
  CONNECTINFO alpha{"alpha", "", "", ""};
  values["alpha/OnIntrusionAttempt"] = _variant_t(std::int32_t{0x1F});
  failing = {"OnIntrusionAttempt"};
  EXPECT_TRUE(FAILED(CPolicyManager(&alpha).SwitchAttemptPolicy(false, true)));
  failing.clear();
  EXPECT_EQ(CPolicyManager(&alpha).SwitchAttemptPolicy(false, true), S_OK);
  EXPECT_EQ(Int("alpha", "OnIntrusionAttempt"), 0x3);
}

// --- dialogs ---------------------------------------------------------------------

TEST_F(PolicyTest, BlockingDialogShowsClampsAndValidates) {
  // The limit is kept in hours and shown in days when it divides evenly: 48 becomes 2 days, while
  // 30 stays 30 hours. A limit of 0 means no release, so the box is off and the edit disabled.
  // Count and time are cut at 9999; a count of -1 is shown as 9999 too, but a negative time
  // appears as it is.
  struct Shown {
    std::int64_t count, timeDiff;
    std::int32_t limit;
    std::uint32_t notify;
    const char* countText;
    const char* timeText;
    const char* releaseText;
    bool unblock;
    int unit;  // 0 hours, 1 days
    bool releaseEnabled;
    const char* notifyText;
  } shown[] = {
      {5, 60, 48, 0, "5", "60", "2", true, 1, true, "no"},
      {5, 60, 30, 1, "5", "60", "30", true, 0, true, "yes"},
      {5, 60, 0, 0, "5", "60", "", false, 1, false, "no"},
      {10000, 10000, 24, 0, "9999", "9999", "1", true, 1, true, "no"},
      {-1, -5, 24, 0, "9999", "-5", "1", true, 1, true, "no"},
  };
  for (const Shown& s : shown) {
    // The dialog works through pointers, so it gets local copies and the table row stays available
    // for comparison.
    std::int64_t count = s.count, timeDiff = s.timeDiff;
    std::int32_t limit = s.limit;
    std::uint32_t notify = s.notify;
    ui.host.Script(IDD_AUTO_BLOCKING, [&](Dialog& d) {
      EXPECT_EQ(d.item<Edit>(IDC_BAS_COUNT)->text(), s.countText);
      EXPECT_EQ(d.item<Edit>(IDC_BAS_TIME)->text(), s.timeText);
      EXPECT_EQ(d.item<Edit>(IDC_BAS_RELEASE)->text(), s.releaseText);
      EXPECT_EQ(d.item<Button>(IDC_BAS_UNBLOCK)->GetCheck() == BST_CHECKED, s.unblock);
      EXPECT_EQ(d.item<ComboBox>(IDC_BAS_UNIT)->GetCurSel(), s.unit);
      EXPECT_EQ(d.item<Edit>(IDC_BAS_RELEASE)->enabled(), s.releaseEnabled);
      // The choice is hidden from the user but must still hold the right entry, because OK reads
      // the value back from it.
      EXPECT_FALSE(d.item<ComboBox>(IDC_BAS_NOTIFY)->visible());
      std::string text;
      d.item<ComboBox>(IDC_BAS_NOTIFY)->GetLBText(d.item<ComboBox>(IDC_BAS_NOTIFY)->GetCurSel(), text);
      EXPECT_EQ(text, s.notifyText);
      d.item<Button>(IDCANCEL)->UserClick();
    });
    EXPECT_EQ(CBASDialog(&count, &timeDiff, &limit, &notify).DoModal(), IDCANCEL);
    // Cancel leaves the caller's limit alone, even where the display had converted it to days.
    EXPECT_EQ(limit, s.limit);
  }

  // Days are multiplied by 24, so 2 days store 48. One million hours is the highest limit
  // accepted. With the release box off, the release text is ignored and 0 is stored, so 77 does no
  // harm there, but an empty text is an error when the box is on. An empty count and a negative
  // time are refused; zeros are allowed.
  struct Entered {
    const char* count;
    const char* timeDiff;
    bool unblock;
    const char* release;
    int unit;
    bool accepted;
    std::int32_t limit;
  } entered[] = {
      {"3", "60", true, "2", 1, true, 48},
      {"3", "60", true, "30", 0, true, 30},
      {"3", "60", true, "1000000", 0, true, 1000000},
      {"3", "60", true, "1000001", 0, false, 0},
      {"3", "60", false, "77", 0, true, 0},
      {"3", "60", true, "", 0, false, 0},
      {"", "60", false, "", 0, false, 0},
      {"3", "-1", false, "", 0, false, 0},
      {"0", "0", true, "0", 0, true, 0},
      {"9999", "9999", false, "", 0, true, 0},
  };
  for (const Entered& e : entered) {
    std::int64_t count = 1, timeDiff = 0;
    // A start value that none of the accepted rows produce, so a refused dialog can be seen to
    // have left it alone.
    std::int32_t limit = 5;
    std::uint32_t notify = 1;
    boxes.clear();
    ui.host.Script(IDD_AUTO_BLOCKING, [&](Dialog& d) {
      d.item<Edit>(IDC_BAS_COUNT)->SetText(e.count);
      d.item<Edit>(IDC_BAS_TIME)->SetText(e.timeDiff);
      // Clicks only when the box differs from the wanted state, since a click toggles it.
      if ((d.item<Button>(IDC_BAS_UNBLOCK)->GetCheck() == BST_CHECKED) != e.unblock)
        d.item<Button>(IDC_BAS_UNBLOCK)->UserClick();
      d.item<Edit>(IDC_BAS_RELEASE)->SetText(e.release);
      d.item<ComboBox>(IDC_BAS_UNIT)->UserSelect(e.unit);
      d.item<Button>(IDOK)->UserClick();
      // A refused OK leaves the dialog open. It has to be cancelled here, or DoModal would not
      // return.
      if (!d.IsEnded()) d.item<Button>(IDCANCEL)->UserClick();
    });
    const INT_PTR result = CBASDialog(&count, &timeDiff, &limit, &notify).DoModal();
    EXPECT_EQ(result, e.accepted ? IDOK : IDCANCEL) << e.count << " " << e.timeDiff << " " << e.release;
    if (e.accepted) {
      EXPECT_EQ(limit, e.limit) << e.release;
      EXPECT_EQ(count, std::stoll(e.count));
      // The hidden choice returned the value it was given.
      EXPECT_EQ(notify, 1u);
    } else {
      EXPECT_EQ(limit, 5);
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].text, "Please enter positive numeric value");
    }
  }
}

// Covers the list's text form in both directions, and then the dialog that edits it.
TEST_F(PolicyTest, MessengerListSplitsAndJoins) {
  // Names are trimmed at both ends and keep inner spaces. An empty piece between two separators is
  // skipped, but a piece of spaces only is not empty when it is split off, so it is kept and then
  // trimmed to an empty name.
  struct Split {
    const char* text;
    std::vector<std::string> rows;
  } splits[] = {
      {"alpha; beta;;gamma", {"alpha", "beta", "gamma"}},
      {";;alpha;", {"alpha"}},
      {"", {}},
      {";;;", {}},
      {"a;  ;b", {"a", "", "b"}},
      {" \tx y \t", {"x y"}},
  };
  for (const Split& s : splits) EXPECT_EQ(CNetSendDlg::Split(s.text), s.rows) << s.text;
  // Only neighbouring duplicates are merged: a, b, a stays as it is. The comparison respects case,
  // and empty names take part like any other, so two of them followed by x become ";x".
  struct Join {
    std::vector<std::string> rows;
    const char* text;
  } joins[] = {
      {{"a", "a", "b"}, "a;b"},
      {{"a", "b", "a"}, "a;b;a"},
      {{"a", "A"}, "a;A"},
      {{"", "", "x"}, ";x"},
      {{}, ""},
  };
  for (const Join& j : joins) EXPECT_EQ(CNetSendDlg::Join(j.rows), j.text);

  // Adding the last row's name again stores it once; a long name is cut.
  ui.pickers.computerAnswers = {std::string("gamma"), std::string(300, 'h'), std::nullopt};
  CNetSendDlg dialog;
  dialog.m_text = "alpha; beta;;gamma";
  ui.host.Script(IDD_NETSEND, [](Dialog& d) {
    ListView* list = d.item<ListView>(IDC_NETSEND_LIST);
    EXPECT_EQ(list->GetItemCount(), 3);
    EXPECT_EQ(list->GetColumn(0)->text, "Computer");
    d.item<Button>(IDC_NETSEND_ADD)->UserClick();
    d.item<Button>(IDC_NETSEND_ADD)->UserClick();
    d.item<Button>(IDC_NETSEND_ADD)->UserClick();  // cancelled
    // Three rows plus two accepted answers. The second gamma is a row of its own here and
    // disappears only when the rows are joined.
    EXPECT_EQ(list->GetItemCount(), 5);
    list->SetSelectionMark(0);
    d.item<Button>(IDC_NETSEND_REMOVE)->UserClick();
    d.item<Button>(IDOK)->UserClick();
  });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  // alpha was removed, the two gammas next to each other were merged into one, and the name of 300
  // characters was cut to 260.
  EXPECT_EQ(dialog.m_text, "beta;gamma;" + std::string(260, 'h'));
  EXPECT_EQ(ui.pickers.computerRequests.at(0).title, "Select Computer");

  CNetSendDlg cancelled;
  cancelled.m_text = "a;b";
  ui.host.Script(IDD_NETSEND, [](Dialog& d) {
    d.item<ListView>(IDC_NETSEND_LIST)->SetSelectionMark(0);
    d.item<Button>(IDC_NETSEND_REMOVE)->UserClick();
    d.item<Button>(IDCANCEL)->UserClick();
  });
  EXPECT_EQ(cancelled.DoModal(), IDCANCEL);
  // The rows were changed in the dialog, but the text is rebuilt on OK alone.
  EXPECT_EQ(cancelled.m_text, "a;b");
}

// The box shows the carriers sorted by name, while the number stored is the position in the
// server's list. The dialog has to translate between the two in both directions.
TEST_F(PolicyTest, PagerDialogKeepsTheCarriersListPosition) {
  std::vector<PagingCarrier> list(3);
  list[0].name = "Zeta";
  list[1].name = "Alpha";
  list[2].name = "Mid";
  // Sorted, the names are Alpha, Mid, Zeta at 0, 1, 2; in the list they are at 1, 2, 0. Picking
  // sorted entry 0 therefore stores 1, and picking 1 stores 2. A number past the end, such as 7,
  // selects the first carrier of the list, and -1 selects nothing and is stored again as -1.
  struct Case {
    std::int32_t carrier;
    const char* shown;  // "" nothing selected
    int pick;           // sorted index the user picks, -1 none
    std::int32_t stored;
  } cases[] = {
      {0, "Zeta", -1, 0}, {1, "Alpha", -1, 1}, {2, "Mid", 0, 1},
      {7, "Zeta", 1, 2},  {-1, "", -1, -1},
  };
  for (const Case& c : cases) {
    std::int32_t carrier = c.carrier;
    std::string number = "1", smtp = "s", from = "f";
    ui.host.Script(IDD_PAGER_SETTINGS, [&](Dialog& d) {
      ComboBox* combo = d.item<ComboBox>(IDC_PAGER_CARRIER);
      std::string text;
      combo->GetLBText(0, text);
      EXPECT_EQ(text, "Alpha");
      // Cleared so that the text of entry 0 cannot be mistaken for the selected one when nothing
      // is selected.
      text.clear();
      combo->GetLBText(combo->GetCurSel(), text);
      EXPECT_EQ(text, c.shown);
      if (c.pick >= 0) combo->UserSelect(c.pick);
      d.item<Edit>(IDC_PAGER_NUMBER)->UserType("555");
      d.item<Button>(IDOK)->UserClick();
    });
    EXPECT_EQ(CPagerDialog(&carrier, &number, &smtp, &from, &list).DoModal(), IDOK);
    EXPECT_EQ(carrier, c.stored) << c.carrier;
    EXPECT_EQ(number, "555");
  }
  std::vector<PagingCarrier> none;
  std::int32_t carrier = 0;
  std::string number, smtp, from;
  ui.host.Script(IDD_PAGER_SETTINGS, [](Dialog& d) { d.item<Button>(IDOK)->UserClick(); });
  EXPECT_EQ(CPagerDialog(&carrier, &number, &smtp, &from, &none).DoModal(), IDOK);
  // With no carriers there is nothing to select, so the old number is replaced by -1 instead of
  // pointing into an empty list.
  EXPECT_EQ(carrier, -1);
}

// The dialog knows four bits, and anything above them is dropped even without a click: 0x1F comes
// back as 0xF. In the second case the clicks toggle 0x1 off and 0x8 on, which turns 0x5 into 0xC.
TEST_F(PolicyTest, NotifyFilterKeepsItsFourBits) {
  struct Case {
    std::int32_t value;
    std::vector<int> clicks;
    std::int32_t result;
  } cases[] = {
      {0x1F, {}, 0xF},
      {0x5, {IDC_FILTER_RULES, IDC_FILTER_FREQUENCY}, 0xC},
      {0, {IDC_FILTER_BLOCKED}, 0x2},
  };
  for (const Case& c : cases) {
    CNotifyFilterDialog dialog(c.value);
    ui.host.Script(IDD_NOTIFY_FILTER, [&](Dialog& d) {
      EXPECT_EQ(d.item<Button>(IDC_FILTER_BEHAVIORAL)->GetCheck() == BST_CHECKED, (c.value & 4) != 0);
      for (int id : c.clicks) d.item<Button>(id)->UserClick();
      d.item<Button>(IDOK)->UserClick();
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    // The dialog holds its own copy of the value, and the result is read from the object after it
    // has closed.
    EXPECT_EQ(dialog.Value(), c.result);
  }
}

// The dialog gets pointers to the caller's strings and must leave them alone until OK.
TEST_F(PolicyTest, EmailDialogWritesOnlyOnOk) {
  std::string smtp = "s", from = "f", to = "t";
  ui.host.Script(IDD_EMAIL_SETTINGS, [](Dialog& d) {
    EXPECT_EQ(d.item<Edit>(IDC_MAIL_FROM)->text(), "f");
    d.item<Edit>(IDC_MAIL_FROM)->UserType("new");
    d.item<Button>(IDCANCEL)->UserClick();
  });
  EXPECT_EQ(CCEmailDialog(&smtp, &from, &to).DoModal(), IDCANCEL);
  EXPECT_EQ(from, "f");
  ui.host.Script(IDD_EMAIL_SETTINGS, [](Dialog& d) {
    d.item<Edit>(IDC_MAIL_FROM)->SetText("");
    d.item<Button>(IDOK)->UserClick();
  });
  EXPECT_EQ(CCEmailDialog(&smtp, &from, &to).DoModal(), IDOK);
  // An empty address is accepted and replaces the old one; the field that was not edited keeps its
  // text.
  EXPECT_EQ(from, "");
  EXPECT_EQ(to, "t");
}

}  // namespace
