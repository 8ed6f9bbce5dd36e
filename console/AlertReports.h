// The alert log's two summary reports ("Most Frequent Target URL" and "Most
// Active Source IP"): a grouping query over a computer's intrusion log, its
// result written as an HTML page into the user's private report folder and
// opened with the desktop's "open".
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/hresult.h"
#include "platform/base/win_types.h"
#include "platform/db/connection.h"

namespace alert_reports {

inline constexpr long kCmdTargetReport = 104;
inline constexpr long kCmdSourceReport = 105;

struct ReportKind {
  const char* wideTitle;
  const char* title;
  const char* columnHeader;
  const char* field;
};

// The report of command 104 or 105; null for any other command.
const ReportKind* ReportFor(long command);

// "SELECT <top> <field> as <value>, count(*) AS <count> FROM intrusion_log
// <where> GROUP BY <field> ORDER BY count(*) DESC".
std::string SummaryQuery(std::string_view top, std::string_view field, std::string_view where,
                         std::string_view valueName, std::string_view countName);

// text as an SQL string literal: in single quotes, its own quotes doubled.
std::string SqlLiteral(std::string_view text);

// "where [CompName] = '<machine>'".
std::string WhereClause(std::string_view machineName);

// The folder reports go to: $XDG_RUNTIME_DIR/quillmarch/reports, else
// ~/.cache/quillmarch/reports; created 0700 where missing. Empty (and
// logged) when it cannot be made or is not a private folder of this user.
std::string ReportFolder();

// Formats the local time as the locale's time (at most 16 characters).
using TimeFormatter = std::function<std::string(std::time_t)>;
std::string LocaleTimeText(std::time_t when);

// folder + "/" (unless it ends in "/" or "\") + prefix + the formatted time
// with every ":" made "_".
std::string TempReportFileName(std::string_view folder, std::string_view prefix, std::time_t now,
                               const TimeFormatter& format);

// The page for the recordset's "Name" and "Res" fields, first record to the
// end. On a COM error while reading, *page holds what was built so far, the
// error is logged and its code returned.
HRESULT BuildReportPage(qm::db::Recordset* rs, std::string_view title,
                        std::string_view columnHeader, std::string* page);

// Writes the page to path (created 0600, replaced when it is a regular file,
// never through a link) and opens it; the error of any step is logged and
// returned, and a page that was not whole is not opened.
HRESULT WriteReportPage(const std::string& path, qm::db::Recordset* rs, std::string_view title,
                        std::string_view columnHeader);

// What a summary report needs from around it.
struct ReportContext {
  std::string machineName;  // the computer as the console knows it
  // Runs the query on the computer's service; null when it gave nothing.
  std::function<qm::db::RecordsetPtr(const std::string& sql)> runQuery;
  std::string folder;  // empty: ReportFolder()
  std::function<std::time_t()> clock;  // empty: time()
  TimeFormatter formatTime;            // empty: LocaleTimeText
};

// Commands 104/105: query, write and open the report. S_FALSE for any other
// command; S_OK when the query gave no recordset.
HRESULT SummaryReport(long command, const ReportContext& context);

}  // namespace alert_reports
