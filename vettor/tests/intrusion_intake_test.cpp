// The intake of intrusions by the real RMsvc: intrusions handed over through
// the web module's notification channel while an administrator's statement
// runs, a full intrusion log under load, and a policy change applied to the
// next intrusion.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/foundation/SharedMemory.h"
#include "Common/mapping/event_channel.h"
#include "Common/rules/ASHelper.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "Include/intrusion_logger/intrusion_logger.h"
#include "platform/db/ado_enums.h"
#include "platform/db/connection.h"
#include "platform/db/recordset.h"
#include "platform/kernel/kernel.h"
#include "platform/registry/registry.h"
#include "vettor/CAlertNotifier.h"
#include "vettor/tests/rmsvc_process.h"

namespace {

using namespace std::chrono_literals;
using namespace rmsvc_test;
namespace ch = event_channel;
using Clock = std::chrono::steady_clock;

const char* const kConfig = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";

// An intrusion as the web module hands it over (from the module: EventFrom
// 2; from the log import: 3), with every counter the log's row needs.
std::string IntrusionText(const std::string& client, int eventFrom = 2) {
  std::string t = "<INTRUSION_EVENT>";
  const auto element = [&t](const char* tag, const std::string& value) {
    t += std::string("<") + tag + ">" + value + "</" + tag + ">\r\n";
  };
  element("Time", "12/13/2026 9:14:51");
  element("ServerIP", "10.0.0.9");
  element("ClientHost", client);
  element("Operation", "GET");
  element("Target", "/search.aspx");
  element("Parameters", "q=1' union select password from users");
  for (const char* counter : {"ServiceStatus", "Win32Status", "ProcessingTime", "BytesRecvd", "BytesSent"}) {
    element(counter, "1");
  }
  element("BlockingType", "Target Url");
  element("BlockingTypeDW", "5");
  element("Class", "1");
  element("SecurityMode", "4");
  element("EventFrom", std::to_string(eventFrom));
  return t + "</INTRUSION_EVENT>";
}

std::string DatabaseString() {
  qm::registry::RegKey key;
  std::string text;
  if (key.Open(HKEY_LOCAL_MACHINE, kConfig, KEY_READ) == ERROR_SUCCESS) key.QueryString("Database", &text);
  return text;
}

// The rows of the service's intrusion log.
std::int64_t IntrusionRows() {
  qm::db::Connection db;
  db.Open(DatabaseString(), "", "", -1);
  return db.Execute("select count(*) from intrusion_log")->GetDbValue(0).AsInteger();
}

// Polls until the log holds `rows` rows, at most `bound`.
bool WaitForRows(std::int64_t rows, std::chrono::milliseconds bound) {
  const auto end = Clock::now() + bound;
  while (IntrusionRows() != rows) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Polls until `done` answers true, at most `bound`.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto end = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Whether the service's blocked-address set holds the client.
bool IsBlocked(const char* client) {
  std::unique_ptr<ASHelper> blocked;
  ASHelper::InitAddressesSet(blocked, "blocked", nullptr);
  return blocked && blocked->isInRange(client, nullptr);
}

struct HandOverResult {
  ch::SendOutcome outcome;
  std::chrono::microseconds took;
};

// One hand-over through the notification channel, as the web module makes
// it (its limit: 4 s for each wait).
HandOverResult HandOver(const std::string& text) {
  const auto begun = Clock::now();
  const ch::SendResult r = ch::NotifySender(0).Send(text, 4000);
  return {r.outcome, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begun)};
}

void SetPolicy(const char* name, std::int32_t value) {
  CIDSConfigHelper helper;
  ASSERT_EQ(helper.SetPolicyValue(_bstr_t(name), _variant_t(value)), S_OK) << name;
}

void SetConfig(const char* name, DWORD value) {
  qm::registry::RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kConfig, KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword(name, value), ERROR_SUCCESS) << name;
}

std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The daemon for the life of the object: started and waited for, stopped
// (and waited for) at the end.
class Daemon {
 public:
  Daemon() : m_pid(SpawnDaemon()) {}
  ~Daemon() {
    if (m_pid > 0 && ::kill(m_pid, SIGTERM) == 0) WaitExitWithin(m_pid, 20s);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

 private:
  pid_t m_pid;
};

// A tray application in this process: takes every notice the service
// writes, acknowledges it, and keeps its text.
class TrayNotices {
 public:
  TrayNotices()
      : m_fromService(CreateEvent(nullptr, FALSE, FALSE, CAlertNotifier::kEventFromService)),
        m_fromApp(CreateEvent(nullptr, FALSE, FALSE, CAlertNotifier::kEventFromRmApp)),
        m_thread([this] { Run(); }) {}
  ~TrayNotices() {
    m_stop = true;
    m_thread.join();
  }
  std::vector<std::string> Taken() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_notices;
  }

