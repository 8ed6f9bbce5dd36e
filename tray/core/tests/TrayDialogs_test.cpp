/*
 * Runs the tray's dialogs without a screen, from an incoming notice to the text in the controls.
 * DispatchNotice hands a notice to the manager, whose posts go through the poster to the views,
 * and tests pump the loop before they look at the dialogs. Clicks and typing go through the
 * controls' User methods, and message box answers must be queued before the click that asks. The
 * service calls recorded by the fake remote are then compared with the expected ones. Steps within
 * a test share the manager, so table cases close their dialog or build on the previous one.
 */
#include "tray/core/TrayDialogs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/message_loop.h"
#include "platform/ui/resources.h"
#include "platform/ui/testing/scripted_host.h"
#include "tray/core/DialogTrayViews.h"
#include "tray/core/TrayListener.h"
#include "tray/core/tests/tray_fakes.h"

namespace {

using qm::ui::Button;
using qm::ui::ComboBox;
using qm::ui::Edit;
using qm::ui::ListBox;
using qm::ui::ListView;
using qm::ui::Static;

// Only the time varies, so tests tell records apart by it: Record("10:00") appears in the details
// as "Time: 10:00".
std::string Record(const std::string& time) {
  return "<Time>" + time + "</Time><ClientHost>198.51.100.7</ClientHost><Target>/x.asp</Target>";
}

// Keeps the requests in the order they came, so a refresh with a balloon can be told from one
// without.
struct FakeShell : tray::TrayShell {
  std::vector<std::string> seen;
  void ShowIcon() override { seen.push_back("icon only"); }
  void RefreshIcon(bool balloon) override { seen.push_back(balloon ? "icon+balloon" : "icon"); }
  tray::LRESULT OnTrayNotification(tray::WPARAM, tray::LPARAM) override { return 1; }
  void LaunchConsole() override { seen.push_back("console"); }
  void Shutdown() override { seen.push_back("shutdown"); }
};

// Makes up each cell from its position and stores no rows: row 42, column 1 reads "r42c1".
struct FakePages : tray::LogPageCache {
  std::int64_t total = 500;
  std::vector<std::pair<std::int64_t, std::int64_t>> hints;
  int* made;
  // The counter belongs to the fixture, so the count survives the caches themselves.
  explicit FakePages(int* counter) : made(counter) { ++*made; }
  void InsertColumns(ListView& list) override {
    list.InsertColumn(0, "Time", LVCFMT_LEFT, 100);
    list.InsertColumn(1, "Client", LVCFMT_LEFT, 100);
  }
  std::int64_t GetTotalRecords() override { return total; }
  HRESULT CacheHint(std::int64_t first, std::int64_t last) override {
    hints.emplace_back(first, last);
    return S_OK;
  }
  std::string CellText(std::int64_t row, int column) override {
    return "r" + std::to_string(row) + "c" + std::to_string(column);
  }
};

// The tray's GUI side, headless: the loop, the scripted host and pickers,
// the listener window, the views, and the manager posting into them.
struct Tray : ::testing::Test {
  // The order of these members matters. The views are built from the manager, the shell and the
  // window's handle, so those come first and are destroyed after the views; the UI environment
  // comes before them all.
  qm::ui::testing::UiTestEnvironment ui;
  FakeSystem system;
  FakeRemote remote;
  tray::UiTrayPoster poster;
  CTrayIconManager manager{"BOX1", system, remote, poster};
  FakeShell shell;
  std::unique_ptr<tray::TrayListener> listener;
  qm::ui::MessageWindow window{[](UINT, WPARAM, LPARAM) -> LRESULT { return 0; }};
  int cachesMade = 0;
  tray::DialogTrayViews views{manager, shell, window.hwnd(),
                              [this] { return std::make_unique<FakePages>(&cachesMade); }};

