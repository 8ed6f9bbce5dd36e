/*
 * Drives the classifier list in the management console: it shows the rows, reacts to selection,
 * and adds, edits and deletes elements. The list is owner-data, so showing it hands the console
 * just a row count, and the cell texts are fetched later through the records object. That object
 * is created by the first show, and the handlers that need it fail with E_UNEXPECTED before then.
 * Deleting, adding and a property change end by reading the elements again, so the row count
 * follows the server. The current row is shared state: a negative value means that no row is
 * chosen, and deletion and property pages depend on it.
 */
#include "console/CfgClass.h"

#include <exception>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "console/CfgClassDialogs.h"
#include "console/helpers.h"

namespace Helpers_CfgClass {

const qm::mmc::MenuResource& ClassifierMenu() {
  // Built once, on the first call, and kept for the life of the program, because each node stores
  // a pointer to it.
  static const qm::mmc::MenuResource menu = [] {
    qm::mmc::MenuResource m;
    m.popups[1] = {{u"Classifier...", ID_ADD_CLASSIFIER, MF_STRING}};
    return m;
  }();
  return menu;
}

CIDSCfgClass::CIDSCfgClass(const CONNECTINFO* pConnectInfo)
    : CIDSListNode(pConnectInfo, IDS_REQUESTS_CLASSIFICATION, IMG_RULES) {
  m_pMenu = &ClassifierMenu();
}

std::span<const CIDSCfgClass::CommandEntry> CIDSCfgClass::CommandMap() {
  // Static because the returned span only points at the array.
  static const CommandEntry map[] = {{ID_ADD_CLASSIFIER, &CIDSCfgClass::OnAddClassifier}};
  return map;
}

HRESULT CIDSCfgClass::GetResultViewType(LPOLESTR* ppViewType, LONG* pViewOptions) {
  if (!ppViewType || !pViewOptions) return E_POINTER;
  *ppViewType = nullptr;
  *pViewOptions = MMC_VIEW_OPTIONS_OWNERDATALIST | MMC_VIEW_OPTIONS_NOLISTVIEWS;
  return S_OK;
}

// S_FALSE tells the console that other kinds of item have no pages.
HRESULT CIDSCfgClass::QueryPagesFor(DATA_OBJECT_TYPES type) {
  return type == CCT_SCOPE || type == CCT_RESULT ? S_OK : S_FALSE;
}

HRESULT CIDSCfgClass::PopulateColumns(IHeaderCtrl* pHeader) {
  check_NE_error(pHeader, E_POINTER);
  // Each column is inserted only if the one before it succeeded, so the first error is the one
  // answered.
  HRESULT hr = pHeader->InsertColumn(0, u"Classifier", LVCFMT_LEFT, 200);
  if (SUCCEEDED(hr)) hr = pHeader->InsertColumn(1, u"Threshold", LVCFMT_LEFT, 100);
  if (SUCCEEDED(hr)) hr = pHeader->InsertColumn(2, u"Exclude Set", LVCFMT_LEFT, 100);
  return hr;
}

HRESULT CIDSCfgClass::GetChildColumnInfo(RESULTDATAITEM* pResultDataItem) {
  check_NE_error(pResultDataItem, E_POINTER);
  check_NE_error(m_pClass, E_UNEXPECTED);
  return m_pClass->GetItem(pResultDataItem);
}

// Callers must have checked m_pClass first, as it is used here without a test.
HRESULT CIDSCfgClass::Refill(IConsole* pConsole) {
  CComPtr<IResultData> result = QueryResultData(pConsole);
  check_NE_error(result, E_FAIL);
  return result->SetItemCount(static_cast<int>(m_pClass->GetTotalRecords()), 0);
}

HRESULT CIDSCfgClass::OnShow(LPARAM selecting, LPARAM, IConsole* pConsole) {
  // When the node is being left, none of the set-up runs and only the current row is reset.
  if (selecting) {
    checkHR_NE_error(m_admCfg.GetAdminConfig(m_pConnectInfo));
    // Later shows reuse the same object; the count taken at the end of this block brings its
    // content up to date.
    if (!m_pClass) {
      try {
        m_pClass = std::make_unique<CClass>(m_pConnectInfo);
      } catch (const std::exception&) {
        g_Logger.logEvent(ProLogger::eError, "CIDSCfgClass::OnShow error 0x%x %s",
                          static_cast<unsigned>(E_OUTOFMEMORY), "out of memory");
        return E_OUTOFMEMORY;
      }
    }
    CComPtr<IHeaderCtrl> header = QueryAs<IHeaderCtrl>(pConsole);
    CComPtr<IResultData> result = QueryResultData(pConsole);
    check_NE_error(header && result, E_NOINTERFACE);
    checkHR_NE_error(PopulateColumns(header));
    checkHR_NE_error(result->DeleteAllRsltItems());
    result->SetViewMode(MMCLV_VIEWSTYLE_REPORT);
    // Clicks on the column headers are not to sort, as the rows keep the order of the records.
    checkHR_NE_error(result->ModifyViewStyle(MMC_NOSORTHEADER, 0));
    checkHR_NE_error(result->SetItemCount(static_cast<int>(m_pClass->GetTotalRecords()), 0));
  }
  // The old row number means nothing in a list shown anew, so double-click, delete and pages see
  // no row until one is chosen.
  m_nCurrentRow = -1;
  return S_OK;
}

HRESULT CIDSCfgClass::OnSelect(BOOL bScope, BOOL bSelect, IConsole* pConsole) {
  // Deselecting leaves the verbs as they are; the next selection sets them again.
  if (!bSelect) return S_OK;
  CComPtr<IConsoleVerb> verb;
  check_NE_error(pConsole && SUCCEEDED(pConsole->QueryConsoleVerb(&verb)) && verb, E_FAIL);
  // A row offers Properties and Delete, with Properties as the verb that a double-click runs. The
  // node itself hides both.
  if (!bScope) {
    verb->SetVerbState(MMC_VERB_PROPERTIES, ENABLED, TRUE);
    verb->SetVerbState(MMC_VERB_DELETE, ENABLED, TRUE);
    verb->SetDefaultVerb(MMC_VERB_PROPERTIES);
  } else {
    verb->SetVerbState(MMC_VERB_PROPERTIES, HIDDEN, TRUE);
    verb->SetVerbState(MMC_VERB_DELETE, HIDDEN, TRUE);
  }
  return S_OK;
}

HRESULT CIDSCfgClass::OnDblClick(IConsole* pConsole) {
  check_NE_error(pConsole, E_NOTIMPL);
  if (m_nCurrentRow < 0) return SelectOwnScopeItem(pConsole);
  return S_FALSE;  // the console runs the default verb, Properties
}

HRESULT CIDSCfgClass::OnDelete(IConsole* pConsole) {
  if (!AskYesNo(MainWindowOf(pConsole), IDS_ASK_DELETE_CLASSIFIER)) {
    g_Logger.logEvent(ProLogger::eWarning, "IDSItemCfgClass: OnDelete declined (0x%x)",
                      static_cast<unsigned>(S_FALSE));
    return S_FALSE;
  }
  // The row is tested only after the user has agreed, so a call without a row still asks first.
  check_NE_error(m_nCurrentRow >= 0, E_NOTIMPL);
  check_NE_error(m_pClass, E_UNEXPECTED);
  checkHR_NE_error(m_pClass->DeleteItem(m_nCurrentRow));
  return Refill(pConsole);
}

HRESULT CIDSCfgClass::OnPropChange(IConsole* pConsole, LPARAM) {
  check_NE_error(m_pClass, E_UNEXPECTED);
  check_NE_error(pConsole, E_POINTER);
  checkHR_NE_error(Refill(pConsole));
  return S_OK;
}

HRESULT CIDSCfgClass::CreatePropertyPages(LPPROPERTYSHEETCALLBACK lpProvider, LONG_PTR handle,
                                          IUnknown*, DATA_OBJECT_TYPES type) {
  check_NE_error(lpProvider, E_POINTER);
  // QueryPagesFor also accepts the node itself, but a page is made only for a chosen row.
  check_NE_error(type == CCT_RESULT && m_nCurrentRow >= 0, E_NOTIMPL);
  check_NE_error(m_pClass, E_UNEXPECTED);
  // Points at the list's own record; the page takes a copy, so a later re-read of the list cannot
  // disturb an open page.
  CClassElem* elem = nullptr;
  checkHR_NE_error(m_pClass->GetItemDescription(&elem, m_nCurrentRow));
  // True makes the page the owner of the notification handle, so deleting the page also releases
  // it.
  auto page = std::make_unique<CIDSItemClassPage>(this, handle, *elem, true,
                                                  console::LoadString8(IDS_CLASSIFIER));
  const HRESULT hr = lpProvider->AddPage(page->Create());
  checkHR_NE_error(hr);  // the refused page goes, with the handle it owns
  page.release();        // the sheet owns it now
  return S_OK;
}

HRESULT CIDSCfgClass::OnAddClassifier(bool& bHandled, CSnapInObjectRootBase* pObj) {
  bHandled = true;
  check_NE_error(pObj, E_POINTER);
  check_NE_error(m_pClass, E_UNEXPECTED);
  CComPtr<IConsole> console = GetConsoleFromRoot(pObj);
  CClassElem elem;
  CNewClassDialog dialog(this);
  // The dialog answers 1 only after OK with readable input. A cancelled dialog and an element the
  // service refused both end here, with the list untouched.
  if (dialog.DoModal(MainWindowOf(console), &elem) != 1 || !m_pClass->AddItem(&elem)) return S_OK;
  // The console is needed only for refreshing, so the element is already stored when this check
  // fails.
  check_NE_error(console, E_FAIL);
  if (pObj->m_nType == 1) {
    // From the scope side: showing the node reads the list again.
    SelectOwnScopeItem(console);
  } else {
    checkHR_NE_error(Refill(console));
  }
  return S_OK;
}

}  // namespace Helpers_CfgClass
