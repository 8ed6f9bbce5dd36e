// The alert log's summary reports: query text, file name, page and the
// whole command with the desktop's "open" recorded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "console/AlertReports.h"
#include "platform/db/recordset.h"
#include "platform/db/recordset_value.h"
#include "platform/shell/shell_open.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using qm::db::DbValue;

// Builds an in-memory recordset with a wide-text Name column and a 64-bit Res column. A cell's
// DbValue type need not match its column, which the page test uses to pass an integer as a name
// and a text as a count.
qm::db::RecordsetPtr MakeRecordset(std::vector<std::vector<DbValue>> rows) {
  qm::db::RecordsetValue value;
  value.columns = {{"Name", "", "", qm::db::adVarWChar}, {"Res", "", "", qm::db::adBigInt}};
  value.rows = std::move(rows);
  auto rs = std::make_shared<qm::db::Recordset>();
  rs->OpenValue(std::move(value));
  return rs;
}

// Binary mode keeps the "\r\n" line ends for exact comparison. A path that cannot be opened reads
// as an empty string, not as an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The result of mkdir is ignored, so an existing folder is reused and its files stay from one test
// to the next. Only the last level is made: the root must already exist. With QUILLMARCH_ROOT
// unset the folder is "/tmp/reports".
std::string TestFolder() {
  const char* root = std::getenv("QUILLMARCH_ROOT");
  std::string dir = std::string(root ? root : "/tmp") + "/reports";
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

// Keeps each argument list and answers 0 without launching anything, so a test can check what
// would have been opened.
struct RecordingStarter : qm::shell::ProgramStarter {
  std::vector<std::vector<std::string>> started;
  int Start(const std::vector<std::string>& argv) override {
    started.push_back(argv);
    return 0;
  }
};

// Swaps in the recording starter for one scope. The member order matters: starter must be
// constructed before previous, whose initializer hands out its address. The destructor body runs
// before the members go, so the former starter is back in place while this one still exists.
struct StarterBinding {
  RecordingStarter starter;
  qm::shell::ProgramStarter* previous = qm::shell::BindProgramStarter(&starter);
  ~StarterBinding() { qm::shell::BindProgramStarter(previous); }
};

TEST(AlertReports, QueryText) {
  using alert_reports::SummaryQuery;
  using alert_reports::WhereClause;
  // The comparison is exact, down to the two spaces after SELECT that come with an empty first
  // argument.
  EXPECT_EQ(SummaryQuery("", "Target", WhereClause("SRV1"), "Name", "Res"),
            "SELECT  Target as Name, count(*) AS Res FROM intrusion_log where [CompName] = 'SRV1' "
            "GROUP BY Target ORDER BY count(*) DESC");
  // Each quote in the machine name is doubled: the one after a becomes two and the two after b
  // become four. The whole name thus stays inside one SQL string literal.
  EXPECT_EQ(WhereClause("a'b''; DROP TABLE x --"),
            "where [CompName] = 'a''b''''; DROP TABLE x --'");
  EXPECT_EQ(std::string(alert_reports::ReportFor(105)->field), "ClientHost");
  EXPECT_EQ(std::string(alert_reports::ReportFor(104)->columnHeader), "Target URL");
  // An id without a report gives a null pointer, so callers must test the result before they read
  // a field.
  EXPECT_EQ(alert_reports::ReportFor(103), nullptr);
  // S_FALSE is a success code, so SUCCEEDED would not tell an unknown id from a written report.
  // The empty context shows that the id is settled before any callback is needed.
  EXPECT_EQ(alert_reports::SummaryReport(103, {}), S_FALSE);
}

TEST(AlertReports, FileName) {
  // Both formatters ignore the time they are given, which makes the expected names independent of
  // clock and locale.
  const auto fixed = [](std::time_t) { return std::string("10:15:30 AM"); };
  const auto longer = [](std::time_t) { return std::string("10:15:30.123456789 AM"); };
  struct Row {
    const char* folder;
    alert_reports::TimeFormatter format;
    const char* want;
  };
  // A slash is added only when the folder ends in neither a slash nor a backslash. Colons turn
  // into underscores, while spaces and dots stay. The time text is cut to 16 characters:
  // "10:15:30.123456789 AM" keeps "10:15:30.1234567". The extension is not part of this name.
  const Row rows[] = {
      {"/r", fixed, "/r/RM_Report_SRV1_10_15_30 AM"},
      {"/r/", fixed, "/r/RM_Report_SRV1_10_15_30 AM"},
      {"/r\\", fixed, "/r\\RM_Report_SRV1_10_15_30 AM"},
      {"/r", longer, "/r/RM_Report_SRV1_10_15_30.1234567"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(alert_reports::TempReportFileName(row.folder, "RM_Report_SRV1_", 0, row.format),
              row.want);
  // The real formatter's text depends on the locale, so only its bounds are checked: not empty,
  // and within the same 16 characters.
  EXPECT_LE(alert_reports::LocaleTimeText(1000).size(), 16u);
  EXPECT_FALSE(alert_reports::LocaleTimeText(1000).empty());
}

// The page byte for byte up to the first data row, for the title "Most Active Source IP" and the
// column "Source IP". A change to the page's markup has to be repeated here.
constexpr const char* kHead =
    "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
    "<title>Quillmarch Log</title></head><body>\r\n"
    "<div align=\"center\"><center><table border=\"0\" cellspacing=\"0\" cellpadding=\"10\" "
    "width=\"98%\" height=\"112\"><tr><td>\r\n"
    "<p align=\"center\"><small><i>Please send your questions and comments to "
    "<a href=\"mailto:ids@quillmarch.example\">ids@quillmarch.example</a></i></small></p>\r\n"
    "<p><font face=\"Tahoma\" size=\"5\">REPORT: Most Active Source IP</font></p>\r\n"
    "<table border=0 cellPadding=5 cellSpacing=4 width=100%><tbody><tr>"
    "<td align=\"left\" bgColor=\"#000000\"><font face=\"Arial,Sans-Serif\" size=\"-1\" "
    "color=\"#FFFFFF\">Source IP</font></td>"
    "<td align=\"left\" bgColor=\"#000000\"><font face=\"Arial,Sans-Serif\" size=\"-1\" "
    "color=\"#FFFFFF\">Count</font></td></tr>\r\n";
// Both columns open their cells with this text, and RowText closes them.
constexpr const char* kCell =
    "<td align=\"middle\" bgColor=\"#e8e8e8\"><font color=\"#000060\" "
    "face=\"Verdana,Arial,Helvetica,Sans-Serif,MS Sans Serif\" size=\"1\">";
// Closes the inner table and then the outer elements that kHead opened, so a report without rows
// is kHead followed directly by kTail.
constexpr const char* kTail =
    "</tbody></table></td></tr></table></center></div><p align=\"left\"><font size=\"1\">"
    "</font></p></body></html>\r\n";

// Puts both texts in unchanged, so a caller must pass them already HTML-escaped.
std::string RowText(const std::string& name, const std::string& count) {
  return std::string("<tr>") + kCell + name + "</font></td>" + kCell + count +
         "</font></td></tr>\r\n";
}

TEST(AlertReports, PageGolden) {
  struct Case {
    std::vector<std::vector<DbValue>> rows;
    std::string body;
  };
  // The first case has no rows. In the second, markup characters and both kinds of quote come out
  // escaped, and 5000000000, which is above the 32-bit limit of 4294967295, must not be narrowed.
  // A name that is not text or a count that is not a number leaves its cell empty, and the row is
  // still written.
  const Case cases[] = {
      {{}, ""},
      {{{DbValue::Text("<script>alert('x')</script>&\""), DbValue::Integer(5000000000LL)},
        {DbValue::Integer(7), DbValue::Integer(3)},
        {DbValue::Text("10.0.0.1"), DbValue::Text("not a count")}},
       RowText("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;", "5000000000") +
           RowText("", "3") + RowText("10.0.0.1", "")},
  };
  for (const Case& c : cases) {
    auto rs = MakeRecordset(c.rows);
    std::string page;
    EXPECT_EQ(alert_reports::BuildReportPage(rs.get(), "Most Active Source IP", "Source IP", &page),
              S_OK);
    EXPECT_EQ(page, kHead + c.body + kTail);
  }
}

TEST(AlertReports, SummaryReportWritesAndOpens) {
  // Has to stay alive across all the reports below, since each of them may open its page through
  // the bound starter.
  StarterBinding binding;
  const std::string folder = TestFolder();
  std::vector<std::string> queries;
  alert_reports::ReportContext context;
  context.machineName = "SRV1";
  context.folder = folder;
  context.clock = [] { return std::time_t{42}; };
  // A fixed time text fixes the file name, so the second report below lands on the same path as
  // the first.
  context.formatTime = [](std::time_t) { return std::string("10:15:30"); };
  context.runQuery = [&](const std::string& sql) {
    queries.push_back(sql);
    return MakeRecordset({{DbValue::Text("/admin.php"), DbValue::Integer(2)}});
  };
  ASSERT_EQ(alert_reports::SummaryReport(104, context), S_OK);
  // An ASSERT, because the next check indexes the first query.
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_NE(queries[0].find("GROUP BY Target"), std::string::npos);
  const std::string path = folder + "/RM_Report_SRV1_10_15_30.html";
  const std::string page = ReadAll(path);
  EXPECT_NE(page.find(RowText("/admin.php", "2")), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the report. The mask drops the file type bits that st_mode
  // also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(binding.starter.started.size(), 1u);
  // Only the last argument is checked, so the test does not depend on which program opens the
  // page.
  EXPECT_EQ(binding.starter.started[0].back(), path);

  // Same second: the same name, replaced.
  context.runQuery = [](const std::string&) { return MakeRecordset({}); };
  ASSERT_EQ(alert_reports::SummaryReport(105, context), S_OK);
  // The second recordset is empty, so finding the old row here would mean that the first page's
  // content had survived.
  EXPECT_EQ(ReadAll(path).find("/admin.php"), std::string::npos);

  // No recordset: nothing written, nothing opened.
  binding.starter.started.clear();
  context.runQuery = [](const std::string&) { return qm::db::RecordsetPtr(); };
  // A new time text gives a name that the earlier reports did not use; otherwise their file would
  // make the access check below fail.
  context.formatTime = [](std::time_t) { return std::string("other"); };
  EXPECT_EQ(alert_reports::SummaryReport(104, context), S_OK);
  EXPECT_NE(::access((folder + "/RM_Report_SRV1_other.html").c_str(), F_OK), 0);
  EXPECT_TRUE(binding.starter.started.empty());
}

// A desktop with no program that opens a page: the report is written all
// the same, and the user is told where it is.
TEST(AlertReports, WithoutAnOpenerTheUserIsToldWhereTheReportIs) {
  qm::ui::testing::UiTestEnvironment ui;
  const std::string folder = TestFolder();
  // With an empty folder as the whole PATH, a search for an opener finds nothing.
  const std::string noPrograms = folder + "/no-programs";
  ::mkdir(noPrograms.c_str(), 0700);
  const char* path = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string savedPath = path ? path : "";
  ::setenv("PATH", noPrograms.c_str(), 1);
  alert_reports::ReportContext context;
  context.machineName = "SRV2";
  context.folder = folder;
  context.formatTime = [](std::time_t) { return std::string("no_opener"); };
  context.runQuery = [](const std::string&) { return MakeRecordset({}); };
  // The result is only stored here, because a failing ASSERT leaves the test at once and PATH has
  // to be restored first.
  const HRESULT hr = alert_reports::SummaryReport(104, context);
  ::setenv("PATH", savedPath.c_str(), 1);
  ASSERT_EQ(hr, S_OK);
  const std::string report = folder + "/RM_Report_SRV2_no_opener.html";
  EXPECT_EQ(::access(report.c_str(), R_OK), 0);
  ASSERT_EQ(ui.pickers.messageBoxes.size(), 1u);
  EXPECT_EQ(ui.pickers.messageBoxes[0].text,
            "The report is written to " + report +
                ", but no program to open it was found. Open it in a web browser.");
}

// The desktop's opener is there but finds no browser: it ends at once
// with a failure (xdg-open's 3), and the user is told where the page is.
TEST(AlertReports, AnOpenerThatGivesUpAtOnceTellsTheUserWhereTheReportIs) {
  struct Case {
    const char* opener;
    std::size_t boxes;
  };
  // Exit code 3 must bring up one message box and exit code 0 none. The scripts name /bin/sh by
  // its full path, so they run even though PATH holds nothing but their own folder.
  const Case cases[] = {{"#!/bin/sh\nexit 3\n", 1u}, {"#!/bin/sh\nexit 0\n", 0u}};
  int n = 0;
  for (const Case& c : cases) {
    qm::ui::testing::UiTestEnvironment ui;
    const std::string folder = TestFolder();
    const std::string programs = folder + "/programs" + std::to_string(n++);
    ::mkdir(programs.c_str(), 0700);
    const std::string opener = programs + "/xdg-open";
    { std::ofstream(opener) << c.opener; }
    // The temporary stream above is closed at the end of its statement, so the script is complete,
    // and no longer open for writing, before anything runs it.
    ASSERT_EQ(::chmod(opener.c_str(), 0700), 0);
    const char* path = std::getenv("PATH");
    const std::string savedPath = path ? path : "";
    ::setenv("PATH", programs.c_str(), 1);
    alert_reports::ReportContext context;
    context.machineName = "SRV3";
    context.folder = folder;
    context.formatTime = [](std::time_t) { return std::string("gave_up"); };
    context.runQuery = [](const std::string&) { return MakeRecordset({}); };
    const HRESULT hr = alert_reports::SummaryReport(104, context);
    ::setenv("PATH", savedPath.c_str(), 1);
    ASSERT_EQ(hr, S_OK);
    const std::string report = folder + "/RM_Report_SRV3_gave_up.html";
    // The file must be there in both cases: a failing opener does not undo the report.
    EXPECT_EQ(::access(report.c_str(), R_OK), 0);
    ASSERT_EQ(ui.pickers.messageBoxes.size(), c.boxes) << c.opener;
    if (c.boxes) {
      EXPECT_NE(ui.pickers.messageBoxes[0].text.find("The report is written to " + report),
                std::string::npos);
    }
  }
}

TEST(AlertReports, LinkInPlaceOfTheReportIsNotFollowed) {
  StarterBinding binding;
  const std::string folder = TestFolder();
  const std::string victim = folder + "/victim";
  { std::ofstream(victim) << "keep"; }
  // A link left by an earlier run is removed first, since symlink fails when the path already
  // exists.
  const std::string path = folder + "/RM_Report_link.html";
  ::unlink(path.c_str());
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  auto rs = MakeRecordset({});
  // Any failure code will do; what counts is that the file behind the link keeps its content.
  EXPECT_TRUE(FAILED(alert_reports::WriteReportPage(path, rs.get(), "t", "h")));
  EXPECT_EQ(ReadAll(victim), "keep");
  EXPECT_TRUE(binding.starter.started.empty());
}

TEST(AlertReports, ReportFolderIsPrivate) {
  const std::string root = TestFolder() + "/run";
  ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  ::umask(0);
  // With a umask of 0 nothing is taken off the requested mode, so the 0700 checked below must come
  // from ReportFolder itself.
  const std::string folder = alert_reports::ReportFolder();
  ::umask(022);
  EXPECT_EQ(folder, root + "/quillmarch/reports");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder open to others is refused.
  ::chmod(folder.c_str(), 0777);
  // Refusal shows as an empty path; the folder's mode is not tightened to make it usable.
  EXPECT_EQ(alert_reports::ReportFolder(), "");
}

}  // namespace
