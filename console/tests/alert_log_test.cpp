// The Security Alert Log node against the recording administration server,
// whose intrusion log is a database of the test's own, and a scripted
// data-accessor class served by a second process.
#include "console/IDSItemLog.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "Common/admin/tests/fake_admin_server.h"
#include "Include/QVXFSHelpers/QVXFSHelpers.h"
#include "console/IDS.h"
#include "console/IDSItemRoot.h"
#include "console/alertlog/tests/alert_log_rows.h"
#include "console/resource.h"
#include "console/tests/fake_console.h"
#include "platform/com/bstr.h"
#include "platform/com/rpc/class_registry.h"
#include "platform/com/rpc/local.h"
#include "platform/db/connection.h"
#include "platform/db/recordset_dispatch.h"
#include "platform/mmc/testing/console_driver.h"
#include "platform/ui/controls.h"
#include "platform/ui/html_pages.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using admin_test::Answer;
using admin_test::FakeServerState;
using admin_test::RecordedCall;
using alert_log_test::ReadAll;
using alert_log_test::RecordingStarter;
using console_test::FakeConsole;
using console_test::RecordingMenu;

// The folder for the tests' files (journal, libraries, reports): the value of QUILLMARCH_ROOT, or
// /tmp when that variable is not set.
std::string TestRoot() {
  const char* root = std::getenv("QUILLMARCH_ROOT");
  return root ? root : "/tmp";
}

// A result pane that keeps its description-bar text.
class DescBarPane final : public qm::ComObject<IResultData> {
 public:
  // The last text set, converted to UTF-8 so that a test can compare it with a plain literal; it
  // stays empty until SetDescBarText is called.
  std::string text;
  HRESULT InsertItem(LPRESULTDATAITEM) override { return S_OK; }
  HRESULT DeleteItem(HRESULTITEM, int) override { return S_OK; }
  HRESULT FindItemByLParam(LPARAM, HRESULTITEM*) override { return E_NOTIMPL; }
  HRESULT DeleteAllRsltItems() override { return S_OK; }
  HRESULT SetItem(LPRESULTDATAITEM) override { return S_OK; }
  HRESULT GetItem(LPRESULTDATAITEM) override { return E_NOTIMPL; }
  HRESULT GetNextItem(LPRESULTDATAITEM) override { return S_FALSE; }
  HRESULT ModifyItemState(int, HRESULTITEM, UINT, UINT) override { return S_OK; }
  HRESULT ModifyViewStyle(MMC_RESULT_VIEW_STYLE, MMC_RESULT_VIEW_STYLE) override { return S_OK; }
  HRESULT SetViewMode(LONG) override { return S_OK; }
  HRESULT GetViewMode(LONG*) override { return E_NOTIMPL; }
  HRESULT UpdateItem(HRESULTITEM) override { return S_OK; }
  HRESULT Sort(int, DWORD, LPARAM) override { return S_OK; }
  HRESULT SetDescBarText(LPOLESTR t) override {
    text = qm::Utf16ToUtf8(t);
    return S_OK;
  }
  HRESULT SetItemCount(int, DWORD) override { return S_OK; }
};

// A header control that keeps its columns and fails at a given column.
class RecordingHeader final : public qm::ComObject<IHeaderCtrl> {
 public:
  struct Column {
    std::string title;
    int format, width;
  };
  std::vector<Column> columns;
  // Column numbers start at 0, so -1 matches none and no insertion fails.
  int failAt = -1;
  HRESULT InsertColumn(int i, LPCWSTR title, int format, int width) override {
    // The refused column is not recorded. With failAt = 3 a caller that stops at the error leaves
    // columns 0, 1 and 2, so the size of the vector also tells whether the caller went on.
    if (i == failAt) return E_OUTOFMEMORY;
    columns.push_back({qm::Utf16ToUtf8(title), format, width});
    return S_OK;
  }
  HRESULT DeleteColumn(int) override { return S_OK; }
  HRESULT SetColumnText(int, LPCWSTR) override { return S_OK; }
  HRESULT GetColumnText(int, LPOLESTR*) override { return E_NOTIMPL; }
  HRESULT SetColumnWidth(int, int) override { return S_OK; }
  HRESULT GetColumnWidth(int, int*) override { return E_NOTIMPL; }
};

// The opener of the details page, scripted: what it saw and what it answers.
struct ScriptedDetails {
  struct Seen {
    std::string address, argument, options;
  };
  std::vector<Seen> seen;
  std::string answer;
  // The hook is installed by this member's initializer, which keeps the opener it replaced. It is
  // declared after seen and answer, so both exist before the lambda can use them. The lambda holds
  // this, so the object has to stay where it was built for as long as the hook is in place.
  EventDetailsOpener previous =
      SetEventDetailsOpener([this](const std::string& address, HWND, const std::string& argument,
                                   const std::string& options) {
        seen.push_back({address, argument, options});
        return answer;
      });
  // Puts the earlier opener back while seen and answer still exist, since a destructor's body runs
  // before the members are destroyed.
  ~ScriptedDetails() { SetEventDetailsOpener(std::move(previous)); }
};

// ---- the scripted data accessor in a second process -------------------------

// {3B6F2D1C-8E4A-4C7B-9F21-6A5D0C3E7B18}
constexpr CLSID kScriptedAccessorClsid = {
    0x3B6F2D1C, 0x8E4A, 0x4C7B, {0x9F, 0x21, 0x6A, 0x5D, 0x0C, 0x3E, 0x7B, 0x18}};
// Used twice: in the class's registration and as the name under which the child process starts its
// server. The two have to agree for an activation of the class to reach the child.
constexpr char kAccessorAppId[] = "{7C1E9A42-5D3B-4E60-8F17-2B9C4A6D0E35}";

