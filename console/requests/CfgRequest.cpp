/*
 * Shows the request rule maps as a virtual list in the console and moves the rules to and from
 * settings files. OnShow loads the configuration, creates the map holder through EnsureMaps and
 * gives the list a row count; the console then asks GetChildColumnInfo for one cell at a time. The
 * selected row, m_nCurrentRow, decides what double-click and the property sheet act on. After a
 * property change or an import, Refresh sets the count again. Export and import share one helper.
 */
#include "console/CfgRequest.h"

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/foundation/util.h"
#include "console/helpers.h"
#include "console/requests/RuleMapPages.h"
#include "platform/base/paths.h"
#include "platform/base/text.h"
#include "platform/ui/pickers.h"

namespace RequestElemMap {

namespace {

constexpr int kRowImage = 13;

// Built on the first call and kept for the life of the program, since the nodes store a pointer to
// it. The Restore entry is greyed and has no handler in CommandMap.
const qm::mmc::MenuResource& RequestsMenu() {
  static const qm::mmc::MenuResource menu = [] {
    qm::mmc::MenuResource m;
    m.popups[0] = {
        {u"&Restore Default Settings", ID_RESTORE_DEFAULTS, MF_GRAYED},
        {u"", 0, MF_SEPARATOR},
        {u"&Export Settings ...", ID_EXPORT_SETTINGS, MF_STRING},
        {u"&Import Settings ...", ID_IMPORT_SETTINGS, MF_STRING},
    };
    m.popups[1] = {{u"", 0, MF_SEPARATOR}};
    m.popups[2] = {{u"", 0, MF_SEPARATOR}};
    m.popups[3] = {{u"", 0, MF_SEPARATOR}};
    return m;
  }();
  return menu;
}

}  // namespace

CIDSCfgRequest::CIDSCfgRequest(const CONNECTINFO* pConnectInfo)
    : CIDSListNode(pConnectInfo, IDS_REQUESTS, IMG_RULES) {
  m_pMenu = &RequestsMenu();
  m_menuStatusText = nullptr;
}

std::span<const CIDSCfgRequest::CommandEntry> CIDSCfgRequest::CommandMap() {
  static const CommandEntry map[] = {
      {ID_EXPORT_SETTINGS, &CIDSCfgRequest::OnExportSettings},
      {ID_IMPORT_SETTINGS, &CIDSCfgRequest::OnImportSettings}};
  return map;
}

// Creates the holder once and keeps it, so isNotAdminMode() is read at creation and a later change
// of mode does not reach an existing holder. It is given the address of m_admCfg, which therefore
// has to outlive its use.
void CIDSCfgRequest::EnsureMaps() {
  if (!m_pRequest) m_pRequest = std::make_unique<CRequest>(&m_admCfg, isNotAdminMode());
}

HRESULT CIDSCfgRequest::GetResultViewType(LPOLESTR* ppViewType, LONG* pViewOptions) {
  if (!ppViewType || !pViewOptions) return E_POINTER;
  *ppViewType = nullptr;
  *pViewOptions = MMC_VIEW_OPTIONS_OWNERDATALIST | MMC_VIEW_OPTIONS_NOLISTVIEWS;
  return S_OK;
}

// Says yes for the scope item too, but CreatePropertyPages then accepts a result row alone.
HRESULT CIDSCfgRequest::QueryPagesFor(DATA_OBJECT_TYPES type) {
  return type == CCT_SCOPE || type == CCT_RESULT ? S_OK : S_FALSE;
}

HRESULT CIDSCfgRequest::PopulateColumns(IHeaderCtrl* pHeader) {
  if (!pHeader) return E_POINTER;
  HRESULT hr = pHeader->InsertColumn(0, u"Name", LVCFMT_LEFT, 180);
  // Outside admin mode the list ends after the Name column; the result of that one insertion is
  // the answer.
  if (isNotAdminMode()) return hr;
  if (SUCCEEDED(hr)) hr = pHeader->InsertColumn(1, u"Description", LVCFMT_LEFT, 180);
  if (SUCCEEDED(hr)) hr = pHeader->InsertColumn(2, u"Mapping", LVCFMT_LEFT, 200);
  return hr;
}

// Runs on both showing and hiding. Hiding just forgets the current row. Showing fetches the
// configuration before it touches the view, so a failed connection leaves the columns and rows as
// they were.
HRESULT CIDSCfgRequest::OnShow(LPARAM selecting, LPARAM, IConsole* pConsole) {
  m_nCurrentRow = -1;
  if (!selecting) return S_OK;
  checkHR_NE_error(m_admCfg.GetAdminConfig(m_pConnectInfo));
  CComPtr<IHeaderCtrl> header = QueryAs<IHeaderCtrl>(pConsole);
  CComPtr<IResultData> result = QueryResultData(pConsole);
  check_NE_error(header && result, E_NOINTERFACE);
  checkHR_NE_error(PopulateColumns(header));
  checkHR_NE_error(result->DeleteAllRsltItems());
  checkHR_NE_error(result->SetViewMode(MMCLV_VIEWSTYLE_REPORT));
  // Sorting by a header click is switched off, since a row index must keep matching the index in
  // m_pRequest.
  checkHR_NE_error(result->ModifyViewStyle(MMC_NOSORTHEADER, 0));
  m_admCfg.GetAdminConfig(m_pConnectInfo);
  EnsureMaps();
  // Comes after EnsureMaps, which guarantees m_pRequest, and after the columns exist, because
  // setting a count lets the console start asking for cells.
  checkHR_NE_error(result->SetItemCount(m_pRequest->GetTotalRecords(""), 0));
  m_nCurrentRow = -1;
  return S_OK;
}

// The scope item hides Properties. A row enables it and makes it the default verb, which is what a
// double-click on a row then runs.
HRESULT CIDSCfgRequest::OnSelect(BOOL bScope, BOOL bSelect, IConsole* pConsole) {
  if (!bSelect || !pConsole) return S_OK;
  CComPtr<IConsoleVerb> verb;
  if (FAILED(pConsole->QueryConsoleVerb(&verb)) || !verb) return S_OK;
  if (bScope) {
    verb->SetVerbState(MMC_VERB_PROPERTIES, HIDDEN, TRUE);
  } else {
    verb->SetVerbState(MMC_VERB_PROPERTIES, ENABLED, TRUE);
    verb->SetDefaultVerb(MMC_VERB_PROPERTIES);
  }
  return S_OK;
}

HRESULT CIDSCfgRequest::OnDblClick(IConsole* pConsole) {
  if (m_nCurrentRow < 0) return SelectOwnScopeItem(pConsole);
  // S_FALSE hands the double-click back to MMC, which carries out the default verb set in
  // OnSelect.
  if (pConsole) return S_FALSE;
  return E_NOTIMPL;
}

HRESULT CIDSCfgRequest::GetChildColumnInfo(RESULTDATAITEM* pResultDataItem) {
  // Static because the console reads the text through a bare pointer after this method has
  // returned. The text holds until the next call replaces it.
  static std::u16string buffer;
  check_NE_error(pResultDataItem != nullptr, E_POINTER);
  const int count = m_pRequest ? static_cast<int>(m_pRequest->size()) : 0;
  // The console may still ask for a row of an earlier, longer list, so the index is checked
  // against the present size. Before the first OnShow the size counts as 0 and any index is
  // refused.
  if (pResultDataItem->nIndex < 0 || pResultDataItem->nIndex >= count) return E_UNEXPECTED;
  if (pResultDataItem->mask & RDI_IMAGE) pResultDataItem->nImage = kRowImage;
  if (!(pResultDataItem->mask & RDI_STR)) return S_OK;
  const auto map = m_pRequest->GetAt(static_cast<std::size_t>(pResultDataItem->nIndex));
  std::string text;
  switch (pResultDataItem->nCol) {
    case 0: text = map ? map->kind : ""; break;
    // A null map gives empty cells, not an error.
    case 1: text = map ? map->description : ""; break;
    case 2: text = map ? map->map : ""; break;
    default: return S_OK;
  }
  buffer = qm::Utf8ToUtf16(text);
  pResultDataItem->str = buffer.data();
  return S_OK;
}

HRESULT CIDSCfgRequest::CreatePropertyPages(LPPROPERTYSHEETCALLBACK lpProvider, LONG_PTR handle,
                                            IUnknown* pUnk, DATA_OBJECT_TYPES type) {
  check_NE_error(lpProvider != nullptr, E_POINTER);
  const int count = m_pRequest ? static_cast<int>(m_pRequest->size()) : 0;
  // Pages exist for a selected row alone; the scope item, no selection (-1) and an index past the
  // end get E_NOTIMPL.
  check_NE_error(type == CCT_RESULT && m_nCurrentRow >= 0 && m_nCurrentRow < count, E_NOTIMPL);
  // The sheet's pages hold the map: rebuilding the list while the sheet is
  // open leaves it alive.
  return ShowPropertyPage(m_pRequest->GetAt(static_cast<std::size_t>(m_nCurrentRow)), lpProvider,
                          handle, pUnk, type);
}

// A positive param reloads the configuration and updates the maps: 1 turns OWA mode on first, 2
// turns it off, and larger values leave the mode alone. Zero or a negative value goes straight to
// the refresh.
HRESULT CIDSCfgRequest::OnPropChange(IConsole* pConsole, LPARAM param) {
  g_Logger.debug("CIDSCfgRequest::OnPropChange(%ld)", static_cast<long>(param));
  if (param > 0) {
    const HRESULT hr = m_admCfg.GetAdminConfig(m_pConnectInfo);
    if (FAILED(hr)) {
      g_Logger.logEvent(ProLogger::eError, "CIDSCfgRequest::OnPropChange error, %#x",
                        static_cast<unsigned>(hr));
      // Returns before the refresh, so the list keeps showing what it had.
      return hr;
    }
    EnsureMaps();
    m_pRequest->GetTotalRecords("");
    if (param == 1) m_pRequest->SetOWAMode(true);
    if (param == 2) m_pRequest->SetOWAMode(false);
    m_pRequest->Update(&m_admCfg, false);
  }
  m_admCfg.ResetEA(1);
  return Refresh(pConsole);
}

// Setting the count is enough: the rows are not stored in the list, and the console asks for
// visible cells again. Works before the first OnShow as well, thanks to EnsureMaps.
HRESULT CIDSCfgRequest::Refresh(IConsole* pConsole) {
  check_NE_error(pConsole != nullptr, E_FAIL);
  CComPtr<IResultData> result = QueryResultData(pConsole);
  check_NE_error(result != nullptr, E_FAIL);
  EnsureMaps();
  result->SetItemCount(m_pRequest->GetTotalRecords(""), 0);
  return S_OK;
}

// Asks for a path and has the service write or read the file there. An import takes two more steps
// first: the user confirms, and the current rules are exported to a backup. Cancelling at the file
// dialog or the question returns `connected`, a success code, so callers cannot tell it from a
// finished run.
HRESULT CIDSCfgRequest::ImportExportHelper(CSnapInObjectRootBase* pObj, bool exportRules) {
  // Serves both as the direction passed to ImportExportRules, where 1 exports, and as the number
  // in the log.
  const int flag = exportRules ? 1 : 0;
  g_Logger.debug("CIDSCfgRequest::ImportExportHelper(%d) started", flag);
  const HRESULT connected = m_admCfg.GetAdminConfig(m_pConnectInfo);
  checkHR_NE_error(connected);
  CComPtr<IConsole> console = GetConsoleFromRoot(pObj);
  check_NE_error(console != nullptr, E_POINTER);
  const HWND owner = MainWindowOf(console);

  qm::ui::FileDialogRequest request;
  request.owner = owner;
  request.save = exportRules;
  // The service opens the file: the path is one on the server's machine.
  request.title = exportRules ? "Export Settings (path on the server)"
                              : "Import Settings (path on the server)";
  request.filters = {{"*.*", "*.*"}, {"*.Xml", "*.Xml"}};
  // Filter numbers start at 1 in this kind of file dialog, so 2 preselects the Xml filter.
  request.filterIndex = 2;
  // The service's default rules folder, where it takes settings files from.
  request.initialDir = qm::RuntimeRoot() + "/rules";
  if (exportRules) {
    request.flags = OFN_OVERWRITEPROMPT;
    request.defaultExt = "xml";
  } else {
    request.flags = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
  }
  const auto chosen = qm::ui::RunFileDialog(request);
  if (!chosen || chosen->path.empty()) {
    g_Logger.debug("CIDSCfgRequest::ImportExportHelper(%d) cancelled", flag);
    return connected;
  }
  const char* what = exportRules ? "Export" : "Import";
  std::string backup;
  // `backup` stays empty for an export, and the status text at the end relies on that.
  if (!exportRules) {
    // An import replaces every rule: asked first, and what it replaces is
    // kept beside the file, where Import Settings can take it back.
    backup = RulesBackupPath(chosen->path, std::time(nullptr));
    const std::string question =
        "Import Settings replaces every rule of " +
        (m_pConnectInfo ? m_pConnectInfo->machine : std::string("this server")) + " with those of " +
        chosen->path + ".\n\nThe current rules are saved first as " + backup +
        ", from which Import Settings can bring them back.\n\nReplace the rules?";
    // MB_DEFBUTTON2 puts the focus on No, so pressing Enter by reflex does not replace the rules.
    if (console::ShowMessageBox(owner, question, kProductName8,
                                MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_TASKMODAL) != IDYES) {
      g_Logger.debug("CIDSCfgRequest::ImportExportHelper(%d) cancelled", flag);
      return connected;
    }
    // Passes a literal 1, an export, although the run as a whole is an import. It must come before
    // the import below, which would otherwise have overwritten what is to be kept.
    if (const HRESULT saved = m_admCfg.ImportExportRules(backup, 1); FAILED(saved)) {
      // Nothing is replaced that could not be kept.
      g_Logger.logEvent(ProLogger::eError, "*'%s' Export failed, error - %#x", backup.c_str(),
                        static_cast<unsigned>(saved));
      console::ShowMessageBox(owner,
                              "The current rules could not be saved as " + backup +
                                  ", so nothing was imported: " + qm::ComErrorText(_com_error(saved)),
                              kProductName8, MB_OK | MB_ICONERROR | MB_TASKMODAL);
      return saved;
    }
  }
  const HRESULT hr = m_admCfg.ImportExportRules(chosen->path, flag);
  if (FAILED(hr)) {
    // A path outside the service's rules folders is refused: say so.
    const std::string text =
        hr == E_ACCESSDENIED
            ? "The service " + std::string(exportRules ? "writes" : "reads") +
                  " settings only inside its rules folders (setting RulesFolders, by default " +
                  qm::RuntimeRoot() + "/rules): " + chosen->path + " is outside them."
            : std::string("Operation failed!");
    console::ShowMessageBox(owner, text.c_str(), kProductName8,
                            MB_OK | MB_ICONERROR | MB_TASKMODAL);
    g_Logger.logEvent(ProLogger::eError, "*'%s' %s failed, error - %#x", chosen->path.c_str(), what,
                      static_cast<unsigned>(hr));
    return hr;
  }
  console::ShowMessageBox(owner, exportRules ? "Export succeded" : "Import succeded", kProductName8,
                          MB_OK | MB_ICONINFORMATION | MB_TASKMODAL);
  if (!backup.empty()) SetConsoleStatus(console, "The rules before the import are saved as " + backup);
  g_Logger.debug("'%s' %s succeeded", chosen->path.c_str(), what);
  return hr;
}

// Builds the backup's name from the folder of the imported file and the local time. An import of
// /data/rules/new.xml gives /data/rules/rules-before-import- plus the stamp and .xml, so a file
// inside the service's rules folders gets its backup there too. A name without a slash gives a
// bare file name.
std::string RulesBackupPath(const std::string& imported, std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  // Four-digit years make the stamp 15 characters, well within the buffer.
  char stamp[32] = {};
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::size_t slash = imported.rfind('/');
  // slash + 1 keeps the slash itself, so the name can be appended directly.
  const std::string folder = slash == std::string::npos ? std::string() : imported.substr(0, slash + 1);
  return folder + "rules-before-import-" + stamp + ".xml";
}

HRESULT CIDSCfgRequest::OnExportSettings(bool& bHandled, CSnapInObjectRootBase* pObj) {
  bHandled = true;
  return ImportExportHelper(pObj, true);
}

// A failed import returns before the refresh, leaving the list as it was. A cancelled one counts
// as success and refreshes a list that has not changed.
HRESULT CIDSCfgRequest::OnImportSettings(bool& bHandled, CSnapInObjectRootBase* pObj) {
  bHandled = true;
  checkHR_NE_error(ImportExportHelper(pObj, false));
  m_admCfg.ResetEA(1);
  CComPtr<IConsole> console = GetConsoleFromRoot(pObj);
  check_NE_error(console != nullptr, E_FAIL);
  return Refresh(console);
}

}  // namespace RequestElemMap
