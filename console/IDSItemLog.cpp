/*
 * Backs a virtual MMC list of one computer's intrusion log and runs its commands: the details
 * page, adding events to the training data, blocking sources, and two reports on the node itself.
 * OnShow and OnRefresh go through Rebuild, which connects m_admin, asks it for the managing
 * computer and then makes m_cache and sets m_rowCount; DropCache clears both together. Cells are
 * filled by the cache's GetItem, which loads a row before reading it. Events added to the training
 * data are deleted from the log, and the list is rebuilt. A shared opener, guarded by a mutex, can
 * replace the built-in HTML dialog.
 */
#include "console/IDSItemLog.h"

#include <arpa/inet.h>
#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "Common/admin/admin_activation.h"
#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Include/QVXFSHelpers/QVXFSHelpers.h"
#include "console/AlertReports.h"
#include "console/HtmlDialog.h"
#include "console/IDSItemDB.h"
#include "console/helpers.h"
#include "platform/base/paths.h"
#include "platform/base/text.h"
#include "platform/com/rpc/activation_ex.h"
#include "platform/com/rpc/class_registry.h"

namespace {

// Looked up at run time, and the object is called by method name, so this code needs no interface
// declaration for it.
constexpr const char* kAccessorProgId = "Vettor.EFSDataAccessor";
constexpr const char* kDetailsOptions = "status:no;help=no;dialogWidth:400px;dialogHeight:630px";

constexpr ContextMenuEntry kDetails = {
    u"Event Details", u"Event details information and management", CIDSItemLog::kEventDetails};
// This entry and kTrusted differ only in their caption: both send kAddToTraining, and the handler
// passes on the row's XML without a chosen class.
constexpr ContextMenuEntry kUntrusted = {u"Classify Event as UnTrusted",
                                         u"Add this event to training database as regular event",
                                         CIDSItemLog::kAddToTraining};
constexpr ContextMenuEntry kTrusted = {u"Classify Event as Trusted",
                                       u"Add this event to training database as regular event",
                                       CIDSItemLog::kAddToTraining};
constexpr ContextMenuEntry kSeparator = {u"", u"", 0};
constexpr ContextMenuEntry kBlockOne = {u"Add IP to Blocked List", u"Add Source IP to Bloked List",
                                        CIDSItemLog::kBlockAddresses};
constexpr ContextMenuEntry kBlockMany = {
    u"Add IPs to Blocked List", u"Add Source IPs to Bloked List", CIDSItemLog::kBlockAddresses};
constexpr ContextMenuEntry kTargetReportEntry = {
    u"Most Frequent Target URL", u"Most Frequent Target URL", CIDSItemLog::kTargetReport};
constexpr ContextMenuEntry kSourceReportEntry = {u"Most Active Source IP", u"Most Active Source IP",
                                                 CIDSItemLog::kSourceReport};

// The log has two trusted classes, 0 and 2, and two untrusted ones, 1 and 3. Any other value is
// neither, so the two tests are not opposites and a menu needs a third branch.
bool IsTrustedClass(std::int32_t c) { return c == 0 || c == 2; }
bool IsUntrustedClass(std::int32_t c) { return c == 1 || c == 3; }

void logComError(const char* format, const _com_error& e) {
  g_Logger.logEvent(ProLogger::eError, format, static_cast<unsigned>(e.Error()),
                    qm::ComErrorText(e).c_str());
}

// Guards g_opener for both reading and replacing.
std::mutex g_openerLock;
EventDetailsOpener g_opener;

std::string OpenThroughHtmlDialog(const std::string& address, HWND owner,
                                  const std::string& argument, const std::string& options) {
  CHtmlDialog dialog(address, owner);
  dialog.SetDlgArgument(argument);
  dialog.SetDlgOptions(options);
  // The return string is read after the modal loop has ended, when the page has had its chance to
  // set it.
  dialog.DoModal();
  return dialog.GetReturnString();
}

std::string ShowDetailsPage(const std::string& address, HWND owner, const std::string& argument) {
  EventDetailsOpener opener;
  {
    // The opener is copied under the lock and called outside it. A page can stay open for long,
    // and an opener that called SetEventDetailsOpener would deadlock on this non-recursive mutex
    // if the lock were still held.
    std::lock_guard<std::mutex> hold(g_openerLock);
    opener = g_opener;
  }
  return opener ? opener(address, owner, argument, kDetailsOptions)
                : OpenThroughHtmlDialog(address, owner, argument, kDetailsOptions);
}

// The report's query on the computer's own service; null when it failed.
qm::db::RecordsetPtr RunSummaryQuery(CIDSAdminConfig& admin, const std::string& sql) {
  return admin.GetSQLIntrusionRS(_bstr_t(sql.c_str()));
}

}  // namespace