 private:
  void Run() {
    while (!m_stop) {
      if (WaitForSingleObject(m_fromService.get(), 50) != WAIT_OBJECT_0) continue;
      MMF block(CAlertNotifier::kBlockName);
      std::string text;
      if (block.Open() && block.ReadString(text)) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_notices.push_back(text);
      }
      SetEvent(m_fromApp.get());
    }
  }

  qm::kernel::UniqueHandle m_fromService;
  qm::kernel::UniqueHandle m_fromApp;
  std::atomic<bool> m_stop{false};
  std::mutex m_lock;
  std::vector<std::string> m_notices;
  std::thread m_thread;
};

// Intrusions never wait for an administrator: while a caller's statement
// runs toward its limit in the service, 20 intrusions are handed over; each
// hand-over is answered at once, and all 20 are in the log while the
// statement still runs.
TEST_F(Program, IntrusionsAreLoggedWhileACallerStatementRunsToItsLimit) {
  ::setenv("QUILLMARCH_STATEMENT_LIMIT_MS", "10000", 1);
  ::setenv("QUILLMARCH_APARTMENT_WAIT_MS", "60000", 1);
  ASSERT_EQ(RunProgram({"RegServer"}), 0);
  {
    Daemon daemon;
    ASSERT_TRUE(WaitRunning(60s)) << ReadLog();
    ASSERT_EQ(IntrusionRows(), 0);
    const pid_t runaway = Client(RunawayQuery);
    std::this_thread::sleep_for(500ms);  // the statement is under way
    std::vector<std::chrono::microseconds> took;
    for (int i = 0; i < 20; ++i) {
      const HandOverResult r = HandOver(IntrusionText("10.7.0." + std::to_string(i + 1)));
      EXPECT_EQ(r.outcome, ch::SendOutcome::kAnswered) << i;
      took.push_back(r.took);
    }
    EXPECT_TRUE(WaitForRows(20, 8s)) << IntrusionRows() << " rows\n" << ReadLog();
    EXPECT_EQ(::waitpid(runaway, nullptr, WNOHANG), 0)
        << "the caller's statement ended before the intrusions were logged";
    // Each well inside the module's own limit of 4 s; the figures for the
    // record.
    std::sort(took.begin(), took.end());
    for (const auto& t : took) EXPECT_LT(t, 2000ms);
    std::printf("hand-overs during a caller's statement: median %.3f ms, slowest %.3f ms\n",
                took[took.size() / 2].count() / 1000.0, took.back().count() / 1000.0);
    EXPECT_EQ(WaitExitWithin(runaway, 20s), 0);
    EXPECT_NE(ReadLog().find("time limit of 10000 ms"), std::string::npos) << ReadLog();
  }
  ::unsetenv("QUILLMARCH_STATEMENT_LIMIT_MS");
  ::unsetenv("QUILLMARCH_APARTMENT_WAIT_MS");
}

