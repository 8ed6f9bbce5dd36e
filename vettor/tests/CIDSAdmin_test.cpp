// The administration class against the SQLite schema of deploy/schema, with
// a spy engine in place of the engine state.
#include "vettor/CIDSAdmin.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Common/foundation/ProLogger.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "Common/rules/xml_text.h"
#include "Common/service/web_site_config.h"
#include "Include/intrusion_logger/intrusion_logger.h"
#include "platform/base/paths.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/db/ado_enums.h"
#include "platform/db/command.h"
#include "platform/db/connection.h"
#include "platform/db/recordset.h"
#include "platform/db/recordset_dispatch.h"
#include "platform/db/recordset_value.h"
#include "platform/db/tests/pg_cluster.h"
#include "platform/registry/registry.h"
#include "platform/service/scripted_backend.h"
#include "platform/service/service_manager.h"
#include "vettor/caller_impersonation.h"

using namespace qm::db;

namespace {

// Keeps a small block list and counts what the object asks of it. BlockAddress answers true only
// for an address that is neither 0 nor already listed, and the blocking test relies on that answer
// to see when the web module is signalled. BlockRange accepts everything, repeats included.
struct SpyEngine : CIDSAdminEngine {
  std::int32_t mode = 2;
  std::vector<std::uint32_t> blocked;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  int signals = 0;
  std::vector<std::string> switches;

  std::int32_t GetSysMode() override { return mode; }
  HRESULT SetSysMode(std::int32_t m, bool reload) override {
    switches.push_back(std::to_string(m) + (reload ? "+reload" : ""));
    return S_OK;
  }
  bool BlockAddress(std::uint32_t a, std::int32_t, std::int32_t) override {
    if (a == 0) return false;
    for (auto b : blocked)
      if (b == a) return false;
    blocked.push_back(a);
    return true;
  }
  bool BlockRange(const ASRange::CRange& r) override {
    ranges.emplace_back(r.Start, r.End);
    return true;
  }
  void MessagetoBrackwatch(bool) override { ++signals; }
  HRESULT AddIISLog(std::int32_t, const std::string&) override { return S_OK; }
  HRESULT StopAddIISLog() override { return S_OK; }
  std::string GetStatusAddIISLog() override { return "<status/>"; }
  bool FirewallClosed() override { return true; }
  HRESULT FirewallStatusText(std::string&) override { return S_OK; }
};

// Takes out the configuration values these tests set, so that tests run in
// one process after them see a fresh registry.
void ForgetValues(std::initializer_list<const char*> names) {
  HKEY key = nullptr;
  // If the key cannot be opened there is nothing to take out, so the function returns quietly.
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration", 0,
                   KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    return;
  }
  // Results are ignored, because a test may not have set every value named here.
  for (const char* name : names) RegDeleteValue(key, name);
  RegCloseKey(key);
}

// Returns the whole log so far. Tests that want only new lines note its size first and then search
// from there.
std::string LogText() {
  std::ifstream in(g_Logger.getLogPath(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds an event the log writer accepts. The default time is the same for every event, so two
// events normally differ only in their target.
std::string EventText(const std::string& target, const std::string& time = "12/13/2026 9:14:51") {
  std::string x;
  x += fnXmlElement("Time", time, "", "\r\n", true);
  x += fnXmlElement("ServerIP", "10.0.0.9", "", "\r\n", true);
  x += fnXmlElement("ClientHost", "192.168.1.10", "", "\r\n", true);
  x += fnXmlElement("Operation", "GET", "", "\r\n", true);
  x += fnXmlElement("Target", target, "", "\r\n", true);
  x += fnXmlElement("Parameters", "id=1", "", "\r\n", true);
  // These five counters are not optional: the tests below use an event without them as one that is
  // refused.
  for (const char* counter :
       {"ServiceStatus", "Win32Status", "ProcessingTime", "BytesRecvd", "BytesSent"}) {
    x += fnXmlElement(counter, "1", "", "\r\n", true);
  }
  x += fnXmlElement("BlockingType", "Target Url", "", "\r\n", true);
  x += fnXmlElementInt("BlockingTypeDW", 3, "", "\r\n");
  x += fnXmlElementInt("Class", 1, "", "\r\n");
  x += fnXmlElementInt("EventFrom", 2, "", "\r\n");
  x += fnXmlElementInt("SecurityMode", 4, "", "\r\n");
  return x;
}

// Runs each test against a database of its own, named in the Database setting before the object
// under test is made. The engine and the impersonation result belong to the whole process, so
// TearDown resets them once the object is released.
class IDSAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_Logger.isOpen()) g_Logger.open("CIDSAdmin_test.log", "CIDSAdmin test", nullptr);
    // Makes impersonation succeed, as these tests call the object directly and no client is being
    // served.
    vettor::SetImpersonationResultForTest(S_OK);
    m_engine = std::make_shared<SpyEngine>();
    SetIDSAdminEngine(m_engine);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The database takes the test's name, for example A_DeleteVectorIdIsAllOrNothing, so rows of
    // one test never show up in another.
    m_connection = std::string("Provider=SQLNCLI;Server=.;Trusted_Connection=yes;Database=A_") +
                   info->name() + ";";
    CIDSConfigHelper config;
    _bstr_t ns("Configuration"), name("Database");
    ASSERT_EQ(config.SetConfigParam(ns, name, _variant_t(m_connection.c_str())), S_OK);
    // This connection belongs to the test. The object opens its own from the setting, so checks
    // made here do not depend on the state of the object's connections.
    m_db.Open(m_connection);
    m_admin = qm::MakeComObject<CIDSAdmin>();
  }
  void TearDown() override {
    m_admin.Release();
    vettor::SetImpersonationResultForTest(S_OK);
    SetIDSAdminEngine(nullptr);
    ForgetValues({"Database", "OWAMode"});
  }
  std::int64_t Scalar(const std::string& sql) {
    // Reads the first column of the first row, so the statement has to return at least one.
    return m_db.Execute(sql)->GetDbValue(0).AsInteger();
  }
  void SeedLog(int rows, const std::string& target = "/a.asp") {
    // Rows are built by the real writer's insert but executed here, which passes by LogIntrusion's
    // cap and event counter. They carry this computer's name, so rows logged as WEB01 can be told
    // apart.
    intrusion_logger seeder(_bstr_t(HostName().c_str()), _bstr_t(m_connection.c_str()));
    const _bstr_t event(EventText(target).c_str());
    // One transaction covers all rows; some tests seed nearly 100,000, and committing each one
    // alone would be slow.
    m_db.BeginTrans();
    for (int i = 0; i < rows; ++i) {
      Command cmd = seeder.BuildInsert(event);
      cmd.PutActiveConnection(m_db);
      cmd.Execute(nullptr, adCmdText | adExecuteNoRecords);
    }
    m_db.CommitTrans();
  }
  // The database of a case run on both backends: this test's SQLite
  // database, or a fresh one on a PostgreSQL server of the test's own, made
  // the Database setting. Empty (with a failure added) when that server did
  // not start.
  std::string BackendDatabase(bool postgresql) {
    // For SQLite the fixture has already set the Database value, so nothing needs changing.
    if (!postgresql) return m_connection;
    std::string connection;
    try {
      auto& cluster = qm::db::testing::PgCluster::Get();
      connection = cluster.ConnectionString(cluster.CreateDatabase());
    } catch (const std::exception& e) {
      // The error becomes a test failure and an empty string, so the caller's loop can go on with
      // its other cases.
      ADD_FAILURE() << "the PostgreSQL server did not start: " << e.what();
      return {};
    }
    CIDSConfigHelper config;
    // This overwrites the fixture's setting, so only objects made or writers opened afterwards use
    // the new database.
    EXPECT_EQ(config.SetConfigParam(_bstr_t("Configuration"), _bstr_t("Database"),
                                    _variant_t(connection.c_str())),
              S_OK);
    return connection;
  }
  // A vector with the eleven elements the training table joins (or fewer).
  std::int64_t SeedVector(int elements, const std::string& date) {
    // 129 is adCmdText (1) plus adExecuteNoRecords (128).
    m_db.Execute(
        "insert into Vectors (DaT, Dist, SecurityMode, EventFrom) values ('" + date + "', 0, 3, 2)",
        nullptr, 129);
    // The highest ID is the row just inserted, as nothing else writes to this test's database
    // meanwhile.
    const std::int64_t id = Scalar("select max(ID) from Vectors");
    const char* names[] = {"ClientHost", "Username",  "ServerIP",      "ProcessingTime",
                           "BytesRecvd", "BytesSent", "ServiceStatus", "Win32Status",
                           "Operation",  "Target",    "Parameters"};
    // The names are taken from the front: 10 elements leave out Parameters, 11 include it.
    for (int i = 0; i < elements; ++i) {
      Command cmd;
      cmd.PutActiveConnection(m_db);
      cmd.PutCommandText("insert into Elements (VectorID, OrgName, OrgStrVal) values (?, ?, ?)");
      cmd.AddValue(DbValue::Integer(id));
      cmd.AddValue(DbValue::Text(names[i]));
      // Each value names its element, such as "v-Target", so a value that ends up in the wrong
      // column shows.
      cmd.AddValue(DbValue::Text(std::string("v-") + names[i]));
      cmd.Execute(nullptr, 129);
    }
    return id;
  }
  static std::string HostName() { return _bstr_t(getHostName()).str(); }

  RecordsetPtr Take(IDispatch* d) {
    CComPtr<IDispatch> owned;
    // Attach takes over the reference the member returned without adding one. The pointer must
    // therefore not be used again, nor passed to Take twice.
    owned.Attach(d);
    return qm::db::RecordsetFromDispatch(owned);
  }

  std::shared_ptr<SpyEngine> m_engine;
  std::string m_connection;
  Connection m_db;
  CComPtr<CIDSAdmin> m_admin;
};

