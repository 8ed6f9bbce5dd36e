// The log-import dialog and the training-duration dialog against a
// recording administration server scripted with the import's status texts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/admin/recordset_ref.h"
#include "Common/admin/tests/admin_test_support.h"
#include "Common/admin/tests/fake_admin_server.h"
#include "Common/service/import_folders.h"
#include "console/ImportIISLog.h"
#include "platform/registry/registry.h"
#include "platform/ui/controls.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using admin_test::Answer;
using admin_test::FakeServerState;
using admin_test::RecordedCall;
using namespace IISLog;

// Turns a recorded argument into text so that whole calls can be compared as strings. A null BSTR
// gives an empty text, VT_I4 its decimal digits, and every other type gives "?", so an argument
// sent with an unexpected type shows up as a mismatch.
std::string Render(const VARIANT& v) {
  if (v.vt == VT_BSTR) return qm::Utf16ToUtf8(v.bstrVal ? v.bstrVal : u"");
  if (v.vt == VT_I4) return std::to_string(v.lVal);
  return "?";
}

// Builds the answer to GetStatusAddIISLog. The text goes in as it is, so a test that wants markup
// characters in it escapes them itself: "Done &amp; counted" here is expected as "Done & counted"
// in the dialog.
std::string Status(int running, int simulate, int processed, const std::string& text) {
  return "<RunningState>" + std::to_string(running) + "</RunningState><Simulate>" +
         std::to_string(simulate) + "</Simulate><Processed>" + std::to_string(processed) +
         "</Processed><Status>" + text + "</Status>";
}
const std::string kIdle = Status(0, 0, 0, "Idle");

