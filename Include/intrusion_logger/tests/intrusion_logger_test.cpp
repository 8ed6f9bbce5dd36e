/*
 * These tests drive the intrusion_logger writer against a database named after the running test
 * and read the result back through the fixture's own connection. An event starts as an EventFields
 * value, becomes a tagged text in EventText, and goes through LogIntrusion or the lower-level
 * BuildInsert, Insert, AppendRow and InsertRows. The stored row is then compared with literal
 * values or with what fnGetXmlValue and fnGetXmlInt read from the same text. The expected row
 * counts and EntryID values hold only if the database starts empty and its ids run from 1 without
 * gaps.
 */
#include "Include/intrusion_logger/intrusion_logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Common/foundation/util.h"
#include "Common/rules/xml_text.h"
#include "platform/base/paths.h"
#include "platform/com/com_error.h"
#include "platform/db/ado_enums.h"
#include "platform/db/connection.h"
#include "platform/db/recordset.h"

// ADO's constants (adCmdText ...).
using namespace qm::db;

namespace {

using qm::db::Connection;
using qm::db::DbValue;

// The server is ".", the local one. The test without a connection names a remote server instead,
// and there the writer must end up with none.
std::string ConnectionString(const std::string& database) {
  return "Provider=SQLNCLI;Server=.;Trusted_Connection=yes;Database=" + database + ";";
}

// The defaults make up an event the writer accepts, so a case names only the fields it changes.
// Designated initializers must follow the member order here, so moving a member breaks the cases
// that set several.
struct EventFields {
  std::string clientHost = "192.168.1.10";
  std::string serverIp = "10.0.0.9";
  std::string target = "/shop/item.asp";
  std::string parameters = "id=1";
  std::string processingTime = "15";
  std::string time = "12/13/2026 9:14:51";
  bool withBytesSent = true;
  std::optional<std::string> queryString = std::nullopt;  // none: a text of a writer that records none
};

// An intrusion-event text as the engine writes it (escaped values).
std::string EventText(const EventFields& f) {
  std::string x;
  x += fnXmlElement("Time", f.time, "", "\r\n", true);
  x += fnXmlElement("ServerIP", f.serverIp, "", "\r\n", true);
  x += fnXmlElement("ClientHost", f.clientHost, "", "\r\n", true);
  x += fnXmlElement("Username", "", "", "\r\n", true);
  x += fnXmlElement("Operation", "GET", "", "\r\n", true);
  x += fnXmlElement("Target", f.target, "", "\r\n", true);
  x += fnXmlElement("Parameters", f.parameters, "", "\r\n", true);
  x += fnXmlElement("ServiceStatus", "404", "", "\r\n", true);
  x += fnXmlElement("Win32Status", "2", "", "\r\n", true);
  x += fnXmlElement("ProcessingTime", f.processingTime, "", "\r\n", true);
  x += fnXmlElement("BytesRecvd", "300", "", "\r\n", true);
  // Leaving the element out is not the same as writing it empty: this is how the refusal test
  // makes a counter missing.
  if (f.withBytesSent) x += fnXmlElement("BytesSent", "1200", "", "\r\n", true);
  x += fnXmlElement("BlockingType", "Target Url", "", "\r\n", true);
  x += fnXmlElementInt("BlockingTypeDW", 3, "", "\r\n");
  x += fnXmlElementInt("Class", 1, "", "\r\n");
  x += fnXmlElementInt("EventFrom", 2, "", "\r\n");
  x += fnXmlElementInt("SecurityMode", 4, "", "\r\n");
  x += fnXmlElement("ServerName", "www.example.com", "", "\r\n", true);
  // An empty string still writes an element and is expected back as "", while nullopt writes none
  // and is expected back as NULL.
  if (f.queryString) x += fnXmlElement("QueryString", *f.queryString, "", "\r\n", true);
  return x;
}

class IntrusionLogger : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name keeps the rows of one test out of the counts of another. The write-ahead log
    // test builds its file name from the same "IL_" prefix, so the two must change together.
    m_connection = ConnectionString(std::string("IL_") + info->name());
    m_db.Open(m_connection);
  }
  std::int64_t Count() {
    return m_db.Execute("select count(*) as n from intrusion_log")->GetDbValue("n").AsInteger();
  }
  // Ordering by EntryID puts the newest row last, which is why the callers use MoveLast to reach
  // the row they have just written.
  qm::db::RecordsetPtr Rows() {
    return m_db.Execute("select * from intrusion_log order by EntryID");
  }
  // The writer only builds the commands here. They run on the fixture's connection inside one
  // transaction, so the rows become visible to another writer at the commit.
  void Seed(int rows) {
    intrusion_logger seeder(_bstr_t("SEED"), _bstr_t(m_connection.c_str()));
    m_db.BeginTrans();
    for (int i = 0; i < rows; ++i) {
      auto cmd = seeder.BuildInsert(_bstr_t(EventText({}).c_str()));
      // Without this the command would not belong to the transaction opened on m_db.
      cmd.PutActiveConnection(m_db);
      cmd.Execute(nullptr, adCmdText | adExecuteNoRecords);
    }
    m_db.CommitTrans();
  }

  std::string m_connection;
  Connection m_db;
};