// Answers Add2TrainDbQuiet: each event text is appended to the journal; the
// call numbered failAt (from 1) fails.
class ScriptedAccessor final : public qm::ComObject<IDispatch> {
 public:
  ScriptedAccessor(std::string journal, int failAt)
      : m_journal(std::move(journal)), m_failAt(failAt) {}
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
    // The name is compared without regard to case, and just the first of the names is looked at.
    if (!qm::EqualsNoCase(qm::Utf16ToUtf8(names[0]), "Add2TrainDbQuiet")) return DISP_E_UNKNOWNNAME;
    // An id of this class's own choosing; Invoke has to test for the same number.
    ids[0] = 9;
    return S_OK;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                 UINT*) override {
    // One string argument and nothing else is accepted. A call of another shape is turned away
    // before the counter below moves, so it does not shift the number of the call that fails.
    if (id != 9 || params->cArgs != 1 || params->rgvarg[0].vt != VT_BSTR)
      return DISP_E_MEMBERNOTFOUND;
    // Static because the server's factory makes a new accessor for each object asked for: a member
    // would start again at 0 with every one. The count belongs to the child process and runs on
    // through a whole test, over several commands.
    static int calls = 0;
    if (++calls == m_failAt) return E_ACCESSDENIED;
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before the call returns and the test process can read it at once. Append mode keeps the
    // earlier events, and the 0x1e character ends each one.
    std::ofstream(m_journal, std::ios::app) << qm::BstrToUtf8(params->rgvarg[0].bstrVal) << "\x1e";
    return S_OK;
  }

 private:
  std::string m_journal;
  int m_failAt;
};