// The handlers capture this and read the fixture's fields when a call arrives, not when they are
// installed. A test therefore changes the server by assigning records, size, mode, refuse or
// statuses, even from inside a script while the dialog is open.
class ImportDialog : public admin_test::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    // Policies other than the training limit answer with the second argument of the call itself,
    // so the client gets back the value it passed in.
    state->handlers["GetPolicyValue"] = [this](const RecordedCall& c) {
      const std::string name = Render(c.received[0]);
      if (name == "MaxTrainingRecords") return Answer{S_OK, _variant_t(size)};
      return Answer{S_OK, c.received[1]};
    };
    // Stores the new limit in size, so a later GetPolicyValue answers with it; the change-size
    // test relies on this to see 500 after saving.
    state->handlers["SetPolicyValue"] = [this](const RecordedCall& c) {
      if (Render(c.received[0]) == "MaxTrainingRecords") size = c.received[1].lVal;
      return Answer{};
    };
    // Here the parameter's name is the second argument and the echoed value the third, one place
    // later than in GetPolicyValue.
    state->handlers["GetConfigParam"] = [this](const RecordedCall& c) {
      if (Render(c.received[1]) == "Mode") return Answer{S_OK, _variant_t(mode)};
      return Answer{S_OK, c.received[2]};
    };
    // Only the first argument changes the mode. The second has no effect here, but it is recorded
    // and appears in Changes().
    state->handlers["ChangeEAMode"] = [this](const RecordedCall& c) {
      mode = c.received[0].lVal;
      return Answer{};
    };
    // The training database. A negative records makes the call fail, which the dialog shows as a
    // count of -1; otherwise the answer has one row for each record, so 10 gives rows with the IDs
    // 0 to 9.
    state->handlers["GetVectorRS"] = [this](const RecordedCall&) {
      if (records < 0) return Answer{E_FAIL, {}};
      qm::db::RecordsetValue value;
      value.columns = {{"ID", "", "", qm::db::adInteger}};
      for (int i = 0; i < records; ++i) value.rows.push_back({qm::db::DbValue::Integer(i)});
      auto rs = std::make_shared<qm::db::Recordset>();
      rs->OpenValue(std::move(value));
      IDispatch* object = nullptr;
      EXPECT_EQ(qm::db::MakeRecordsetDispatch(rs, &object), S_OK);
      // The fields are set directly, so the variant takes over the reference held in object and
      // releases it when cleared. Assigning the pointer through the wrapper would add a second
      // reference that nothing here gives back.
      _variant_t v;
      v.vt = VT_DISPATCH;
      v.pdispVal = object;
      return Answer{S_OK, v};
    };
    state->handlers["AddIISLog"] = [this](const RecordedCall&) {
      return Answer{refuse ? E_ACCESSDENIED : S_OK, {}};
    };
    // Takes one status from the queue for each poll while more than one is left, then repeats the
    // last. With counts 5, 40 and 77 queued, the polls see 5, 40, 77, 77 and so on. An empty queue
    // answers idle.
    state->handlers["GetStatusAddIISLog"] = [this](const RecordedCall&) {
      if (!statuses.empty() && statuses.size() > 1) {
        std::string s = statuses.front();
        statuses.pop_front();
        return Answer{S_OK, _variant_t(s.c_str())};
      }
      return Answer{S_OK, _variant_t(statuses.empty() ? kIdle.c_str() : statuses.front().c_str())};
    };
    CONNECTINFO info;
    info.machine = "localhost";
    ASSERT_EQ(client.GetAdminConfig(&info), S_OK);
    // The handlers are installed before the client connects, and whatever was recorded while
    // connecting is dropped here, so a test sees only the calls it causes itself.
    state->calls.clear();
  }

  // The calls that change the server, in order, with their arguments.
  std::vector<std::string> Changes() const {
    // Calls that only read, such as the status poll, are left out, so the number of polls does not
    // affect a comparison. A new call that changes the server must be added to this filter or the
    // tests will not notice it. In the resulting lines "AddIISLog 1" is a calculation and
    // "AddIISLog 0" an import.
    std::vector<std::string> out;
    for (const RecordedCall& c : state->calls) {
      if (c.name != "AddIISLog" && c.name != "StopAddIISLog" && c.name != "ChangeEAMode" &&
          c.name != "SetPolicyValue")
        continue;
      std::string line = c.name;
      for (const _variant_t& v : c.received) line += " " + Render(v);
      out.push_back(line);
    }
    return out;
  }
  static std::string Text(qm::ui::Dialog& d, int id) { return d.child(id)->text(); }
  static bool Enabled(qm::ui::Dialog& d, int id) { return d.child(id)->enabled(); }
  // Moves the loop's clock on by exactly one poll interval, so a running poll timer comes due once
  // without any real waiting.
  void Tick() { ui.loop.AdvanceTime(std::chrono::milliseconds(kPollMs)); }
  // Runs the dialog with a script.
  void Run(std::function<void(CImportIISLog&)> script, CIDSAdminConfig* admin = nullptr) {
    // A null admin means the fixture's client, so this helper cannot open the dialog without one;
    // the test for that case builds its dialog itself.
    CImportIISLog dlg(admin ? admin : &client);
    ui.host.Script(IDD_IMPORT_IIS_LOG, [&](qm::ui::Dialog& d) {
      script(static_cast<CImportIISLog&>(d));
      // DoModal returns only when the dialog has ended, so it is closed here unless the script has
      // already done so. A script that ends the dialog itself must do it with IDCANCEL, the result
      // expected below.
      if (!d.IsEnded()) d.Item<qm::ui::Button>(IDCANCEL)->UserClick();
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  }

  std::shared_ptr<FakeServerState> state = std::make_shared<FakeServerState>();
  // Built from state, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  admin_test::FakeActivation activation{state};
  CIDSAdminConfig client;
  qm::ui::testing::UiTestEnvironment ui;
  // Refers to the list inside ui and must follow it. Clearing boxes clears the recorded message
  // boxes themselves.
  std::vector<qm::ui::MessageBoxRequest>& boxes = ui.pickers.messageBoxes;
  int records = 10;
  int size = 200;
  // 2 is training and 1 is monitoring; an import started in mode 1 first asks whether to switch.
  int mode = 2;
  bool refuse = false;  // the service refuses every folder
  // Each poll takes the front; the last one stays.
  std::deque<std::string> statuses;
};

// The number of events to add is the limit less the count, 200 - 10 = 190. The server is idle at
// opening, so no poll timer is started.
TEST_F(ImportDialog, OpensIdleWithCountsAndDefaultFolder) {
  Run([&](CImportIISLog& d) {
    EXPECT_EQ(Text(d, IDC_EVENTS_IN_DB), "10");
    EXPECT_EQ(Text(d, IDC_DB_SIZE), "200");
    EXPECT_EQ(Text(d, IDC_EVENTS_TO_ADD), "190");
    EXPECT_EQ(Text(d, IDC_LOG_FOLDER), "/var/log/apache2");
    EXPECT_EQ(Text(d, IDOK), "Start import");
    EXPECT_EQ(Text(d, IDC_CALCULATE), "Calculate");
    EXPECT_EQ(Text(d, IDCANCEL), "Close");
    EXPECT_EQ(Text(d, IDC_IMPORT_STATUS), "Idle");
    EXPECT_FALSE(d.PollTimerRunning());
  });
}

// 200 - 250 would be -50; the dialog shows 0 instead.
TEST_F(ImportDialog, EventsToAddNeverNegative) {
  records = 250;
  Run([&](CImportIISLog& d) { EXPECT_EQ(Text(d, IDC_EVENTS_TO_ADD), "0"); });
}

TEST_F(ImportDialog, CalculationRunsPollsAndEndsWithRefreshedCounts) {
  Run([&](CImportIISLog& d) {
    // Queued only once the dialog is open, because opening it reads a status too and would use up
    // the first entry.
    statuses = {Status(1, 1, 5, "Counting a.log"), Status(1, 1, 40, "Counting b.log"),
                Status(0, 1, 77, "Done &amp; counted")};
    d.Item<qm::ui::Button>(IDC_CALCULATE)->UserClick();
    EXPECT_EQ(Changes(), std::vector<std::string>{"AddIISLog 1 /var/log/apache2"});
    EXPECT_EQ(Text(d, IDC_CALCULATE), "Stop Calculate");
    EXPECT_FALSE(Enabled(d, IDOK));
    EXPECT_FALSE(Enabled(d, IDC_CHANGE_SIZE));
    EXPECT_TRUE(Enabled(d, IDC_BROWSE_FOLDER));
    EXPECT_EQ(Text(d, IDCANCEL), "Hide");
    // The count 5 is there before any Tick: the click itself reads the first status, and the timer
    // brings the later ones.
    EXPECT_EQ(Text(d, IDC_EVENTS_IN_LOG), "5");
    EXPECT_TRUE(d.PollTimerRunning());
    // Changed in the middle of the run; the 30 expected at the end shows that the database count
    // is read again when the calculation finishes.
    records = 30;  // the server trained meanwhile
    Tick();
    EXPECT_EQ(Text(d, IDC_EVENTS_IN_LOG), "40");
    EXPECT_EQ(Text(d, IDC_IMPORT_STATUS), "Counting b.log");
    Tick();
    EXPECT_FALSE(d.PollTimerRunning());
    EXPECT_EQ(Text(d, IDC_CALCULATE), "Calculate");
    EXPECT_EQ(Text(d, IDCANCEL), "Close");
    EXPECT_TRUE(Enabled(d, IDOK));
    EXPECT_EQ(Text(d, IDC_EVENTS_IN_LOG), "77");
    EXPECT_EQ(Text(d, IDC_IMPORT_STATUS), "Done & counted");
    EXPECT_EQ(Text(d, IDC_EVENTS_IN_DB), "30");
    // An import status afterwards keeps the calculation's count.
    statuses = {Status(0, 0, 3, "Idle")};
    Tick();
    d.Item<qm::ui::Button>(IDC_CALCULATE)->UserClick();
    EXPECT_EQ(Text(d, IDC_EVENTS_IN_LOG), "77");
  });
}

TEST_F(ImportDialog, OpeningWhileImportingShowsStopAndPolls) {
  statuses = {Status(1, 0, 12, "Importing"), Status(1, 0, 12, "Importing")};
  Run([&](CImportIISLog& d) {
    EXPECT_EQ(Text(d, IDOK), "Stop import");
    EXPECT_FALSE(Enabled(d, IDC_CALCULATE));
    EXPECT_FALSE(Enabled(d, IDC_BROWSE_FOLDER));
    EXPECT_FALSE(Enabled(d, IDC_CHANGE_SIZE));
    EXPECT_TRUE(Enabled(d, IDOK));
    EXPECT_EQ(Text(d, IDCANCEL), "Hide");
    EXPECT_TRUE(d.PollTimerRunning());
    // The status says 12 processed, but with Simulate 0 the field for events in the log stays
    // empty.
    EXPECT_EQ(Text(d, IDC_EVENTS_IN_LOG), "");  // not a calculation
    // The server is made idle before the click because the timer and the button text are checked
    // right after it, with no Tick in between.
    statuses = {kIdle};
    d.Item<qm::ui::Button>(IDOK)->UserClick();
    EXPECT_EQ(Changes(), std::vector<std::string>{"StopAddIISLog"});
    EXPECT_FALSE(d.PollTimerRunning());
    EXPECT_EQ(Text(d, IDOK), "Start import");
  });
}

// Cancel on a running import only closes the dialog. The absence of StopAddIISLog from the changes
// shows that the run goes on at the server.
TEST_F(ImportDialog, ClosingLeavesTheRunAndStopsPolling) {
  statuses = {Status(1, 0, 1, "Importing")};
  Run([&](CImportIISLog& d) {
    EXPECT_TRUE(d.PollTimerRunning());
    d.Item<qm::ui::Button>(IDCANCEL)->UserClick();
    EXPECT_FALSE(d.PollTimerRunning());
  });
  EXPECT_TRUE(Changes().empty());
}

// The import is refused once the count reaches the limit: 200 of 200 is refused and 199 of 200 is
// not. A count of -1 means unknown and does not block the import.
TEST_F(ImportDialog, FullDatabaseRefusedUnknownCountNever) {
  struct Case {
    int records;  // -1: the count cannot be read after opening
    int size;
    bool refused;
  } cases[] = {{200, 200, true}, {201, 200, true}, {199, 200, false}, {-1, 200, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    // The unknown case has to open with a readable count, since a count that fails at opening
    // disables the buttons. The 300 is also above the limit of 200, so the import can start only
    // if the later -1 has replaced it.
    records = c.records < 0 ? 300 : c.records;
    size = c.size;
    // All cases share one fixture, so the calls and boxes of the case before must be dropped.
    state->calls.clear();
    boxes.clear();
    Run([&](CImportIISLog& d) {
      if (c.records < 0) {
        records = -1;
        d.UpdateTrainingData();
        EXPECT_EQ(d.EventsInDatabase(), -1);
      }
      d.Item<qm::ui::Button>(IDOK)->UserClick();
    });
    if (c.refused) {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].caption, "Quillmarch NX");
      EXPECT_EQ(boxes[0].type, MB_ICONWARNING);
      // The literal is split after \x9C because a hex escape takes in every hex digit that
      // follows, and the C of "Change" is one.
      EXPECT_NE(boxes[0].text.find("click \xE2\x80\x9C" "Change\xE2\x80\x9D in"), std::string::npos);
      EXPECT_TRUE(Changes().empty());
    } else {
      EXPECT_TRUE(boxes.empty());
      EXPECT_EQ(Changes(), std::vector<std::string>{"AddIISLog 0 /var/log/apache2"});
    }
  }
}

