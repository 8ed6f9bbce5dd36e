/*
 * Turns a report command into an HTML page on disk. SummaryReport picks the report, builds the
 * grouping SQL, runs it through the caller's runQuery, forms a file name and passes the recordset
 * to WriteReportPage, which has BuildReportPage render the whole page in memory before it writes
 * and opens the file. The aliases "Name" and "Res" tie the two halves together: SummaryReport puts
 * them in the query and BuildReportPage reads the records by them. The machine name is quoted by
 * SqlLiteral for the query, while titles and "Name" values pass through HtmlEscaped for the page.
 */
#include "console/AlertReports.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Common/foundation/ProLogger.h"
#include "console/IDSItem.h"
#include "console/helpers.h"
#include "platform/com/bstr.h"
#include "platform/com/com_error.h"
#include "platform/com/variant.h"
#include "platform/db/recordset.h"
#include "platform/shell/shell_open.h"

namespace alert_reports {
namespace {

// How long the page's opener is watched for giving up at once.
constexpr std::chrono::milliseconds kOpenerWatch{2500};

// ReportFor picks an entry by its position, so the order matters. The last member goes into the
// SQL text as it stands and has to be a plain column name.
constexpr ReportKind kReports[] = {
    {"Most Frequent Target URL", "Most Frequent Target URL", "Target URL", "Target"},
    {"Most Active Source IP", "Most Active Source IP", "Source IP", "ClientHost"},
};

// Filled by Fill, not by printf, so the bare percent sign in width="98%" is harmless. Fill
// searches the pattern once, and a "%s" inside a title stays as text.
constexpr const char* kPageHead =
    "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
    "<title>Quillmarch Log</title></head><body>\r\n"
    "<div align=\"center\"><center><table border=\"0\" cellspacing=\"0\" cellpadding=\"10\" "
    "width=\"98%\" height=\"112\"><tr><td>\r\n"
    "<p align=\"center\"><small><i>Please send your questions and comments to "
    "<a href=\"mailto:ids@quillmarch.example\">ids@quillmarch.example</a></i></small></p>\r\n"
    "<p><font face=\"Tahoma\" size=\"5\">REPORT: %s</font></p>\r\n";
// Leaves its first row open: BuildReportPage adds the two header cells and then the closing tr
// tag.
constexpr const char* kTableStart =
    "<table border=0 cellPadding=5 cellSpacing=4 width=100%><tbody><tr>";
constexpr const char* kHeaderCell =
    "<td align=\"left\" bgColor=\"#000000\"><font face=\"Arial,Sans-Serif\" size=\"-1\" "
    "color=\"#FFFFFF\">%s</font></td>";
constexpr const char* kCellStart =
    "<td align=\"middle\" bgColor=\"#e8e8e8\"><font color=\"#000060\" "
    "face=\"Verdana,Arial,Helvetica,Sans-Serif,MS Sans Serif\" size=\"1\">";
constexpr const char* kPageEnd =
    "</tbody></table></td></tr></table></center></div><p align=\"left\"><font size=\"1\">"
    "</font></p></body></html>";

// Replaces the one "%s" of pattern by value.
std::string Fill(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  const size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::string HtmlEscaped(std::string_view text) {
  // One pass over the input, so the "&" of an entity just written is not escaped again: a<b&c
  // becomes a&lt;b&amp;c. Bytes of multi-byte UTF-8 characters match no case and are copied
  // unchanged.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string CountText(const _variant_t& v) {
  // The type tag decides which union member may be read, as the count can arrive in different
  // integer widths. A tag not listed, such as VT_NULL, gives an empty cell instead of a false 0.
  long long n = 0;
  switch (v.vt) {
    case VT_I2: n = v.iVal; break;
    case VT_I4: case VT_INT: n = v.lVal; break;
    case VT_I8: n = v.llVal; break;
    case VT_UI4: case VT_UINT: n = v.ulVal; break;
    case VT_UI8: n = static_cast<long long>(v.ullVal); break;
    default: return {};
  }
  return std::to_string(n);
}

// A folder path that exists as a directory owned by this user with no
// rights for others, made (0700) where missing.
bool PrivateFolder(const std::string& path) {
  std::string sofar;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips the leading slash. "/run/a/b" gives "/run", then "/run/a", and
    // at npos the whole path, so each parent exists before its child is made.
    pos = path.find('/', pos + 1);
    sofar = path.substr(0, pos);
    if (sofar.empty()) continue;
    if (::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  // An existing last folder also gets this far through EEXIST, so its state is checked, not
  // assumed. lstat does not follow a link, which therefore fails the directory test. The mask 077
  // covers group and others: 0700 passes, 0750 is refused and not corrected.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return false;
  return true;
}

}  // namespace

const ReportKind* ReportFor(long command) {
  if (command == kCmdTargetReport) return &kReports[0];
  if (command == kCmdSourceReport) return &kReports[1];
  return nullptr;
}

std::string SummaryQuery(std::string_view top, std::string_view field, std::string_view where,
                         std::string_view valueName, std::string_view countName) {
  // The parts are joined without quoting; the where text must arrive ready, as WhereClause makes
  // it. For machine PC1 and an empty top the result starts "SELECT  Target as Name, count(*) AS
  // Res FROM intrusion_log where [CompName] = 'PC1'".
  std::string q = "SELECT ";
  q.append(top).append(" ").append(field).append(" as ").append(valueName);
  q.append(", count(*) AS ").append(countName).append(" FROM intrusion_log ").append(where);
  q.append(" GROUP BY ").append(field).append(" ORDER BY count(*) DESC");
  return q;
}

std::string SqlLiteral(std::string_view text) {
  // O'Neil becomes 'O''Neil', so a quote in the name cannot end the literal early.
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string WhereClause(std::string_view machineName) {
  return "where [CompName] = " + SqlLiteral(machineName);
}

std::string ReportFolder() {
  std::string base;
  // Relative paths are passed over at each stage, since the result would depend on the current
  // directory. The order is XDG_RUNTIME_DIR, HOME, then the home directory of the user database.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') {
    base = run;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
      const passwd* pw = ::getpwuid(::geteuid());
      home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || home[0] != '/') return {};
    base = std::string(home) + "/.cache";
  }
  std::string folder = base + "/quillmarch/reports";
  if (!PrivateFolder(folder)) {
    g_Logger.logEvent(ProLogger::eError, "CIDSItemLog: report folder %s is not usable",
                      folder.c_str());
    return {};
  }
  return folder;
}

std::string LocaleTimeText(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  // Room for 16 characters and the terminator. strftime returns 0 when the text does not fit, and
  // the buffer's content is then not usable.
  char text[17] = {};
  if (std::strftime(text, sizeof text, "%X", &local) == 0) return {};
  return text;
}

std::string TempReportFileName(std::string_view folder, std::string_view prefix, std::time_t now,
                               const TimeFormatter& format) {
  std::string time = format ? format(now) : LocaleTimeText(now);
  // The cut is in bytes and comes before the colons are replaced. Folder "/r", prefix
  // "RM_Report_PC1_" and time "14:05:09" give "/r/RM_Report_PC1_14_05_09"; the caller adds the
  // extension.
  if (time.size() > 16) time.resize(16);
  for (char& c : time)
    if (c == ':') c = '_';
  std::string name(folder);
  if (name.empty() || (name.back() != '/' && name.back() != '\\')) name += '/';
  name.append(prefix).append(time);
  return name;
}

HRESULT BuildReportPage(qm::db::Recordset* rs, std::string_view title,
                        std::string_view columnHeader, std::string* page) {
  std::string& out = *page;
  out = Fill(kPageHead, HtmlEscaped(title));
  out += kTableStart;
  out += Fill(kHeaderCell, HtmlEscaped(columnHeader));
  out += Fill(kHeaderCell, "Count");
  out += "</tr>\r\n";
  try {
    // BOF and end of file both true mean an empty recordset, on which MoveFirst would raise an
    // error. An empty or null recordset still gives a complete page with just the header row.
    if (rs && !(rs->GetBOF() && rs->GetEndOfFile())) {
      for (rs->MoveFirst(); !rs->GetEndOfFile(); rs->MoveNext()) {
        const _variant_t name = rs->GetCollect("Name");
        const _variant_t res = rs->GetCollect("Res");
        out += "<tr>";
        out += kCellStart;
        if (name.vt == VT_BSTR) out += HtmlEscaped(qm::BstrToUtf8(name.bstrVal));
        out += "</font></td>";
        out += kCellStart;
        out += CountText(res);
        out += "</font></td>";
        out += "</tr>\r\n";
      }
    }
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CIDSItemLog::SaveReport2 error: 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
  out += kPageEnd;
  out += "\r\n";
  return S_OK;
}

HRESULT WriteReportPage(const std::string& path, qm::db::Recordset* rs, std::string_view title,
                        std::string_view columnHeader) {
  // The page is built first, yet a failed build does not stop the writing: the partial page stays
  // on disk, and its error is returned further down, before the opener is reached.
  std::string page;
  const HRESULT built = BuildReportPage(rs, title, columnHeader, &page);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Kept at once, because the logging call may change errno before the return value is worked
    // out.
    const int err = errno;
    g_Logger.logEvent(ProLogger::eError, "CIDSItemLog: cannot create report %s: %s", path.c_str(),
                      std::strerror(err));
    return HRESULT_FROM_WIN32(err == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  size_t done = 0;
  // write may take fewer bytes than offered, so done moves on by what was accepted. An interrupted
  // call is repeated; zero or another error ends the loop as a failure.
  while (ok && done < page.size()) {
    const ssize_t n = ::write(fd, page.data() + done, page.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // close can report a write error that came late, so its result counts too.
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    g_Logger.logEvent(ProLogger::eError, "CIDSItemLog: cannot write report %s", path.c_str());
    return E_FAIL;
  }
  if (FAILED(built)) return built;
  // The desktop's opener answers at once when it finds no browser (it ends
  // with a failure); watched for a moment so that the user hears of it.
  const std::intptr_t opened = qm::shell::OpenDocumentChecked(path, kOpenerWatch);
  // Follows the ShellExecute convention, where values up to 32 are errors. The result stays S_OK,
  // as the report itself exists.
  if (opened <= 32) {
    // Nothing on this desktop opens the page: the user is told where it is.
    g_Logger.logEvent(ProLogger::eWarning, "CIDSItemLog: report %s written, not opened (error %d)",
                      path.c_str(), static_cast<int>(opened));
    console::ShowMessageBox(nullptr,
                            "The report is written to " + path +
                                ", but no program to open it was found. Open it in a web browser.",
                            kProductName8, MB_OK | MB_ICONINFORMATION | MB_TASKMODAL);
  }
  return S_OK;
}

HRESULT SummaryReport(long command, const ReportContext& context) {
  const ReportKind* kind = ReportFor(command);
  // S_FALSE tells the caller that the command is not one of these reports.
  if (!kind) return S_FALSE;
  const std::string sql =
      SummaryQuery("", kind->field, WhereClause(context.machineName), "Name", "Res");
  qm::db::RecordsetPtr rs = context.runQuery ? context.runQuery(sql) : nullptr;
  if (!rs) return S_OK;
  std::string prefix = "RM_Report_" + context.machineName;
  if (!context.machineName.empty()) prefix += "_";
  const std::string folder = context.folder.empty() ? ReportFolder() : context.folder;
  if (folder.empty()) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  // Clock, time format and folder can each be supplied by the context, which makes the file name
  // predictable for a caller that needs it.
  const std::time_t now = context.clock ? context.clock() : std::time(nullptr);
  const std::string path = TempReportFileName(folder, prefix, now, context.formatTime) + ".html";
  return WriteReportPage(path, rs.get(), kind->title, kind->columnHeader);
}

}  // namespace alert_reports