TEST_F(IntrusionLogger, StoresEveryTextLiterallyAndConvertsAddresses) {
  // From the writer's contract: quotes and entities come back as the plain
  // characters, injection-shaped texts are data, dotted IPv4 becomes the
  // signed 32-bit number, anything else 0.
  const struct {
    const char* name;
    EventFields fields;
    const char* target;
    const char* parameters;
    std::int64_t clientNum;
    const char* queryString = nullptr;  // NULL stored
  } cases[] = {
      {"quote", {.target = "/it's.asp", .parameters = "q='"}, "/it's.asp", "q='", -1062731510, nullptr},
      {"query as sent, names kept",
       {.target = "/b.htr", .parameters = "1&two", .queryString = "x=1&y=two%27"},
       "/b.htr",
       "1&two",
       -1062731510,
       "x=1&y=two%27"},
      {"query empty", {.queryString = ""}, "/shop/item.asp", "id=1", -1062731510, ""},
      {"entities",
       {.target = "/a&b<c>", .parameters = "x=&amp;"},
       "/a&b<c>",
       "x=&amp;",
       -1062731510,
       nullptr},
      {"injection",
       {.target = "/'); DROP TABLE intrusion_log; --", .parameters = "' or 1=1 --"},
       "/'); DROP TABLE intrusion_log; --",
       "' or 1=1 --",
       -1062731510,
       nullptr},
      {"ipv6", {.clientHost = "fe80::1"}, "/shop/item.asp", "id=1", 0, nullptr},
      {"low address", {.clientHost = "10.1.2.3"}, "/shop/item.asp", "id=1", 0x0A010203, nullptr},
  };
  intrusion_logger writer(_bstr_t("WEB01"), _bstr_t(m_connection.c_str()));
  ASSERT_TRUE(writer.HasConnection());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writer.LogIntrusion(_bstr_t(EventText(c.fields).c_str()));
    auto rs = Rows();
    rs->MoveLast();
    EXPECT_EQ(rs->GetDbValue("Target").AsText(), c.target);
    EXPECT_EQ(rs->GetDbValue("Parameters").AsText(), c.parameters);
    EXPECT_EQ(rs->GetDbValue("ClientHost_Num").AsInteger(), c.clientNum);
    EXPECT_EQ(rs->GetDbValue("ServerIP_Num").AsInteger(), 0x0A000009);
    EXPECT_EQ(rs->GetDbValue("CompName").AsText(), "WEB01");
    EXPECT_EQ(rs->GetDbValue("BytesSent").AsInteger(), 1200);
    EXPECT_EQ(rs->GetDbValue("SecurityMode").AsInteger(), 4);
    EXPECT_EQ(rs->GetDbValue("BlockingTypeDW").AsInteger(), 3);
    EXPECT_EQ(rs->GetDbValue("ServerName").AsText(), "www.example.com");
    // The test is on the pointer, not on the text: "" takes the first branch and must come back as
    // an empty string, not as NULL.
    if (c.queryString) {
      EXPECT_EQ(rs->GetDbValue("QueryString").AsText(), c.queryString);
    } else {
      EXPECT_TRUE(rs->GetDbValue("QueryString").IsNull());
    }
    // The time is stored as a date.
    EXPECT_EQ(rs->GetDbValue("Time").ToDisplayText(), "12/13/2026 9:14:51");
  }
  // One row for each case, which also shows that the table outlived the text with DROP TABLE in
  // it.
  EXPECT_EQ(Count(), 7);
}