// The service's log import folders: one folder of the test's own.
std::string AllowOneLogFolder() {
  // Needs QUILLMARCH_ROOT in the environment. The result of mkdir is not checked, so a folder that
  // already exists does no harm.
  const std::string folder = std::string(std::getenv("QUILLMARCH_ROOT")) + "/weblogs";
  ::mkdir(folder.c_str(), 0700);
  // A REG_MULTI_SZ ends each string with a null and the list with one more. Both are part of data,
  // so data.size() counts them: a path of 10 characters is stored as 12 bytes.
  const std::string data = folder + '\0' + '\0';
  qm::registry::RegKey key;
  EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration",
                       KEY_ALL_ACCESS),
            ERROR_SUCCESS);
  EXPECT_EQ(key.SetValue(kLogImportFoldersValue, REG_MULTI_SZ, data.data(), data.size()),
            ERROR_SUCCESS);
  return folder;
}

// Only Yes goes on, switching the mode first and then starting the import. No and Cancel both
// leave the server untouched and the mode at 1.
TEST_F(ImportDialog, MonitoringModeAsksBeforeImport) {
  const std::string folder = AllowOneLogFolder();
  struct Case {
    int answer;
    std::vector<std::string> changes;
  } cases[] = {
      {IDYES, {"ChangeEAMode 2 1", "AddIISLog 0 " + folder}},
      {IDNO, {}},
      {IDCANCEL, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Set again for each case, because the Yes case leaves the mode at 2 and the next one would
    // then not be asked.
    mode = 1;
    state->calls.clear();
    boxes.clear();
    ui.pickers.messageBoxAnswers = {c.answer};
    ui.pickers.folderAnswers = {folder};
    Run([&](CImportIISLog& d) {
      d.Item<qm::ui::Button>(IDC_BROWSE_FOLDER)->UserClick();
      d.Item<qm::ui::Button>(IDOK)->UserClick();
    });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].type, MB_YESNOCANCEL | MB_ICONWARNING);
    EXPECT_EQ(Changes(), c.changes);
    EXPECT_EQ(mode, c.answer == IDYES ? 2 : 1);
  }
}

