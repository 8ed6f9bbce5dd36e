/*
 * Runs a CIntrusionLogDbCache against a fake service that answers from a SQLite intrusion log, so
 * filter, order and deletion are carried out by a database. A test inserts rows and opens the
 * cache, which asks the listed computer for its host name and the managing computer for the
 * recordset. It then checks access by index, the window of buffered rows, sorting, deletion and
 * the XML of a row. Rows must be inserted before Open, because the cache works on the copy it
 * received then.
 */
#include "Common/admin/CIntrusionLogDbCache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "Common/admin/tests/fake_admin_server.h"
#include "platform/db/connection.h"
#include "platform/db/recordset_dispatch.h"

namespace {

using admin_test::Answer;
using admin_test::FakeServerState;
using admin_test::LogText;
using admin_test::RecordedCall;

// A recordset the way the service hands it over: the real recordset object.
IDispatch* RecordsetObject(qm::db::RecordsetPtr rows) {
  // The object's one reference passes to the caller. The GetIntrusionRS handler gives it to a
  // _variant_t with false, which takes it over without adding another.
  IDispatch* object = nullptr;
  EXPECT_EQ(qm::db::MakeRecordsetDispatch(std::move(rows), &object), S_OK);
  return object;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  // A quote inside the text is doubled so that it does not end the SQL string: o'hara becomes
  // 'o''hara'.
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The service side the cache talks to: the listed computer answers its
// host name, the managing computer the intrusion log of a SQLite database
// with the statement of the service's GetIntrusionRS.
class IntrusionLogCache : public admin_test::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    // Gives each test in the process a database name of its own, so it does not meet the rows of
    // another test.
    static int counter = 0;
    m_conn.Open("Database=ILCache" + std::to_string(++counter));
    // hostName is read when the call arrives, so a test can still change it after SetUp, as long
    // as it does so before Open.
    state->handlers["GetHostName"] = [this](const RecordedCall&) {
      return Answer{S_OK, _variant_t(hostName)};
    };
    state->handlers["GetIntrusionRS"] = [this](const RecordedCall& call) {
      // A row appears only if its SecurityMode and its EventFrom both have an entry in their
      // tables. The condition sent by the cache becomes one more term of the same where clause.
      std::string sql =
          "select * FROM intrusion_log, securitymode_table, eventfrom_table WHERE "
          "intrusion_log.SecurityMode = securitymode_table.SecurityMode_ID and "
          "intrusion_log.EventFrom = eventfrom_table.EventFrom_ID";
      const std::string condition = call.sent[0].str();
      if (!condition.empty()) sql += " and " + condition;
      sql += " order by Time desc";
      return Answer{S_OK, _variant_t(RecordsetObject(m_conn.Execute(sql)), false)};
    };
    // Removes the row from the database, so the recordset read afterwards shows the change. An
    // answer scripted for this name is used instead of the handler, and then the row stays.
    state->handlers["DeleteVectorIDLog"] = [this](const RecordedCall& call) {
      m_conn.Execute("delete from intrusion_log where EntryID = " +
                         std::to_string(static_cast<long long>(call.sent[0].llVal)),
                     nullptr, 129);
      return Answer{};
    };
  }

  // Row `i` gets the time 01/01/2026 plus i minutes, so the newest first
  // order puts the last inserted row at index 0.
  void AddRows(int count, const std::string& comp = "web1", int securityMode = 4) {
    m_conn.BeginTrans();
    // m_rows runs on over several calls, so rows added later are newer than all earlier ones,
    // whatever their computer name.
    for (int i = 0; i < count; ++i) AddRow(comp, Time(m_rows++), securityMode, "/p" + std::to_string(i));
    m_conn.CommitTrans();
  }
  static std::string Time(int minutes) {
    char buffer[64];
    // Minute 1500 gives '01/02/2026 1:00:00'. The quotes are part of the result because AddRow
    // puts the time into the SQL as it is, which also lets a test pass NULL. The day does not
    // carry into the next month, so minutes must stay below 44640 (31 days).
    std::snprintf(buffer, sizeof buffer, "'01/%02d/2026 %d:%02d:00'", 1 + minutes / 1440,
                  minutes / 60 % 24, minutes % 60);
    return buffer;
  }
  void AddRow(const std::string& comp, const std::string& time, int securityMode,
              const std::string& target, const std::string& params = "a=1&b=<2>") {
    m_conn.Execute(
        "insert into [intrusion_log] ([CompName], [ClientHost], [Username], [ServerIP], "
        "[Operation], [Target], [Parameters], [ServiceStatus], [Win32Status], [BytesSent], "
        "[BytesRecvd], [ProcessingTime], [Time], [BlockingType], [Class], [SecurityMode], "
        "[EventFrom], [ServerName]) values (" +
            quoted(comp) + ", '10.1.2.3', '-', '192.168.0.5', 'GET', " + quoted(target) + ", " +
            quoted(params) + ", 404, 2, 1200, 310, 15, " + time + ", 'RM engine', 1, " +
            std::to_string(securityMode) + ", 2, 'www.example.com')",
        nullptr, 129);
  }
  std::unique_ptr<CIntrusionLogDbCache> Open(const std::string& condition = "") {
    return std::make_unique<CIntrusionLogDbCache>("manager", "web1", condition);
  }
  std::vector<std::int32_t> Ids(CIntrusionLogDbCache& cache) {
    std::vector<std::int32_t> ids;
    for (std::int64_t i = 0; i < cache.GetTotalRecords(); ++i) ids.push_back(cache.GetItemIDFromIndex(i));
    return ids;
  }