TEST_F(IntrusionLogger, AnOddTextStoresWhatEachOfItsElementsReadsAlone) {
  // The row takes the text's elements in one pass; each column must hold
  // what reading its element alone gives.
  const std::string plain = EventText({.queryString = "a=1"});
  std::string reversed;
  // Walks backwards one element at a time: the last "</" before end is the closing tag, and the
  // "<" before that opens the same element. "<A>1</A>\r\n<B>2</B>\r\n" thus becomes
  // "<B>2</B>\r\n<A>1</A>\r\n". It relies on escaped values, since a bare "<" in a value would be
  // taken for the opening tag.
  for (std::size_t end = plain.size(); end > 0;) {
    const std::size_t start = plain.rfind('<', plain.rfind("</", end - 1) - 1);
    reversed += plain.substr(start, end - start);
    end = start;
  }
  // The tag must be present, as erase throws when the search finds nothing. The text is taken by
  // value, so plain stays whole for the other cases.
  auto without = [](std::string text, const std::string& tag) {
    const std::size_t at = text.find("<" + tag + ">");
    // The 2 takes the line break along, so no blank line is left where the element was.
    text.erase(at, text.find("\r\n", at) + 2 - at);
    return text;
  };
  // The value goes in unescaped, which lets a case plant raw brackets, entities or stray bytes. A
  // value as long as the old one keeps the offsets: "x=1" replaces "a=1", so the cut position
  // found in plain also fits the changed text in the case without a closing tag.
  auto replaced = [&](const std::string& tag, const std::string& value) {
    std::string text = plain;
    // The 2 stands for the two angle brackets, so from is the first character of the value.
    const std::size_t from = text.find("<" + tag + ">") + tag.size() + 2;
    text.replace(from, text.find("</" + tag + ">", from) - from, value);
    return text;
  };
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"as written", plain},
      {"elements in reverse order", reversed},
      {"no user name, no server name, no query",
       without(without(without(plain, "Username"), "ServerName"), "QueryString")},
      {"no close of the query", replaced("QueryString", "x=1").substr(0, plain.find("</QueryString>"))},
      {"empty time", replaced("Time", "")},
      {"target twice", "<Target>/first</Target>\r\n" + plain},
      {"a close before the open", "</Target>" + plain},
      {"an element inside another's value",
       "<Parameters><ClientHost>10.9.9.9</ClientHost></Parameters>" + plain},
      {"entities", replaced("Target", "/a&amp;lt;b&gt;&amp;amp;&lt;")},
      {"non-ASCII and stray bytes", replaced("Parameters", "caf\xC3\xA9=\xFF\x80\xE2\x82")},
      {"long value", replaced("Parameters", std::string(70000, 'p'))},
      {"brackets in a value", replaced("Target", "<<Target>>/x</")},
      {"odd numbers", replaced("Class", " +7x")},
      {"number out of range", replaced("SecurityMode", "-99999999999")},
  };
  intrusion_logger writer(_bstr_t("WEB01"), _bstr_t(m_connection.c_str()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writer.LogIntrusion(_bstr_t(c.text.c_str()));
    auto rs = Rows();
    rs->MoveLast();
    // The expected value comes from the single-element reader and not from a literal, so the two
    // ways of reading must agree even on malformed text.
    for (const char* tag : {"ClientHost", "Username", "ServerIP", "Operation", "Target",
                            "Parameters", "BlockingType", "ServerName"}) {
      EXPECT_EQ(rs->GetDbValue(tag).AsText(), fnGetXmlValue(c.text, tag, true)) << tag;
    }
    for (const char* tag : {"Class", "SecurityMode", "EventFrom", "BlockingTypeDW"}) {
      EXPECT_EQ(rs->GetDbValue(tag).AsInteger(), fnGetXmlInt(c.text, tag)) << tag;
    }
    // These are compared as text, which works because no case alters them and their values are
    // plain decimals such as 404. A value with blanks or a plus sign would differ from its
    // to_string form.
    for (const char* tag : {"ServiceStatus", "Win32Status", "BytesSent", "BytesRecvd", "ProcessingTime"}) {
      EXPECT_EQ(std::to_string(rs->GetDbValue(tag).AsInteger()), fnGetXmlValue(c.text, tag, true))
          << tag;
    }
    // The cast brings the address into the signed range that the column holds.
    EXPECT_EQ(rs->GetDbValue("ClientHost_Num").AsInteger(),
              static_cast<std::int32_t>(toAddress(fnGetXmlValue(c.text, "ClientHost", true).c_str())));
    const std::string time = fnGetXmlValue(c.text, "Time", true);
    if (time.empty()) {
      EXPECT_TRUE(rs->GetDbValue("Time").IsNull());
    } else {
      EXPECT_EQ(rs->GetDbValue("Time").ToDisplayText(), time);
    }
    // The opening tag alone decides between NULL and a value, so the text whose query is never
    // closed must still give a non-NULL column.
    if (c.text.find("<QueryString>") == std::string::npos) {
      EXPECT_TRUE(rs->GetDbValue("QueryString").IsNull());
    } else {
      EXPECT_EQ(rs->GetDbValue("QueryString").AsText(), fnGetXmlValue(c.text, "QueryString", true));
    }
  }
  EXPECT_EQ(Count(), static_cast<std::int64_t>(std::size(cases)));
}