// A folder the service refuses: the reason is shown, nothing is polled, and
// a server in monitoring mode is not switched to training for it. Browsing
// starts in a folder the service reads.
TEST_F(ImportDialog, RefusedFolderIsExplainedAndSwitchesNothing) {
  const std::string allowed = AllowOneLogFolder();
  const std::string outside = std::string(std::getenv("QUILLMARCH_ROOT")) + "/elsewhere";
  ::mkdir(outside.c_str(), 0700);
  const std::string reason = "The service does not read logs from " + outside +
                             ": choose a folder inside one of its log import folders (setting "
                             "LogImportFolders).";
  refuse = true;
  mode = 1;
  ui.pickers.folderAnswers = {outside};
  Run([&](CImportIISLog& d) {
    d.Item<qm::ui::Button>(IDC_BROWSE_FOLDER)->UserClick();
    d.Item<qm::ui::Button>(IDC_CALCULATE)->UserClick();
    EXPECT_EQ(Text(d, IDC_IMPORT_STATUS), reason);
    EXPECT_EQ(Text(d, IDC_CALCULATE), "Calculate");
    EXPECT_FALSE(d.PollTimerRunning());
    d.Item<qm::ui::Button>(IDOK)->UserClick();
    EXPECT_EQ(Text(d, IDC_IMPORT_STATUS), reason);
    EXPECT_FALSE(d.PollTimerRunning());
  });
  EXPECT_TRUE(boxes.empty());  // not even asked to switch
  // Only the calculation reached the server. The import was turned down before the question and
  // before the switch, so neither ChangeEAMode nor "AddIISLog 0" appears.
  EXPECT_EQ(Changes(), std::vector<std::string>{"AddIISLog 1 " + outside});
  EXPECT_EQ(mode, 1);
  ASSERT_EQ(ui.pickers.folderRequests.size(), 1u);
  EXPECT_EQ(ui.pickers.folderRequests[0].initialDir, allowed);
}