// ---- the contract ----------------------------------------------------------------

// Arguments for a member from its parameter letters: zero, empty text, empty.
std::vector<_variant_t> ArgumentsFor(std::string_view params) {
  std::vector<_variant_t> args;
  for (std::size_t i = 0; i < params.size(); ++i) {
    // A star ends the parameters that need an argument.
    if (params[i] == '*') break;
    // "LBV", for instance, gives the number 0, an empty text and an empty variant.
    switch (params[i]) {
      case 'L':
      case 'I':
        args.emplace_back(std::int32_t{0});
        break;
      case 'B':
        args.emplace_back("");
        break;
      default:
        args.emplace_back();
    }
  }
  return args;
}

TEST_F(IDSAdminTest, EveryActingMemberAnswersAFailedImpersonationAndDoesNothing) {
  // The low word 0x542 is Win32 error 1346.
  constexpr HRESULT kDenied = static_cast<HRESULT>(0x80070542);  // bad impersonation level
  vettor::SetImpersonationResultForTest(kDenied);
  int acting = 0;
  // Going through the dispatch table itself brings a newly added member under this test without
  // listing it here.
  for (const qm::DispatchRow& row : CIDSAdmin::Rows()) {
    if (!row.member.impersonate) continue;
    ++acting;
    SCOPED_TRACE(std::string(row.member.name));
    std::vector<_variant_t> args = ArgumentsFor(row.member.params);
    // Invoke expects the last argument first.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS dp{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    _variant_t result;
    // Only text added after this point counts, so a line left by an earlier member cannot satisfy
    // the check.
    const std::size_t logBefore = LogText().size();
    EXPECT_EQ(m_admin->Invoke(row.member.dispid, IID_NULL, 0, DISPATCH_METHOD, &dp, &result,
                              nullptr, nullptr),
              kDenied);
    const std::string added = LogText().substr(logBefore);
    EXPECT_NE(added.find("Impersonation error: hr=0x80070542, file "), std::string::npos) << added;
    // The result stays empty: a refused member must not return a value alongside its error.
    EXPECT_EQ(result.vt, VT_EMPTY);
  }
  // The number catches a member that loses its impersonation flag, which the loop would just skip.
  // Adding a member that impersonates means raising it.
  EXPECT_EQ(acting, 62);
  // ChangeEAMode writes its line before it impersonates; nothing switched.
  EXPECT_NE(LogText().find("CIDSAdmin::ChangeEAMode(0, 0)"), std::string::npos);
  EXPECT_TRUE(m_engine->switches.empty());
  // The list members were called in the loop as well, so an empty range list shows they stopped
  // before changing anything.
  EXPECT_TRUE(m_admin->RangesForTest().empty());
}

