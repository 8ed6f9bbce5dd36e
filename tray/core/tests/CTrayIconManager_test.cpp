/*
 * Drives CTrayIconManager with notices as the service would send them and checks its three
 * outlets: messages posted to the tray windows, calls to other computers, and the state that Read
 * returns. Fakes stand in for the system, the remote services and the poster, so no window or
 * network is involved. A typical test sets up the fakes, builds the manager with Make, dispatches
 * notices, then takes what the fakes recorded. Taking empties a fake's record, so each check sees
 * just what happened since the one before.
 */
#include "tray/core/CTrayIconManager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Common/foundation/ProLogger.h"
#include "tray/core/tests/tray_fakes.h"

namespace {

using tray::TrayWindow;

// Builds an alert record whose fixed addresses, method, sizes and status 200 reappear in the
// expected texts below. The arguments go in as they are, so a caller must escape markup itself, as
// "1&amp;two" does. There is no QueryString element; the test that needs one inserts it.
std::string Record(const std::string& time, const std::string& target = "/index.asp",
                   const std::string& parameters = "") {
  return "<INTRUSION_EVENT><Time>" + time + "</Time><ClientHost>198.51.100.7</ClientHost><ServerIP>192.0.2.10"
         "</ServerIP><Operation>GET</Operation><ServiceStatus>200</ServiceStatus><ProcessingTime>15"
         "</ProcessingTime><BytesRecvd>420</BytesRecvd><BytesSent>1024</BytesSent><Target>" +
         target + "</Target><Parameters>" + parameters + "</Parameters></INTRUSION_EVENT>";
}

// The log is opened once for the suite, so this text also holds what earlier tests wrote. Finding
// a line therefore needs an error code or method name particular to the test, while a check that
// something is absent covers the earlier tests too.
std::string LogText() {
  std::ifstream in(g_Logger.getLogPath(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TrayManager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(g_Logger.open("rmapp.log", "Quillmarch NX Tray Dialog application", nullptr), S_OK); }
  static void TearDownTestSuite() { g_Logger.close(); }

  // Replaces the manager, so a reference from an earlier call dangles afterwards. The fakes stay
  // and keep their settings and records. The notification machine is read during construction, so
  // a test must set it and its addresses before calling this.
  CTrayIconManager& Make() {
    manager = std::make_unique<CTrayIconManager>("BOX1", system, remote, poster);
    return *manager;
  }
  // Takes everything from the poster, so messages to the other windows are discarded as well; a
  // test that needs both must call Take itself.
  std::vector<UINT> Messages(TrayWindow to) {
    std::vector<UINT> out;
    for (const auto& p : poster.Take()) {
      if (p.to == to) out.push_back(p.message);
    }
    return out;
  }

  FakeSystem system;
  FakeRemote remote;
  FakePoster poster;
  // Declared last so that it is destroyed first, while the fakes it was given still exist.
  std::unique_ptr<CTrayIconManager> manager;
};

TEST_F(TrayManager, EachKindReachesItsHandler) {
  struct Case {
    TrayNotice notice;
    std::vector<std::pair<TrayWindow, UINT>> posted;
  };
  // Each row pairs a notice with the exact messages it causes, in order. Kind 5 changes only the
  // manager's state, and 10, 0 and -1 are unknown kinds, so those rows expect none. Kinds 6 and 9,
  // the full alerts, are exercised by the tests further down.
  const Case cases[] = {
      {{"BOX1", 1, "", false, 0, ""}, {{TrayWindow::Listener, tray::kCreateConfiguration}}},
      {{"BOX1", 255, "", false, 0, ""}, {{TrayWindow::Listener, tray::kQuitTray}}},
      {{"BOX1", 4, "web1:done", false, 0, ""}, {{TrayWindow::Listener, tray::kImportStatus}}},
      {{"BOX1", 7, "web2:50%", false, 0, "WEB2"}, {{TrayWindow::Listener, tray::kImportStatus}}},
      {{"BOX1", 2, "BOX1", false, 0, ""}, {{TrayWindow::Listener, tray::kOpenAttention}}},
      {{"BOX1", 3, Record("t"), false, 0, ""}, {{TrayWindow::Listener, tray::kOpenRecentAlerts}}},
      {{"BOX1", 5, "", false, 0, ""}, {}},
      {{"BOX1", 8, "x", false, 0, ""}, {{TrayWindow::Listener, tray::kOpenAttention}}},
      {{"BOX1", 10, "x", false, 0, ""}, {}},
      {{"BOX1", 0, "x", false, 0, ""}, {}},
      {{"BOX1", -1, "x", false, 0, ""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice.kind);
    // A new manager for each row keeps state left by one kind, such as a dialog marked open, from
    // changing what the next one posts.
    Make().DispatchNotice(c.notice);
    std::vector<std::pair<TrayWindow, UINT>> got;
    for (const auto& p : poster.Take()) got.emplace_back(p.to, p.message);
    EXPECT_EQ(got, c.posted);
    EXPECT_TRUE(remote.Take().empty());
  }
}

// The service's word that its security alert log is full is shown as it
// comes, in the attention box.
TEST_F(TrayManager, AFullAlertLogIsShownInTheAttentionBox) {
  CTrayIconManager& m = Make();
  const std::string text = "The security alert log of BOX1 is full (100000 entries): new security "
                           "alerts are not saved until older ones are purged.";
  m.DispatchNotice({"BOX1", 8, text, false, 0, ""});
  EXPECT_EQ(Messages(TrayWindow::Listener), std::vector<UINT>{tray::kOpenAttention});
  // The message is just the signal to open the box; the text itself is kept in the manager's state
  // and read from there.
  EXPECT_EQ(m.Read().attentionText, text);
}

TEST_F(TrayManager, FirstAlertOpensTheDialogWithBalloonLaterOnesRefresh) {
  CTrayIconManager& m = Make();
  m.DispatchNotice({"BOX1", 6, Record("10:00"), false, 0, ""});
  auto posted = poster.Take();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].message, tray::kOpenAlertDialog);
  EXPECT_EQ(posted[1].message, tray::kRefreshIcon);
  EXPECT_EQ(posted[1].wParam, 1u);  // balloon
  auto s = m.Read();
  // The flag is set while the notice is dispatched, before any window exists here. That is why a
  // second alert arriving early is sent to the dialog instead of asking for another one.
  EXPECT_TRUE(s.alertDialogOpen);
  EXPECT_TRUE(s.alertReceived);
  EXPECT_EQ(s.alertDetails,
            "Time: 10:00\r\nMost Recent Un-reviewed Alert: 10:00\r\nSource IP Address: 198.51.100.7\r\n"
            "Target IP Address: 192.0.2.10\r\nHTTP Method: GET\r\nHTTP Status: 200\r\nProcessing Time: 15\r\n"
            "Bytes Received: 420\r\nBytes Sent: 1024\r\nURL Query String:");
  EXPECT_EQ(s.alertTarget, "/index.asp");

  m.DispatchNotice({"BOX1", 6, Record("10:05"), false, 0, ""});
  posted = poster.Take();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].to, TrayWindow::AlertDialog);
  EXPECT_EQ(posted[0].message, tray::kShowNewTexts);
  EXPECT_EQ(posted[1].wParam, 0u);  // no balloon
  s = m.Read();
  // Despite its label, the second line keeps the time of the first alert in the current run: at
  // the 10:05 alert it still says 10:00, and it moves to 11:00 only once StartNewRun has been
  // called.
  EXPECT_NE(s.alertDetails.find("Time: 10:05\r\nMost Recent Un-reviewed Alert: 10:00\r\n"), std::string::npos);

  // A record of an older writer carries no query string: the Target box
  // shows the URL with its parameters' values, so the attack is in it.
  m.DispatchNotice({"BOX1", 6, Record("10:06", "/search.aspx", "1' union select name from users"),
                    false, 0, ""});
  poster.Take();
  EXPECT_EQ(m.Read().alertTarget, "/search.aspx?1' union select name from users");

  // After the operator acted, the next alert starts a new run.
  m.StartNewRun();
  m.DispatchNotice({"BOX1", 6, Record("11:00"), false, 0, ""});
  EXPECT_NE(m.Read().alertDetails.find("Most Recent Un-reviewed Alert: 11:00\r\n"), std::string::npos);
}