// A refusal the console could not foresee (the service's own folders
// differ): the server goes back to the mode it was in.
TEST_F(ImportDialog, ARefusalAfterTheSwitchSwitchesBack) {
  // The folder is in the setting the console reads, so the import passes that check, the question
  // is answered with Yes and the mode goes to 2. Only then does AddIISLog fail, and the mode must
  // return to 1.
  const std::string allowed = AllowOneLogFolder();
  refuse = true;
  mode = 1;
  ui.pickers.folderAnswers = {allowed};
  ui.pickers.messageBoxAnswers = {IDYES};
  Run([&](CImportIISLog& d) {
    d.Item<qm::ui::Button>(IDC_BROWSE_FOLDER)->UserClick();
    d.Item<qm::ui::Button>(IDOK)->UserClick();
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the text begins with this sentence.
    EXPECT_EQ(Text(d, IDC_IMPORT_STATUS).rfind("The service does not read logs from " + allowed, 0),
              0u);
    EXPECT_EQ(Text(d, IDOK), "Start import");
  });
  EXPECT_EQ(Changes(), (std::vector<std::string>{"ChangeEAMode 2 1", "AddIISLog 0 " + allowed,
                                                 "ChangeEAMode 1 1"}));
  EXPECT_EQ(mode, 1);
}