TEST_F(IntrusionLogger, RefusesAnEventWhoseCounterIsMissingOrNotANumber) {
  intrusion_logger writer(_bstr_t("WEB01"), _bstr_t(m_connection.c_str()));
  EventFields missing;
  missing.withBytesSent = false;
  EventFields text;
  text.processingTime = "15; DELETE FROM intrusion_log";
  EventFields empty;
  empty.processingTime = "";
  for (const EventFields& f : {missing, text, empty}) {
    try {
      writer.LogIntrusion(_bstr_t(EventText(f).c_str()));
      // This records a failure without throwing, so the handler below doesn't swallow it and the
      // remaining events still run.
      ADD_FAILURE() << "row accepted";
    } catch (const _com_error& e) {
      EXPECT_EQ(e.Error(), E_INVALIDARG);
    }
  }
  // The refusal must come before a row is stored, not after.
  EXPECT_EQ(Count(), 0);
  // Blanks and a sign are numbers.
  EventFields spaced;
  spaced.processingTime = " -7 ";
  writer.LogIntrusion(_bstr_t(EventText(spaced).c_str()));
  auto rs = Rows();
  EXPECT_EQ(rs->GetDbValue("ProcessingTime").AsInteger(), -7);
}

// The rows are seeded under the name SEED but counted and purged by WEB01, so both operations must
// cover the whole table and not just the writer's own computer.
TEST_F(IntrusionLogger, CountsAndPurgesToTheNewestRows) {
  Seed(800);
  intrusion_logger writer(_bstr_t("WEB01"), _bstr_t(m_connection.c_str()));
  EXPECT_EQ(writer.GetIntrusionCount(), 800);
  // A limit above the row count removes nothing. The result is false here and also below, where
  // 790 rows go.
  EXPECT_FALSE(writer.PurgeLog(1000));
  EXPECT_EQ(Count(), 800);
  EXPECT_FALSE(writer.PurgeLog(10));
  EXPECT_EQ(Count(), 10);
  // The newest stay.
  auto rs = m_db.Execute("select min(EntryID) as lo from intrusion_log");
  // Ids 1 to 800 were given out and 10 rows stay, so the lowest one left is 800 - 10 + 1 = 791.
  EXPECT_EQ(rs->GetDbValue("lo").AsInteger(), 791);
  writer.PurgeLog(0);
  EXPECT_EQ(writer.GetIntrusionCount(), 0);
}

TEST_F(IntrusionLogger, WithoutAConnectionCountsMinusOneAndRaisesEPointer) {
  // A connection string naming a remote server cannot be opened here.
  intrusion_logger writer(_bstr_t("WEB01"),
                          _bstr_t("Provider=SQLNCLI;Server=db.example.com;Database=RMDB;"));
  EXPECT_FALSE(writer.HasConnection());
  EXPECT_EQ(writer.GetIntrusionCount(), -1);
  // The unary plus turns each lambda into a plain function pointer. Without it the three would
  // have different types and could not share one braced list.
  for (auto call : {+[](intrusion_logger& w) { w.LogIntrusion(_bstr_t(EventText({}).c_str())); },
                    +[](intrusion_logger& w) { w.PurgeLog(0); },
                    +[](intrusion_logger& w) { w.Execute("delete from intrusion_log"); }}) {
    try {
      call(writer);
      ADD_FAILURE() << "no error";
    } catch (const _com_error& e) {
      EXPECT_EQ(e.Error(), E_POINTER);
    }
  }
}