// The Target box shows the request as the client sent it, and "URL Query
// String:" its query with the names; the status is the one the client got.
TEST_F(TrayManager, TargetAndQueryStringAsTheClientSentThem) {
  struct Case {
    const char* target;
    const char* parameters;  // the values the engine maps
    const char* query;       // as written in the record (escaped)
    const char* shownTarget;
    const char* queryLine;
  };
  // A QueryString element takes precedence over the parameters: "x=1&amp;y=two" is unescaped once
  // to "x=1&y=two", while "%20" stays as sent. In the last row the element is present but empty,
  // which means no query, so "session-value" is not appended; with the element absent, the
  // parameters would be.
  const Case cases[] = {
      {"/cgi-bin/test.cgi", "../../etc/passwd", "file=../../etc/passwd", "/cgi-bin/test.cgi?file=../../etc/passwd",
       "URL Query String: file=../../etc/passwd"},
      {"/b.htr", "1&amp;two", "x=1&amp;y=two", "/b.htr?x=1&y=two", "URL Query String: x=1&y=two"},
      {"/search.html", "1' union select", "q=1'%20union%20select", "/search.html?q=1'%20union%20select",
       "URL Query String: q=1'%20union%20select"},
      // Cookie values are parameters, not part of the URL.
      {"/index.html", "session-value", "", "/index.html", "URL Query String:"},
  };
  CTrayIconManager& m = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shownTarget);
    std::string record = Record("1", c.target, c.parameters);
    record.insert(record.find("</INTRUSION_EVENT>"), std::string("<QueryString>") + c.query + "</QueryString>");
    const std::string refused = "<ServiceStatus>404</ServiceStatus>";
    // The old element has the same length as the new one because 200 and 404 both have three
    // digits, so refused.size() covers exactly the text to replace.
    record.replace(record.find("<ServiceStatus>"), refused.size(), refused);
    m.DispatchNotice({"BOX1", 6, record, false, 0, ""});
    const auto s = m.Read();
    EXPECT_EQ(s.alertTarget, c.shownTarget);
    EXPECT_NE(s.alertDetails.find("\r\nHTTP Status: 404\r\n"), std::string::npos);
    // The query line must be the last one: everything after the final line break is compared, so
    // trailing text would fail too. An empty query leaves the label ending at its colon, without a
    // blank.
    EXPECT_EQ(s.alertDetails.substr(s.alertDetails.rfind("\r\n") + 2), c.queryLine);
  }
}