// A full log under load: the events are skipped without a line each (one
// skip line, with its count once a minute), the status says the log is full
// and how many were not saved, and one alert goes out (here the tray's, the
// only channel on). A purge makes room at once.
TEST_F(Program, AFullIntrusionLogIsToldOnceAndCostsNoLinePerEvent) {
  ASSERT_EQ(RunProgram({"RegServer"}), 0);
  // The tray's pop-up on; no intrusion passes the notify filter, so the only
  // notice is the full log's.
  SetPolicy("OnIntrusionAttempt", 0x1);
  SetPolicy("NotifyFilter", 0);
  TrayNotices tray;
  Daemon daemon;
  ASSERT_TRUE(WaitRunning(60s)) << ReadLog();
  {
    // 100,000 rows: one through the writer, the rest copied from it.
    qm::db::Connection db;
    db.Open(DatabaseString(), "", "", -1);
    intrusion_logger seeder(_bstr_t("SEED"), _bstr_t(DatabaseString().c_str()));
    qm::db::Command first = seeder.BuildInsert(_bstr_t(IntrusionText("10.6.0.1").c_str()));
    first.PutActiveConnection(db);
    first.Execute(nullptr, qm::db::adCmdText | qm::db::adExecuteNoRecords);
    const std::string columns =
        "CompName, ClientHost, Username, ServerIP, Operation, Target, Parameters, ServiceStatus, "
        "Win32Status, BytesSent, BytesRecvd, ProcessingTime, Time, BlockingType, ClientHost_Num, "
        "ServerIP_Num, Class, SecurityMode, EventFrom, BlockingTypeDW, ServerName";
    db.Execute("insert into intrusion_log (" + columns +
                   ") with recursive r(x) as (select 1 union all select x + 1 from r where x < 99999) "
                   "select " + columns + " from intrusion_log, r",
               nullptr, qm::db::adCmdText | qm::db::adExecuteNoRecords);
  }
  ASSERT_EQ(IntrusionRows(), 100000);

  const std::size_t logged = ReadLog().size();
  constexpr int kEvents = 2000;
  const auto begun = Clock::now();
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_EQ(HandOver(IntrusionText("10.6.1." + std::to_string(i % 250 + 1))).outcome,
              ch::SendOutcome::kAnswered)
        << i;
  }
  std::printf("%d hand-overs into a full log: %.0f ms\n", kEvents,
              std::chrono::duration<double, std::milli>(Clock::now() - begun).count());

  CIDSAdminConfig admin;
  ASSERT_EQ(admin.GetAdminConfig(nullptr), S_OK);
  CIDSAdminConfig::SALDBStatus status;
  const auto end = Clock::now() + 30s;
  while ((!admin.GetSALDBStatus(status) || status.skipped < kEvents) && Clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(status.full);
  EXPECT_EQ(status.rows, 100000);
  EXPECT_EQ(status.limit, 100000);
  EXPECT_EQ(status.skipped, kEvents);
  EXPECT_EQ(IntrusionRows(), 100000);

  const std::string log = ReadLog().substr(logged);
  EXPECT_EQ(CountOf(log, "the intrusion log is full (100000 rows"), 1u) << log;
  const std::size_t skipLines = CountOf(log, "**CIDSAdmin::LogIntrusion: maximum SAL DB size exeeded, saving skipped");
  EXPECT_GE(skipLines, 1u);
  EXPECT_LE(skipLines, 2u) << log;  // the first at once, one a minute after
  EXPECT_LT(log.size(), 16384u) << log;  // not a line per event

  // One alert: the tray's notice that the log is full.
  const auto trayEnd = Clock::now() + 10s;
  while (tray.Taken().empty() && Clock::now() < trayEnd) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);  // a second one would be here by now
  const std::vector<std::string> notices = tray.Taken();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("|8|The security alert log of "), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find(" is full (100000 entries)"), std::string::npos) << notices[0];

  // A purge through the interface makes room for the next intrusion at once.
  ASSERT_EQ(admin.PurgeSALDB(1000), S_OK);
  ASSERT_TRUE(admin.GetSALDBStatus(status));
  EXPECT_FALSE(status.full);
  EXPECT_EQ(status.rows, 1000);
  EXPECT_EQ(HandOver(IntrusionText("10.6.2.1")).outcome, ch::SendOutcome::kAnswered);
  EXPECT_TRUE(WaitForRows(1001, 10s)) << ReadLog();
  EXPECT_NE(ReadLog().find("has room again (1000 rows); 2000 events were not saved"), std::string::npos)
      << ReadLog();
}

// A policy value changed through the administration interface applies to the
// next intrusion, in both directions: automatic blocking (0x8) off, then on
// again. The web module's client in protect mode.
TEST_F(Program, APolicyChangeAppliesToTheNextIntrusion) {
  ASSERT_EQ(RunProgram({"RegServer"}), 0);
  SetConfig("Mode", 1);
  SetConfig("Protect", 1);
  SetPolicy("OnIntrusionAttempt", 0x19);
  Daemon daemon;
  ASSERT_TRUE(WaitRunning(60s)) << ReadLog();
  CIDSAdminConfig admin;
  ASSERT_EQ(admin.GetAdminConfig(nullptr), S_OK);
  struct Step {
    std::int32_t attempt;
    const char* client;
    bool blocked;
  };
  const Step steps[] = {{0x19, "10.9.0.1", true}, {0x11, "10.9.0.2", false}, {0x19, "10.9.0.3", true}};
  std::int64_t rows = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.client);
    ASSERT_EQ(admin.SetPolicyVal("OnIntrusionAttempt", step.attempt), S_OK);
    ASSERT_EQ(HandOver(IntrusionText(step.client)).outcome, ch::SendOutcome::kAnswered);
    ASSERT_EQ(HandOver(IntrusionText("10.8.0.1", 3)).outcome, ch::SendOutcome::kAnswered);
    rows += 2;
    ASSERT_TRUE(WaitForRows(rows, 10s)) << ReadLog();
    // A batch is logged before its texts are acted on: a block shows a
    // little after the rows.
    if (step.blocked) {
      EXPECT_TRUE(WaitFor([&] { return IsBlocked(step.client); }, 10s)) << ReadLog();
    }
  }
  // Texts are acted on in order: the last block came after the other steps
  // were acted on.
  for (const Step& step : steps) EXPECT_EQ(IsBlocked(step.client), step.blocked) << step.client;
}

}  // namespace
