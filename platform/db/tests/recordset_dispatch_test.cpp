// Recordsets behind IDispatch: read by name in process, and handed by value
// across a real local RPC from a server in another process.
#include "platform/db/recordset_dispatch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/base/text.h"
#include "platform/com/error_info.h"
#include "platform/com/rpc/local.h"
#include "platform/com/rpc/wire.h"
#include "platform/db/db_errors.h"
#include "platform/db/recordset.h"
#include "platform/db/tests/db_fixture.h"

namespace qm::db::testing {
namespace {

// Calls a member by name: a method or property get, or (put) a property put.
HRESULT Call(IDispatch* object, const char* name, std::vector<_variant_t> args,
             _variant_t* result = nullptr, EXCEPINFO* ei = nullptr, bool put = false) {
  // GetIDsOfNames receives a pointer into this string, so it must stay alive and unchanged until
  // that call returns.
  std::u16string wide = qm::Utf8ToUtf16(name);
  LPOLESTR names[] = {wide.data()};
  DISPID id = 0;
  HRESULT hr = object->GetIDsOfNames(GUID_NULL, names, 1, 0, &id);
  // An unknown member name ends here with the lookup's code, before anything is invoked and with
  // result untouched.
  if (FAILED(hr)) return hr;
  // Invoke expects the last argument first: Rows with 100 and 1000 is passed as 1000, 100. These
  // are shallow copies whose strings and objects still belong to args, so they must not be cleared
  // here.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPID putId = DISPID_PROPERTYPUT;
  // A property put has to mark its value as a named argument with DISPID_PROPERTYPUT. Methods and
  // gets pass no named arguments, hence the null pointer and the count 0.
  DISPPARAMS dp{reversed.empty() ? nullptr : reversed.data(), put ? &putId : nullptr,
                static_cast<UINT>(reversed.size()), put ? 1u : 0u};
  // The caller gives just a name, which does not tell a method from a property get. Both flags are
  // set, and the object picks the one that fits.
  const WORD flags = put ? DISPATCH_PROPERTYPUT : DISPATCH_METHOD | DISPATCH_PROPERTYGET;
  return object->Invoke(id, GUID_NULL, 0, flags, &dp, result, ei, nullptr);
}

// A failed call is recorded and an empty variant returned, so the test goes on. ASSERT macros
// cannot be used in a function that returns a value.
_variant_t Get(IDispatch* object, const char* name, std::vector<_variant_t> args = {}) {
  _variant_t result;
  EXPECT_EQ(Call(object, name, std::move(args), &result), S_OK) << name;
  return result;
}

void Do(IDispatch* object, const char* name, std::vector<_variant_t> args = {}) {
  EXPECT_EQ(Call(object, name, std::move(args)), S_OK) << name;
}

// Converts whatever numeric type the member returned. -999 stands for a value that cannot be
// converted and matches none of the numbers expected here.
std::int32_t Long(const _variant_t& v) {
  _variant_t l;
  return SUCCEEDED(VariantChangeType(&l, &v, 0, VT_I4)) ? l.lVal : -999;
}

// The index may be a column name or a position from 0. The returned pointer takes its own
// reference before the local variants release theirs, so the field object outlives this call.
CComPtr<IDispatch> FieldOf(IDispatch* rs, _variant_t index) {
  _variant_t fields = Get(rs, "Fields");
  _variant_t field = Get(fields.pdispVal, "Item", {index});
  return field.vt == VT_DISPATCH ? field.pdispVal : nullptr;
}

// The named column of every row, walked through the automation members.
std::vector<std::string> Column(IDispatch* rs, const char* name) {
  // The walk starts with MoveFirst and ends at EOF, so the caller's position is lost. Callers that
  // need a current row must move again afterwards.
  std::vector<std::string> values;
  Do(rs, "MoveFirst");
  while (Get(rs, "EOF").boolVal == VARIANT_FALSE) {
    _variant_t v = Get(FieldOf(rs, _variant_t(name)), "Value");
    values.push_back(v.vt == VT_NULL ? "NULL" : v.str());
    Do(rs, "MoveNext");
  }
  return values;
}

// Everything a viewer does with an intrusion-log recordset of the fixture
// (entries 1..5, opened in entryID order), through its automation members.
void ReadLikeAViewer(IDispatch* rs) {
  EXPECT_EQ(Long(Get(rs, "RecordCount")), 5);
  EXPECT_EQ(Long(Get(rs, "State")), adStateOpen);
  EXPECT_EQ(Get(rs, "BOF").boolVal, VARIANT_FALSE);
  EXPECT_EQ(Column(rs, "entryID"), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // Holds because Column has just walked past the last row.
  EXPECT_EQ(Get(rs, "EOF").boolVal, VARIANT_TRUE);

  _variant_t fields = Get(rs, "Fields");
  EXPECT_GE(Long(Get(fields.pdispVal, "Count")), 21);
  Do(rs, "MoveFirst");
  // Asked for as TARGET, the column answers to its real name Target: lookup ignores case. The
  // object is kept, because the moves below check that it follows the cursor.
  CComPtr<IDispatch> target = FieldOf(rs, _variant_t("TARGET"));
  EXPECT_EQ(Get(target, "Name").str(), "Target");
  EXPECT_EQ(Long(Get(target, "Type")), adVarWChar);
  EXPECT_EQ(Get(target, "Value").str(), "/a.asp");
  // The size is in bytes of UTF-16: the 6 characters of /a.asp take 12.
  EXPECT_EQ(Long(Get(target, "ActualSize")), 12);
  EXPECT_EQ(Get(FieldOf(rs, _variant_t(0)), "Name").str(), "EntryID");
  EXPECT_EQ(Get(rs, "Collect", {_variant_t("ClientHost")}).str(), "192.168.1.10");
  EXPECT_EQ(Get(FieldOf(rs, _variant_t("Time")), "Value").vt, VT_DATE);

  // Moves; a field object follows the current row.
  Do(rs, "MoveLast");
  EXPECT_EQ(Long(Get(rs, "Collect", {_variant_t("entryID")})), 5);
  // From row 5 this goes to row 4, and the move by -2 below to row 2, whose target is /b.asp.
  Do(rs, "MovePrevious");
  EXPECT_EQ(Get(target, "Value").str(), "/a.asp");
  EXPECT_EQ(Long(Get(rs, "AbsolutePosition")), 4);
  Do(rs, "Move", {_variant_t(-2)});
  EXPECT_EQ(Get(target, "Value").str(), "/b.asp");

  // Sort, then Find forward and backward; not found ends at EOF.
  Do(rs, "Sort", {});  // a property get answers DISPATCH_METHOD too
  // The last argument makes this a property put, which sorts the rows already held.
  EXPECT_EQ(Call(rs, "Sort", {_variant_t("Time DESC")}, nullptr, nullptr, true), S_OK);
  EXPECT_EQ(Get(rs, "Sort").str(), "Time DESC");
  EXPECT_EQ(Column(rs, "entryID"), (std::vector<std::string>{"3", "5", "4", "1", "2"}));
  Do(rs, "MoveFirst");
  // The 0 means that no row is skipped, so the search begins with the current row. Entry 3 comes
  // first in the sorted order and matches at once.
  Do(rs, "Find", {_variant_t("Class = 0"), _variant_t(0), _variant_t(adSearchForward)});
  EXPECT_EQ(Long(Get(rs, "Collect", {_variant_t("entryID")})), 3);
  Do(rs, "MoveLast");
  // Starts at entry 2, the last in the sorted order, and passes 1, 4 and 5 before it reaches 3.
  Do(rs, "Find", {_variant_t("CompName = 'SRV2'"), _variant_t(0), _variant_t(adSearchBackward)});
  EXPECT_EQ(Long(Get(rs, "Collect", {_variant_t("entryID")})), 3);
  Do(rs, "Find", {_variant_t("Class = 7"), _variant_t(0), _variant_t(adSearchForward)});
  EXPECT_EQ(Get(rs, "EOF").boolVal, VARIANT_TRUE);

  // Errors reach the caller with their code and description; nothing is
  // written where the call failed.
  EXCEPINFO ei{};
  // A marker value: a failed call must leave it alone, so 42 has to be there afterwards.
  _variant_t untouched(42);
  // The unsuccessful Find left the cursor at EOF, which is what makes this move fail.
  EXPECT_EQ(Call(rs, "MoveNext", {}, nullptr, &ei), adErrNoCurrentRecord);
  EXPECT_NE(qm::BstrToUtf8(ei.bstrDescription).find("current record"), std::string::npos);
  // The strings in EXCEPINFO belong to the caller once Invoke returns, so they are freed here.
  SysFreeString(ei.bstrDescription);
  SysFreeString(ei.bstrSource);
  EXPECT_EQ(Call(rs, "Collect", {_variant_t("NoSuchColumn")}, &untouched), adErrItemNotFound);
  EXPECT_EQ(untouched.lVal, 42);
  EXPECT_EQ(Call(rs, "Sort", {_variant_t("Nope")}, nullptr, nullptr, true), adErrInvalidArgument);

  // Closing ends the use of this recordset, so the function can run once on each. The field object
  // fetched earlier must notice the close as well and not answer from old data.
  Do(rs, "Close");
  EXPECT_EQ(Long(Get(rs, "State")), adStateClosed);
  EXPECT_EQ(Call(rs, "RecordCount", {}, &untouched), adErrObjectClosed);
  EXPECT_EQ(Call(target, "Value", {}, &untouched), adErrObjectClosed);
}

constexpr char kIntrusionQuery[] = "select * from intrusion_log order by entryID";

TEST_F(DbTest, RecordsetReadByNameInProcess) {
  auto rs = std::make_shared<Recordset>();
  rs->PutCursorLocation(adUseClient);
  rs->Open(kIntrusionQuery, m_conn, adOpenStatic, adLockReadOnly, adCmdText);
  CComPtr<IDispatch> object;
  ASSERT_EQ(MakeRecordsetDispatch(rs, &object), S_OK);
  // In process the wrapper gives back the very recordset it was made from, not a copy.
  EXPECT_EQ(RecordsetFromDispatch(object), rs);
  EXPECT_EQ(RecordsetFromDispatch(nullptr), nullptr);
  ReadLikeAViewer(object);
}

// ---- across the local RPC ----

constexpr char kAppId[] = "QmRecordsetTest";

// What the server offers: a recordset of a query on its database, and one of
// `rows` rows of `width` bytes of text each.
inline constexpr DispatchContract kSourceContract[] = {
    {"Query", 1, DispatchKind::Method, "B*D", false, Role::Member},
    {"Rows", 2, DispatchKind::Method, "LL*D", false, Role::Member},
};

// The object the server process hands out. Both methods return a recordset that holds its rows
// itself, which lets it be sent to the client by value.
class RecordsetSource final : public DispatchObject<RecordsetSource, IDispatch> {
 public:
  explicit RecordsetSource(std::string connectionString) : m_cs(std::move(connectionString)) {}

  HRESULT Query(BSTR sql, IDispatch** out) {
    auto rs = std::make_shared<Recordset>();
    rs->PutCursorLocation(adUseClient);
    rs->Open(qm::BstrToUtf8(sql), m_cs, adOpenStatic, adLockReadOnly, adCmdText);
    return MakeRecordsetDispatch(rs, out);
  }
  HRESULT Rows(std::int32_t rows, std::int32_t width, IDispatch** out) {
    RecordsetValue value;
    value.columns = {{"ID", "", "", adInteger}, {"Text", "", "", adVarWChar}};
    value.rows.reserve(static_cast<size_t>(rows));
    // The letter changes with the row number and repeats after 26 rows, so a reader can tell from
    // a row's text whether the right row arrived.
    for (std::int32_t i = 0; i < rows; ++i)
      value.rows.push_back({DbValue::Integer(i), DbValue::Text(std::string(width, 'a' + i % 26))});
    auto rs = std::make_shared<Recordset>();
    rs->OpenValue(std::move(value));
    return MakeRecordsetDispatch(rs, out);
  }

  static constexpr auto kDispatchTable =
      BindContract<RecordsetSource>(kSourceContract, QM_DISPATCH_METHOD(RecordsetSource, Query),
                                    QM_DISPATCH_METHOD(RecordsetSource, Rows));

 private:
  // The connection string is kept instead of a connection, so Query opens its own in the server
  // process and uses nothing inherited from the parent.
  std::string m_cs;
};

// The server in a child process; killed with SIGKILL.
class ServerProcess {
 public:
  ServerProcess(const std::string& connectionString, std::size_t frameLimit) {
    m_pid = ::fork();
    // The child does not leave this block: it exits with code 3 if the server cannot start, or
    // sleeps in pause until it is killed. If it returned, it would run the tests a second time.
    if (m_pid == 0) {
      // Set after the fork, so the limit applies to the server and leaves the test process as it
      // was.
      qm::com::rpc::SetMaxFrameBytes(frameLimit);
      std::unique_ptr<qm::com::rpc::LocalServer> server;
      // The factory holds its own copy of the connection string, and Detach passes the new
      // object's reference on to whoever asked for it.
      const HRESULT hr = qm::com::rpc::LocalServer::Start(
          kAppId,
          [connectionString](const std::string&, IDispatch** object) {
            *object = MakeComObject<RecordsetSource>(connectionString).Detach();
            return S_OK;
          },
          &server);
      if (FAILED(hr)) ::_exit(3);
      for (;;) ::pause();
    }
  }
  ~ServerProcess() { Kill(); }
  // A test may kill the server itself, and the destructor then calls this again; m_pid is -1 by
  // that time, so nothing happens. Waiting for the child ensures that the process is gone before
  // the test continues.
  void Kill() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
  }

 private:
  pid_t m_pid = -1;
};

// The child needs a moment until it listens, so "server unavailable" is retried every 10 ms, 500
// times, or for about 5 seconds. Any other result ends the loop at once. If the server never
// appears, the pointer stays null and the caller's ASSERT_TRUE stops the test.
CComPtr<IDispatch> Connect() {
  CComPtr<IDispatch> source;
  for (int i = 0; i < 500; ++i) {
    const HRESULT hr = qm::com::rpc::ActivateLocal(kAppId, "Source", &source);
    if (hr != RPC_S_SERVER_UNAVAILABLE_HR) {
      EXPECT_EQ(hr, S_OK);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return source;
}

TEST_F(DbTest, RecordsetTravelsByValueAndOutlivesItsServer) {
  // Called before the fork, so the registration is in place in the server process as well as in
  // this one.
  RegisterRecordsetValueClass();
  ServerProcess server(m_connectionString, 0);
  CComPtr<IDispatch> source = Connect();
  ASSERT_TRUE(source);

  _variant_t rs = Get(source, "Query", {_variant_t(kIntrusionQuery)});
  ASSERT_EQ(rs.vt, VT_DISPATCH);
  // A copy of this process, not a proxy of the server's object.
  ASSERT_NE(RecordsetFromDispatch(rs.pdispVal), nullptr);

  // Tens of MB come over in one piece.
  _variant_t big = Get(source, "Rows", {_variant_t(40000), _variant_t(1000)});
  // 40000 rows of 1000 letters make 40 million characters of text.
  ASSERT_EQ(big.vt, VT_DISPATCH);
  RecordsetPtr bigRows = RecordsetFromDispatch(big.pdispVal);
  ASSERT_NE(bigRows, nullptr);
  EXPECT_EQ(bigRows->GetRecordCount(), 40000);
  bigRows->MoveLast();
  // The last row has number 39999, and 39999 % 26 = 11, so its text consists of the letter l.
  EXPECT_EQ(bigRows->GetDbValue("Text").AsText(), std::string(1000, 'a' + 39999 % 26));

  // From here on the source proxy has no server behind it, which the next call confirms. The full
  // viewer sequence, with its sort and searches, must then work on the local copy alone.
  server.Kill();
  EXPECT_EQ(Call(source, "Query", {_variant_t(kIntrusionQuery)}), RPC_S_SERVER_UNAVAILABLE_HR);
  ReadLikeAViewer(rs.pdispVal);
}

TEST_F(DbTest, RecordsetPastTheFrameLimitIsRefusedWithTheSizes) {
  RegisterRecordsetValueClass();
  // 1 << 20 is 1048576, the number that the error text must quote.
  constexpr std::size_t kLimit = 1 << 20;
  ServerProcess server(m_connectionString, kLimit);
  CComPtr<IDispatch> source = Connect();
  ASSERT_TRUE(source);

  EXCEPINFO ei{};
  _variant_t result(7);
  // 2000 rows of 1000 letters are 2,000,000 characters, well past the limit. The server has to
  // answer with an error that explains this, not just drop the connection.
  EXPECT_EQ(Call(source, "Rows", {_variant_t(2000), _variant_t(1000)}, &result, &ei),
            RPC_E_CANTTRANSMIT_CALL);
  const std::string description = qm::BstrToUtf8(ei.bstrDescription);
  EXPECT_NE(description.find("frame limit of 1048576 bytes"), std::string::npos) << description;
  // ei is used again for the next call, so its strings are released first.
  SysFreeString(ei.bstrDescription);
  SysFreeString(ei.bstrSource);
  // The 7 put in beforehand is still there: a refused call writes no result.
  EXPECT_EQ(result.lVal, 7);

  // Just under the value limit, the whole frame is still too large.
  EXPECT_EQ(Call(source, "Rows", {_variant_t(1), _variant_t(static_cast<int>(kLimit) - 80)},
                 &result, &ei),
            RPC_E_CANTTRANSMIT_CALL);
  // The single row has 1048576 - 80 = 1048496 letters, so what is sent around the text decides.
  // This case must end in the same kind of message as the large one.
  EXPECT_NE(qm::BstrToUtf8(ei.bstrDescription).find("frame limit"), std::string::npos);
  SysFreeString(ei.bstrDescription);
  SysFreeString(ei.bstrSource);

  // The connection goes on serving what fits.
  _variant_t small = Get(source, "Rows", {_variant_t(100), _variant_t(1000)});
  // This goes through the same proxy to the same server process after two refusals. 100 rows of
  // 1000 letters are 100,000 characters, which fit.
  ASSERT_EQ(small.vt, VT_DISPATCH);
  EXPECT_EQ(Long(Get(small.pdispVal, "RecordCount")), 100);
}

}  // namespace
}  // namespace qm::db::testing