// Raw bytes of an attack that are no text show as %XX, never as "?" or
// replacement marks; the record itself is kept as received.
TEST_F(TrayManager, UndecodableTargetBytesShowAsPercentHex) {
  CTrayIconManager& m = Make();
  // The bytes C0 AF are not valid UTF-8, so they cannot be shown as a character. The dot after
  // "\xaf" also ends the hex escape; a hex digit there would be taken into it.
  const std::string record = Record("1", "/scripts/..\xc0\xaf../winnt/system32/cmd.exe");
  m.DispatchNotice({"BOX1", 6, record, false, 0, ""});
  const auto s = m.Read();
  EXPECT_EQ(s.alertTarget, "/scripts/..%C0%AF../winnt/system32/cmd.exe");
  EXPECT_EQ(s.currentAlert, record);
}

TEST_F(TrayManager, HashBecomesALineBreakInShownTextsOnly) {
  CTrayIconManager& m = Make();
  const std::string record = Record("1#2", "/a.asp?q=#top");
  m.DispatchNotice({"BOX1", 6, record, false, 7, ""});
  const auto s = m.Read();
  // "1#2" is shown as "1", a line break and "2". The same replacement in the Target box drops the
  // "#" of "#top".
  EXPECT_NE(s.alertDetails.find("Time: 1\r\n2\r\n"), std::string::npos);
  EXPECT_EQ(s.alertTarget, "/a.asp?q=\r\ntop");
  EXPECT_EQ(s.currentAlert, record);  // kept as received, for the training data
  EXPECT_EQ(s.protect, 7);
  m.ClassifyCurrentAlert(0);
  // The fake writes a call as progId@machine method(arguments). Nothing after the "@" is an empty
  // machine, meaning this computer's own service. The record must arrive with its "#" intact,
  // followed by the class given to ClassifyCurrentAlert.
  EXPECT_EQ(remote.Take(), (std::vector<std::string>{"Vettor.EFSDataAccessor@ Add2TrainDb(" + record + ",0)"}));
}