TEST_F(ImportDialog, NoClientDisablesEverything) {
  // Built directly because Run would replace the null with the fixture's client. The dialog must
  // still open and be closable, and must make no server call.
  CImportIISLog dlg(nullptr);
  ui.host.Script(IDD_IMPORT_IIS_LOG, [&](qm::ui::Dialog& d) {
    EXPECT_EQ(Text(d, IDC_IMPORT_STATUS), "Error: m_pComp=NULL");
    for (int id : {IDC_CALCULATE, IDOK, IDC_CHANGE_SIZE, IDC_BROWSE_FOLDER})
      EXPECT_FALSE(Enabled(d, id)) << id;
    EXPECT_TRUE(Enabled(d, IDCANCEL));
    d.Item<qm::ui::Button>(IDCANCEL)->UserClick();
  });
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  EXPECT_TRUE(state->calls.empty());
}

// The count already fails while the dialog opens, so everything that could start work is disabled.
// This differs from a count lost later, after which the import button still works.
TEST_F(ImportDialog, UnreadableCountDisablesActions) {
  records = -1;
  Run([&](CImportIISLog& d) {
    EXPECT_EQ(Text(d, IDC_IMPORT_STATUS), "Error while getting access to Trainig DataBase");
    EXPECT_EQ(Text(d, IDC_EVENTS_IN_DB), "-1");
    for (int id : {IDC_CALCULATE, IDOK, IDC_CHANGE_SIZE, IDC_BROWSE_FOLDER})
      EXPECT_FALSE(Enabled(d, id)) << id;
  });
  EXPECT_TRUE(Changes().empty());
}

TEST_F(ImportDialog, BrowseTakesTheChosenFolder) {
  // The empty first answer stands for a cancelled folder picker, which must leave the shown folder
  // as it was; the second answer replaces it.
  ui.pickers.folderAnswers = {std::nullopt, std::string("/srv/logs")};
  Run([&](CImportIISLog& d) {
    d.Item<qm::ui::Button>(IDC_BROWSE_FOLDER)->UserClick();
    EXPECT_EQ(Text(d, IDC_LOG_FOLDER), "/var/log/apache2");
    d.Item<qm::ui::Button>(IDC_BROWSE_FOLDER)->UserClick();
    EXPECT_EQ(Text(d, IDC_LOG_FOLDER), "/srv/logs");
    d.Item<qm::ui::Button>(IDC_CALCULATE)->UserClick();
  });
  ASSERT_EQ(ui.pickers.folderRequests.size(), 2u);
  EXPECT_EQ(ui.pickers.folderRequests[0].title, "Choose location of IIS logs");
  EXPECT_EQ(ui.pickers.folderRequests[0].flags, 0x51u);
  EXPECT_EQ(Changes(), std::vector<std::string>{"AddIISLog 1 /srv/logs"});
}

TEST_F(ImportDialog, ChangeSizeSetsLimitResetsAndRefreshes) {
  // Two scripts are queued for the same dialog and used in order: the first click on the change
  // button saves 500, the second is cancelled.
  ui.host.Script(IDD_TRAINING_DURATION, [](qm::ui::Dialog& d) {
    EXPECT_EQ(d.child(IDC_TRAINING_EVENTS)->text(), "200");
    d.Item<qm::ui::Edit>(IDC_TRAINING_EVENTS)->UserType("500");
    d.Item<qm::ui::Button>(IDOK)->UserClick();
  });
  ui.host.Script(IDD_TRAINING_DURATION,
                 [](qm::ui::Dialog& d) { d.Item<qm::ui::Button>(IDCANCEL)->UserClick(); });
  Run([&](CImportIISLog& d) {
    d.Item<qm::ui::Button>(IDC_CHANGE_SIZE)->UserClick();
    EXPECT_EQ(Text(d, IDC_DB_SIZE), "500");
    // The new limit less the unchanged count, 500 - 10 = 490.
    EXPECT_EQ(Text(d, IDC_EVENTS_TO_ADD), "490");
    d.Item<qm::ui::Button>(IDC_CHANGE_SIZE)->UserClick();
  });
  // Saving stores the limit first and then sends the mode, although the server is already in mode
  // 2. The cancelled second dialog adds nothing, so the pair appears once.
  EXPECT_EQ(Changes(), (std::vector<std::string>{"SetPolicyValue MaxTrainingRecords 500",
                                                 "ChangeEAMode 2 1"}));
}

