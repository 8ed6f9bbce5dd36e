// The training-database writer against SQLite with the real schema.
#include "fshelpers/CFSDbUpdater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "Common/foundation/ProLogger.h"
#include "Common/mapping/CEventMapper.h"
#include "Common/rules/builtin_rules.h"
#include "fshelpers/db_statements.h"
#include "fshelpers/tests/training_records.h"
#include "platform/base/paths.h"
#include "platform/base/system_group.h"
#include "platform/com/bstr.h"
#include "platform/com/com_error.h"
#include "platform/testing/test_env.h"

namespace {

using fshelpers_test::kParameters;
using fshelpers_test::kTarget;
using fshelpers_test::MakeRecord;
using fshelpers_test::Scalar;
using fshelpers_test::SetElement;
using fshelpers_test::Sql;

CComPtr<CFSDbUpdater> OpenUpdater() {
  CComPtr<CFSDbUpdater> updater = qm::MakeComObject<CFSDbUpdater>();
  EXPECT_EQ(updater->put_DbConnection(_bstr_t(fshelpers_test::kTrainDb)), S_OK);
  return updater;
}

void AddVectors(CFSDbUpdater& updater, int count) {
  for (int i = 0; i < count; ++i) ASSERT_EQ(updater.AddEvent(MakeRecord(i).get()), S_OK) << i;
}

TEST(CFSDbUpdater, StoresOneVectorRowAndFourteenElementRows) {
  auto updater = OpenUpdater();
  auto record = MakeRecord(7);
  ASSERT_EQ(updater->AddEvent(record.get()), S_OK);
  auto v = Sql("select * from Vectors");
  ASSERT_EQ(v->GetRecordCount(), 1);
  EXPECT_EQ(v->GetDbValue("FSDim").AsInteger(), 26);
  EXPECT_EQ(v->GetDbValue("Dist").AsInteger(), 1);
  EXPECT_EQ(v->GetDbValue("SecurityMode").AsInteger(), 3);
  EXPECT_EQ(v->GetDbValue("ServerName").AsText(), "www.example.test");
  EXPECT_EQ(v->GetDbValue("DaT").ToDisplayText(), "03/15/2023 12:00:00");
  auto e = Sql("select * from Elements order by ID");
  ASSERT_EQ(e->GetRecordCount(), 14);
  for (int k = 0; k < 14; ++k, e->MoveNext()) {
    EXPECT_EQ(e->GetDbValue("OrgName").AsText(), fshelpers_test::kElementNames[k]);
    EXPECT_EQ(e->GetDbValue("FSName").AsText(), fshelpers_test::kElementNames[k]);
    if (k == kParameters) {
      EXPECT_EQ(e->GetDbValue("FSType").AsText(), "Binary");
      EXPECT_TRUE(e->GetDbValue("FSNumVal").IsNull());
      EXPECT_EQ(e->GetDbValue("FSByteArray").AsBinary().size(), 13u);
    } else {
      EXPECT_EQ(e->GetDbValue("FSType").AsText(), "Integer");
      EXPECT_EQ(e->GetDbValue("FSNumVal").AsInteger(), 700 + k);
    }
  }
}

// Record limit: (MaxVectors, vectors stored before) -> result, limit flag, count after.
TEST(CFSDbUpdater, PostEventHonoursTheRecordLimit) {
  struct Case {
    int maxVectors, before;
    HRESULT result;
    int limit, after;
  };
  const Case cases[] = {{200, 199, S_OK, 0, 200}, {200, 200, S_FALSE, 1, 200}, {0, 3, S_OK, 0, 4},
                        {-1, 3, S_OK, 0, 4}};
  for (const Case& c : cases) {
    Sql("delete from Elements");
    Sql("delete from Vectors");
    auto updater = OpenUpdater();
    AddVectors(*updater, c.before);
    updater->put_MaxVectors(c.maxVectors);
    std::int32_t limit = -5;
    EXPECT_EQ(updater->PostEvent(MakeRecord(1000).get(), &limit), c.result) << c.maxVectors;
    EXPECT_EQ(limit, c.limit);
    EXPECT_EQ(Scalar("select count(*) from Vectors"), c.after);
  }
}

TEST(CFSDbUpdater, StoresComponentsTruncated) {
  auto updater = OpenUpdater();
  auto record = MakeRecord(1);
  SetElement(*record, kParameters, "p", {300.7, -1, 0, 255.9, 256, -256.5});
  SetElement(*record, kTarget, "t", {12.9});
  SetElement(*record, 5, "neg", {-1.5});
  fshelpers_test::RecomputeDimension(*record);
  ASSERT_EQ(updater->AddEvent(record.get()), S_OK);
  auto bytes = Sql("select FSByteArray from Elements where OrgName='Parameters'");
  EXPECT_EQ(bytes->GetDbValue(0).AsBinary(), (qm::db::DbBytes{44, 255, 0, 255, 0, 0}));
  EXPECT_EQ(Scalar("select FSNumVal from Elements where OrgName='Target'"), 12);
  EXPECT_EQ(Scalar("select FSNumVal from Elements where OrgName='ProcessingTime'"), -1);
}

TEST(CFSDbUpdater, SkipsDuplicatesOnlyWhenAsked) {
  auto updater = OpenUpdater();
  auto record = [] {
    auto r = MakeRecord(3);
    SetElement(*r, kParameters, "p", {5});  // "Integer" rows can match
    fshelpers_test::PutText(r->aElements[1].pszOrgStrVal, 255, "Alice");
    return r;
  };
  updater->put_Duplicates(0);
  ASSERT_EQ(updater->AddEvent(record().get()), S_OK);
  auto again = record();
  fshelpers_test::PutText(again->aElements[1].pszOrgStrVal, 255, "ALICE");  // text without case
  EXPECT_EQ(updater->AddEvent(again.get()), S_FALSE);
  auto otherTarget = record();
  SetElement(*otherTarget, kTarget, "t", {99});
  EXPECT_EQ(updater->AddEvent(otherTarget.get()), S_OK);
  updater->put_Duplicates(1);
  EXPECT_EQ(updater->AddEvent(record().get()), S_OK);
  EXPECT_EQ(Scalar("select count(*) from Vectors"), 3);
}

// A training replay skips many duplicates: the first is logged as such, the
// others are counted and summed up in one line (at most once a minute, and
// when the writer goes), not one line each.
TEST(CFSDbUpdater, SkippedDuplicatesAreCountedNotLoggedOneByOne) {
  std::string why;
  ASSERT_TRUE(qm::EnsureRuntimeFolder("log", &why)) << why;
  if (!g_Logger.isOpen()) g_Logger.open("fshelpers_test.log", "fshelpers test", nullptr);
  const std::string path = g_Logger.getLogPath();
  auto read = [&] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::size_t before = read().size();
  auto record = [] {
    auto r = MakeRecord(41);
    SetElement(*r, kParameters, "p", {5});  // "Integer" rows can match
    fshelpers_test::PutText(r->aElements[1].pszOrgStrVal, 255, "Replay");
    return r;
  };
  {
    auto updater = OpenUpdater();
    updater->put_Duplicates(0);
    ASSERT_EQ(updater->AddEvent(record().get()), S_OK);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(updater->AddEvent(record().get()), S_FALSE);
  }
  const std::string log = read().substr(before);
  std::size_t lines = 0;
  for (std::size_t at = log.find("duplicate"); at != std::string::npos;
       at = log.find("duplicate", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_NE(log.find("Skipping a duplicate event..."), std::string::npos) << log;
  EXPECT_NE(log.find("199 more duplicate events skipped"), std::string::npos) << log;
}

// Texts from the request are stored as given: quotes, SQL, a host name
// longer than its field; the caller's record comes back with its element
// texts' quotes doubled.
TEST(CFSDbUpdater, StoresHostileTextsAsGiven) {
  auto updater = OpenUpdater();
  auto record = MakeRecord(2);
  const std::string host = "evil'host" + std::string(291, 'h');  // 300 bytes
  fshelpers_test::PutText(record->pszServerName, sizeof record->pszServerName, host);
  fshelpers_test::PutText(record->pszType, sizeof record->pszType, "type'); drop table Vectors;--");
  const std::string params = "a'b'); delete from Elements;--";
  fshelpers_test::PutText(record->aElements[kParameters].pszOrgStrVal, 255, params);
  // A quote at the very end of a full field: doubling must not cost the vector.
  const std::string full = std::string(253, 'x') + "'";
  fshelpers_test::PutText(record->aElements[kTarget].pszOrgStrVal, 255, full);
  fshelpers_test::PutText(record->aElements[3].pszOrgName, 32, "Mach'ine");
  ASSERT_EQ(updater->AddEvent(record.get()), S_OK);

  auto v = Sql("select * from Vectors");
  EXPECT_EQ(v->GetDbValue("ServerName").AsText(), host.substr(0, 254));
  EXPECT_EQ(v->GetDbValue("BlockingType").AsText(), "type'); drop table Vectors;--");
  auto p = Sql("select OrgStrVal from Elements where OrgName='Parameters'");
  EXPECT_EQ(p->GetDbValue(0).AsText(), params);
  auto t = Sql("select OrgStrVal from Elements where OrgName='Target'");
  EXPECT_EQ(t->GetDbValue(0).AsText(), full);
  EXPECT_EQ(Scalar("select count(*) from Elements where OrgName='Mach''ine'"), 1);
  EXPECT_EQ(Scalar("select count(*) from Elements"), 14);

  EXPECT_STREQ(record->aElements[kParameters].pszOrgStrVal, "a''b''); delete from Elements;--");
  EXPECT_EQ(std::string(record->aElements[kTarget].pszOrgStrVal), std::string(253, 'x') + "'");
}

// A batch: records go into one transaction that others see only once it is
// committed (EndBatch, or CloseDb), while the writer itself sees them (its
// duplicate lookup and record count); a record that fails in the middle
// takes back its own rows and no others.
TEST(CFSDbUpdater, ABatchCommitsTogetherAndEachRecordStaysWhole) {
  auto updater = OpenUpdater();
  // An element text that the database refuses, after the vector row and some
  // element rows of its record are in.
  Sql("create trigger refuse_element before insert on Elements when new.OrgStrVal = 'refused' "
      "begin select raise(abort, 'refused'); end");
  auto record = [](int seed) {
    auto r = MakeRecord(seed);
    SetElement(*r, kParameters, "p", {5});  // "Integer" rows can match
    return r;
  };
  updater->put_Duplicates(0);
  ASSERT_EQ(updater->BeginBatch(), S_OK);
  ASSERT_EQ(updater->AddEvent(record(1).get()), S_OK);
  EXPECT_EQ(updater->AddEvent(record(1).get()), S_FALSE);  // its own uncommitted row
  auto bad = record(2);
  fshelpers_test::PutText(bad->aElements[kParameters].pszOrgStrVal, 255, "refused");
  EXPECT_TRUE(FAILED(updater->AddEvent(bad.get())));
  ASSERT_EQ(updater->AddEvent(record(3).get()), S_OK);
  EXPECT_EQ(Scalar("select count(*) from Vectors"), 0);  // nothing committed yet
  updater->put_MaxVectors(2);
  std::int32_t limit = 0;
  EXPECT_EQ(updater->PostEvent(record(4).get(), &limit), S_FALSE);
  EXPECT_EQ(limit, 1);
  ASSERT_EQ(updater->EndBatch(), S_OK);
  EXPECT_EQ(Scalar("select count(*) from Vectors"), 2);
  EXPECT_EQ(Scalar("select count(*) from Elements"), 28);
  EXPECT_EQ(Scalar("select count(*) from Vectors where ID not in (select VectorID from Elements)"), 0);

  // Closing the writer commits an open batch.
  updater->put_MaxVectors(0);
  ASSERT_EQ(updater->BeginBatch(), S_OK);
  ASSERT_EQ(updater->AddEvent(record(5).get()), S_OK);
  updater->CloseDb();
  EXPECT_EQ(Scalar("select count(*) from Vectors"), 3);
}

// The duplicate lookup joins four element rows per vector. Whatever the
// data (every request from one client, no user, parameters that map to one
// number) and whether or not the database was analysed, it starts from the
// target's number, so its cost does not grow with the stored vectors.
TEST(CFSDbUpdater, TheDuplicateLookupStartsFromTheTarget) {
  auto updater = OpenUpdater();
  // The plan's first step, on a connection of its own (which reads the
  // statistics the database holds now).
  auto plan = [] {
    qm::db::Connection c;
    c.Open(fshelpers_test::kTrainDb);
    auto rs = fshelpers::BoundStatement(c, std::string("EXPLAIN QUERY PLAN ") +
                                               fshelpers::kFindDuplicateSql)
                  .Text("127.0.0.1")
                  .Text("")
                  .Int(12)
                  .Int(65535)
                  .Query();
    return rs->GetEndOfFile() ? std::string() : rs->GetDbValue("detail").AsText();
  };
  EXPECT_NE(plan().find("IX_Elements_Target"), std::string::npos) << plan();
  ASSERT_EQ(updater->BeginBatch(), S_OK);
  for (int i = 0; i < 300; ++i) {
    auto r = MakeRecord(i);
    fshelpers_test::PutText(r->aElements[0].pszOrgStrVal, 255, "127.0.0.1");
    fshelpers_test::PutText(r->aElements[1].pszOrgStrVal, 255, "");
    SetElement(*r, kParameters, "", {65535});
    ASSERT_EQ(updater->AddEvent(r.get()), S_OK);
  }
  ASSERT_EQ(updater->EndBatch(), S_OK);
  EXPECT_NE(plan().find("IX_Elements_Target"), std::string::npos) << plan();
  Sql("ANALYZE");
  EXPECT_NE(plan().find("IX_Elements_Target"), std::string::npos) << plan();
}

TEST(CFSDbUpdater, FailedAddLeavesNoPartialVector) {
  auto updater = OpenUpdater();
  Sql("drop table Elements");
  EXPECT_TRUE(FAILED(updater->AddEvent(MakeRecord(1).get())));
  EXPECT_EQ(Scalar("select count(*) from Vectors"), 0);
}

TEST(CFSDbUpdater, ArgumentsAndConnectionChecked) {
  CComPtr<CFSDbUpdater> updater = qm::MakeComObject<CFSDbUpdater>();
  std::int32_t limit = 0;
  EXPECT_EQ(updater->PostEvent(MakeRecord(1).get(), &limit), E_UNEXPECTED);
  EXPECT_EQ(updater->AddEvent(MakeRecord(1).get()), E_UNEXPECTED);
  updater = OpenUpdater();
  EXPECT_EQ(updater->PostEvent(nullptr, &limit), E_POINTER);
  EXPECT_EQ(updater->get_MaxVectors(nullptr), E_POINTER);
  std::int32_t value = -1;
  updater->get_Duplicates(&value);
  EXPECT_EQ(value, 1);
  BSTR text = nullptr;
  ASSERT_EQ(updater->get_DbConnection(&text), S_OK);
  EXPECT_EQ(qm::BstrToUtf8(text), fshelpers_test::kTrainDb);
  SysFreeString(text);
}

// Script and callers by name reach the properties through IDispatch.
TEST(CFSDbUpdater, PropertiesByDispatch) {
  CComPtr<CFSDbUpdater> updater = qm::MakeComObject<CFSDbUpdater>();
  CComPtr<IDispatch> dispatch = CComPtr<IDispatch>::QueryFrom(updater->GetUnknown());
  ASSERT_TRUE(dispatch);
  _bstr_t name("maxvectors");
  LPOLESTR names[] = {name};
  DISPID id = 0;
  ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id), S_OK);
  EXPECT_EQ(id, 5);
  _variant_t value(static_cast<std::int32_t>(200));
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS put{&value, &named, 1, 1};
  ASSERT_EQ(dispatch->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_PROPERTYPUT, &put,
                             nullptr, nullptr, nullptr),
            S_OK);
  _variant_t got;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  ASSERT_EQ(dispatch->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_PROPERTYGET, &none,
                             &got, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(static_cast<std::int32_t>(got), 200);
  _bstr_t post("PostEvent");  // the record methods are reached through the interface only
  LPOLESTR postNames[] = {post};
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, postNames, 1, LOCALE_SYSTEM_DEFAULT, &id),
            DISP_E_UNKNOWNNAME);
}