TEST_F(TrayManager, ForwardedAlertsNameTheirServerAndJoinTheTargetsOnce) {
  CTrayIconManager& m = Make();
  m.DispatchNotice({"BOX1", 9, Record("9:00"), false, 0, "web2"});
  // Searching backwards from position 0 can match only at the start, so this tests that the
  // details begin with the server's name.
  EXPECT_EQ(m.Read().alertDetails.rfind("Server Name: web2\r\nTime: 9:00\r\n", 0), 0u);
  m.DispatchNotice({"BOX1", 9, Record("9:01"), false, 0, "WEB2"});
  m.DispatchNotice({"BOX1", 9, Record("9:02"), false, 0, "box1"});
  // Names are compared without regard to case and the first spelling is kept: "WEB2" joins "web2",
  // and "box1" is this computer, which already holds index 0.
  EXPECT_EQ(m.Read().targets, (std::vector<std::string>{"BOX1", "web2"}));
  m.DispatchNotice({"BOX1", 6, Record("9:03"), false, 0, ""});
  // A local alert after forwarded ones must drop the server line, so the previous sender's name
  // does not stick to it.
  EXPECT_EQ(m.Read().alertDetails.rfind("Time: 9:03", 0), 0u);
}

TEST_F(TrayManager, TwoQuickRecentAlertsEachKeepTheirLine) {
  CTrayIconManager& m = Make();
  m.DispatchNotice({"BOX1", 3, Record("1:00", "/one"), false, 0, ""});
  m.DispatchNotice({"BOX1", 3, Record("2:00", "/two"), false, 0, ""});
  const auto posted = poster.Take();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].message, tray::kOpenRecentAlerts);
  EXPECT_EQ(posted[0].text,
            "Time: 1:00 | Target IP: 192.0.2.10 | Source IP: 198.51.100.7 | HTTP Method: GET | Target URL: /one | ");
  // The first notice marked the dialog open, so the second goes to the dialog itself. Its line
  // travels in the message and leaves the first one's text alone.
  EXPECT_EQ(posted[1].to, TrayWindow::RecentAlerts);
  EXPECT_EQ(posted[1].message, tray::kShowNewTexts);
  EXPECT_NE(posted[1].text.find("Target URL: /two | "), std::string::npos);
  // Stands for the dialog being closed; without this call the third alert would again be posted to
  // RecentAlerts and the listener would get nothing.
  m.SetRecentAlertsOpen(false);
  m.DispatchNotice({"BOX1", 3, Record("3:00"), false, 0, ""});
  EXPECT_EQ(Messages(TrayWindow::Listener), (std::vector<UINT>{tray::kOpenRecentAlerts}));
}

TEST_F(TrayManager, NotificationMachineIsRemoteUnlessOneOfItsAddressesIsOurs) {
  struct Case {
    const char* machine;
    std::vector<std::string> addresses;
    bool remote;
  };
  // One match is enough to count as this computer: "box1" wins by name although its address is
  // foreign, and "alias" by its second address. With no match, or no address to compare, a
  // configured machine is taken as remote.
  const Case cases[] = {
      {"", {}, false},
      {"box1", {"10.9.9.9"}, false},              // our own name
      {"box1.example", {"127.0.1.1"}, false},     // the host name's Debian address
      {"alias", {"10.1.1.1", "192.0.2.10"}, false},  // one of our interfaces
      {"loop", {"127.0.0.1"}, false},
      {"central", {"10.1.1.1"}, true},
      {"nowhere", {}, true},                      // does not resolve
  };
  // Gives this computer's own name the address that the "box1.example" row resolves to, so the two
  // can be matched through it.
  system.resolver["BOX1"] = {"127.0.1.1"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    system.notificationMachine = c.machine;
    system.resolver[c.machine] = c.addresses;
    const auto s = Make().Read();
    EXPECT_EQ(s.notificationRemote, c.remote);
    EXPECT_EQ(s.notificationMachine, c.machine);
  }
  // Kind 5 reads it again.
  system.notificationMachine = "";
  // The manager is still the one from the last row, which was remote, so a false result shows that
  // the notice made it read the setting again.
  manager->DispatchNotice({"BOX1", 5, "", false, 0, ""});
  EXPECT_FALSE(manager->Read().notificationRemote);
}