  std::shared_ptr<FakeServerState> state = std::make_shared<FakeServerState>();
  admin_test::FakeActivation activation{state};
  qm::db::Connection m_conn;
  std::string hostName = "web1";
  int m_rows = 0;
};

TEST_F(IntrusionLogCache, OpensTheListedComputersRowsThroughTheManagingComputer) {
  AddRows(3);
  AddRows(2, "other");
  auto cache = Open("[Class] = 1");
  // The managing computer is activated first and is therefore object 1. The rows of the other
  // computer are kept out by the CompName term that the cache puts before the caller's condition.
  ASSERT_GE(state->activations.size(), 2u);
  EXPECT_EQ(state->activations[0].machine, "manager");
  EXPECT_EQ(state->activations[1].machine, "web1");
  EXPECT_EQ(cache->GetFilter(), "[CompName] = 'web1' AND [Class] = 1");
  EXPECT_EQ(cache->GetTotalRecords(), 3);
  const RecordedCall& open = state->calls.back();
  EXPECT_EQ(open.name, "GetIntrusionRS");
  EXPECT_EQ(open.object, 1);  // the managing computer's object
}

TEST_F(IntrusionLogCache, FilterKeepsAQuoteInTheHostNameAsText) {
  hostName = "o'hara";
  auto cache = Open();
  EXPECT_EQ(cache->GetFilter(), "[CompName] = 'o''hara'");
  EXPECT_EQ(cache->GetTotalRecords(), 0);
}

TEST_F(IntrusionLogCache, WindowTable) {
  AddRows(600);
  auto cache = Open();
  ASSERT_EQ(cache->GetTotalRecords(), 600);
  // The cases build on each other: each starts with the window the one before left, and a refused
  // request must not move it. MakeSureInCache reads up to 100 rows from 50 before the row asked
  // for, but not from below 0: row 500 gives 450 to 549, row 10 gives 0 to 99. A hint outside the
  // window reads just its own rows, cut at the last one, so 580 to 650 ends at 599.
  const struct {
    const char* name;
    std::int64_t first, last;  // the hint; -1: ask for row `first` itself
    HRESULT hr;
    std::int64_t windowFirst, windowLast;
  } cases[] = {
      {"row 10 reads from the top", 10, -1, S_OK, 0, 99},
      {"row 500 reads 50 before it", 500, -1, S_OK, 450, 549},
      {"a single row not buffered", 20, 20, E_INVALIDARG, 450, 549},
      {"101 rows read nothing", 0, 100, E_FAIL, 450, 549},
      {"a hint that ends before it starts", 30, 29, E_INVALIDARG, 450, 549},
      {"a hint inside the window", 460, 470, S_OK, 450, 549},
      {"a hint past the end reads what there is", 580, 650, S_OK, 580, 599},
      {"the last rows", 550, 620, S_OK, 550, 599},
      {"a negative row", -3, -1, E_INVALIDARG, 550, 599},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HRESULT hr = c.last == -1 ? cache->MakeSureInCache(c.first) : cache->CacheHint(c.first, c.last);
    EXPECT_EQ(hr, c.hr);
    EXPECT_EQ(cache->WindowFirst(), c.windowFirst);
    EXPECT_EQ(cache->WindowLast(), c.windowLast);
  }
  // Newest first: row i is the (600 - i)th row written.
  EXPECT_EQ(cache->GetItemIDFromIndex(0), 600);
  EXPECT_EQ(cache->GetItemIDFromIndex(599), 1);
  EXPECT_EQ(cache->GetItemClientHostFromIndex(3), 0x0A010203u);
  EXPECT_EQ(cache->GetItemClassFromIndex(3), 1);
  EXPECT_THROW(cache->GetItemIDFromIndex(600), _com_error);
}