// A vector is complete with fourteen element rows (stored before the header
// was kept) or fifteen; the repair at start removes the others only.
TEST(CFSDbUpdater, CreateDbRemovesIncompleteVectors) {
  auto updater = OpenUpdater();
  AddVectors(*updater, 3);
  auto withHeader = MakeRecord(3);
  withHeader->nElements = 15;
  ELEMENT& header = withHeader->aElements[14];
  std::memcpy(header.pszOrgName, "Header", 7);
  fshelpers_test::PutComponents(header, {5.0});
  ASSERT_EQ(updater->AddEvent(withHeader.get()), S_OK);
  Sql("delete from Elements where ID = (select max(ID) from Elements where VectorID = 2)");
  ASSERT_EQ(updater->CreateDb(_bstr_t(fshelpers_test::kTrainDb)), S_OK);
  EXPECT_EQ(Scalar("select count(*) from Vectors"), 3);
  EXPECT_EQ(Scalar("select count(*) from Vectors where ID = 2"), 0);
  EXPECT_EQ(Scalar("select count(*) from Elements where VectorID = 2"), 0);
  EXPECT_EQ(Scalar("select count(*) from Elements where VectorID = 4"), 15);
  EXPECT_EQ(Scalar("select count(*) from Elements"), 28 + 15);
}