// ---- the list's cache -------------------------------------------------------

int alertLogItemImage(std::int32_t Class) {
  // Each class from 0 to 3 has its own image, for example 16 for class 2; any other class gives -1
  // instead of an index.
  switch (Class) {
    case 0:
      return 4;
    case 1:
      return 5;
    case 2:
      return 16;
    case 3:
      return 17;
    default:
      return -1;
  }
}

HRESULT CIntrusionLogListCache::PopulateColumns(IHeaderCtrl* pHeader) {
  if (!pHeader) {
    g_Logger.logEvent(ProLogger::eError,
                      "CIntrusionLogDbCache::PopulateColumns: no header control");
    return E_POINTER;
  }
  for (int i = 0; i < kIntrusionLogColumns; ++i) {
    const std::u16string title = qm::Utf8ToUtf16(g_IntrusionLogColumns[i].title);
    // A column that cannot be inserted ends the method with that error; the columns before it stay
    // in the header.
    checkHR_NE_error(
        pHeader->InsertColumn(i, title.c_str(), LVCFMT_LEFT, g_IntrusionLogColumns[i].width));
  }
  return S_OK;
}

// Answers one request of the virtual list, which may want the text, the image or both, as the mask
// says.
HRESULT CIntrusionLogListCache::GetItem(RESULTDATAITEM* pItem) {
  if (!pItem) return E_POINTER;
  // Must come before GetCachedItem, which is then expected to find the row; a null there is
  // treated as an error and not as an empty row.
  checkHR_NE_error(MakeSureInCache(pItem->nIndex));
  const IntrusionLogCacheItem* row = GetCachedItem(pItem->nIndex);
  check_NE_error(row != nullptr, E_UNEXPECTED);
  if (pItem->mask & RDI_STR) {
    const int column = pItem->nCol;
    // The text is kept in a member because the list gets only a pointer and reads it after this
    // method returns. The next text request overwrites it. A column outside the table gives an
    // empty text.
    m_text = column >= 0 && column < kIntrusionLogColumns ? qm::Utf8ToUtf16(row->display[column])
                                                          : std::u16string();
    pItem->str = m_text.data();
  }
  if (pItem->mask & RDI_IMAGE) pItem->nImage = alertLogItemImage(row->Class);
  return S_OK;
}

// ---- the event-details page -------------------------------------------------