// A long burst in batches, each touching pages all over the Target index:
// the database's write-ahead log grows past the usual 1,000 pages, up to
// about the writer's own bound, and no further however long the burst is.
TEST_F(IntrusionLogger, ABurstKeepsTheWriteAheadLogWithinTheWritersBound) {
  intrusion_logger writer(_bstr_t("WEB01"), _bstr_t(m_connection.c_str()));
  // 160 batches of 64 make 10,240 rows.
  constexpr int kBatches = 160, kBatch = 64;
  for (int b = 0; b < kBatches; ++b) {
    writer.RequireConnection().BeginTrans();
    for (int i = 0; i < kBatch; ++i) {
      EventFields f;
      // Multiplying by 7919 modulo the prime 3001 scatters neighbouring rows: numbers 0, 1 and 2
      // give sections 0, 1917 and 833. A section comes back only after 3001 rows. The largest
      // product, 10239 * 7919, still fits an int.
      f.target = "/site/section" + std::to_string((b * kBatch + i) * 7919 % 3001) + "/page.html";
      auto cmd = writer.BuildInsert(_bstr_t(EventText(f).c_str()));
      writer.Insert(cmd);
    }
    writer.RequireConnection().CommitTrans();
  }
  EXPECT_EQ(Count(), kBatches * kBatch);
  const std::string name =
      ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // The size is taken while both connections are open, because SQLite removes the log when the
  // last one closes normally.
  const auto wal = std::filesystem::file_size(qm::RuntimePath("db") + "/IL_" + name + ".sqlite-wal");
  // A frame in SQLite's log is a 24-byte header and one page, here 4096 bytes.
  constexpr std::uintmax_t kFrame = 24 + 4096;
  // The lower limit proves that the log did grow. Without it a writer that checkpoints far too
  // often would pass as well.
  EXPECT_GT(wal, 1500 * kFrame);
  // The bound plus one batch's pages (each of its rows dirties a few).
  EXPECT_LE(wal, 32 + (intrusion_logger::kCheckpointPages + 4 * kBatch) * kFrame);
}

// Open descriptors of this process.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  // The iterator holds a descriptor of its own while it counts, so the result is one higher. That
  // cancels out when two results are compared.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A batch whose rows land all over the Target index, in a transaction: the
// journal of each statement (what undoes it alone) holds some 40 pages and
// stays in memory; no temporary file is opened for it. The rows are all
// there, in order.
TEST_F(IntrusionLogger, ABatchOfRowsAllOverTheIndexOpensNoTemporaryFile) {
  intrusion_logger writer(_bstr_t("WEB01"), _bstr_t(m_connection.c_str()));
  const auto target = [](int i) {
    return "/site/section" + std::to_string(i * 7919 % 3001) + "/page.html";
  };
  // Gathers the parameters of consecutive rows in a single vector, which InsertRows then takes in
  // one call.
  const auto batch = [&](int first, int rows) {
    std::vector<qm::db::Parameter> values;
    for (int i = first; i < first + rows; ++i) {
      EventFields f;
      f.target = target(i);
      writer.AppendRow(EventText(f), values);
    }
    return values;
  };
  writer.RequireConnection().BeginTrans();
  // Fills the index first, so that the measured batch meets an index already spread over many
  // pages.
  writer.InsertRows(batch(0, 3000));
  writer.RequireConnection().CommitTrans();

  writer.RequireConnection().BeginTrans();
  // The values are built before the descriptors are counted, so that only InsertRows lies between
  // the two counts.
  const auto values = batch(3000, 64);
  const std::size_t before = OpenDescriptors();
  writer.InsertRows(values);
  // Checked before the commit, while the transaction of the batch is still open.
  EXPECT_EQ(OpenDescriptors(), before);
  writer.RequireConnection().CommitTrans();

  // Row i gets EntryID i + 1, so the first 3000 rows are left out and the batch begins at 3001.
  auto rs = m_db.Execute("select Target from intrusion_log where EntryID > 3000 order by EntryID");
  std::vector<std::string> stored;
  for (; !rs->GetEndOfFile(); rs->MoveNext()) stored.push_back(rs->GetDbValue(0).AsText());
  std::vector<std::string> expected;
  for (int i = 3000; i < 3064; ++i) expected.push_back(target(i));
  EXPECT_EQ(stored, expected);
}

TEST_F(IntrusionLogger, WritersForTwoComputersAreSeparatedByCompName) {
  intrusion_logger a(_bstr_t("WEB01"), _bstr_t(m_connection.c_str()));
  intrusion_logger b(_bstr_t("WEB02"), _bstr_t(m_connection.c_str()));
  a.LogIntrusion(_bstr_t(EventText({}).c_str()));
  b.LogIntrusion(_bstr_t(EventText({}).c_str()));
  b.LogIntrusion(_bstr_t(EventText({}).c_str()));
  // The lower-case name must find the rows of WEB02, so the comparison has to ignore case.
  auto rs = m_db.Execute("select count(*) as n from intrusion_log where CompName = 'web02'");
  EXPECT_EQ(rs->GetDbValue("n").AsInteger(), 2);
}

}  // namespace