TEST_F(IntrusionLogCache, SortingAndDeletion) {
  // Identifiers 1, 2 and 3 get the modes 3, 5 and 4, so an order by number (1, 3, 2) can be told
  // from the order by text (3, 2, 1).
  AddRow("web1", Time(1), 3, "/a");
  AddRow("web1", Time(2), 5, "/b");
  AddRow("web1", Time(3), 4, "/c");
  auto cache = Open();
  ASSERT_EQ(Ids(*cache), (std::vector<std::int32_t>{3, 2, 1}));
  // The answer 1 means that this column is not sorted; the order stays as it was.
  EXPECT_EQ(cache->SortItems(2, 1, 0), 1);
  EXPECT_EQ(cache->SortItems(3, 0, 0), 1);
  EXPECT_EQ(Ids(*cache), (std::vector<std::int32_t>{3, 2, 1}));
  // Security Mode sorts by its text: "Monitoring, active" < "Monitoring, inactive" < "Training".
  EXPECT_EQ(cache->SortItems(14, 1, 0), 0);
  // The buffered rows were read in the former order, so a sort has to drop the window.
  EXPECT_EQ(cache->WindowFirst(), -1);
  EXPECT_EQ(Ids(*cache), (std::vector<std::int32_t>{3, 2, 1}));
  // The ascending result equals the newest first order, so it is this descending run that proves
  // the rows moved.
  EXPECT_EQ(cache->SortItems(14, 0, 0), 0);
  EXPECT_EQ(Ids(*cache), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(cache->SortItems(0, 1, 0), 0);
  EXPECT_EQ(Ids(*cache), (std::vector<std::int32_t>{1, 2, 3}));

  // After a deletion the list is newest first again, whatever the sort.
  EXPECT_EQ(cache->DeleteItem(1), S_OK);
  // Index 1 of the order 1, 2, 3 was identifier 2. The recordset is fetched again, which brings
  // back the service's own order by time.
  EXPECT_EQ(state->calls.back().name, "GetIntrusionRS");
  EXPECT_EQ(Ids(*cache), (std::vector<std::int32_t>{3, 1}));
}

TEST_F(IntrusionLogCache, AFailedDeletionIsAnsweredAndTheRowsAreReadAgain) {
  AddRows(2);
  auto cache = Open();
  ASSERT_EQ(cache->MakeSureInCache(0), S_OK);
  // The row is not deleted, yet the cache fetches the recordset again and drops its window, just
  // as after a success.
  state->Script("DeleteVectorIDLog", E_ACCESSDENIED);
  EXPECT_EQ(cache->DeleteItem(0), E_ACCESSDENIED);
  EXPECT_EQ(state->calls.back().name, "GetIntrusionRS");
  EXPECT_EQ(cache->WindowFirst(), -1);
  EXPECT_EQ(cache->GetTotalRecords(), 2);
  // This takes the row's identifier where DeleteItem takes its index; 1 is the older of the two
  // rows.
  EXPECT_EQ(cache->DeleteVectorID(1), S_OK);
  EXPECT_EQ(cache->GetTotalRecords(), 1);
}

TEST_F(IntrusionLogCache, ANullTimeShowsEmpty) {
  AddRow("web1", "NULL", 4, "/x");
  auto cache = Open();
  ASSERT_EQ(cache->MakeSureInCache(0), S_OK);
  const IntrusionLogCacheItem* item = cache->GetCachedItem(0);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->column[0], "");
  EXPECT_EQ(item->display[0], "");
  EXPECT_EQ(item->column[2], "/x");
}

TEST_F(IntrusionLogCache, ExactXmlOfOneRow) {
  AddRow("web1", "'03/28/2011 21:59:15'", 4, "/q?x=1&y=2", "p=<script>");
  auto cache = Open();
  // Codes come twice, as stored and with a D added to the name as the text shown: SecurityMode 4
  // is Monitoring, active. Markup characters in the data are escaped, and 21:59:15 is written in
  // 12-hour form.
  EXPECT_EQ(cache->GetItemXMLFromIndex(0),
            "<Time>3/28/2011 9:59:15 PM</Time>\n"
            "<BlockingType>RM engine</BlockingType>\n"
            "<Target>/q?x=1&amp;y=2</Target>\n"
            "<Parameters>p=&lt;script&gt;</Parameters>\n"
            "<Operation>GET</Operation>\n"
            "<ClientHost>10.1.2.3</ClientHost>\n"
            "<Username>-</Username>\n"
            "<ServerIP>192.168.0.5</ServerIP>\n"
            "<ServerName>www.example.com</ServerName>\n"
            "<BytesRecvd>310</BytesRecvd>\n"
            "<BytesSent>1200</BytesSent>\n"
            "<ServiceStatus>404</ServiceStatus>\n"
            "<Win32Status>2</Win32Status>\n"
            "<ProcessingTime>15</ProcessingTime>\n"
            "<SecurityMode>4</SecurityMode>\n"
            "<EventFrom>2</EventFrom>\n"
            "<BlockingTypeD>Behavioral engine</BlockingTypeD>\n"
            "<Class>1</Class>\n"
            "<SecurityModeD>Monitoring, active</SecurityModeD>\n"
            "<EventFromD>IIS filter</EventFromD>\n"
            "<CompNameD>web1</CompNameD>\n"
            "<CompName>web1</CompName>\n");
  // An index past the end gives an empty text here, while the identifier and class getters throw.
  EXPECT_EQ(cache->GetItemXMLFromIndex(1), "");
}