// Registers the scripted accessor class, serves it from a forked child and sends activations of
// that class to the real activator while it lives. A test has to check ready() before it relies on
// the child. The object has to end before the fixture's own activation, whose activator it puts
// back.
class AccessorProcess {
 public:
  AccessorProcess(const std::string& journal, int failAt) {
    // The accessor is activated for real (reaching the child); the rest
    // goes to the recording server.
    *m_fallback = admin_link::SetActivatorForTest(
        [fallback = m_fallback](const CLSID& clsid, const std::string& machine,
                                const admin_link::AdminIdentity* identity, IDispatch** object) {
          // Runs at activation time, long after the constructor stored the previous activator in
          // *fallback. Every class but the scripted one goes there.
          if (clsid == kScriptedAccessorClsid)
            return admin_link::DefaultActivate(clsid, machine, identity, object);
          return (*fallback)(clsid, machine, identity, object);
        });
    qm::com::ClassScriptInfo info;
    info.clsid = kScriptedAccessorClsid;
    info.progId = "Vettor.EFSDataAccessor";
    info.description = "EFSDataAccessor Class";
    // There is no program at this path, so the class can be reached through the running child but
    // not by launching a server.
    info.localServer32 = "/nonexistent/RMsvc";
    info.appId = kAccessorAppId;
    // Done before the fork and in the test's process, which is the one that looks the class up.
    EXPECT_EQ(qm::com::RegisterScript(qm::com::ClassScript(info)), S_OK);
    // The child reports over this pipe when its server has started. Without that wait the first
    // activation could come before the child listens. If the pipe cannot be made, m_pid stays -1
    // and ready() is false.
    int ready[2];
    if (::pipe(ready) != 0) return;
    m_pid = ::fork();
    // The child has a copy of the whole test program, so it must not return from this block: it
    // would run the rest of the test a second time. It leaves by _exit, which skips exit handlers
    // and static destructors, or waits in pause until it is killed.
    if (m_pid == 0) {
      ::close(ready[0]);
      std::unique_ptr<qm::com::rpc::LocalServer> server;
      const HRESULT hr = qm::com::rpc::LocalServer::Start(
          kAccessorAppId,
          [journal, failAt](const std::string&, IDispatch** object) {
            *object = new ScriptedAccessor(journal, failAt);
            (*object)->AddRef();
            return S_OK;
          },
          &server);
      // One byte carries the outcome: 'y' when the server runs, 'n' when it failed to start. The
      // child goes on to serve only after a 'y' that was written in full.
      const char ok = SUCCEEDED(hr) ? 'y' : 'n';
      if (::write(ready[1], &ok, 1) != 1 || ok != 'y') ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    // The parent has closed its own write end above, so if the child dies without a word the read
    // returns 0 instead of blocking. End of file, an 'n' and a failed fork all leave m_ready
    // false.
    char ok = 0;
    m_ready = m_pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  // The activator is restored first, so nothing is sent to the child once it is gone. The child
  // waits for ever and has to be killed; waitpid then collects it so that no zombie is left. With
  // no child there is nothing to stop: kill with -1 would signal every process it may.
  ~AccessorProcess() {
    admin_link::SetActivatorForTest(std::move(*m_fallback));
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  bool ready() const { return m_ready; }

 private:
  // Shared with the activator lambda, which has to be built before SetActivatorForTest can return
  // the activator it replaces. Both hold the same pointer, so the lambda sees the value once it is
  // assigned.
  std::shared_ptr<admin_link::Activator> m_fallback = std::make_shared<admin_link::Activator>();
  pid_t m_pid = -1;
  bool m_ready = false;
};

// ---- the fixture -------------------------------------------------------------

class AlertLog : public admin_test::LoggedTest {
 protected:
  // Scripts the administration server over a real database, so that a row deleted through the node
  // is truly gone at its next query. The handlers capture this and use m_conn, which is opened
  // before they are set.
  void SetUp() override {
    LoggedTest::SetUp();
    // Tests that share a process get databases of their own, AlertLog1, AlertLog2 and so on, so no
    // row of one test shows in another.
    static int counter = 0;
    m_conn.Open("Database=AlertLog" + std::to_string(++counter));
    // A name unlike the listed computer's, so a test can tell from the recorded activations which
    // of the two was asked.
    state->handlers["GetManagementMachine"] = [](const RecordedCall&) {
      return Answer{S_OK, _variant_t("manager")};
    };
    // The same name AddRow gives its alerts by default; they are listed because the node filters
    // by the host name answered here.
    state->handlers["GetHostName"] = [](const RecordedCall&) {
      return Answer{S_OK, _variant_t("web1")};
    };
    // Builds the log's query as the server would: the caller's condition is added to the joins,
    // and an empty one leaves the log unfiltered. The joins drop an alert whose SecurityMode or
    // EventFrom has no row in its table. Newest first is the order the tests' row numbers rest on.
    state->handlers["GetIntrusionRS"] = [this](const RecordedCall& call) {
      std::string sql =
          "select * FROM intrusion_log, securitymode_table, eventfrom_table WHERE "
          "intrusion_log.SecurityMode = securitymode_table.SecurityMode_ID and "
          "intrusion_log.EventFrom = eventfrom_table.EventFrom_ID";
      const std::string condition = call.sent[0].str();
      if (!condition.empty()) sql += " and " + condition;
      sql += " order by Time desc";
      return Rows(sql);
    };
    // The reports send a whole statement, which is run as it stands.
    state->handlers["GetSQLIntrusionRS"] = [this](const RecordedCall& call) {
      return Rows(call.sent[0].str());
    };
    // Takes the row out of the table rather than just recording the call, so the list is shorter
    // after the next refresh. The id arrives as a 64-bit integer.
    state->handlers["DeleteVectorIDLog"] = [this](const RecordedCall& call) {
      m_conn.Execute("delete from intrusion_log where EntryID = " +
                         std::to_string(static_cast<long long>(call.sent[0].llVal)),
                     nullptr, 129);
      return Answer{};
    };
    // Hands back the last argument received, unchanged.
    state->handlers["GetConfigParam"] = [](const RecordedCall& c) {
      return Answer{S_OK, c.received.back()};
    };
  }

  // Runs the query and wraps its result as the object a real server would return. The false makes
  // the variant take over the reference MakeRecordsetDispatch gave, without adding another; with
  // true the recordset would leak.
  Answer Rows(const std::string& sql) {
    IDispatch* object = nullptr;
    EXPECT_EQ(qm::db::MakeRecordsetDispatch(m_conn.Execute(sql), &object), S_OK);
    return Answer{S_OK, _variant_t(object, false)};
  }
  // One alert of web1 (row 0 of the list is the last one added).
  void AddRow(int Class, const std::string& target = "/a.asp",
              const std::string& client = "10.1.2.3", const std::string& comp = "web1") {
    // Each alert is given a later time than the one before, so newest first is the reverse of the
    // order of adding. After /a, /b and /c, row 0 is /c and row 2 is /a. The server's query has no
    // second sort key, so equal times would leave the order open.
    m_conn.Execute(alert_log_test::InsertAlert(comp, client, target, Class,
                                               alert_log_test::MinuteTime(m_rows++)),
                   nullptr, 129);
  }
  // The first argument, 1, means show; 0 means leave. A failed ASSERT ends this helper and not the
  // test that called it.
  void Show() { ASSERT_EQ(node.OnShow(1, 0, console.get()), S_OK); }
  // The entryIDs of the rows, in list order.
  std::vector<std::int32_t> Ids() {
    std::vector<std::int32_t> ids;
    // Needs a shown node: Cache() is null before OnShow has succeeded and again after the node is
    // left.
    for (std::int64_t i = 0; i < node.RowCount64(); ++i)
      ids.push_back(node.Cache()->GetItemIDFromIndex(i));
    return ids;
  }
  // Asks the node for its menu over the pane's selection and gives the names in order, with "-"
  // for an item whose id is 0, a separator. For a single row the node also needs m_nCurrentRow;
  // with multi it may be -1.
  std::vector<std::string> Menu(bool multi) {
    CComPtr<RecordingMenu> menu = qm::MakeComObject<RecordingMenu>();
    LONG allowed = CCM_INSERTIONALLOWED_TOP;
    EXPECT_EQ(node.OnAddMenuItems(menu, &allowed, multi, console.get()), S_OK);
    std::vector<std::string> names;
    for (const auto& i : menu->items) names.push_back(i.id ? i.name : "-");
    return names;
  }
  int Calls(const std::string& name) const {
    int n = 0;
    // Adds 1 for each match. The count covers the whole test so far, so tests that run several
    // commands compare it with an earlier count.
    for (const RecordedCall& c : state->calls) n += c.name == name;
    return n;
  }
  // The retrain prompt's next answer.
  void Prompt(bool yes, bool retrainNow = true) {
    // Call it before the command that opens dialog 150, because the command does not return until
    // the dialog is answered. The retrain box starts checked, so it is clicked just to clear it.
    ui.host.Script(150, [=](qm::ui::Dialog& d) {
      if (!retrainNow) d.Item<qm::ui::Button>(IDS_RETRAIN_NOW)->UserClick();
      d.Item<qm::ui::Button>(yes ? IDOK : IDCANCEL)->UserClick();
    });
  }

  // Shared by the handlers, the activation and the test. It is declared first because activation
  // is built from it, and the members below are destroyed before it in reverse order, the node
  // first of all.
  std::shared_ptr<FakeServerState> state = std::make_shared<FakeServerState>();
  admin_test::FakeActivation activation{state};
  qm::db::Connection m_conn;
  int m_rows = 0;
  qm::ui::testing::UiTestEnvironment ui;
  CComPtr<FakeConsole> console = qm::MakeComObject<FakeConsole>();
  // The node keeps a pointer to this and reads it when it acts, so a test may still change the
  // machine after the node is built, as long as it does so before Show.
  CONNECTINFO info;
  CIDSItemLog node{&info};
};

TEST_F(AlertLog, ShowReadsTheComputersLogThroughItsManagingComputer) {
  for (int i = 0; i < 1234; ++i) AddRow(1);
  // The table now holds 1235 alerts; a list of 1234 shows that the other computer's one was
  // filtered out.
  AddRow(1, "/other", "10.1.2.3", "elsewhere");
  info.machine = "";
  Show();
  EXPECT_EQ(console->pane->itemCount, 1234);
  EXPECT_EQ(node.RowCount64(), 1234);
  // The node's own client, then the cache's client of the managing computer
  // and the one that asks the listed computer's host name.
  ASSERT_GE(state->activations.size(), 3u);
  EXPECT_EQ(state->activations[1].machine, "manager");
  // Both bits are asked for together: the mask has to come back whole, not just in part.
  const DWORD multi = MMC_VIEW_OPTIONS_MULTISELECT | MMC_VIEW_OPTIONS_OWNERDATALIST;
  LPOLESTR view = nullptr;
  LONG options = 0;
  EXPECT_EQ(node.GetResultViewType(&view, &options), S_FALSE);
  EXPECT_EQ(options & multi, static_cast<LONG>(multi));
  EXPECT_NE(std::find(console->calls.begin(), console->calls.end(), "DeleteAllRsltItems"),
            console->calls.end());

  CComPtr<DescBarPane> bar = qm::MakeComObject<DescBarPane>();
  EXPECT_EQ(node.SetStatus(console.get(), bar), S_OK);
  EXPECT_EQ(bar->text, "1234 Events");
  // The pane alone is not enough: a null console is refused.
  EXPECT_EQ(node.SetStatus(nullptr, bar), E_POINTER);

  // Leaving drops the list; the console's calls then find no cache.
  EXPECT_EQ(node.OnShow(0, 0, console.get()), S_OK);
  EXPECT_EQ(node.Cache(), nullptr);
  RESULTDATAITEM item{};
  EXPECT_EQ(node.GetChildColumnInfo(&item), E_UNEXPECTED);
  EXPECT_EQ(node.CacheHint(0, 10), E_UNEXPECTED);
  EXPECT_EQ(node.SortItems(0, 1, 0), E_UNEXPECTED);
}

TEST_F(AlertLog, AnUnreachableComputerLeavesTheListEmpty) {
  AddRow(1);
  state->activationResult = RPC_S_SERVER_UNAVAILABLE_HR;
  // The activation's error comes back unchanged, which lets the console tell why the list is
  // empty.
  EXPECT_EQ(node.OnShow(1, 0, console.get()), RPC_S_SERVER_UNAVAILABLE_HR);
  EXPECT_EQ(node.Cache(), nullptr);
  EXPECT_EQ(console->pane->itemCount, 0);
  // A refresh once the computer answers fills the list.
  state->activationResult = S_OK;
  EXPECT_EQ(node.OnRefresh(console.get()), S_OK);
  EXPECT_EQ(console->pane->itemCount, 1);
  // The computer gone again: the rows of the old count are not offered.
  state->activationResult = RPC_S_SERVER_UNAVAILABLE_HR;
  // Failing activations alone would not do: servers already handed out would go on answering.
  // Marking each of them gone makes the calls on existing clients fail too.
  for (auto* made : state->made) made->gone = true;
  EXPECT_TRUE(FAILED(node.OnRefresh(console.get())));
  EXPECT_EQ(console->pane->itemCount, 0);
  RESULTDATAITEM item{};
  EXPECT_EQ(node.GetChildColumnInfo(&item), E_UNEXPECTED);
}

TEST_F(AlertLog, ColumnsCellsAndImages) {
  CComPtr<RecordingHeader> header = qm::MakeComObject<RecordingHeader>();
  // The columns need neither a shown node nor a row, so a cache built by hand will do.
  CIntrusionLogListCache cache("manager", "web1", "");
  ASSERT_EQ(cache.PopulateColumns(header), S_OK);
  ASSERT_EQ(header->columns.size(), 16u);
  EXPECT_EQ(header->columns[0].title, "Time");
  EXPECT_EQ(header->columns[0].width, 140);
  EXPECT_EQ(header->columns[2].title, "Target URL");
  EXPECT_EQ(header->columns[15].title, "Event Source");
  for (const auto& c : header->columns) EXPECT_EQ(c.format, LVCFMT_LEFT);
  CComPtr<RecordingHeader> failing = qm::MakeComObject<RecordingHeader>();
  failing->failAt = 3;
  EXPECT_EQ(cache.PopulateColumns(failing), E_OUTOFMEMORY);
  EXPECT_EQ(failing->columns.size(), 3u);
  EXPECT_EQ(cache.PopulateColumns(nullptr), E_POINTER);

  // Added in this order, the classes stand in the list the other way round: class 0 is row 4 and
  // class 5 is row 0, as the table below has it.
  const int classes[] = {0, 1, 2, 3, 5};
  for (int c : classes) AddRow(c, "/class" + std::to_string(c));
  Show();
  const struct {
    int row, image;
    const char* target;
  } rows[] = {{4, 4, "/class0"},
              {3, 5, "/class1"},
              {2, 16, "/class2"},
              {1, 17, "/class3"},
              {0, -1, "/class5"}};
  // The console announces the rows it is about to draw before it asks for their cells; the test
  // keeps to that order.
  ASSERT_EQ(node.CacheHint(0, 4), S_OK);
  for (const auto& r : rows) {
    RESULTDATAITEM item{};
    item.mask = RDI_STR | RDI_IMAGE;
    item.nIndex = r.row;
    item.nCol = 2;
    // A value that no class maps to. Class 5 has to come back as -1, so an image the node left
    // untouched would be noticed.
    item.nImage = 99;
    ASSERT_EQ(node.GetChildColumnInfo(&item), S_OK);
    EXPECT_EQ(qm::Utf16ToUtf8(item.str), r.target);
    EXPECT_EQ(item.nImage, r.image);
  }
  EXPECT_EQ(node.GetChildColumnInfo(nullptr), E_POINTER);
  RESULTDATAITEM past{};
  past.mask = RDI_STR;
  // Five rows are numbered 0 to 4, so 5 is the first index past the end.
  past.nIndex = 5;
  EXPECT_TRUE(FAILED(node.GetChildColumnInfo(&past)));
}

TEST_F(AlertLog, SortingByTargetOrParametersLeavesTheOrder) {
  AddRow(1, "/b");
  AddRow(1, "/c");
  AddRow(1, "/a");
  Show();
  // Entry ids count up from 1 as the alerts are added, so newest first reads 3, 2, 1.
  const std::vector<std::int32_t> newest = {3, 2, 1};
  ASSERT_EQ(Ids(), newest);
  // S_FALSE is still a success code: the console is told that nothing was sorted, not that
  // something failed.
  EXPECT_EQ(node.SortItems(2, 1, 0), S_FALSE);
  EXPECT_EQ(node.SortItems(3, 0, 0), S_FALSE);
  EXPECT_EQ(Ids(), newest);
  // The time, ascending (option 1), then descending.
  EXPECT_EQ(node.SortItems(0, 1, 0), S_OK);
  EXPECT_EQ(Ids(), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(node.SortItems(0, 0, 0), S_OK);
  EXPECT_EQ(Ids(), newest);
}

TEST_F(AlertLog, MenusBySelectionAndClass) {
  for (int c : {0, 1, 2, 3, 5}) AddRow(c);
  Show();  // rows: 0 class 5, 1 class 3, 2 class 2, 3 class 1, 4 class 0
  const std::vector<std::string> trusted = {"Event Details", "Classify Event as UnTrusted"};
  const std::vector<std::string> untrusted = {"Event Details", "Classify Event as Trusted", "-",
                                              "Add IP to Blocked List"};
  // Offered when the selection is neither all of classes 0 and 2 nor all of classes 1 and 3: a
  // class 5 row, or a mixture. Its label says IPs even for one row, unlike the item in the menu
  // above.
  const std::vector<std::string> block = {"Add IPs to Blocked List"};
  const struct {
    const char* name;
    int row;  // the current row; -1: several rows
    std::set<int> selected;
    std::vector<std::string> menu;
  } cases[] = {
      {"one of class 0", 4, {4}, trusted},
      {"one of class 2", 2, {2}, trusted},
      {"one of class 1", 3, {3}, untrusted},
      {"one of class 3", 1, {1}, untrusted},
      {"one of class 5", 0, {0}, block},
      {"several of classes 0 and 2", -1, {2, 4}, {"Classify Event as UnTrusted"}},
      {"several of classes 1 and 3",
       -1,
       {1, 3},
       {"Classify Event as Trusted", "-", "Add IP to Blocked List"}},
      {"classes 0 and 1", -1, {3, 4}, block},
      {"classes 5 and 1", -1, {0, 3}, block},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The current row and the pane's selection are set together, as they would be in a console:
    // one row in both, or -1 and several rows.
    node.m_nCurrentRow = c.row;
    console->pane->selectedRows = c.selected;
    EXPECT_EQ(Menu(c.row < 0), c.menu);
  }
  // The status texts keep the service's spelling.
  node.m_nCurrentRow = 0;
  CComPtr<RecordingMenu> menu = qm::MakeComObject<RecordingMenu>();
  LONG allowed = CCM_INSERTIONALLOWED_TOP;
  ASSERT_EQ(node.OnAddMenuItems(menu, &allowed, false, console.get()), S_OK);
  EXPECT_EQ(menu->items[0].status, "Add Source IPs to Bloked List");
  EXPECT_EQ(menu->items[0].point, CCM_INSERTIONPOINTID_PRIMARY_TOP);

  // No insertion point allowed: nothing; no current row: refused.
  LONG none = 0;
  CComPtr<RecordingMenu> empty = qm::MakeComObject<RecordingMenu>();
  EXPECT_EQ(node.OnAddMenuItems(empty, &none, false, console.get()), S_OK);
  EXPECT_TRUE(empty->items.empty());
  node.m_nCurrentRow = -1;
  EXPECT_EQ(node.OnAddMenuItems(empty, &allowed, false, console.get()), E_UNEXPECTED);

  // The first failing item ends the list.
  node.m_nCurrentRow = 3;
  CComPtr<RecordingMenu> failing = qm::MakeComObject<RecordingMenu>();
  // Items count from 0, so the second of the four fails and just the first has been added.
  failing->failAt = 1;
  EXPECT_EQ(node.OnAddMenuItems(failing, &allowed, false, console.get()), E_FAIL);
  EXPECT_EQ(failing->items.size(), 1u);

  // The node's task menu, whatever the flags.
  CComPtr<RecordingMenu> tasks = qm::MakeComObject<RecordingMenu>();
  EXPECT_EQ(node.AddNodeMenuItems(tasks, &none), S_OK);
  ASSERT_EQ(tasks->items.size(), 2u);
  EXPECT_EQ(tasks->items[0].name, "Most Frequent Target URL");
  EXPECT_EQ(tasks->items[0].id, 104);
  EXPECT_EQ(tasks->items[1].name, "Most Active Source IP");
  EXPECT_EQ(tasks->items[1].id, 105);
  for (const auto& i : tasks->items) EXPECT_EQ(i.point, CCM_INSERTIONPOINTID_PRIMARY_TASK);
}

TEST_F(AlertLog, EventDetailsDeletesTheRowOnlyWhenThePageAddedIt) {
  for (int i = 0; i < 4; ++i) AddRow(1, "/e" + std::to_string(i));
  Show();
  ScriptedDetails details;
  // Nothing selected: nothing shown.
  EXPECT_EQ(node.OnMenuCommand(console.get(), 101), S_OK);
  EXPECT_TRUE(details.seen.empty());

  const struct {
    const char* answer;
    // The cases run on one list, so the counts carry over: 4, 4, then 3 and 2. The answer has to
    // be the whole word SuccessAdded, in any case; Added alone deletes nothing.
    int rowsAfter;
  } cases[] = {{"", 4}, {"Added", 4}, {"SuccessAdded", 3}, {"successadded", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    details.answer = c.answer;
    // Two rows are selected, but the page opens for the first, row 1, and that is the one deleted.
    console->pane->selectedRows = {1, 2};
    const std::int32_t first = node.Cache()->GetItemIDFromIndex(1);
    EXPECT_EQ(node.OnMenuCommand(console.get(), 101), S_OK);
    EXPECT_EQ(console->pane->itemCount, c.rowsAfter);
    const std::vector<std::int32_t> ids = Ids();
    // The list's length alone would not show which row went. The first selected entry has to be
    // there exactly when nothing was deleted.
    EXPECT_EQ(std::find(ids.begin(), ids.end(), first) != ids.end(), c.rowsAfter == 4);
  }
  ASSERT_EQ(details.seen.size(), 4u);
  const auto& seen = details.seen[0];
  // No helper library in the module folder: no path.
  EXPECT_EQ(seen.address, "res:///EVENTDETAILS.HTM");
  EXPECT_EQ(seen.options, "status:no;help=no;dialogWidth:400px;dialogHeight:630px");
  // rfind from position 0 can match at the start alone, so this tests how the argument begins.
  EXPECT_EQ(seen.argument.rfind("<params>\n<Time>", 0), 0u);
  // The list is /e3, /e2, /e1, /e0 from the top, so row 1 is /e2.
  EXPECT_NE(seen.argument.find("<Target>/e2</Target>\n"), std::string::npos);
  EXPECT_EQ(seen.argument.substr(seen.argument.size() - 10), "</params>\n");

  // A double click on a row opens the page; on the node it selects the node.
  node.m_nCurrentRow = 0;
  details.answer = "";
  EXPECT_EQ(node.OnDblClick(console.get()), S_OK);
  EXPECT_EQ(details.seen.size(), 5u);
}

TEST_F(AlertLog, TheDetailsPageIsTheOneRegisteredForTheHelperLibrary) {
  // The helper server's library kept apart from the module folder, as the
  // build keeps it (here the snap-in library under its name: any library
  // with the entry points will do).
  const std::string folder = TestRoot() + "/modules";
  const std::string libraries = TestRoot() + "/lib";
  ::mkdir(folder.c_str(), 0700);
  ::mkdir(libraries.c_str(), 0700);
  const std::string library = libraries + "/QVXFSHelpers.so";
  // symlink does not replace an existing file, so the test root has to be without these links when
  // the test begins.
  ASSERT_EQ(::symlink(QM_PILOTDECK_MODULE, library.c_str()), 0);
  // A library lying where a guess by folder would find it. The address must not name it, since it
  // is not registered.
  const std::string guessed = folder + "/QVXFSHelpers.so";
  ASSERT_EQ(::symlink(QM_PILOTDECK_MODULE, guessed.c_str()), 0);
  // Held for the test's life, so the node's own load and unload never
  // unmaps it: a module's log keeps its time locale while it is loaded, and
  // the leak checker would report what an unloaded one left behind.
  ASSERT_NE(::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr);
  ::setenv("QUILLMARCH_PREFIX", folder.c_str(), 1);
  // Not registered: no library, whatever lies in the module folder.
  EXPECT_EQ(eventDetailsAddress(), "res:///EVENTDETAILS.HTM");
  qm::com::ClassScriptInfo helper;
  helper.clsid = CLSID_Resolver;
  helper.progId = "QVXFSHelpers.Resolver";
  // The registered path is outside the module folder, so the address below can have come from the
  // registration alone.
  helper.inprocServer32 = library;
  ASSERT_EQ(qm::com::RegisterScript(qm::com::ClassScript(helper)), S_OK);
  EXPECT_EQ(eventDetailsAddress(), "res://" + library + "/EVENTDETAILS.HTM");

  const qm::ui::DialogTemplate page{9101,
                                    "Event Details",
                                    100,
                                    50,
                                    {{IDOK, qm::ui::ControlKind::PushButton, "OK",
                                      BS_DEFPUSHBUTTON | WS_TABSTOP, 10, 10, 50, 14}}};
  // The page is registered under the library's plain name, while the node opens it by full path
  // and with another extension. The test passes just when both lead to the same page.
  ASSERT_TRUE(qm::ui::RegisterHtmlPage("res://QVXFSHelpers.dll/EVENTDETAILS.HTM", [&] {
    return std::make_unique<qm::ui::HtmlPageDialog>(page);
  }));
  std::string argument;
  ui.host.Script(9101, [&](qm::ui::Dialog& d) {
    // The cast holds because the factory registered for this page makes an HtmlPageDialog from
    // template 9101, the id this script answers to.
    auto& p = static_cast<qm::ui::HtmlPageDialog&>(d);
    argument = p.Argument();
    // Set before OK is clicked, since the click ends the dialog and the value is read after that.
    p.SetReturnValue("SuccessAdded");
    p.Item<qm::ui::Button>(IDOK)->UserClick();
  });
  AddRow(1, "/x");
  AddRow(1, "/y");
  Show();
  console->pane->selectedRows = {0};
  EXPECT_EQ(node.OnMenuCommand(console.get(), 101), S_OK);
  // The registration outlives the test unless it is taken out, and its factory refers to the local
  // template page.
  qm::ui::UnregisterHtmlPage("res://QVXFSHelpers.dll/EVENTDETAILS.HTM");
  EXPECT_NE(argument.find("<Target>/y</Target>"), std::string::npos);
  EXPECT_EQ(console->pane->itemCount, 1);
}

TEST_F(AlertLog, AddingToTrainingDataStopsAtTheFirstFailure) {
  const std::string journal = TestRoot() + "/accessor.journal";
  // The second call fails, counted over the whole test. The No below makes no call; then /t3 is
  // call 1 and succeeds, /t2 is call 2 and fails, /t1 is not sent, and /t0 in the last step is
  // call 3 and succeeds.
  AccessorProcess accessor(journal, 2);
  ASSERT_TRUE(accessor.ready());
  for (int i = 0; i < 4; ++i) AddRow(1, "/t" + std::to_string(i));
  Show();  // rows 0..3: /t3 .. /t0
  console->pane->selectedRows = {0, 1, 2};

  // No at the prompt: nothing added, nothing removed.
  Prompt(false);
  EXPECT_EQ(node.OnMenuCommand(console.get(), 102), S_OK);
  EXPECT_EQ(ReadAll(journal), "");
  EXPECT_EQ(Calls("DeleteVectorIDLog"), 0);

  // The second of three fails: the first leaves the log, the third is not
  // tried, string 147 is shown; the box was checked, so the engine retrains.
  Prompt(true);
  // Queued before the command, because the message box is answered while the command runs.
  ui.pickers.messageBoxAnswers.push_back(IDOK);
  const int resets = Calls("ChangeEAMode");
  EXPECT_EQ(node.OnMenuCommand(console.get(), 102), S_OK);
  const std::string added = ReadAll(journal);
  EXPECT_NE(added.find("<Target>/t3</Target>"), std::string::npos);
  EXPECT_EQ(added.find("<Target>/t2</Target>"), std::string::npos);
  EXPECT_EQ(added.find("<Target>/t1</Target>"), std::string::npos);
  EXPECT_EQ(Calls("DeleteVectorIDLog"), 1);
  // Entry 4 was /t3, the one event added. The failed one and the untried one keep their places in
  // the log.
  EXPECT_EQ(Ids(), (std::vector<std::int32_t>{3, 2, 1}));
  EXPECT_EQ(console->pane->itemCount, 3);
  ASSERT_EQ(ui.pickers.messageBoxes.size(), 1u);
  EXPECT_EQ(ui.pickers.messageBoxes[0].text, "Some events couldn't be added to training database!");
  EXPECT_GT(Calls("ChangeEAMode"), resets);

  // The box cleared: added, removed, no retrain.
  console->pane->selectedRows = {2};
  Prompt(true, false);
  const int before = Calls("ChangeEAMode");
  EXPECT_EQ(node.OnMenuCommand(console.get(), 102), S_OK);
  EXPECT_NE(ReadAll(journal).find("<Target>/t0</Target>"), std::string::npos);
  EXPECT_EQ(Ids(), (std::vector<std::int32_t>{3, 2}));
  EXPECT_EQ(Calls("ChangeEAMode"), before);
  EXPECT_TRUE(ui.host.Unended().empty());
}

TEST_F(AlertLog, BlockingLeavesOutSourcesThatAreNoIPv4Address) {
  AddRow(1, "/a", "10.0.0.2");
  AddRow(1, "/b", "2001:db8::7");
  AddRow(1, "/c", "10.0.0.9");
  Show();  // rows: 0 10.0.0.9, 1 the IPv6 client, 2 10.0.0.2
  console->pane->selectedRows = {0, 1, 2};
  EXPECT_EQ(node.OnMenuCommand(console.get(), 103), S_OK);
  std::vector<std::uint32_t> added;
  for (const RecordedCall& c : state->calls)
    if (c.name == "AddToIPs") added.push_back(static_cast<std::uint32_t>(c.received[0].ulVal));
  // Sorted because the order in which the addresses are sent is not part of what is tested.
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (std::vector<std::uint32_t>{0x0A000002u, 0x0A000009u}));
  EXPECT_EQ(Calls("AddToBlocked"), 1);
  EXPECT_NE(admin_test::LogText().find("2001:db8::7"), std::string::npos);
  EXPECT_EQ(console->pane->itemCount, 3);  // no refresh

  // Only the IPv6 client: nothing is sent.
  console->pane->selectedRows = {1};
  EXPECT_EQ(node.OnMenuCommand(console.get(), 103), S_OK);
  // Still 1 from the first command: with no usable address left, not even an empty list is
  // created.
  EXPECT_EQ(Calls("CreateIPs"), 1);
  EXPECT_EQ(Calls("AddToBlocked"), 1);
}

// The administrator's own address (this computer's, or loopback) is
// blocked only after a question whose default is No; a block says where
// it is released.
TEST_F(AlertLog, BlockingThisComputersOwnAddressAsksFirst) {
  AddRow(1, "/a", "127.0.0.1");
  AddRow(1, "/b", "10.0.0.9");
  Show();  // rows: 0 10.0.0.9, 1 127.0.0.1
  console->pane->selectedRows = {0, 1};
  EXPECT_EQ(node.OnMenuCommand(console.get(), 103), S_OK);
  ASSERT_EQ(ui.pickers.messageBoxes.size(), 1u);
  EXPECT_EQ(ui.pickers.messageBoxes[0].text.rfind("127.0.0.1 is an address of this computer", 0), 0u);
  EXPECT_EQ(ui.pickers.messageBoxes[0].type & MB_DEFMASK, static_cast<UINT>(MB_DEFBUTTON2));
  EXPECT_EQ(Calls("AddToBlocked"), 0);
  ui.pickers.messageBoxAnswers.push_back(IDYES);
  EXPECT_EQ(node.OnMenuCommand(console.get(), 103), S_OK);
  EXPECT_EQ(Calls("AddToBlocked"), 1);
  EXPECT_EQ(console->statusText.rfind("2 addresses added to the blocked addresses", 0), 0u);
  // Another computer's address: no question.
  console->pane->selectedRows = {0};
  EXPECT_EQ(node.OnMenuCommand(console.get(), 103), S_OK);
  // Two in all, from the first two commands; the third asked nothing.
  EXPECT_EQ(ui.pickers.messageBoxes.size(), 2u);
  EXPECT_EQ(Calls("AddToBlocked"), 2);
}

TEST_F(AlertLog, ReportsGroupTheComputersAlerts) {
  // The quote tests two things: it has to be doubled in the SQL text, and it stays as it is in the
  // report's file name.
  info.machine = "o'SRV";
  AddRow(1, "/x", "10.0.0.1", "o'SRV");
  AddRow(1, "/y", "10.0.0.2", "o'SRV");
  AddRow(1, "/x", "10.0.0.2", "o'SRV");
  AddRow(1, "/x", "10.0.0.2", "o'SRV");
  // This alert belongs to another computer, so its target must not turn up in the report at all.
  AddRow(1, "<script>", "10.0.0.2", "other");
  const std::string folder = TestRoot() + "/reports";
  ::mkdir(folder.c_str(), 0700);
  node.ReportOptions().folder = folder;
  // A fixed clock and a fixed time text make the file name known in advance.
  node.ReportOptions().clock = [] { return std::time_t{1000}; };
  node.ReportOptions().formatTime = [](std::time_t) { return std::string("10:15:30 AM"); };
  RecordingStarter starter;
  Show();

  EXPECT_EQ(node.OnMenuCommand(console.get(), 104), S_OK);
  std::string sql;
  // Keeps the last such statement; one report has run so far, so it is that report's.
  for (const RecordedCall& c : state->calls)
    if (c.name == "GetSQLIntrusionRS") sql = c.sent[0].str();
  EXPECT_EQ(sql,
            "SELECT  Target as Name, count(*) AS Res FROM intrusion_log where [CompName] = "
            "'o''SRV' GROUP BY Target ORDER BY count(*) DESC");
  // The colons of the time become underscores: 10:15:30 AM gives 10_15_30 AM. The space stays.
  const std::string path = folder + "/RM_Report_o'SRV_10_15_30 AM.html";
  std::string page = ReadAll(path);
  // The cell beside /x has to hold its count, 3. The single /y comes after it, as the statement's
  // descending order asks.
  const std::size_t x = page.find(
      ">/x</font></td><td align=\"middle\" bgColor=\"#e8e8e8\"><font color=\"#000060\" "
      "face=\"Verdana,Arial,Helvetica,Sans-Serif,MS Sans Serif\" size=\"1\">3</font>");
  const std::size_t y = page.find(">/y</font>");
  EXPECT_NE(x, std::string::npos);
  EXPECT_NE(y, std::string::npos);
  EXPECT_LT(x, y);
  EXPECT_EQ(page.find("script"), std::string::npos);

  EXPECT_EQ(node.OnMenuCommand(console.get(), 105), S_OK);
  page = ReadAll(path);  // the same second: the same name
  EXPECT_LT(page.find(">10.0.0.2</font>"), page.find(">10.0.0.1</font>"));
  EXPECT_NE(page.find("REPORT: Most Active Source IP"), std::string::npos);
  ASSERT_EQ(starter.started.size(), 2u);
  // The started program gets the report's path as its last argument.
  EXPECT_EQ(starter.started[1].back(), path);
}

// What a user sees and does in the console: the log of the local computer,
// its rows, the menus over a selection, the task menu.
TEST_F(AlertLog, InTheConsole) {
  CComPtr<IComponentData> data = qm::MakeComObject<CIDS>();
  qm::mmc::testing::ConsoleDriver driver(data);
  // The tree labels the computer with its real name, which differs from one machine to the next,
  // so it is read from the root. The alerts are still those of web1, as the scripted server gives
  // that host name.
  const std::string local =
      static_cast<CIDS*>(data.get())->Root()->Computers().front()->GetMachineName();
  AddRow(0, "/ok", "10.0.0.1");
  AddRow(1, "/bad", "10.0.0.2");
  AddRow(1, "/worse", "10.0.0.3");
  const std::vector<std::string> path = {"Quillmarch NX", local, "Security Alert Log"};
  ASSERT_EQ(driver.Select(path), S_OK);
  qm::mmc::ConsoleModel& model = driver.model();
  EXPECT_EQ(model.RowCount(), 3);
  ASSERT_EQ(model.Columns().size(), 16u);
  EXPECT_EQ(model.DescriptionText(), u"3 Events");
  const auto rows = driver.ShowRows(0, 3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][2], u"/worse");
  EXPECT_EQ(rows[2][2], u"/ok");
  // Row 2 is the oldest alert, of class 0, and row 0 is of class 1; their images are those of the
  // table in ColumnsCellsAndImages.
  EXPECT_EQ(model.RowImage(2), 4);
  EXPECT_EQ(model.RowImage(0), 5);

  // The items of one insertion point (the reports are on the task menu,
  // which the console also asks of the shown node for its View menu).
  auto names = [](const std::vector<qm::mmc::MenuEntry>& menu,
                  LONG point = CCM_INSERTIONPOINTID_PRIMARY_TOP) {
    std::vector<std::u16string> out;
    // Leaves out the console's own verbs, the separators and the items of other insertion points,
    // so that what remains are the node's commands.
    for (const auto& e : menu)
      if (e.verb == MMC_VERB_NONE && !(e.flags & MF_SEPARATOR) && e.insertionPoint == point)
        out.push_back(e.name);
    return out;
  };
  ASSERT_EQ(driver.SelectRows({0, 1}), S_OK);
  auto menu = driver.ResultMenu();
  EXPECT_EQ(names(menu),
            (std::vector<std::u16string>{u"Classify Event as Trusted", u"Add IP to Blocked List"}));
  ASSERT_EQ(driver.RunCommand(menu, u"Add IP to Blocked List"), S_OK);
  EXPECT_EQ(Calls("AddToIPs"), 2);
  // Row 1 is class 1 and row 2 is class 0, a mixture, so just the block is offered.
  ASSERT_EQ(driver.SelectRows({1, 2}), S_OK);
  EXPECT_EQ(names(driver.ResultMenu()), std::vector<std::u16string>{u"Add IPs to Blocked List"});
  ASSERT_EQ(driver.SelectRows({2}), S_OK);
  EXPECT_EQ(names(driver.ResultMenu()),
            (std::vector<std::u16string>{u"Event Details", u"Classify Event as UnTrusted"}));

  // A double click opens the row's details; the page added it.
  ScriptedDetails details;
  details.answer = "SuccessAdded";
  ASSERT_EQ(driver.DoubleClick(2), S_OK);
  ASSERT_EQ(details.seen.size(), 1u);
  EXPECT_NE(details.seen[0].argument.find("<Target>/ok</Target>"), std::string::npos);
  // The answer SuccessAdded removed /ok, and the console's row count and description followed
  // without a refresh by the test.
  EXPECT_EQ(model.RowCount(), 2);
  EXPECT_EQ(model.DescriptionText(), u"2 Events");

  // The node's own menu offers the two reports.
  EXPECT_EQ(names(driver.ScopeMenu(path), CCM_INSERTIONPOINTID_PRIMARY_TASK),
            (std::vector<std::u16string>{u"Most Frequent Target URL", u"Most Active Source IP"}));
}

}  // namespace