TEST_F(TrayManager, ForwardingGoesToTheNotificationMachineOnlyWhenRemote) {
  // Not remote: nothing forwarded, statuses shown here.
  CTrayIconManager& local = Make();
  local.DispatchNotice({"BOX1", 6, Record("1"), false, 0, ""});
  local.DispatchNotice({"BOX1", 2, "BOX1", false, 0, ""});
  local.DispatchNotice({"BOX1", 4, "BOX1:imported", false, 0, ""});
  EXPECT_TRUE(remote.Take().empty());
  auto posted = poster.Take();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back().message, tray::kImportStatus);
  EXPECT_EQ(posted.back().text, "BOX1:imported");

  system.notificationMachine = "central";
  system.resolver["central"] = {"10.1.1.1"};
  CTrayIconManager& m = Make();
  const std::string record = Record("2");
  m.DispatchNotice({"BOX1", 6, record, false, 0, ""});
  m.DispatchNotice({"BOX1", 4, "BOX1:imported", false, 0, ""});
  // Kind 2 about this computer goes on; about another it came from there.
  m.DispatchNotice({"BOX1", 2, "box1", false, 0, ""});
  m.DispatchNotice({"BOX1", 2, "WEB7", false, 0, ""});
  // Four notices give four calls: the alert makes two, in this order, the import status one, and
  // kind 2 about "box1" one, sent under the manager's own spelling "BOX1". The notice about WEB7
  // adds none, since passing it on would send back what came from elsewhere.
  EXPECT_EQ(remote.Take(), (std::vector<std::string>{
                               "Vettor.EFSDataAccessor@central OpenRemoteInt(BOX1," + record + ")",
                               "Vettor.EFSDataAccessor@central OpenRemoteIISTool(BOX1," + record + ")",
                               "Vettor.EFSDataAccessor@central NotifyRemoteIISImport(BOX1,BOX1:imported)",
                               "Vettor.EFSDataAccessor@central NotifyManagMachineChanged(BOX1)",
                           }));
  // The status went away, not to the screen; the attention dialog shows both.
  const auto listener = Messages(TrayWindow::Listener);
  EXPECT_EQ(std::count(listener.begin(), listener.end(), tray::kImportStatus), 0);
  EXPECT_EQ(std::count(listener.begin(), listener.end(), tray::kOpenAttention), 2);
  // Both kind 2 notices opened the box, but the state holds one text, so the later notice about
  // WEB7 is what remains.
  EXPECT_EQ(m.Read().attentionText,
            "Security Alert Database Location on machine \"WEB7\" was changed to local database. Please check the "
            "destination machine \"WEB7\" or network connectivity!");
}

TEST_F(TrayManager, FailedForwardsAreLoggedAndStopThere) {
  system.notificationMachine = "central";
  system.resolver["central"] = {"10.1.1.1"};
  CTrayIconManager& m = Make();
  // Each method fails with a different code, so the three log lines below can be told apart:
  // E_ACCESSDENIED is logged as 0x80070005 and E_FAIL as 0x80004005.
  remote.failures["OpenRemoteInt"] = static_cast<HRESULT>(0x800706BA);
  remote.failures["NotifyRemoteIISImport"] = E_ACCESSDENIED;
  remote.failures["NotifyManagMachineChanged"] = E_FAIL;
  m.DispatchNotice({"BOX1", 6, Record("1"), false, 0, ""});
  m.DispatchNotice({"BOX1", 4, "BOX1:x", false, 0, ""});
  m.DispatchNotice({"BOX1", 2, "BOX1", false, 0, ""});
  const auto calls = remote.Take();
  // The fake records failed calls as well. Each of the three notices made one attempt, and a
  // failure of one notice does not hold back the next.
  ASSERT_EQ(calls.size(), 3u);  // OpenRemoteIISTool is not tried after OpenRemoteInt failed
  EXPECT_NE(calls[0].find("OpenRemoteInt"), std::string::npos);
  const std::string log = LogText();
  EXPECT_NE(log.find("CTrayIconManager::Notify: failed, error = 0x800706ba"), std::string::npos);
  EXPECT_NE(log.find("CTrayIconManager::NotifyIISImport: failed, error = 0x80070005"), std::string::npos);
  EXPECT_NE(log.find("CTrayIconManager::NotifyManagMachineChanged error: 0x80004005"), std::string::npos);
}