// The query as the client sent it goes to the details page with the row;
// rows from before it was recorded (NULL) have none, not an empty one.
TEST_F(IntrusionLogCache, TheQueryAsSentGoesWithARowThatHasOne) {
  AddRow("web1", "'03/28/2011 21:59:15'", 4, "/old");
  AddRow("web1", "'03/28/2011 22:00:00'", 4, "/b.htr", "1&two");
  // AddRow does not set QueryString, so the older row keeps NULL and only the newer one, at index
  // 0, has a query.
  m_conn.Execute("update intrusion_log set QueryString = 'x=1&y=two' where Target = '/b.htr'", nullptr, 129);
  auto cache = Open();
  const std::string withQuery = cache->GetItemXMLFromIndex(0);
  EXPECT_NE(withQuery.find("<Target>/b.htr</Target>\n"), std::string::npos);
  EXPECT_EQ(withQuery.substr(withQuery.rfind("<CompName>")),
            "<CompName>web1</CompName>\n<QueryString>x=1&amp;y=two</QueryString>\n");
  EXPECT_EQ(cache->GetItemXMLFromIndex(1).find("QueryString"), std::string::npos);
}

TEST_F(IntrusionLogCache, AnEmptyLogHasNoRows) {
  auto cache = Open();
  EXPECT_EQ(cache->GetTotalRecords(), 0);
  EXPECT_EQ(cache->MakeSureInCache(0), E_FAIL);
  EXPECT_THROW(cache->GetItemIDFromIndex(0), _com_error);
  EXPECT_THROW(cache->GetItemClassFromIndex(5), _com_error);
  EXPECT_EQ(cache->GetItemXMLFromIndex(0), "");
  EXPECT_EQ(cache->GetCachedItem(0), nullptr);
}

TEST_F(IntrusionLogCache, WithoutARecordsetEveryRowRequestFails) {
  // Both activations are refused, so the cache is built without a recordset. It must still answer:
  // a count of 0, error codes, or an exception where an identifier is asked for.
  state->activationResult = E_ACCESSDENIED;
  auto cache = Open();
  EXPECT_EQ(cache->GetTotalRecords(), 0);
  EXPECT_EQ(cache->MakeSureInCache(0), E_FAIL);
  // The range itself is valid, 51 rows from 0, so E_UNEXPECTED comes from the absent recordset.
  EXPECT_EQ(cache->CacheHint(0, 50), E_UNEXPECTED);
  EXPECT_NE(LogText().find("CIntrusionLogDbCache::CacheHint erorr: 0x8000ffff"), std::string::npos);
  EXPECT_EQ(cache->SortItems(0, 1, 0), 1);
  EXPECT_THROW(cache->GetItemIDFromIndex(0), _com_error);
}

TEST_F(IntrusionLogCache, InsertsItsSixteenColumns) {
  struct Sink : IntrusionLogColumnSink {
    std::vector<std::string> inserted;
    void InsertColumn(int index, const std::string& title, int width, int alignment,
                      int subItem) override {
      // Joins the five arguments into one string, so a single comparison covers a whole column.
      inserted.push_back(std::to_string(index) + ":" + title + ":" + std::to_string(width) + ":" +
                         std::to_string(alignment) + ":" + std::to_string(subItem));
    }
  } sink;
  auto cache = Open();
  EXPECT_EQ(cache->InsertColumns(sink), 0);
  ASSERT_EQ(sink.inserted.size(), 16u);
  EXPECT_EQ(sink.inserted[0], "0:Time:140:0:0");
  EXPECT_EQ(sink.inserted[2], "2:Target URL:200:0:2");
  EXPECT_EQ(sink.inserted[14], "14:Security Mode:150:0:14");
  EXPECT_EQ(sink.inserted[15], "15:Event Source:150:0:15");
}

}  // namespace