  Tray() {
    // Created here and not at its declaration because it takes the views, which are constructed
    // after that member.
    listener = std::make_unique<tray::TrayListener>(manager, views, system);
    // Joins the two ends: what the manager posts comes back through this function, and the views
    // get the listener along with the addressed window.
    poster.SetDeliver([this](tray::TrayWindow to, const tray::TrayMessage& m) { views.Deliver(*listener, to, m); });
  }
  ~Tray() override {
    // Delivery is cut first so that nothing posted during teardown reaches the views. The dialogs
    // then close, and the loop runs once more for work that closing left behind, while the manager
    // and views still exist.
    poster.SetDeliver(nullptr);
    views.CloseAll();
    ui.loop.RunPending();
  }
  void Pump() {
    // Several rounds, so that messages posted while others are being handled get their turn too.
    for (int i = 0; i < 5; ++i) ui.loop.RunPending();
  }
  // Looks the dialog up on each call, because cancelling it and dispatching another alert opens a
  // new one. Callers pump first.
  tray::CIISAdminDialog& Alert() {
    EXPECT_NE(views.AlertDialog(), nullptr);
    return *views.AlertDialog();
  }
  std::string StatusText() { return Alert().Item<Static>(tray::IDC_STATUS)->text(); }
  std::string ButtonText() { return Alert().Item<Button>(IDOK)->text(); }
};

TEST_F(Tray, AlertDialogOpensAccordingToTheWebServerAndProtect) {
  struct Case {
    // States 1 and 3 offer the start action, state 4 the stop action. The row with E_FAIL expects
    // the same as its S_OK twin.
    DWORD state;
    HRESULT stateResult;
    // Travels as the notice's value field. With 1, both the action list and the run button are
    // disabled.
    std::int32_t protect;
    // The trusted button needs a single server as well as a web server that isn't running: rows
    // one and three differ only in this flag, and only the first enables the button.
    bool single;
    int action;
    const char* label;
    const char* status;
    bool trusted;
    bool runEnabled;
  };
  const Case cases[] = {
      {1, S_OK, 0, true, 0, "Start IIS", tray::text::kIISStoppedHint, true, true},
      {3, S_OK, 0, true, 0, "Start IIS", tray::text::kIISStoppedHint, true, true},
      {1, S_OK, 0, false, 0, "Start IIS", tray::text::kIISStoppedHint, false, true},
      {4, S_OK, 0, true, 1, "Stop IIS", tray::text::kStopHint, false, true},
      {4, E_FAIL, 0, true, 1, "Stop IIS", tray::text::kStopHint, false, true},
      {4, S_OK, 1, true, 1, "Stop IIS", tray::text::kStopHint, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.state << " " << c.protect << " " << c.single);
    system.localState = c.state;
    system.localStateResult = c.stateResult;
    system.singleServer = c.single;
    manager.DispatchNotice({"BOX1", 6, Record("10:00"), false, c.protect, ""});
    Pump();
    EXPECT_EQ(Alert().SelectedAction(), c.action);
    EXPECT_EQ(ButtonText(), c.label);
    EXPECT_EQ(StatusText(), c.status);
    EXPECT_EQ(Alert().Item<Button>(tray::IDC_TRUSTED)->enabled(), c.trusted);
    EXPECT_EQ(Alert().Item<Button>(IDOK)->enabled(), c.runEnabled);
    EXPECT_EQ(Alert().Item<ComboBox>(tray::IDC_ACTION)->enabled(), c.runEnabled);
    EXPECT_NE(Alert().Item<Edit>(tray::IDC_DETAILS)->text().find("Time: 10:00"), std::string::npos);
    EXPECT_EQ(Alert().Item<Edit>(tray::IDC_TARGET_TEXT)->text(), "/x.asp");
    // Without closing, the next alert would refresh this dialog instead of opening one that reads
    // the new state. Closing also clears the manager's open flag.
    Alert().UserCancel();
    Pump();
    EXPECT_EQ(views.AlertDialog(), nullptr);
    EXPECT_FALSE(manager.Read().alertDialogOpen);
  }
}

TEST_F(Tray, SecondAlertRefreshesTheOpenDialog) {
  manager.DispatchNotice({"BOX1", 6, Record("10:00"), false, 0, ""});
  Pump();
  tray::CIISAdminDialog* first = views.AlertDialog();
  manager.DispatchNotice({"BOX1", 9, Record("10:05"), false, 0, "web2"});
  Pump();
  EXPECT_EQ(views.AlertDialog(), first);
  // The alert that opens the dialog brings a balloon; the one that arrives while it is open
  // refreshes the icon alone.
  EXPECT_EQ(shell.seen, (std::vector<std::string>{"icon+balloon", "icon"}));
  // rfind with position 0 can match only at the start, so the details must begin with the new
  // record.
  EXPECT_EQ(Alert().Item<Edit>(tray::IDC_DETAILS)->text().rfind("Server Name: web2\r\nTime: 10:05", 0), 0u);
  // The local computer and web2, which was named in the second notice's last field.
  EXPECT_EQ(Alert().Item<ComboBox>(tray::IDC_TARGET_COMPUTER)->GetCount(), 2);
}

TEST_F(Tray, IISActionsWithTheirTexts) {
  struct Case {
    // Position in the action list: 0 starts, 1 stops, 2 restarts. The remote call takes 1 for
    // start and 0 for stop, so a restart is OperateService(0) followed by OperateService(1).
    int action;
    bool fails;  // the service refuses the first call
    const char* status;
    // After a success the list moves to the opposite action, so a stop offers start. After a
    // failure the chosen action stays selected for another try.
    int nextAction;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {1, false, tray::text::kStopped, 0, {"OperateService(0)"}},
      {0, false, tray::text::kRestarted, 1, {"OperateService(1)"}},
      {2, false, tray::text::kRestarted, 1, {"OperateService(0)", "OperateService(1)"}},
      {1, true, tray::text::kCouldNotStop, 1, {"OperateService(0)"}},
      {2, true, tray::text::kCouldNotStop, 2, {"OperateService(0)"}},  // no start after a failed stop
      {0, true, tray::text::kCouldNotStart, 0, {"OperateService(1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // A failure set for one case would otherwise still be in force in the next.
    remote.failures.clear();
    manager.DispatchNotice({"BOX1", 6, Record("10:00"), false, 0, ""});
    Pump();
    Alert().Item<ComboBox>(tray::IDC_ACTION)->UserSelect(c.action);
    EXPECT_EQ(ButtonText(), c.action == 0 ? "Start IIS" : c.action == 1 ? "Stop IIS" : "Restart IIS");
    // Take also empties the record, so only the calls made by the click below are compared.
    remote.Take();
    if (c.fails) remote.failures["OperateService"] = E_FAIL;
    ui.pickers.messageBoxAnswers = {IDYES};  // stop and restart ask first
    Alert().Item<Button>(IDOK)->UserClick();
    // Start asks nothing and leaves its answer unused; it must not answer a question in a later
    // case.
    ui.pickers.messageBoxAnswers.clear();
    std::vector<std::string> calls;
    // A recorded line is the target, a space and the call. Cutting after the first space leaves,
    // for example, "OperateService(1)".
    for (const std::string& line : remote.Take()) calls.push_back(line.substr(line.find(' ') + 1));
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(StatusText(), c.status);
    EXPECT_EQ(Alert().SelectedAction(), c.nextAction);
    Alert().UserCancel();
    Pump();
  }
  // Refused: the service's own words.
  remote.failures["OperateService"] = E_ACCESSDENIED;
  manager.DispatchNotice({"BOX1", 6, Record("10:00"), false, 0, ""});
  Pump();
  ui.pickers.messageBoxAnswers = {IDYES};
  Alert().Item<Button>(IDOK)->UserClick();
  EXPECT_EQ(StatusText(), "Access is denied.");
}

// Stop and Restart take the site down: the operator is asked first, with No
// as the default; No leaves everything as it was. Start asks nothing.
TEST_F(Tray, StopAndRestartAskFirst) {
  struct Case {
    int action;
    // Start is paired with No, and its call still goes out, which shows that no answer was
    // consulted.
    int answer;
    const char* question;  // "" when none is asked
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {1, IDNO, tray::text::kAskStop, {}},
      {1, IDYES, tray::text::kAskStop, {"OperateService(0)"}},
      {2, IDNO, tray::text::kAskRestart, {}},
      {2, IDYES, tray::text::kAskRestart, {"OperateService(0)", "OperateService(1)"}},
      {0, IDNO, "", {"OperateService(1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.action << " " << c.answer);
    manager.DispatchNotice({"BOX1", 6, Record("10:00"), false, 0, ""});
    Pump();
    Alert().Item<ComboBox>(tray::IDC_ACTION)->UserSelect(c.action);
    // Kept to show that answering No changes neither the status text nor the selected action.
    const std::string statusBefore = StatusText();
    remote.Take();
    // Cleared so that the count of one below covers this click alone.
    ui.pickers.messageBoxes.clear();
    ui.pickers.messageBoxAnswers = {c.answer};
    Alert().Item<Button>(IDOK)->UserClick();
    std::vector<std::string> calls;
    for (const std::string& line : remote.Take()) calls.push_back(line.substr(line.find(' ') + 1));
    EXPECT_EQ(calls, c.calls);
    if (*c.question == '\0') {
      EXPECT_TRUE(ui.pickers.messageBoxes.empty());
    } else {
      ASSERT_EQ(ui.pickers.messageBoxes.size(), 1u);
      const auto& box = ui.pickers.messageBoxes[0];
      // The question is a format text into which the target computer's name is set.
      EXPECT_EQ(box.text, qm::ui::FormatString(c.question, {"BOX1"}));
      EXPECT_EQ(box.caption, "Quillmarch NX");
      EXPECT_EQ(box.type, static_cast<UINT>(MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2));
      if (c.answer == IDNO) {
        EXPECT_EQ(StatusText(), statusBefore);
        EXPECT_EQ(Alert().SelectedAction(), c.action);
      }
    }
    ui.pickers.messageBoxAnswers.clear();
    Alert().UserCancel();
    Pump();
  }
}

TEST_F(Tray, StoppingStartsANewRun) {
  manager.DispatchNotice({"BOX1", 6, Record("9:00"), false, 0, ""});
  manager.DispatchNotice({"BOX1", 6, Record("9:30"), false, 0, ""});
  Pump();
  // The first time belongs to the earliest alert of the run: 9:30 came later and doesn't replace
  // 9:00.
  EXPECT_EQ(Alert().Item<Static>(tray::IDC_FIRST_TIME)->text(), "9:00");
  ui.pickers.messageBoxAnswers = {IDYES};
  Alert().Item<Button>(IDOK)->UserClick();  // stop
  // A successful stop ends the run and empties its first time, so the alert at 10:00 counts as the
  // start of the next one.
  EXPECT_EQ(Alert().Item<Static>(tray::IDC_FIRST_TIME)->text(), "");
  manager.DispatchNotice({"BOX1", 6, Record("10:00"), false, 0, ""});
  Pump();
  EXPECT_NE(Alert().Item<Edit>(tray::IDC_DETAILS)->text().find("Most Recent Un-reviewed Alert: 10:00"),
            std::string::npos);
}

TEST_F(Tray, TargetChangeReadsThatComputersState) {
  manager.DispatchNotice({"BOX1", 9, Record("1"), false, 0, "web2"});
  Pump();
  // This is the state reported for the computer picked in the list, separate from the local state
  // that decides how the dialog opens.
  remote.state = 1;
  Alert().Item<ComboBox>(tray::IDC_TARGET_COMPUTER)->UserSelect(1);
  // Picking a computer shows the same texts as finishing an action there: state 1 reads as
  // stopped, state 4 as restarted.
  EXPECT_EQ(StatusText(), tray::text::kStopped);
  EXPECT_EQ(ButtonText(), "Start IIS");
  remote.state = 4;
  Alert().Item<ComboBox>(tray::IDC_TARGET_COMPUTER)->UserSelect(0);
  EXPECT_EQ(StatusText(), tray::text::kRestarted);
  EXPECT_EQ(ButtonText(), "Stop IIS");
  // An unreachable computer leaves the texts alone.
  remote.failures["GetServiceStatus"] = static_cast<HRESULT>(0x800706BA);
  Alert().Item<ComboBox>(tray::IDC_TARGET_COMPUTER)->UserSelect(1);
  EXPECT_EQ(StatusText(), tray::text::kRestarted);
}

TEST_F(Tray, AnotherComputerAsksForALoginOnce) {
  manager.DispatchNotice({"BOX1", 9, Record("1"), false, 0, "web2"});
  Pump();
  Alert().Item<ComboBox>(tray::IDC_TARGET_COMPUTER)->UserSelect(1);
  // Drops whatever the selection itself called, so the empty record below speaks for the click
  // alone.
  remote.Take();
  Alert().Item<Button>(IDOK)->UserClick();
  ASSERT_NE(views.Login(), nullptr);
  EXPECT_TRUE(remote.Take().empty());  // nothing until the login ends
  EXPECT_EQ(views.Login()->text(), "Connect to web2 as:");
  views.Login()->Item<Edit>(tray::IDC_LOGIN_USER)->UserType("ops");
  views.Login()->Item<Edit>(tray::IDC_LOGIN_PASSWORD)->UserType("pw");
  views.Login()->UserPressEnter();
  Pump();
  EXPECT_EQ(views.Login(), nullptr);
  // The action held back by the login goes out once it closes, to web2 and with the typed account
  // in brackets.
  EXPECT_EQ(remote.Take(), (std::vector<std::string>{"Vettor.IDSAdmin@web2[ops/pw] OperateService(1)"}));
  ui.pickers.messageBoxAnswers = {IDYES};  // stopping asks first
  Alert().Item<Button>(IDOK)->UserClick();  // no second login
  EXPECT_EQ(views.Login(), nullptr);
  // The account is remembered for web2, so the stop goes out at once as a single call.
  EXPECT_EQ(remote.Take().size(), 1u);

  // A wrong password clears the account; Cancel still calls, as this machine.
  remote.failures["OperateService"] = E_ACCESSDENIED;
  // The stop succeeded, so the dialog now offers start, which asks nothing, and the refusal comes
  // back for the remembered account.
  Alert().Item<Button>(IDOK)->UserClick();
  // The next click must succeed, and its call must be the only one left in the record.
  remote.failures.clear();
  remote.Take();
  Alert().Item<Button>(IDOK)->UserClick();
  ASSERT_NE(views.Login(), nullptr);
  views.Login()->UserCancel();
  Pump();
  const auto calls = remote.Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].find("[ops"), std::string::npos);
}

// Button 212 is as big as its picture and its frame, so the picture (its
// caption drawn in) is never shrunk or cut; without a picture it keeps the
// template's size.
TEST_F(Tray, TheTrustedButtonTakesItsPicturesSize) {
  system.localState = 1;
  manager.DispatchNotice({"BOX1", 6, Record("1"), false, 0, ""});
  Pump();
  // Measured before any picture is registered. The dialog is then closed, because the comparison
  // needs one opened with the picture in place.
  const RECT plain = Alert().Item<Button>(tray::IDC_TRUSTED)->rect();
  EXPECT_GT(plain.width(), 0);
  Alert().UserCancel();
  Pump();

  ASSERT_TRUE(qm::ui::RegisterImage("rmapp", "213", {231, 28, std::vector<std::uint32_t>(231 * 28, 0xFF00FF00u)}));
  manager.DispatchNotice({"BOX1", 6, Record("2"), false, 0, ""});
  Pump();
  const RECT fitted = Alert().Item<Button>(tray::IDC_TRUSTED)->rect();
  EXPECT_EQ(fitted.left, plain.left);
  EXPECT_EQ(fitted.top, plain.top);
  // The frame adds 8 in each direction: a picture of 231 by 28 gives a button of 239 by 36. The
  // top left corner stays put, so the button grows to the right and downwards.
  EXPECT_EQ(fitted.width(), 231 + 8);
  EXPECT_EQ(fitted.height(), 28 + 8);
}

TEST_F(Tray, AcknowledgeAndClassify) {
  // The tail lies outside the tags. It must turn up in the training call, which shows that the
  // record is passed on whole and not rebuilt from its fields.
  const std::string record = Record("1") + "#tail";
  system.localState = 1;
  manager.DispatchNotice({"BOX1", 6, record, false, 0, ""});
  Pump();
  ASSERT_TRUE(Alert().Item<Button>(tray::IDC_TRUSTED)->enabled());
  // Button 212 is drawn with the program's bitmap 213.
  const auto bitmap = qm::ui::BitmapResource(Alert().Item<Button>(tray::IDC_TRUSTED)->GetBitmap());
  ASSERT_TRUE(bitmap.has_value());
  EXPECT_EQ(bitmap->id, tray::IDB_TRUSTED);
  EXPECT_EQ(bitmap->module, "rmapp");
  ui.pickers.messageBoxAnswers = {IDNO};
  Alert().Item<Button>(tray::IDC_TRUSTED)->UserClick();
  EXPECT_TRUE(remote.Take().empty());
  // Yes answers the question, and OK closes the message that reports the result.
  ui.pickers.messageBoxAnswers = {IDYES, IDOK};
  Alert().Item<Button>(tray::IDC_TRUSTED)->UserClick();
  EXPECT_EQ(remote.Take(),
            (std::vector<std::string>{"Vettor.EFSDataAccessor@ Add2TrainDb(" + record + ",0)"}));
  // One box from the refused try and two from the accepted one.
  ASSERT_EQ(ui.pickers.messageBoxes.size(), 3u);
  EXPECT_EQ(ui.pickers.messageBoxes[2].text, "Trusted event has been added to training database");
  Alert().Item<Button>(tray::IDC_ACKNOWLEDGE)->UserClick();
  Pump();
  EXPECT_EQ(ui.pickers.messageBoxes.back().text, "Security Alert Acknowledged.");
  EXPECT_EQ(ui.pickers.messageBoxes.back().caption, "Quillmarch NX");
  EXPECT_EQ(views.AlertDialog(), nullptr);
  // Acknowledging closes the dialog and also marks the next alert as the start of a new run.
  EXPECT_TRUE(manager.Read().newRun);
}

TEST_F(Tray, RecentAlertsKeepTheNewestTwenty) {
  // The records are numbered 0 to 24 and all dispatched before the loop runs, so a single list
  // takes them all.
  for (int i = 0; i < 25; ++i) manager.DispatchNotice({"BOX1", 3, Record(std::to_string(i)), false, 0, ""});
  Pump();
  ASSERT_NE(views.RecentAlerts(), nullptr);
  ListBox* list = views.RecentAlerts()->Item<ListBox>(tray::IDC_RECENT_LIST);
  ASSERT_EQ(list->GetCount(), 20);
  std::string first;
  std::string last;
  list->GetText(0, first);
  list->GetText(19, last);
  // The newest is on top. Of 25 records the five oldest, 0 to 4, are gone, which leaves 5 in the
  // last row.
  EXPECT_EQ(first.rfind("Time: 24 |", 0), 0u);
  EXPECT_EQ(last.rfind("Time: 5 |", 0), 0u);
  views.RecentAlerts()->UserPressEnter();
  Pump();
  EXPECT_FALSE(manager.Read().recentAlertsOpen);
  manager.DispatchNotice({"BOX1", 3, Record("new"), false, 0, ""});
  Pump();
  ASSERT_NE(views.RecentAlerts(), nullptr);
  // Closing the list forgets its contents: the next alert stands alone instead of joining the
  // earlier twenty.
  EXPECT_EQ(views.RecentAlerts()->Item<ListBox>(tray::IDC_RECENT_LIST)->GetCount(), 1);
}

TEST_F(Tray, AttentionShowsTheMovedDatabase) {
  manager.DispatchNotice({"BOX1", 2, "WEB3", false, 0, ""});
  Pump();
  ASSERT_NE(views.Attention(), nullptr);
  // The notice's text is the machine's name, which the message shows in quotes.
  EXPECT_NE(views.Attention()->Item<Static>(tray::IDC_ATTENTION_TEXT)->text().find("machine \"WEB3\""),
            std::string::npos);
  views.Attention()->UserPressEnter();
  Pump();
  EXPECT_EQ(views.Attention(), nullptr);
}

TEST_F(Tray, ImportStatusesOneRowPerComputerNewestFirst) {
  // The steps build on each other: the dialog stays open, and each row lists all that should be
  // showing by then.
  struct Step {
    // The first colon separates computer from status, so "web3:a:b" gives web3 and "a:b". A text
    // with no colon, or with nothing before it, changes no row. Names match without regard to
    // case: "WEB1:done" replaces the row of web1 and moves it to the top.
    const char* status;
    std::vector<std::string> rows;  // "computer=status" top down
  };
  const Step steps[] = {
      {"web1:started", {"web1=started"}},
      {"web2:10%", {"web2=10%", "web1=started"}},
      {"WEB1:done", {"WEB1=done", "web2=10%"}},
      {"nocolon", {"WEB1=done", "web2=10%"}},
      {":leading", {"WEB1=done", "web2=10%"}},
      {"web3:a:b", {"web3=a:b", "WEB1=done", "web2=10%"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.status);
    manager.DispatchNotice({"BOX1", 4, s.status, false, 0, ""});
    Pump();
    ASSERT_NE(views.ImportStatus(), nullptr);
    ListView* list = views.ImportStatus()->Item<ListView>(tray::IDC_IMPORT_LIST);
    std::vector<std::string> rows;
    for (int r = 0; r < list->GetItemCount(); ++r) rows.push_back(list->GetItemText(r, 0) + "=" + list->GetItemText(r, 1));
    EXPECT_EQ(rows, s.rows);
  }
  ListView* list = views.ImportStatus()->Item<ListView>(tray::IDC_IMPORT_LIST);
  EXPECT_EQ(list->GetColumn(0)->text, "Computer");
  EXPECT_EQ(list->GetColumn(1)->width, 1000);
  views.ImportStatus()->UserPressEnter();
  Pump();
  manager.DispatchNotice({"BOX1", 7, "web9:x", false, 0, "WEB9"});
  Pump();
  ASSERT_NE(views.ImportStatus(), nullptr);
  // The rows went with the closed dialog, so only the new computer is listed.
  EXPECT_EQ(views.ImportStatus()->Item<ListView>(tray::IDC_IMPORT_LIST)->GetItemCount(), 1);
}

TEST_F(Tray, AlertLogPagesThroughItsCache) {
  // Handed straight to the listener and not posted, so the dialog is there without pumping.
  listener->HandleMessage({tray::kCommand, tray::kCmdShowLog, 0, ""});
  ASSERT_NE(views.Log(), nullptr);
  ListView* list = views.Log()->Item<ListView>(tray::IDC_LOG_LIST);
  EXPECT_EQ(list->GetItemCount(), 500);
  EXPECT_EQ(list->GetColumnCount(), 2);
  // The list asks the cache for the text of a cell when it is needed; the row number goes through
  // unchanged.
  EXPECT_EQ(list->GetItemText(42, 1), "r42c1");
  EXPECT_EQ(list->GetExtendedStyle() & LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  list->UserCacheHint(100, 150);
  // Asked again while open: a fresh cache, the same count.
  listener->HandleMessage({tray::kCommand, tray::kCmdShowLog, 0, ""});
  // Each show-log command makes its own cache, so two commands make two.
  EXPECT_EQ(cachesMade, 2);
  EXPECT_EQ(views.Log()->Item<ListView>(tray::IDC_LOG_LIST)->GetItemCount(), 500);
  views.Log()->UserCancel();
  Pump();
  EXPECT_EQ(views.Log(), nullptr);
}

TEST_F(Tray, AboutOnceThenActivated) {
  listener->HandleMessage({tray::kCommand, tray::kCmdAbout, 0, ""});
  ASSERT_NE(views.About(), nullptr);
  tray::CAboutDialog* about = views.About();
  // The version and date the console's About box shows too (one source).
  EXPECT_EQ(about->Item<Edit>(tray::IDC_ABOUT_TEXT)->text().rfind("Quillmarch NX Version: 2.0.1.0    Date: 03/25/2011\n\n", 0),
            0u);
  listener->HandleMessage({tray::kCommand, tray::kCmdAbout, 0, ""});
  // The second request finds the open box and brings it forward. The activation count of one comes
  // from that request, as opening the box doesn't add to it.
  EXPECT_EQ(views.About(), about);
  EXPECT_EQ(ui.host.Activated().size(), 1u);
  about->UserPressEnter();
  Pump();
  // Closing clears the manager's flag, as it does for the alert dialog.
  EXPECT_FALSE(manager.Read().aboutOpen);
}

}  // namespace