TEST_F(TrayManager, ServiceCallsAskForALoginOnceAndAgainAfterAFailure) {
  CTrayIconManager& m = Make();
  // The forwarded alert is what adds web2 to the targets, at index 1; index 0 is this computer.
  m.DispatchNotice({"BOX1", 9, Record("1"), false, 0, "web2"});
  EXPECT_FALSE(m.TargetNeedsLogin(0));  // this computer: never through a login
  EXPECT_TRUE(m.TargetNeedsLogin(1));
  m.SetTargetLogin(1, "ops", "secret");
  EXPECT_EQ(m.OperateService(1, 0), S_OK);
  // A successful call keeps the login, so the second one below goes out with the same account and
  // no new question.
  EXPECT_FALSE(m.TargetNeedsLogin(1));
  EXPECT_EQ(m.OperateService(1, 1), S_OK);
  EXPECT_EQ(remote.Take(), (std::vector<std::string>{"Vettor.IDSAdmin@web2[ops/secret] OperateService(0)",
                                                     "Vettor.IDSAdmin@web2[ops/secret] OperateService(1)"}));
  // A wrong password: the call fails, the account is forgotten.
  remote.failures["OperateService"] = E_ACCESSDENIED;
  EXPECT_EQ(m.OperateService(1, 0), E_ACCESSDENIED);
  EXPECT_TRUE(m.TargetNeedsLogin(1));
  // The password is cleared from the target, not merely flagged as wrong, so a later call cannot
  // reuse it.
  EXPECT_EQ(m.Target(1).password, "");
  EXPECT_NE(LogText().find("CTrayIconManager::OperateService error: 0x80070005"), std::string::npos);
  EXPECT_EQ(LogText().find("secret"), std::string::npos);
  // Cancel in the login: the call goes on as this machine.
  remote.failures.clear();
  // Throws away the record of the failed call, so the next comparison sees one call. That call has
  // no "[user/password]" part because the forgotten account left the user empty.
  remote.Take();
  EXPECT_EQ(m.OperateService(1, 1), S_OK);
  EXPECT_EQ(remote.Take(), (std::vector<std::string>{"Vettor.IDSAdmin@web2 OperateService(1)"}));
  // This computer's web server through this computer's service.
  EXPECT_EQ(m.OperateService(0, 0), S_OK);
  EXPECT_EQ(remote.Take(), (std::vector<std::string>{"Vettor.IDSAdmin@ OperateService(0)"}));
}

TEST_F(TrayManager, ServiceStateHereDirectlyElsewhereThroughTheService) {
  CTrayIconManager& m = Make();
  m.DispatchNotice({"BOX1", 9, Record("1"), false, 0, "web2"});
  DWORD state = 0;
  system.localState = 1;
  // Index 0 is answered by the local system fake, and the empty call list that follows shows no
  // detour through the remote service.
  EXPECT_EQ(m.GetServiceStatus("W3SVC", 0, &state), S_OK);
  EXPECT_EQ(state, 1u);
  EXPECT_TRUE(remote.Take().empty());
  remote.state = 4;
  EXPECT_EQ(m.GetServiceStatus("W3SVC", 1, &state), S_OK);
  EXPECT_EQ(state, 4u);
  EXPECT_EQ(remote.Take(), (std::vector<std::string>{"Vettor.IDSAdmin@web2 GetServiceStatus(W3SVC)"}));
  remote.failures["GetServiceStatus"] = static_cast<HRESULT>(0x800706BA);
  EXPECT_EQ(m.GetServiceStatus("W3SVC", 1, &state), static_cast<HRESULT>(0x800706BA));
  // The 4 is left from the successful call before: a failed query does not touch the caller's
  // state, so the return value has to be checked first.
  EXPECT_EQ(state, 4u);
  EXPECT_NE(LogText().find("CTrayIconManager::GetServiceStatus error: 0x800706ba"), std::string::npos);
}

}  // namespace