std::string eventDetailsAddress() {
  std::string path;
  // The helper server's library as its classes are registered, wherever the
  // installation or the build keeps it.
  qm::com::ClassRegistration registration;
  if (SUCCEEDED(qm::com::LookupClass(CLSID_Resolver, &registration)) &&
      !registration.inprocServer32.empty()) {
    if (void* handle = ::dlopen(registration.inprocServer32.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
      // The path the library was loaded under.
      Dl_info info{};
      // An in-process COM server exports DllGetClassObject, so its address is a handy point inside
      // the library from which dladdr can tell the file name.
      if (void* entry = ::dlsym(handle, "DllGetClassObject");
          entry && ::dladdr(entry, &info) && info.dli_fname)
        path = info.dli_fname;
      ::dlclose(handle);
    }
  }
  // With at most 260 characters of path the whole address takes 283, so it fits the buffer below
  // without being cut.
  if (path.size() > 260) path.clear();  // longer than any module path the page can take
  char address[600];
  std::snprintf(address, sizeof address, "res://%s/%s", path.c_str(), "EVENTDETAILS.HTM");
  return address;
}

// Hands back the previous opener so that the caller can restore it; an empty one brings back the
// HTML dialog.
EventDetailsOpener SetEventDetailsOpener(EventDetailsOpener opener) {
  std::lock_guard<std::mutex> hold(g_openerLock);
  return std::exchange(g_opener, std::move(opener));
}

// ---- the node ---------------------------------------------------------------

CIDSItemLog::CIDSItemLog(const CONNECTINFO* pConnectInfo)
    : CIDSListNode(pConnectInfo, IDS_SECURITY_ALERT_LOG, IMG_ALERT_LOG) {}

// Goes through DropCache so that the database is closed before the cache object is destroyed.
CIDSItemLog::~CIDSItemLog() { DropCache(); }

HRESULT CIDSItemLog::GetResultViewType(LPOLESTR* ppViewType, LONG* pViewOptions) {
  if (!ppViewType || !pViewOptions) return E_POINTER;
  *ppViewType = nullptr;
  *pViewOptions =
      MMC_VIEW_OPTIONS_OWNERDATALIST | MMC_VIEW_OPTIONS_MULTISELECT | MMC_VIEW_OPTIONS_NOLISTVIEWS;
  return S_FALSE;
}

// The list takes an int, so a larger total is capped: 3,000,000,000 rows become 2,147,483,647.
// SetStatus prints m_rowCount itself and still shows the full number.
int CIDSItemLog::RowCount() const {
  return m_rowCount > INT_MAX ? INT_MAX : static_cast<int>(m_rowCount);
}

std::unique_ptr<CIntrusionLogListCache> CIDSItemLog::MakeCache(const std::string& managingComputer,
                                                               const std::string& listedComputer) {
  return std::make_unique<CIntrusionLogListCache>(managingComputer, listedComputer, std::string());
}

// Closes before releasing and zeroes the count, so that RowCount never speaks of rows without a
// cache. It may be called when there is no cache.
void CIDSItemLog::DropCache() {
  if (m_cache) m_cache->CloseDb();
  m_cache.reset();
  m_rowCount = 0;
}

// Drops the old cache before anything can fail, so a failed connection leaves the node with no
// cache and no rows instead of stale ones. The caller's name in "where" only marks the log line.
HRESULT CIDSItemLog::Rebuild(const char* where) {
  DropCache();
  if (const HRESULT hr = m_admin.GetAdminConfig(m_pConnectInfo); FAILED(hr)) {
    g_Logger.logEvent(ProLogger::eError, "%s: cannot connect to %s: 0x%x", where,
                      m_pConnectInfo ? m_pConnectInfo->machine.c_str() : "",
                      static_cast<unsigned>(hr));
    return hr;
  }
  std::string managing;
  // Asked after GetAdminConfig has succeeded, because the answer comes from the configuration
  // loaded there. The cache needs both names: the managing computer and the one whose log is
  // listed.
  checkHR_NE_error(m_admin.GetManagementMachine(managing));
  m_cache = MakeCache(managing, m_pConnectInfo ? m_pConnectInfo->machine : std::string());
  m_rowCount = m_cache ? m_cache->GetTotalRecords() : 0;
  return S_OK;
}

// Returns the failure it was given, so that OnShow and OnRefresh can clear the list and report the
// error in one statement.
HRESULT CIDSItemLog::EmptyList(IConsole* pConsole, HRESULT failure) {
  // Without a cache no row can be drawn: the list shows none.
  if (CComPtr<IResultData> result = QueryResultData(pConsole)) {
    result->SetItemCount(0, 0);
    SetStatus(pConsole, result);
  }
  return failure;
}

HRESULT CIDSItemLog::SetStatus(IConsole* pConsole, IResultData* pResultData) {
  if (!pConsole || !pResultData) {
    g_Logger.logEvent(ProLogger::eError, "CIDSItemLog::SetStatus: no console");
    return E_POINTER;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%lld Events", static_cast<long long>(m_rowCount));
  std::u16string wide = qm::Utf8ToUtf16(text);
  pResultData->SetDescBarText(wide.data());
  CComPtr<IConsole2> console2 = QueryAs<IConsole2>(pConsole);
  return console2 ? console2->SetStatusText(wide.data()) : E_NOINTERFACE;
}

HRESULT CIDSItemLog::OnShow(LPARAM selecting, LPARAM, IConsole* pConsole) {
  // Reset before anything else, so that a failed or abandoned load does not keep a row of the old
  // list current.
  m_nCurrentRow = -1;
  if (!selecting) {
    // Leaving the node closes the cache; coming back builds a new one.
    DropCache();
    return S_OK;
  }
  try {
    if (const HRESULT hr = Rebuild("CIDSItemLog::OnShow"); FAILED(hr))
      return EmptyList(pConsole, hr);
    CComPtr<IHeaderCtrl> header = QueryAs<IHeaderCtrl>(pConsole);
    CComPtr<IResultData> result = QueryResultData(pConsole);
    check_NE_error(result != nullptr, E_NOINTERFACE);
    // Columns go in before the row count, since the list can start asking for cells once it has a
    // length.
    checkHR_NE_error(m_cache->PopulateColumns(header));
    result->DeleteAllRsltItems();
    result->SetViewMode(MMCLV_VIEWSTYLE_REPORT);
    // Nothing is added and two styles are removed, which allows several selected rows and sorting
    // by header.
    result->ModifyViewStyle(static_cast<MMC_RESULT_VIEW_STYLE>(0),
                            static_cast<MMC_RESULT_VIEW_STYLE>(MMC_SINGLESEL | MMC_NOSORTHEADER));
    checkHR_NE_error(result->SetItemCount(RowCount(), 0));
    return SetStatus(pConsole, result);
  } catch (const _com_error& e) {
    logComError("CIDSItemLog::OnShow: error 0x%x %s", e);
    return e.Error();
  }
}

HRESULT CIDSItemLog::OnRefresh(IConsole* pConsole) {
  try {
    if (const HRESULT hr = Rebuild("CIDSItemLog::OnRefresh"); FAILED(hr))
      return EmptyList(pConsole, hr);
    CComPtr<IResultData> result = QueryResultData(pConsole);
    check_NE_error(result != nullptr, E_NOINTERFACE);
    // The header is kept from OnShow; option 0 makes the list redraw its rows from the new cache.
    checkHR_NE_error(result->SetItemCount(RowCount(), 0));
    SetStatus(pConsole, result);
    return S_OK;
  } catch (const _com_error& e) {
    logComError("CIDSItemLog::OnRefresh: error 0x%x %s", e);
    return e.Error();
  }
}

// Node and rows are treated alike, so the first argument is ignored: Properties is switched off
// and Refresh on. Failing to get the verbs is no reason to refuse the selection.
HRESULT CIDSItemLog::OnSelect(BOOL, BOOL bSelect, IConsole* pConsole) {
  if (!bSelect || !pConsole) return S_OK;
  CComPtr<IConsoleVerb> verb;
  if (FAILED(pConsole->QueryConsoleVerb(&verb)) || !verb) return S_OK;
  verb->SetVerbState(MMC_VERB_PROPERTIES, ENABLED, FALSE);
  verb->SetVerbState(MMC_VERB_REFRESH, ENABLED, TRUE);
  return S_OK;
}

HRESULT CIDSItemLog::OnDblClick(IConsole* pConsole) {
  // No current row means the click was not on an event, so the console goes to the node instead.
  if (m_nCurrentRow < 0) return SelectOwnScopeItem(pConsole);
  return OnMenuCommand(pConsole, kEventDetails);
}

HRESULT CIDSItemLog::GetChildColumnInfo(RESULTDATAITEM* pResultDataItem) {
  check_NE_error(pResultDataItem != nullptr, E_POINTER);
  // The list can only be served while a cache exists; Rebuild and DropCache decide that.
  check_NE_error(m_cache != nullptr, E_UNEXPECTED);
  return m_cache->GetItem(pResultDataItem);
}

HRESULT CIDSItemLog::CacheHint(int nStartIndex, int nEndIndex) {
  check_NE_error(m_cache != nullptr, E_UNEXPECTED);
  return m_cache->CacheHint(nStartIndex, nEndIndex);
}

// The node keeps no sort order of its own; the column and flags go straight to the cache.
HRESULT CIDSItemLog::SortItems(int nColumn, DWORD dwSortOptions, LPARAM lUserParam) {
  check_NE_error(m_cache != nullptr, E_UNEXPECTED);
  return m_cache->SortItems(nColumn, static_cast<int>(dwSortOptions),
                            static_cast<long>(lUserParam));
}

// Chooses the entries by class: trusted rows can be made untrusted, untrusted ones can be made
// trusted or blocked, and the rest can only be blocked. Details are offered for a single row only.
HRESULT CIDSItemLog::OnAddMenuItems(LPCONTEXTMENUCALLBACK pCallback, LONG* pInsertionAllowed,
                                    bool multiSelect, IConsole* pConsole) {
  if (!pCallback || !pInsertionAllowed) return E_POINTER;
  if (*pInsertionAllowed == 0) return S_OK;
  std::vector<ContextMenuEntry> entries;
  try {
    if (multiSelect) {
      check_NE_error(m_cache != nullptr, E_UNEXPECTED);
      // A row can only clear these flags. Classes 0 and 2 together still count as trusted, 1 and 3
      // as untrusted, while 0 and 1 clear both and leave just the blocking entry.
      bool trusted = true, untrusted = true;
      for (int row : SelectedResultRows(pConsole)) {
        const std::int32_t c = m_cache->GetItemClassFromIndex(row);
        trusted = trusted && IsTrustedClass(c);
        untrusted = untrusted && IsUntrustedClass(c);
      }
      if (trusted)
        entries = {kUntrusted};
      else if (untrusted)
        entries = {kTrusted, kSeparator, kBlockOne};
      else
        entries = {kBlockMany};
    } else {
      check_NE_error(m_nCurrentRow >= 0 && m_cache != nullptr, E_UNEXPECTED);
      const std::int32_t c = m_cache->GetItemClassFromIndex(m_nCurrentRow);
      if (IsTrustedClass(c))
        entries = {kDetails, kUntrusted};
      else if (IsUntrustedClass(c))
        entries = {kDetails, kTrusted, kSeparator, kBlockOne};
      else
        entries = {kBlockMany};
    }
  } catch (const _com_error& e) {
    logComError("CIDSItemLog::OnAddMenuItems: error 0x%x %s", e);
    return e.Error();
  }
  return AddContextMenuEntries(pCallback, entries, CCM_INSERTIONPOINTID_PRIMARY_TOP);
}

// Entries for the node itself, not for its rows. They carry the report commands, which
// OnMenuCommand hands to RunReport.
HRESULT CIDSItemLog::AddNodeMenuItems(LPCONTEXTMENUCALLBACK pCallback, LONG*) {
  if (!pCallback) return E_POINTER;
  return AddContextMenuEntries(
      pCallback, std::vector<ContextMenuEntry>{kTargetReportEntry, kSourceReportEntry},
      CCM_INSERTIONPOINTID_PRIMARY_TASK);
}

HRESULT CIDSItemLog::OnMenuCommand(IConsole* pConsole, LONG command) {
  // Only the details branch passes its result on; the other commands answer S_OK whatever came of
  // them, so their failures do not reach the caller.
  switch (command) {
    case kEventDetails:
      return ShowEventDetails(pConsole);
    case kAddToTraining:
      AddToTrainingData(pConsole);
      return S_OK;
    case kBlockAddresses:
      BlockSources(pConsole);
      return S_OK;
    case kTargetReport:
    case kSourceReport:
      RunReport(command);
      return S_OK;
    default:
      return S_OK;
  }
}

HRESULT CIDSItemLog::ShowEventDetails(IConsole* pConsole) {
  try {
    const std::string address = eventDetailsAddress();
    // Several rows may be selected, but the page shows the first one only.
    const std::vector<int> rows = SelectedResultRows(pConsole);
    if (rows.empty()) return S_OK;
    check_error(m_cache != nullptr, E_UNEXPECTED);
    // The row's XML is wrapped in a params element, which is the argument the page gets.
    const std::string argument =
        "<params>\n" + m_cache->GetItemXMLFromIndex(rows[0]) + "</params>\n";
    // The page is modal and the node can be called while it is open, which is why m_cache is
    // tested again after the answer.
    const std::string answer = ShowDetailsPage(address, MainWindowOf(pConsole), argument);
    // Any other answer, including an empty one from a page that was just closed, leaves the log as
    // it is.
    if (!qm::EqualsNoCase(answer, "SuccessAdded")) return S_OK;
    // The page added the event to the training data: it leaves the log.
    if (m_cache) m_cache->DeleteItem(rows[0]);
    OnRefresh(pConsole);
    return S_OK;
  } catch (const _com_error& e) {
    logComError("CIDSItemLog::OnMenuCommand error 0x%x %s", e);
    return e.Error();
  }
}

// Sends the selected events one by one to the accessor on the listed computer and then removes
// from the log those that were accepted. Deleting waits until the loop is over, because it could
// shift the row numbers the loop still uses.
HRESULT CIDSItemLog::AddToTrainingData(IConsole* pConsole) {
  const HWND owner = MainWindowOf(pConsole);
  CRetrainDalog prompt(owner);
  prompt.DoModal();
  if (!prompt.m_bConfirmed) {
    // No: the question confirms the addition; nothing was added.
    SetConsoleStatus(pConsole, "Not added to the training data: the addition was not confirmed.");
    return S_OK;
  }
  std::vector<std::int32_t> added;
  if (m_cache) {
    const std::string computer = m_pConnectInfo ? m_pConnectInfo->machine : std::string();
    for (int row : SelectedResultRows(pConsole)) {
      // The try block sits inside the loop so that a failure ends the loop but not the method:
      // with rows A, B and C and B failing, A still leaves the log, while B and C stay in it.
      try {
        const std::string xml = m_cache->GetItemXMLFromIndex(row);
        const std::int32_t entryID = m_cache->GetItemIDFromIndex(row);
        admin_link::RevertToSelf();
        CLSID clsid{};
        checkHR_error(qm::com::ClsidFromProgId(kAccessorProgId, &clsid));
        CComPtr<IDispatch> accessor;
        checkHR_error(admin_link::CreateAdminObject(clsid, computer, nullptr, &accessor));
        check_error(accessor != nullptr, E_NOINTERFACE);
        // Applies to later calls through this proxy, so it has to come before the call below. The
        // impersonation level lets the server act as the caller.
        CoSetProxyBlanket(accessor, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                          RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
        checkHR_error(admin_link::InvokeByName(accessor, "Add2TrainDbQuiet",
                                               {_variant_t(xml.c_str())}, nullptr));
        accessor.Release();
        // Noted only after the call has succeeded; an id put here earlier could delete an event
        // that was never added.
        added.push_back(entryID);
      } catch (const _com_error& e) {
        logComError("CIDSItemLog::OnMenuCommand (IDM_ADD_REGULAR_EVENT) error 0x%x %s", e);
        ShowErrorBox(owner, IDS_EVENTS_NOT_ADDED);
        break;
      }
    }
    // What was added leaves the log, also after a failure.
    for (std::int32_t entryID : added)
      if (m_cache) m_cache->DeleteVectorID(entryID);
  }
  if (prompt.m_bRetrainNow) m_admin.ResetEA(1);
  // Runs also after a partial failure, so the list matches what was really removed.
  OnRefresh(pConsole);
  return S_OK;
}

// Collects the sources of the selected rows, asks once for all of them and sends them in one call.
HRESULT CIDSItemLog::BlockSources(IConsole* pConsole) {
  try {
    check_error(m_cache != nullptr, E_UNEXPECTED);
    std::vector<std::uint32_t> addresses;
    for (int row : SelectedResultRows(pConsole)) {
      const ULONG address = m_cache->GetItemClientHostFromIndex(row);
      const IntrusionLogCacheItem* item = m_cache->GetCachedItem(row);
      const std::string host = item ? item->column[5] : std::string();
      in_addr parsed{};
      if (::inet_pton(AF_INET, host.c_str(), &parsed) != 1) {
        g_Logger.logEvent(ProLogger::eWarning,
                          "CIDSItemLog: source \"%s\" of row %d is no IPv4 address; not blocked",
                          host.c_str(), row);
        continue;
      }
      addresses.push_back(static_cast<std::uint32_t>(address));
    }
    // If no row had a usable source there is nothing to confirm, so the question is not asked.
    if (addresses.empty()) return S_OK;
    if (!ConfirmBlocking(MainWindowOf(pConsole), addresses)) return S_OK;
    const HRESULT hr = m_admin.AddToBlocked(addresses, 0, 0);
    if (FAILED(hr)) {
      ShowStepFailure(MainWindowOf(pConsole), "CIDSItemLog::OnMenuCommand", "Add IP to Blocked List", hr);
      return hr;
    }
    SayBlocked(pConsole, addresses.size());
    return S_OK;
  } catch (const _com_error& e) {
    logComError("CIDSItemLog::OnMenuCommand error 0x%x %s", e);
    return e.Error();
  }
}

HRESULT CIDSItemLog::RunReport(LONG command) {
  // Works on a copy, so the computer name and the query callback set below do not end up in the
  // node's stored options.
  alert_reports::ReportContext context = m_reportOptions;
  context.machineName = m_pConnectInfo ? m_pConnectInfo->machine : std::string();
  // The report entries belong to the node and can be chosen before its list was ever shown, so the
  // connection is made here when needed.
  if (!m_admin.IsConnected()) m_admin.GetAdminConfig(m_pConnectInfo);
  // The callback captures this node and uses its m_admin, so it must not be called after the node
  // is gone.
  context.runQuery = [this](const std::string& sql) { return RunSummaryQuery(m_admin, sql); };
  return alert_reports::SummaryReport(command, context);
}