// An entry must lie between 1 and 9999 and be no smaller than the size given to the dialog. The
// range comes first: "0" with a given size of 10 breaks both rules and gets the range text, as
// does "abc", which is no number.
TEST(TrainingDuration, EntriesAcceptedAndRefused) {
  struct Case {
    std::string entry;
    std::uint32_t given;
    const char* refusal;  // start of the box's text; null: accepted
  } cases[] = {
      {"0", 10, "No more than 10000"},
      {"1", 0, nullptr},
      {"9999", 200, nullptr},
      {"10000", 200, "No more than 10000"},
      {"20000", 200, "No more than 10000"},  // typed whole, not cut to 2000
      {"abc", 200, "No more than 10000"},
      {"150", 200, "The number you have entered is smaller"},
      {"200", 200, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    qm::ui::testing::UiTestEnvironment ui;
    CTrainigDuration dlg(c.given);
    ui.host.Script(IDD_TRAINING_DURATION, [&](qm::ui::Dialog& d) {
      auto* edit = d.Item<qm::ui::Edit>(IDC_TRAINING_EVENTS);
      // Five characters let "20000" in whole. With a limit of four it would become 2000, which is
      // in range and above 200, and would be accepted by mistake.
      EXPECT_EQ(edit->GetLimitText(), 5);
      edit->SetText("");
      edit->UserType(c.entry);
      d.Item<qm::ui::Button>(IDOK)->UserClick();
    });
    const INT_PTR result = dlg.DoModal();
    if (c.refusal) {
      EXPECT_EQ(result, IDCANCEL);  // the dialog stayed open
      ASSERT_EQ(ui.pickers.messageBoxes.size(), 1u);
      EXPECT_EQ(ui.pickers.messageBoxes[0].text.rfind(c.refusal, 0), 0u);
      EXPECT_EQ(ui.pickers.messageBoxes[0].caption, "Quillmarch NX");
      EXPECT_EQ(ui.pickers.messageBoxes[0].type, MB_ICONINFORMATION);
      // A refused entry must not reach the result, so Size() still gives the value passed to the
      // constructor.
      EXPECT_EQ(dlg.Size(), c.given);
    } else {
      EXPECT_EQ(result, IDOK);
      EXPECT_TRUE(ui.pickers.messageBoxes.empty());
      EXPECT_EQ(dlg.Size(), std::stoul(c.entry));
    }
  }
}

TEST(TrainingDuration, SecondRefusalTextIsExact) {
  qm::ui::testing::UiTestEnvironment ui;
  CTrainigDuration dlg(300);
  ui.host.Script(IDD_TRAINING_DURATION, [&](qm::ui::Dialog& d) {
    // 299 is one below the given 300, the nearest entry that is in range but too small. The whole
    // text is compared here, where the table above checks only how it begins.
    d.Item<qm::ui::Edit>(IDC_TRAINING_EVENTS)->SetText("299");
    d.Item<qm::ui::Button>(IDOK)->UserClick();
  });
  dlg.DoModal();
  ASSERT_EQ(ui.pickers.messageBoxes.size(), 1u);
  EXPECT_EQ(ui.pickers.messageBoxes[0].text,
            "The number you have entered is smaller than the total of the Events currently in the "
            "Training Database and the Events to be Added.  Please increase the number so that it "
            "is equal or greater to the sum of these and click Ok.");
}

}  // namespace