// The 29 -> 41 upgrade re-maps each old vector's Operation element with the
// built-in rules (no MappingRules.xml in the data folder).
TEST(CFSDbUpdater, CreateDbUpgradesOldVectors) {
  auto updater = OpenUpdater();
  auto record = MakeRecord(4);
  SetElement(*record, 10, " post ", {1, 2, 3});
  fshelpers_test::RecomputeDimension(*record);
  ASSERT_EQ(updater->AddEvent(record.get()), S_OK);
  auto empty = MakeRecord(5);
  SetElement(*empty, 10, "", {1, 2, 3});
  ASSERT_EQ(updater->AddEvent(empty.get()), S_OK);
  Sql("update Vectors set FSDim = 29");

  ASSERT_EQ(updater->CreateDb(_bstr_t(fshelpers_test::kTrainDb)), S_OK);

  std::u16string rules = builtin_rules::Document();
  EventMapper::CEventMapper mapper(false, nullptr, &rules);
  EXPECT_EQ(Scalar("select count(*) from Vectors where FSDim = " +
                   std::to_string(mapper.GetDimension())),
            2);
  for (const char* method : {"POST", "GET"}) {
    EventMapper::LogEvent_ event;
    event.Operation = method;
    bool excluded = false;
    EventMapper::MappedEvent* mapped = mapper.MapLogEvent(&event, excluded);
    ASSERT_NE(mapped, nullptr);
    double values[128];
    const int width = mapper.GetMappedEventData(mapped, u"Operation", values);
    EventMapper::deleteMappedEvent(mapped);
    qm::db::DbBytes expected;
    for (int i = 0; i < width; ++i) expected.push_back(fshelpers::ComponentByte(values[i]));
    const std::string stored = std::string(method) == "GET" ? "GET" : " post ";
    auto row = Sql("select * from Elements where OrgName='Operation' and OrgStrVal='" + stored + "'");
    ASSERT_EQ(row->GetRecordCount(), 1) << method;
    EXPECT_EQ(row->GetDbValue("FSDim").AsInteger(), width);
    EXPECT_EQ(row->GetDbValue("FSByteArray").AsBinary(), expected) << method;
  }
}