TEST_F(IDSAdminTest, NamesFindTheirDispidsWithoutCaseAndGetStatusAnswersThroughInvoke) {
  // The name is all lower case, and the lookup must still find GetStatus.
  std::u16string name = u"getstatus";
  LPOLESTR names[] = {name.data()};
  DISPID id = 0;
  ASSERT_EQ(m_admin->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
  // The number is fixed by the contract: clients may call by it without looking up the name.
  EXPECT_EQ(id, 0x9);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  _variant_t result;
  // The member's out parameter comes back as Invoke's result, so no argument is passed for it.
  ASSERT_EQ(m_admin->Invoke(0x9, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 1);  // the services are not running here
}

TEST_F(IDSAdminTest, ReleaseWithOpenConnectionsRaisesNothing) {
  IDispatch* rs = nullptr;
  ASSERT_EQ(m_admin->GetIntrusionRS(nullptr, &rs), S_OK);
  // Take's recordset is dropped at once, so when Release runs only the object's own connections
  // are left open.
  Take(rs);
  ASSERT_EQ(m_admin->GetVectorRS(&rs), S_OK);
  Take(rs);
  m_admin.Release();  // closes the training and intrusion-log connections
}

// ---- training data -------------------------------------------------------------------

TEST_F(IDSAdminTest, TrainingRecordsetsCarryTheirRowsNewestFirst) {
  const auto older = SeedVector(11, "2026-01-01 10:00:00");
  const auto newer = SeedVector(11, "2026-02-01 10:00:00");
  // This vector is the newest by date, so if the table wrongly admitted it, it would come first.
  SeedVector(10, "2026-03-01 10:00:00");  // lacks Parameters: not in the training table
  IDispatch* d = nullptr;
  ASSERT_EQ(m_admin->GetVectorRS(&d), S_OK);
  RecordsetPtr vectors = Take(d);
  // The plain list counts all three vectors, complete or not.
  EXPECT_EQ(vectors->GetRecordCount(), 3);
  // SeedVector stores SecurityMode 3, which the recordset shows as "Training".
  EXPECT_EQ(vectors->GetDbValue("SecurityMode_Text").AsText(), "Training");

  ASSERT_EQ(m_admin->GetTrainingTableRS(&d), S_OK);
  RecordsetPtr table = Take(d);
  ASSERT_EQ(table->GetRecordCount(), 2);
  EXPECT_EQ(table->GetDbValue("ID").AsInteger(), newer);
  // The column is called Parameter although the element it shows is called Parameters.
  EXPECT_EQ(table->GetDbValue("Parameter").AsText(), "v-Parameters");
  table->MoveNext();
  EXPECT_EQ(table->GetDbValue("ID").AsInteger(), older);

  // Two in a row: each a new recordset.
  for (int i = 0; i < 2; ++i) {
    // A second call right after the first recordset was released must work just the same.
    ASSERT_EQ(m_admin->GetElementRS(static_cast<std::int32_t>(older), &d), S_OK);
    EXPECT_EQ(Take(d)->GetRecordCount(), 11);
  }
}

TEST_F(IDSAdminTest, ReclassifyMapsTheClassInMonitoringAndMarksTheRowModified) {
  const auto id = SeedVector(1, "2026-01-01 10:00:00");
  const struct {
    std::int32_t mode, newClass, stored;
  } cases[] = {{1, 0, 2}, {1, 1, 3}, {1, 7, 7}, {2, 0, 0}, {2, 7, 7}};
  // In mode 1 the classes 0 and 1 are stored as 2 and 3, while 7 passes through unchanged. In mode
  // 2 each class is stored as given.
  for (const auto& c : cases) {
    // Mode and class share one number in the trace: mode 1 with class 7 reads 107.
    SCOPED_TRACE(c.mode * 100 + c.newClass);
    m_engine->mode = c.mode;
    // Clearing the mark first makes sure that the 1 read below was set by this call and not by an
    // earlier case.
    m_db.Execute("update Vectors set Modified = 0", nullptr, 129);
    ASSERT_EQ(m_admin->Reclassify(static_cast<std::int32_t>(id), c.newClass), S_OK);
    EXPECT_EQ(Scalar("select Dist from Vectors where ID = " + std::to_string(id)), c.stored);
    EXPECT_EQ(Scalar("select Modified from Vectors where ID = " + std::to_string(id)), 1);
  }
  // An unknown ID: the write at the end of the table fails.
  EXPECT_TRUE(FAILED(m_admin->Reclassify(999, 0)));
  // After the failed call the object must still deliver a recordset.
  IDispatch* d = nullptr;
  ASSERT_EQ(m_admin->GetElementRS(static_cast<std::int32_t>(id), &d), S_OK);
  Take(d);
}

TEST_F(IDSAdminTest, DeleteVectorIdIsAllOrNothing) {
  const auto id = SeedVector(11, "2026-01-01 10:00:00");
  ASSERT_EQ(m_admin->DeleteVectorID(static_cast<std::int32_t>(id)), S_OK);
  EXPECT_EQ(Scalar("select count(*) from Vectors"), 0);
  // The eleven elements go together with their vector.
  EXPECT_EQ(Scalar("select count(*) from Elements"), 0);
  // Elements without their vector: the vector's deletion fails, the
  // elements' deletion is rolled back.
  const auto orphan = SeedVector(3, "2026-01-01 10:00:00");
  // Deleting the vector directly leaves its three elements behind, which sets up the half-failing
  // deletion.
  m_db.Execute("delete from Vectors", nullptr, 129);
  EXPECT_TRUE(FAILED(m_admin->DeleteVectorID(static_cast<std::int32_t>(orphan))));
  // All three are still there; a deletion without a transaction would have left none.
  EXPECT_EQ(Scalar("select count(*) from Elements"), 3);
}

// ---- intrusion and parser logs ---------------------------------------------------------

TEST_F(IDSAdminTest, LogIntrusionStopsAtTheCapAndReplacesItsWriterEveryThousandEvents) {
  // One row short of the cap of 100,000, so the next event still fits and the one after it does
  // not.
  SeedLog(99999);
  const _bstr_t host("WEB01");
  const _bstr_t event(EventText("/x.asp").c_str());
  EXPECT_EQ(m_admin->LogIntrusion(host, event), S_OK);
  EXPECT_EQ(Scalar("select count(*) from intrusion_log"), 100000);
  // S_FALSE is a success code, so a caller testing only for failure would not notice that the
  // event was skipped.
  EXPECT_EQ(m_admin->LogIntrusion(host, event), S_FALSE);
  EXPECT_EQ(Scalar("select count(*) from intrusion_log"), 100000);
  EXPECT_NE(
      LogText().find("**CIDSAdmin::LogIntrusion: maximum SAL DB size exeeded, saving skipped"),
      std::string::npos);
  // Seeded rows carry this computer's name, so only the event that got in has WEB01.
  EXPECT_EQ(Scalar("select count(*) from intrusion_log where CompName = 'WEB01'"), 1);

  m_db.Execute("delete from intrusion_log", nullptr, 129);
  // A new object starts without a writer, so the count below begins at the first of these events.
  auto fresh = qm::MakeComObject<CIDSAdmin>();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(fresh->LogIntrusion(host, event), S_OK);
  // After exactly 1,000 events the first writer is still in place; it is the next event that
  // brings a new one.
  const intrusion_logger* first = fresh->WriterForTest();
  EXPECT_EQ(fresh->EventCounterForTest(), 1000u);
  ASSERT_EQ(fresh->LogIntrusion(_bstr_t("WEB02"), event), S_OK);
  // The old pointer is only compared here, as the writer it named has been replaced.
  EXPECT_NE(fresh->WriterForTest(), first);
  // The counter restarted with the new writer and already includes the event that caused the
  // change.
  EXPECT_EQ(fresh->EventCounterForTest(), 1u);
  // The new writer took the host name of the call that created it.
  EXPECT_EQ(Scalar("select count(*) from intrusion_log where CompName = 'WEB02'"), 1);
}

// The writer made anew after 1,000 events carries on with the database
// connection of the one it replaces while the Database setting names the
// same database, and opens the newly named one when it changed.
TEST_F(IDSAdminTest, AReplacedWriterKeepsTheConnectionOfItsDatabaseOnly) {
  const _bstr_t host("WEB01");
  auto admin = qm::MakeComObject<CIDSAdmin>();
  // A thousand events is one writer's full span, so the first event after each call of this lambda
  // replaces the writer.
  const auto logThousand = [&](const char* target) {
    const _bstr_t event(EventText(target).c_str());
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(admin->LogIntrusion(host, event), S_OK);
  };
  logThousand("/first");
  const intrusion_logger* first = admin->WriterForTest();
  // Remembering the connection's address allows checking later that the same object was handed on
  // and not an equal one opened.
  const qm::db::Connection* connection = first->ConnectionInUse();
  ASSERT_NE(connection, nullptr);
  // The first of these events finds the counter at 1,000 and makes the second writer.
  logThousand("/second");
  EXPECT_NE(admin->WriterForTest(), first);
  EXPECT_EQ(admin->WriterForTest()->ConnectionInUse(), connection);
  EXPECT_EQ(Scalar("select count(*) from intrusion_log where Target = '/second'"), 1000);

  // Another database from the next writer on.
  const std::string other = "Provider=SQLNCLI;Server=.;Trusted_Connection=yes;Database=B_" +
                            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ";";
  CIDSConfigHelper config;
  ASSERT_EQ(config.SetConfigParam(_bstr_t("Configuration"), _bstr_t("Database"),
                                  _variant_t(other.c_str())),
            S_OK);
  const _bstr_t third(EventText("/third").c_str());
  // The 2,001st event makes the third writer, which finds the changed setting.
  ASSERT_EQ(admin->LogIntrusion(host, third), S_OK);
  ASSERT_NE(admin->WriterForTest()->ConnectionInUse(), nullptr);
  EXPECT_NE(admin->WriterForTest()->ConnectionInUse(), connection);
  EXPECT_EQ(admin->WriterForTest()->ConnectionInUse()->GetConnectionString(), other);
  // The old database must not have received the row; the new one, opened separately below, must
  // have it exactly once.
  EXPECT_EQ(Scalar("select count(*) from intrusion_log where Target = '/third'"), 0);
  qm::db::Connection otherDb;
  otherDb.Open(other);
  auto rs = otherDb.Execute("select count(*) from intrusion_log where Target = '/third'");
  EXPECT_EQ(rs->GetDbValue(0).AsInteger(), 1);
}

TEST_F(IDSAdminTest, LogIntrusionReportsALostRow) {
  // No counters: the row is refused, and the caller hears of it.
  EXPECT_EQ(m_admin->LogIntrusion(_bstr_t("WEB01"), _bstr_t("<Target>/a</Target>")), E_INVALIDARG);
  EXPECT_EQ(Scalar("select count(*) from intrusion_log"), 0);
  // A database that cannot be opened: every event is reported lost, and a
  // later event, once the database is reachable, is written.
  auto admin = qm::MakeComObject<CIDSAdmin>();
  CIDSConfigHelper config;
  _bstr_t ns("Configuration"), name("Database");
  // The setting names a server that cannot be used here, so the object's first writer gets no
  // connection.
  config.SetConfigParam(ns, name, _variant_t("Provider=SQLNCLI;Server=db.example.com;Database=X;"));
  const _bstr_t event(EventText("/lost").c_str());
  EXPECT_EQ(admin->LogIntrusion(_bstr_t("WEB01"), event), E_POINTER);
  // The repeat matters: the failure of the first event must not make the second look stored.
  EXPECT_EQ(admin->LogIntrusion(_bstr_t("WEB01"), event), E_POINTER);
  config.SetConfigParam(ns, name, _variant_t(m_connection.c_str()));
  // The same object recovers once the setting is right again. Only this event is stored; the two
  // reported lost are not written later.
  EXPECT_EQ(admin->LogIntrusion(_bstr_t("WEB01"), event), S_OK);
  EXPECT_EQ(Scalar("select count(*) from intrusion_log where Target = '/lost'"), 1);
}

// A batch of this computer's writer is one transaction in which every event
// keeps its own checks: an event without counters costs only itself, and the
// cap reached inside the batch stores up to it and counts the rest skipped.
TEST_F(IDSAdminTest, LogIntrusionsStoresABatchUpToTheCapAndSkipsOnlyBadEvents) {
  // Leaves room for four more rows below the cap of 100,000.
  SeedLog(99996);
  // The fill figures belong to the whole process and may already count skips of other tests, so
  // only the difference is checked.
  const std::uint64_t skippedBefore = IntrusionLogFill::Process().Get().skipped;
  std::vector<_bstr_t> events;
  for (const char* target : {"/b1", "", "/b2", "/b3", "/b4", "/b5", "/b6"}) {
    // An empty target stands for an event without counters.
    events.emplace_back(*target ? EventText(target).c_str() : "<Target>/m</Target>");
  }
  std::vector<HRESULT> results;
  m_admin->LogIntrusions(_bstr_t("WEB01"), events, results);
  // One result per event, in order. The bad second event takes no room, so /b1 to /b4 fill the
  // four places, and /b5 and /b6 are skipped.
  EXPECT_EQ(results,
            (std::vector<HRESULT>{S_OK, E_INVALIDARG, S_OK, S_OK, S_OK, S_FALSE, S_FALSE}));
  EXPECT_EQ(Scalar("select count(*) from intrusion_log"), 100000);
  auto rs =
      m_db.Execute("select Target from intrusion_log where CompName = 'WEB01' order by EntryID");
  std::vector<std::string> stored;
  for (; !rs->GetEndOfFile(); rs->MoveNext()) stored.push_back(rs->GetDbValue(0).AsText());
  EXPECT_EQ(stored, (std::vector<std::string>{"/b1", "/b2", "/b3", "/b4"}));
  EXPECT_EQ(IntrusionLogFill::Process().Get().skipped - skippedBefore, 2u);
  EXPECT_TRUE(IntrusionLogFill::Process().Get().full);
  // Only stored events count towards replacing the writer: 7 were passed in, 4 are counted.
  EXPECT_EQ(m_admin->EventCounterForTest(), 4u);
}

// A row the database refuses inside a batch (here a constraint on Target)
// rolls the transaction back, and the batch's events are stored one by one:
// every other event once, the refused one reported; the connection takes
// the next batch. On SQLite and on a PostgreSQL server of the test's own.
TEST_F(IDSAdminTest, LogIntrusionsStoresTheRestOfABatchWithARefusedRow) {
  struct Case {
    const char* name;
    bool postgresql;
    const char* refusal;
  };
  // Each backend refuses in its own way: SQLite cannot add a check constraint to an existing
  // table, so a trigger aborts the insert there.
  const Case cases[] = {
      {"sqlite", false,
       "create trigger refuse_target before insert on intrusion_log when new.Target = '/refused' "
       "begin select raise(abort, 'refused'); end"},
      {"postgresql", true,
       "alter table \"intrusion_log\" add constraint refuse_target check (\"Target\" <> "
       "'/refused')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string connection = BackendDatabase(c.postgresql);
    // BackendDatabase has already recorded the failure, so the case is simply left out.
    if (connection.empty()) continue;
    Connection db;
    db.Open(connection);
    // The refusal is attached to an existing table, so the schema has to be there first.
    db.Execute("select count(*) from intrusion_log");  // the schema is made
    db.Execute(c.refusal, nullptr, adCmdText | adExecuteNoRecords);
    // The object is made after the setting was changed and so opens this case's database.
    auto admin = qm::MakeComObject<CIDSAdmin>();
    const auto batch = [&](std::initializer_list<const char*> targets) {
      std::vector<_bstr_t> events;
      for (const char* target : targets) {
        events.emplace_back(*target ? EventText(target).c_str() : "<Target>/m</Target>");
      }
      std::vector<HRESULT> results;
      admin->LogIntrusions(_bstr_t("WEB01"), events, results);
      return results;
    };
    // The batch mixes both kinds of failure: one event that cannot be turned into a row, and one
    // row that only the database turns down.
    const auto results = batch({"/c1", "", "/refused", "/c2"});
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0], S_OK);
    EXPECT_EQ(results[1], E_INVALIDARG);
    // Any failure code will do, as one check serves both backends.
    EXPECT_TRUE(FAILED(results[2]));
    EXPECT_EQ(results[3], S_OK);
    // A second batch succeeds only if the failed transaction was properly ended; PostgreSQL
    // refuses further statements in an aborted one.
    EXPECT_EQ(batch({"/d1", "/d2"}), (std::vector<HRESULT>{S_OK, S_OK}));
    auto rs = db.Execute("select \"Target\" from \"intrusion_log\" order by \"EntryID\"");
    std::vector<std::string> stored;
    for (; !rs->GetEndOfFile(); rs->MoveNext()) stored.push_back(rs->GetDbValue(0).AsText());
    // /c1 came before the refused row and appears once. Had the rollback not removed its first
    // insert, storing the events one by one would have doubled it.
    EXPECT_EQ(stored, (std::vector<std::string>{"/c1", "/c2", "/d1", "/d2"}));
  }
}

// Batches of every size around the writer's rows per statement (and an
// unreadable event amid one): every row is stored whole, in the events'
// order, each with its own values, as the same texts stored one by one
// store them. On SQLite and on a PostgreSQL server of the test's own.
TEST_F(IDSAdminTest, LogIntrusionsStoresBatchesOfAnySizeWholeAndInOrder) {
  const std::size_t perStatement = intrusion_logger::kRowsPerStatement;
  // The sizes fall just below, on and just above one full statement, then on two statements with 7
  // rows over, and on three full ones.
  const std::size_t sizes[] = {1, 2, 3, perStatement - 1, perStatement, perStatement + 1,
                               2 * perStatement + 7, 3 * perStatement};
  constexpr std::size_t kUnreadableAt = 17;  // in the batch of perStatement + 1
  for (const bool postgresql : {false, true}) {
    SCOPED_TRACE(postgresql ? "postgresql" : "sqlite");
    const std::string connection = BackendDatabase(postgresql);
    if (connection.empty()) continue;
    auto admin = qm::MakeComObject<CIDSAdmin>();
    const std::size_t logBefore = LogText().size();
    std::vector<std::vector<_bstr_t>> batches;
    std::vector<std::string> expected;
    int n = 0;
    for (const std::size_t size : sizes) {
      std::vector<_bstr_t>& events = batches.emplace_back();
      for (std::size_t i = 0; i < size; ++i, ++n) {
        // Of perStatement + 1 events one is unreadable, so exactly one statement's worth of rows
        // is left and the rows behind the gap move up by one.
        if (size == perStatement + 1 && i == kUnreadableAt) {
          events.emplace_back("<Target>/m</Target>");
          continue;
        }
        const std::string target = "/b" + std::to_string(size) + "/" + std::to_string(i);
        // Times of several days and hours, so a value bound to a wrong row shows.
        const std::string time = "12/" + std::to_string(10 + n % 19) + "/2026 " +
                                 std::to_string(n % 24) + ":" + std::to_string(10 + n % 50) + ":05";
        // For n = 20 the time is 12/11/2026 20:30:05. n runs on across the batches, and minutes
        // start at 10 so they always have two digits.
        events.emplace_back(EventText(target, time).c_str());
        expected.push_back(target);
      }
      std::vector<HRESULT> results;
      admin->LogIntrusions(_bstr_t("WEB01"), events, results);
      ASSERT_EQ(results.size(), size);
      for (std::size_t i = 0; i < size; ++i) {
        // Only this one event may fail; its neighbours in the same statement must be stored.
        const bool unreadable = size == perStatement + 1 && i == kUnreadableAt;
        EXPECT_EQ(results[i], unreadable ? E_INVALIDARG : S_OK) << size << " " << i;
      }
    }
    // Each batch went in as a whole, not again row by row.
    EXPECT_EQ(LogText().find("storing them one by one", logBefore), std::string::npos);
    // The same texts one at a time, for comparison.
    for (const auto& events : batches) {
      // The unreadable event is refused here too, so both passes store the same number of rows.
      for (const _bstr_t& event : events) admin->LogIntrusion(_bstr_t("WEB01"), event);
    }
    Connection db;
    db.Open(connection);
    const RecordsetValue rows =
        db.Execute("select * from \"intrusion_log\" order by \"EntryID\"")->Snapshot();
    // The table holds the batched rows first and the single ones after them, so it has twice as
    // many as expected names.
    ASSERT_EQ(rows.rows.size(), 2 * expected.size());
    // Starting at the number of columns marks the name as not found, which the check after the
    // loop catches.
    std::size_t target = rows.columns.size();
    for (std::size_t k = 0; k < rows.columns.size(); ++k) {
      if (rows.columns[k].name == "Target") target = k;
    }
    ASSERT_LT(target, rows.columns.size());
    for (std::size_t r = 0; r < expected.size(); ++r) {
      const auto& batched = rows.rows[r];
      // Row r of the first half belongs to the same text as row r + expected.size() of the second.
      const auto& single = rows.rows[r + expected.size()];
      EXPECT_EQ(batched[target].AsText(), expected[r]) << r;
      // Every column but the EntryID.
      EXPECT_EQ(std::vector(batched.begin() + 1, batched.end()),
                std::vector(single.begin() + 1, single.end()))
          << r;
    }
  }
}

// The cap reached inside a batch longer than one statement's rows: the rows
// before it are stored in order, the rest skipped.
TEST_F(IDSAdminTest, LogIntrusionsStopsAtTheCapInsideALongBatch) {
  // The room is one full statement and 9 rows, so the cap falls inside the second statement of the
  // batch and not on its edge.
  constexpr int kRoom = static_cast<int>(intrusion_logger::kRowsPerStatement) + 9;
  SeedLog(100000 - kRoom);
  std::vector<_bstr_t> events;
  std::vector<std::string> expected;
  for (int i = 0; i < 2 * static_cast<int>(intrusion_logger::kRowsPerStatement); ++i) {
    const std::string target = "/cap/" + std::to_string(i);
    events.emplace_back(EventText(target).c_str());
    // Only the events that fit are expected in the table, in the order they were passed.
    if (i < kRoom) expected.push_back(target);
  }
  std::vector<HRESULT> results;
  m_admin->LogIntrusions(_bstr_t("WEB01"), events, results);
  ASSERT_EQ(results.size(), events.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The results change from S_OK to S_FALSE exactly at index kRoom, with no failure in between.
    EXPECT_EQ(results[i], static_cast<int>(i) < kRoom ? S_OK : S_FALSE) << i;
  }
  EXPECT_EQ(Scalar("select count(*) from intrusion_log"), 100000);
  auto rs =
      m_db.Execute("select Target from intrusion_log where CompName = 'WEB01' order by EntryID");
  std::vector<std::string> stored;
  for (; !rs->GetEndOfFile(); rs->MoveNext()) stored.push_back(rs->GetDbValue(0).AsText());
  EXPECT_EQ(stored, expected);
}

TEST_F(IDSAdminTest, IntrusionRecordsetsWithAndWithoutACondition) {
  SeedLog(3, "/a.asp");
  SeedLog(2, "/b.asp");
  IDispatch* d = nullptr;
  // A fresh object has no intrusion-log connection yet.
  EXPECT_TRUE(FAILED(m_admin->GetSQLIntrusionRSet(_bstr_t("select * from intrusion_log"), &d)));
  // This call opens the connection that the statement members below rely on. The null condition
  // selects all 5 rows.
  ASSERT_EQ(m_admin->GetIntrusionRS(nullptr, &d), S_OK);
  EXPECT_EQ(Take(d)->GetRecordCount(), 5);
  ASSERT_EQ(m_admin->GetIntrusionRS(_bstr_t("Target = '/b.asp'"), &d), S_OK);
  EXPECT_EQ(Take(d)->GetRecordCount(), 2);
  // SQLite itself has no TOP, so the statement has to be translated before it gets there.
  ASSERT_EQ(m_admin->GetSQLIntrusionRSet(_bstr_t("select top 4 * from intrusion_log"), &d), S_OK);
  EXPECT_EQ(Take(d)->GetRecordCount(), 4);
  // The statement may return columns of its own, here a count named n.
  ASSERT_EQ(m_admin->GetSQLIntrusionRS(_bstr_t("select count(*) as n from intrusion_log"), &d),
            S_OK);
  EXPECT_EQ(Take(d)->GetDbValue("n").AsInteger(), 5);
  m_db.Execute("insert into parser_log (Target) values ('/p')", nullptr, 129);
  ASSERT_EQ(m_admin->GetParserRS(nullptr, &d), S_OK);
  EXPECT_EQ(Take(d)->GetRecordCount(), 1);
  ASSERT_EQ(m_admin->GetParserRS(_bstr_t("Target = '/q'"), &d), S_OK);
  // A condition that fits nothing still gives S_OK and a recordset, just one without rows.
  EXPECT_EQ(Take(d)->GetRecordCount(), 0);
}

TEST_F(IDSAdminTest, CallersStatementsThatAreNotOneReadOnlySelectAreRefused) {
  SeedLog(3);
  m_db.Execute("insert into parser_log (Target) values ('/p')", nullptr, 129);
  IDispatch* d = nullptr;
  // Opens the intrusion-log connection first. On a fresh object the statement members fail anyway,
  // and the refusals below would prove nothing.
  ASSERT_EQ(m_admin->GetIntrusionRS(nullptr, &d), S_OK);
  Take(d);
  // Both conditions try to end the SELECT they are put into and start another statement. The
  // second also comments out whatever would follow it.
  const char* conditions[] = {
      "1=1; delete from intrusion_log",
      "1=1; DROP TABLE parser_log --",
  };
  for (const char* c : conditions) {
    SCOPED_TRACE(c);
    d = nullptr;
    EXPECT_EQ(m_admin->GetIntrusionRS(_bstr_t(c), &d), E_INVALIDARG);
    EXPECT_EQ(m_admin->GetParserRS(_bstr_t(c), &d), E_INVALIDARG);
    // A refused call hands back no recordset, so there is nothing for the caller to release.
    EXPECT_EQ(d, nullptr);
  }
  const char* statements[] = {
      "UPDATE intrusion_log SET Target = 'x'",
      "DROP TABLE intrusion_log",
      "delete from intrusion_log",
      "select * from intrusion_log; delete from intrusion_log",
      "PRAGMA query_only=0",
      "",
  };
  for (const char* s : statements) {
    SCOPED_TRACE(s);
    EXPECT_EQ(m_admin->GetSQLIntrusionRSet(_bstr_t(s), &d), E_INVALIDARG);
    EXPECT_EQ(m_admin->GetSQLIntrusionRS(_bstr_t(s), &d), E_INVALIDARG);
  }
  // The results alone are not enough: the tables are counted to show that nothing ran before the
  // refusal.
  EXPECT_EQ(Scalar("select count(*) from intrusion_log"), 3);
  EXPECT_EQ(Scalar("select count(*) from intrusion_log where Target = 'x'"), 0);
  EXPECT_EQ(Scalar("select count(*) from parser_log"), 1);
  // 0x80070057 is E_INVALIDARG, so the refusal is logged with the code the caller got.
  EXPECT_NE(LogText().find("CIDSAdmin::GetSQLIntrusionRSet error 0x80070057, "), std::string::npos);
}

TEST_F(IDSAdminTest, DeletionsOfMissingRowsSucceedAndPurgeKeepsTheNewest) {
  SeedLog(800);
  m_db.Execute("insert into parser_log (Target) values ('/p')", nullptr, 129);
  // Deleting a row that does not exist is not an error, and it must not touch other rows.
  EXPECT_EQ(m_admin->DeleteParserVector(12345), S_OK);
  EXPECT_EQ(m_admin->DeleteVectorIDLog(12345), S_OK);
  EXPECT_EQ(Scalar("select count(*) from intrusion_log"), 800);
  // The 800 rows were written to a new database, so EntryID 5 is among them.
  EXPECT_EQ(m_admin->DeleteVectorIDLog(5), S_OK);
  EXPECT_EQ(Scalar("select count(*) from intrusion_log"), 799);
  const auto parserId = Scalar("select max(entryID) from parser_log");
  EXPECT_EQ(m_admin->DeleteParserVector(static_cast<std::int32_t>(parserId)), S_OK);
  EXPECT_EQ(Scalar("select count(*) from parser_log"), 0);
  // The argument is the number of rows to keep: 1,000 is more than the 799 there are, so none go,
  // and 0 removes them all.
  EXPECT_EQ(m_admin->PurgeSALDB(1000), S_OK);
  EXPECT_EQ(Scalar("select count(*) from intrusion_log"), 799);
  EXPECT_EQ(m_admin->PurgeSALDB(0), S_OK);
  EXPECT_EQ(Scalar("select count(*) from intrusion_log"), 0);
}

// ---- the log parser ----------------------------------------------------------------------

TEST_F(IDSAdminTest, ParseLogWritesOneRowPerFrequentUnknownTarget) {
  // Starts at -1 so that the 1 below must have been written by the call.
  std::int32_t done = -1;
  // An empty log: nothing to do.
  ASSERT_EQ(m_admin->ParseLog(nullptr, nullptr, &done), S_OK);
  EXPECT_EQ(done, 1);
  // 100 rows: 6 of 100 is more than 100 / 20, 5 is not.
  SeedLog(5, "/five.asp");
  SeedLog(6, "/six.asp");
  // 89 targets seen once each bring the log to 5 + 6 + 89 = 100 rows, which makes the threshold
  // 100 / 20 = 5.
  for (int i = 0; i < 89; ++i) SeedLog(1, "/u" + std::to_string(i));
  ASSERT_EQ(m_admin->ParseLog(nullptr, nullptr, &done), S_OK);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(Scalar("select count(*) from parser_log"), 1);
  // Checks how the row is filled: the computer name stays empty, and the status is the 1 that
  // EventText gives each counter.
  EXPECT_EQ(Scalar("select count(*) from parser_log where Target = '/six.asp' and CompName = '' "
                   "and ServiceStatus = 1"),
            1);
  // The time went in as a date.
  EXPECT_EQ(m_db.Execute("select Time from parser_log")->GetDbValue("Time").ToDisplayText(),
            "12/13/2026 9:14:51");
  // A second run over the same log writes nothing.
  ASSERT_EQ(m_admin->ParseLog(nullptr, nullptr, &done), S_OK);
  // The target is already in parser_log and is therefore no longer unknown.
  EXPECT_EQ(Scalar("select count(*) from parser_log"), 1);
}

TEST_F(IDSAdminTest, ParseLogOnASmallLogTakesEveryNewTargetButKnownOnes) {
  // The apostrophe would break a statement in which the target was pasted as it stands. With 6
  // rows the threshold of 6 / 20 is below 1, so a single row is frequent enough.
  SeedLog(3, "/it's.asp");
  SeedLog(2, "/known.asp");
  SeedLog(1, "/other.asp");
  // Ten elements are enough here, as Target is the tenth name. The update below then makes
  // /known.asp a target of the training data.
  SeedVector(10, "2026-01-01 10:00:00");
  m_db.Execute("update Elements set OrgStrVal = '/known.asp' where OrgName = 'Target'", nullptr,
               129);
  std::int32_t done = 0;
  ASSERT_EQ(m_admin->ParseLog(nullptr, nullptr, &done), S_OK);
  // Of the three targets only /it's.asp and /other.asp are new.
  EXPECT_EQ(Scalar("select count(*) from parser_log"), 2);
  EXPECT_EQ(Scalar("select count(*) from parser_log where Target = '/it''s.asp'"), 1);
  // With a top count whole rows come back; each target is still written once.
  ASSERT_EQ(m_admin->ParseLog(nullptr, _bstr_t("4"), &done), S_OK);
  EXPECT_EQ(Scalar("select count(*) from parser_log"), 2);
  // A condition narrows the selection.
  m_db.Execute("delete from parser_log", nullptr, 129);
  // parser_log was emptied first, so /other.asp counts as new again, and the condition keeps the
  // other new target out.
  ASSERT_EQ(m_admin->ParseLog(_bstr_t("Target = '/other.asp'"), nullptr, &done), S_OK);
  EXPECT_EQ(Scalar("select count(*) from parser_log"), 1);
}

TEST_F(IDSAdminTest, ParseLogRefusesATopThatIsNotANumberAndAConditionThatWrites) {
  SeedLog(3, "/a.asp");
  // A value other than 0 or 1, so that the 0 checked below shows the refused calls did set it.
  std::int32_t done = 7;
  // The text begins with a valid number, so reading only its leading digits would let it pass.
  EXPECT_EQ(m_admin->ParseLog(nullptr, _bstr_t("5; DELETE FROM intrusion_log"), &done),
            E_INVALIDARG);
  EXPECT_EQ(m_admin->ParseLog(_bstr_t("1=1; DELETE FROM intrusion_log"), nullptr, &done),
            E_INVALIDARG);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(Scalar("select count(*) from intrusion_log"), 3);
  EXPECT_EQ(Scalar("select count(*) from parser_log"), 0);
}

// ---- lists and blocking ----------------------------------------------------------------

TEST_F(IDSAdminTest, BlockingSignalsTheWebModuleOnceWhenSomethingWasAdded) {
  // One address is blocked from the start, so adding it again brings nothing new.
  m_engine->blocked = {0x0A000001};
  ASSERT_EQ(m_admin->CreateIPs(), S_OK);
  m_admin->AddToIPs(0);
  m_admin->AddToIPs(0x0A000001);
  EXPECT_EQ(m_admin->AddToBlocked(24, 1), S_OK);
  // 0 and the address already listed are both turned down by the engine, so the web module hears
  // nothing.
  EXPECT_EQ(m_engine->signals, 0);
  m_admin->CreateIPs();
  // 0xC0A8010A is 192.168.1.10. It does not fit a signed 32-bit number, hence the cast; in the
  // interface such addresses travel as negative values.
  for (std::int32_t a : {0x0A000002, 0x0A000003, static_cast<std::int32_t>(0xC0A8010A)}) {
    m_admin->AddToIPs(a);
  }
  EXPECT_EQ(m_admin->AddToBlocked(24, 1), S_OK);
  // Three addresses were added with one signal: it is sent for the call, not for each address.
  EXPECT_EQ(m_engine->signals, 1);
  // The bits survive the way through the signed parameter.
  EXPECT_EQ(m_engine->blocked.back(), 0xC0A8010Au);

  m_admin->CreateRange();
  m_admin->AddToRange(0x0A000010, 0x0A000020, -1, 0, 1);
  // The first number after the two addresses arrives as put_time, with its sign kept.
  EXPECT_EQ(m_admin->RangesForTest().at(0).put_time, -1);
  m_admin->AddToBlockedRange();
  m_admin->AddToBlockedRange();  // the same ranges again
  // Blocking does not empty the list, so the second call passes the same range again, and the spy
  // accepts repeats.
  EXPECT_EQ(m_engine->ranges.size(), 2u);
  // Another object has its own lists.
  auto other = qm::MakeComObject<CIDSAdmin>();
  EXPECT_TRUE(other->RangesForTest().empty());
}

// ---- configuration ----------------------------------------------------------------------

TEST_F(IDSAdminTest, ConfigurationMembersPassTheHelpersResults) {
  VARIANT out;
  VariantInit(&out);
  // The helper's refusal comes through as it is, not turned into a general failure.
  EXPECT_EQ(m_admin->GetConfigParam(_bstr_t("Policy"), _bstr_t("Mode"), _variant_t(1), &out),
            E_NOTIMPL);
  // 77 is no value used here, so the 0 below must come from the call.
  std::int32_t owa = 77;
  EXPECT_EQ(m_admin->GetOWAMode(&owa), S_OK);
  // Nothing is stored yet, and 0 is the default. This relies on TearDown having removed OWAMode
  // after any earlier test.
  EXPECT_EQ(owa, 0);
  EXPECT_EQ(m_admin->SetOWAMode(3), S_OK);
  EXPECT_EQ(m_admin->GetOWAMode(&owa), S_OK);
  EXPECT_EQ(owa, 3);
  EXPECT_EQ(m_admin->ChangeEAMode(1, 1), S_OK);
  // ChangeEAMode must reach the engine once, with the reload asked for by its second argument.
  EXPECT_EQ(m_engine->switches, std::vector<std::string>{"1+reload"});
}

TEST_F(IDSAdminTest, PagingCarriersAreListedAsNameAndMailServer) {
  const std::string file = qm::ModuleFolder() + "/Sms.ini";
  // A file left by an earlier run would spoil the first check, which needs it to be missing.
  std::remove(file.c_str());
  BSTR all = nullptr;
  ASSERT_EQ(m_admin->GetAllPagingCarriers(&all), S_OK);
  // Without the file the call still succeeds and gives an empty text.
  EXPECT_EQ(_bstr_t(all, false).str(), "");
  std::ofstream(file) << "[A]\r\nmail_server=x\r\n[B]\r\nmail_server=y\r\n";
  ASSERT_EQ(m_admin->GetAllPagingCarriers(&all), S_OK);
  // Names and servers alternate, all joined by the same semicolon, so a reader has to take them in
  // pairs.
  EXPECT_EQ(_bstr_t(all, false).str(), "A;x;B;y");
  std::remove(file.c_str());
}

qm::service::ScriptedBackend::Service ScriptedService(const char* name, DWORD state) {
  qm::service::ScriptedBackend::Service s;
  s.name = name;
  s.state = state;
  return s;
}

// The status rule: this service, then the web service, then the module in
// the Apache configuration. Service names compare without case.
TEST_F(IDSAdminTest, StatusIsFourOnlyWhenBothServicesRunAndTheModuleIsMapped) {
  // The clock is static because the two functions passed on capture nothing. A sleep only moves it
  // forward, so waiting for a service takes no real time.
  static DWORD now = 0;
  util_testing::setServiceClock([] { return now; }, [](DWORD ms) { now += ms; });
  // Kept aside for the start and stop checks at the end, so its list of controls holds only those.
  auto backend = std::make_shared<qm::service::ScriptedBackend>();
  qm::service::SetBackend(backend);
  const std::string root = qm::RuntimeRoot() + "/apache-status";
  std::system(("mkdir -p " + root).c_str());
  const std::string module = qm::ModuleFolder() + "/Brackwater.so";
  const std::string loaded =
      "LoadModule isapihost_module /usr/lib/mod_isapihost.so\n"
      "<VirtualHost *:80>\nIsapiModule " +
      module + "\n</VirtualHost>\n";
  CIDSConfigHelper config;
  _bstr_t ns("Configuration"), name("ApacheConfig");
  config.SetConfigParam(ns, name, _variant_t((root + "/apache2.conf").c_str()));
  // Each case after the first takes away one condition: the web service, the module, then this
  // service itself.
  const struct {
    const char* name;
    bool withService;
    DWORD service, web;
    std::string apache;
    std::int32_t status;
  } cases[] = {
      {"all running", true, SERVICE_RUNNING, SERVICE_RUNNING, loaded, 4},
      {"web stopped", true, SERVICE_RUNNING, SERVICE_STOPPED, loaded, 1},
      {"module not loaded", true, SERVICE_RUNNING, SERVICE_RUNNING,
       "<VirtualHost *:80>\n</VirtualHost>\n", 1},
      {"no service", false, 0, SERVICE_RUNNING, loaded, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a new backend, so no service state carries over from the case before.
    auto fresh = std::make_shared<qm::service::ScriptedBackend>();
    // The name is in lower case on purpose, to show that the lookup ignores case.
    if (c.withService) fresh->Add(ScriptedService("rmsvc", c.service));
    // The web service is present in every case and only its state varies.
    fresh->Add(ScriptedService("W3SVC", c.web));
    qm::service::SetBackend(fresh);
    std::ofstream(root + "/apache2.conf", std::ios::trunc) << c.apache;
    std::int32_t status = 0;
    ASSERT_EQ(m_admin->GetStatus(&status), S_OK);
    EXPECT_EQ(status, c.status);
  }
  // The web service is started and stopped by OperateService.
  backend->Add(ScriptedService("W3SVC", SERVICE_STOPPED));
  qm::service::SetBackend(backend);
  EXPECT_EQ(m_admin->OperateService(1), S_OK);
  std::int32_t state = 0;
  EXPECT_EQ(m_admin->GetServiceStatus(_bstr_t("w3svc"), &state), S_OK);
  // 4 is SERVICE_RUNNING, and here too the service is found by a name in another case.
  EXPECT_EQ(state, 4);
  EXPECT_EQ(m_admin->OperateService(0), S_OK);
  // One start and one stop, in that order, and nothing sent to any other service.
  EXPECT_EQ(backend->Controls(), (std::vector<std::string>{"start W3SVC", "stop W3SVC"}));
  // Backend and clock belong to the whole process, so both go back to their defaults before the
  // next test.
  qm::service::SetBackend(nullptr);
  util_testing::setServiceClock(nullptr, nullptr);
  ForgetValues({"ApacheConfig"});
}

TEST(ApacheConfiguration, TheModuleRunsWhenLoadedAndMappedByASite) {
  const std::string root = qm::RuntimeRoot() + "/apache";
  std::system(("mkdir -p " + root + "/sites " + root + "/modules").c_str());
  // The copy of the module a web server's workers load from their own folder.
  std::ofstream(root + "/modules/Brackwater.so") << "module";
  const std::string module = qm::ModuleFolder() + "/Brackwater.so";
  const std::string loaded = "LoadModule isapihost_module /usr/lib/mod_isapihost.so\n";
  CIDSConfigHelper config;
  _bstr_t ns("Configuration"), name("ApacheConfig");
  config.SetConfigParam(ns, name, _variant_t((root + "/apache2.conf").c_str()));
  ::setenv("QM_TEST_APACHE_RUNTIME", root.c_str(), 1);
  // A module counts as running when it is loaded, mapped and has the right file name, with the
  // path allowed to be relative or to use defined names. The failing cases each lack one of these:
  // no LoadModule line, a file that does not exist, an existing file of another name, and a name
  // that cannot be resolved.
  const struct {
    const char* name;
    std::string main;
    std::string site;
    bool running;
    std::int32_t sites;  // the main server and each virtual host
  } cases[] = {
      {"loaded and mapped", loaded + "IncludeOptional sites/*.conf\n",
       "<VirtualHost *:80>\n  IsapiModule \"" + module +
           "\"\n</VirtualHost>\n<VirtualHost *:81>\n</VirtualHost>\n",
       true, 3},
      {"not loaded", "IncludeOptional sites/*.conf\n",
       "<VirtualHost *:80>\n  IsapiModule " + module + "\n</VirtualHost>\n", false, 2},
      {"a missing module of another folder", "LoadModule isapihost_module mod_isapihost.so\nInclude sites/*.conf\n",
       "<VirtualHost *:80>\n  IsapiModule /opt/Brackwater.so\n</VirtualHost>\n", false, 2},
      {"another module's name", loaded + "IsapiModule " + root + "/apache2.conf\n", "", false, 1},
      // The main server's line, which every site inherits.
      {"main server", "LoadModule isapihost_module mod_isapihost.so\nIsapiModule " + module + "\n", "",
       true, 1},
      {"the workers' copy", loaded + "IsapiModule " + root + "/modules/Brackwater.so\n", "", true, 1},
      {"relative to the server root", "ServerRoot " + root + "\n" + loaded + "IsapiModule modules/Brackwater.so\n",
       "", true, 1},
      {"a defined name", "Define RT " + root + "\n" + loaded + "IsapiModule ${RT}/modules/Brackwater.so\n",
       "", true, 1},
      {"an environment name", loaded + "IsapiModule ${QM_TEST_APACHE_RUNTIME}/modules/Brackwater.so\n", "",
       true, 1},
      {"an unknown name", loaded + "IsapiModule ${QM_TEST_UNKNOWN}/modules/Brackwater.so\n", "", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are rewritten for every case, so an include never picks up the site of the case
    // before.
    std::ofstream(root + "/apache2.conf", std::ios::trunc) << c.main;
    std::ofstream(root + "/sites/site.conf", std::ios::trunc) << c.site;
    // Both start at -1, so the values checked below must have been written by the call.
    std::int32_t count = -1, second = -1;
    EXPECT_EQ(parseExtensions(&count, &second), c.running);
    // The count does not depend on the result: the first case has the main server and two virtual
    // hosts, 3 in all, and cases that fail are counted too.
    EXPECT_EQ(count, c.sites);
    EXPECT_EQ(second, 0);
  }
  // No configuration: nothing examined.
  std::remove((root + "/apache2.conf").c_str());
  // Reset to -1 because a missing file must still set the count, to 0.
  std::int32_t count = -1, second = -1;
  EXPECT_FALSE(parseExtensions(&count, &second));
  EXPECT_EQ(count, 0);
  ::unsetenv("QM_TEST_APACHE_RUNTIME");
  ForgetValues({"ApacheConfig"});
}

// Under our supervisor the web service runs the configuration its registered
// command names, with the values that command defines: that is the one
// read, whatever the setting says (./quillmarch run registers Apache so).
TEST(ApacheConfiguration, TheSupervisedWebServiceIsReadFromItsCommand) {
  qm::service::SetBackend(qm::service::MakeSupervisorBackend());
  const std::string root = qm::RuntimeRoot() + "/apache-command";
  std::system(("mkdir -p " + root + "/conf " + root + "/runtime/modules").c_str());
  std::ofstream(root + "/runtime/modules/Brackwater.so") << "module";
  // The include is found through one defined name, and the file it brings in uses the other, so
  // values from the command line have to reach both.
  std::ofstream(root + "/conf/common.conf") << "ServerRoot ${RUNTIME}\n";
  std::ofstream(root + "/conf/site.conf")
      << "Include ${CONF}/common.conf\n"
         "LoadModule isapihost_module ${RUNTIME}/modules/mod_isapihost.so\n"
         "IsapiModule ${RUNTIME}/modules/Brackwater.so\n";
  CIDSConfigHelper config;
  _bstr_t ns("Configuration"), name("ApacheConfig");
  // The setting names a file that does not exist, so a positive answer can only come from the
  // command's file.
  config.SetConfigParam(ns, name, _variant_t("/nonexistent/apache2.conf"));
  const auto registerWeb = [](const std::vector<std::string>& arguments) {
    qm::registry::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, qm::service::ServiceKeyPath("W3SVC"), KEY_ALL_ACCESS),
              ERROR_SUCCESS);
    key.SetString("ImagePath", "/usr/sbin/apache2");
    std::string multi;
    // Each argument ends with a NUL, and one more closes the list, as REG_MULTI_SZ requires.
    for (const std::string& a : arguments) multi.append(a).push_back('\0');
    multi.push_back('\0');
    key.SetValue("Arguments", REG_MULTI_SZ, multi.data(), multi.size());
  };
  // Apache reads -C directives before the configuration file and -c directives after it. RUNTIME
  // given with -c therefore comes too late for the file, and the module is not found. The first
  // case also writes an option both apart from its value and joined to it.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    bool running;
    std::string file;
  } cases[] = {
      {"defined on the command line",
       {"-C", "Define RUNTIME " + root + "/runtime", "-CDefine CONF " + root + "/conf", "-f",
        root + "/conf/site.conf", "-DFOREGROUND"},
       true, root + "/conf/site.conf"},
      {"defined after the file", {"-f", root + "/conf/site.conf", "-c", "Define RUNTIME " + root + "/runtime"},
       false, root + "/conf/site.conf"},
      {"no file named: the setting", {"-DFOREGROUND"}, false, "/nonexistent/apache2.conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering again overwrites the previous case's arguments under the same key.
    registerWeb(c.arguments);
    // Without -f in the command the setting's path is returned, even though no such file exists.
    EXPECT_EQ(ApacheConfigFile(), c.file);
    std::int32_t count = -1, second = -1;
    EXPECT_EQ(parseExtensions(&count, &second), c.running);
  }
  // The service key goes as well, or later tests under the supervisor backend would still find
  // this web service.
  qm::registry::DeleteKey(HKEY_LOCAL_MACHINE, qm::service::ServiceKeyPath("W3SVC"));
  qm::service::SetBackend(nullptr);
  ForgetValues({"ApacheConfig"});
}

}  // namespace