// The upgrade reads "MappingRules.xml" from the data folder only: one in the
// working folder is never used, and a broken one in the data folder fails
// the upgrade (and is not replaced by the built-in rules).
TEST(CFSDbUpdater, UpgradeTakesItsRulesFromTheDataFolder) {
  auto updater = OpenUpdater();
  ASSERT_EQ(updater->AddEvent(MakeRecord(1).get()), S_OK);
  Sql("update Vectors set FSDim = 29");
  const std::string work = qm::testing::TestRoot() + "/work";
  ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
  ASSERT_EQ(::chdir(work.c_str()), 0);
  std::ofstream(work + "/MappingRules.xml") << "<not rules";
  ASSERT_EQ(updater->CreateDb(_bstr_t(fshelpers_test::kTrainDb)), S_OK);
  EXPECT_EQ(Scalar("select count(*) from Vectors where FSDim = 29"), 0);

  Sql("update Vectors set FSDim = 29");
  std::ofstream(qm::RuntimePath("db") + "/MappingRules.xml") << "<not rules";
  EXPECT_TRUE(FAILED(updater->CreateDb(_bstr_t(fshelpers_test::kTrainDb))));
  EXPECT_EQ(Scalar("select count(*) from Vectors where FSDim = 29"), 1);
}

TEST(CFSDbUpdater, CreateDbWithAnUnusableDatabaseNameFails) {
  CComPtr<CFSDbUpdater> updater = qm::MakeComObject<CFSDbUpdater>();
  EXPECT_TRUE(FAILED(updater->CreateDb(_bstr_t("Database=../outside"))));
}

TEST(FSDbUpdaterHelpers, TruncationAndQuoteDoubling) {
  EXPECT_EQ(fshelpers::TruncateToInt32(12.9), 12);
  EXPECT_EQ(fshelpers::TruncateToInt32(-12.9), -12);
  EXPECT_EQ(fshelpers::TruncateToInt32(4294967295.0), -1);
  EXPECT_EQ(fshelpers::TruncateToInt32(std::nan("")), 0);
  EXPECT_EQ(fshelpers::ComponentByte(300.7), 44);
  EXPECT_EQ(fshelpers::ComponentByte(-1), 255);
  char field[8] = "a'b";
  EXPECT_TRUE(fshelpers::DoubleQuotesInField(field, sizeof field));
  EXPECT_STREQ(field, "a''b");
  char full[6] = "''''";
  EXPECT_TRUE(fshelpers::DoubleQuotesInField(full, sizeof full));
  EXPECT_STREQ(full, "'''''");  // cut to the field
  char none[4] = "abc";
  EXPECT_FALSE(fshelpers::DoubleQuotesInField(none, sizeof none));
}

}  // namespace
