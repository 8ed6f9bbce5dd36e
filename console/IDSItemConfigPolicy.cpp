/*
 * Feeds a console list of three fixed rows from a policy manager kept for as long as the list is
 * shown. Showing and refreshing both go through Reload, which builds and loads the manager; the
 * console then asks for cells through GetChildColumnInfo, and the selected row's pages come from
 * the same manager. A page's apply comes back as a property change, which UpdatePolicy hands to
 * that manager, or to a temporary one if the list was hidden meanwhile. Loading has to come before
 * the row count is set, as no cell can be answered without a manager.
 */
#include "console/IDSItemConfigPolicy.h"

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "platform/base/text.h"
#include "platform/com/com_error.h"

namespace Policy {
namespace {

// The format must take an unsigned code and then a string, in that order, as "error 0x%x %s" does.
void LogComError(const char* format, const _com_error& e) {
  g_Logger.logEvent(ProLogger::eError, format, static_cast<unsigned>(e.Error()),
                    qm::ComErrorText(e).c_str());
}

// Asks the console for every row's cells again.
void RedrawRows(IConsole* pConsole) {
  CComPtr<IResultData> result = QueryResultData(pConsole);
  if (!result) return;
  for (int row = 0; row < CIDSItemConfigPolicy::kRows; ++row) result->UpdateItem(row);
}

}  // namespace

CIDSItemConfigPolicy::CIDSItemConfigPolicy(const CONNECTINFO* pConnectInfo)
    : CIDSListNode(pConnectInfo, IDS_POLICY, IMG_POLICY) {
  SetMenu(IDR_MENU_FOLDER);  // no items of its own
}

CIDSItemConfigPolicy::~CIDSItemConfigPolicy() = default;

std::unique_ptr<CPolicyManager> CIDSItemConfigPolicy::MakeManager() {
  return std::make_unique<CPolicyManager>(m_pConnectInfo);
}

HRESULT CIDSItemConfigPolicy::Reload(const char* where) {
  // The old manager goes first and the new one is stored only after Load returns, so a failed load
  // leaves none: cells and pages then answer E_UNEXPECTED instead of showing earlier values. A
  // null from MakeManager still ends in S_OK, so m_manager has to be tested before use.
  m_manager.reset();
  try {
    auto manager = MakeManager();
    if (manager) manager->Load();
    m_manager = std::move(manager);
  } catch (const _com_error& e) {
    LogComError(where, e);
    return e.Error();
  }
  return S_OK;
}

HRESULT CIDSItemConfigPolicy::GetResultViewType(LPOLESTR* ppViewType, LONG* pViewOptions) {
  if (!ppViewType || !pViewOptions) return E_POINTER;
  *ppViewType = nullptr;
  *pViewOptions = MMC_VIEW_OPTIONS_NOLISTVIEWS | MMC_VIEW_OPTIONS_OWNERDATALIST;
  return S_OK;
}

HRESULT CIDSItemConfigPolicy::PopulateColumns(IHeaderCtrl* pHeader) {
  if (!pHeader) return E_POINTER;
  HRESULT hr = pHeader->InsertColumn(0, u"Policy", LVCFMT_LEFT, 180);
  checkHR_NE_error(hr);
  hr = pHeader->InsertColumn(1, u"Policy Settings", LVCFMT_LEFT, 250);
  checkHR_NE_error(hr);
  return S_OK;
}

HRESULT CIDSItemConfigPolicy::OnShow(LPARAM selecting, LPARAM, IConsole* pConsole) {
  if (!selecting) {
    m_manager.reset();
    m_nCurrentRow = -1;
    return S_OK;
  }
  const HRESULT loaded = Reload("CIDSItemConfigPolicy::OnShow error 0x%x %s");
  if (FAILED(loaded)) return loaded;

  CComPtr<IHeaderCtrl> header = QueryAs<IHeaderCtrl>(pConsole);
  CComPtr<IResultData> result = QueryResultData(pConsole);
  check_NE_error(header, E_NOINTERFACE);
  check_NE_error(result, E_NOINTERFACE);
  checkHR_NE_error(PopulateColumns(header));
  checkHR_NE_error(result->DeleteAllRsltItems());
  result->SetViewMode(MMCLV_VIEWSTYLE_REPORT);
  checkHR_NE_error(result->ModifyViewStyle(MMC_NOSORTHEADER, 0));
  // Comes after the manager and the columns are ready, since the console asks for cells once it
  // knows the count.
  checkHR_NE_error(result->SetItemCount(kRows, 0));
  m_nCurrentRow = -1;
  return S_OK;
}

HRESULT CIDSItemConfigPolicy::OnRefresh(IConsole* pConsole) {
  const HRESULT loaded = Reload("CIDSItemConfigPolicy::OnRefresh error 0x%x %s");
  if (FAILED(loaded)) return loaded;
  check_NE_error(m_manager, E_UNEXPECTED);
  CComPtr<IResultData> result = QueryResultData(pConsole);
  check_NE_error(result, E_NOINTERFACE);
  checkHR_NE_error(result->SetItemCount(kRows, 0));
  return S_OK;
}

HRESULT CIDSItemConfigPolicy::GetChildColumnInfo(RESULTDATAITEM* pResultDataItem) {
  if (!pResultDataItem) {
    g_Logger.logEvent(ProLogger::eError, "CIDSItemConfigPolicy::GetChildColumnInfo null item");
    return E_POINTER;
  }
  if (!m_manager) {
    g_Logger.logEvent(ProLogger::eError, "CIDSItemConfigPolicy::GetChildColumnInfo no policy");
    return E_UNEXPECTED;
  }
  if (pResultDataItem->mask & RDI_STR) {
    std::string text;
    if (pResultDataItem->nCol == 0)
      m_manager->GetPolicyName(pResultDataItem->nIndex, text);
    else if (pResultDataItem->nCol == 1)
      m_manager->GetPolicyDescription(pResultDataItem->nIndex, text);
    // The console gets a pointer into this member, so the text must outlive the call; a local
    // string would be gone on return.
    m_cell = qm::Utf8ToUtf16(text);
    pResultDataItem->str = m_cell.data();
  }
  if (pResultDataItem->mask & RDI_IMAGE) pResultDataItem->nImage = kRowImage;
  return S_OK;
}

HRESULT CIDSItemConfigPolicy::OnSelect(BOOL bScope, BOOL bSelect, IConsole* pConsole) {
  SelectRowVerbs(bScope, bSelect, pConsole);
  return S_OK;
}

HRESULT CIDSItemConfigPolicy::OnDblClick(IConsole* pConsole) {
  // Without a selected row the double click is for the folder itself; S_FALSE leaves a row to the
  // console's default verb.
  if (m_nCurrentRow < 0) return SelectOwnScopeItem(pConsole);
  return S_FALSE;
}

HRESULT CIDSItemConfigPolicy::QueryPagesFor(DATA_OBJECT_TYPES type) {
  return type == CCT_SCOPE || type == CCT_RESULT ? S_OK : S_FALSE;
}

HRESULT CIDSItemConfigPolicy::CreatePropertyPages(LPPROPERTYSHEETCALLBACK lpProvider, LONG_PTR handle,
                                                  IUnknown*, DATA_OBJECT_TYPES type) {
  if (!m_manager) {
    g_Logger.logEvent(ProLogger::eError, "CIDSItemConfigPolicy::CreatePropertyPages no policy");
    return E_UNEXPECTED;
  }
  if (type != CCT_RESULT || m_nCurrentRow < 0) {
    g_Logger.logEvent(ProLogger::eWarning,
                      "CIDSItemConfigPolicy::CreatePropertyPages no row (type %d, row %d)",
                      static_cast<int>(type), m_nCurrentRow);
    return E_NOTIMPL;
  }
  return m_manager->CreatePropertyPages(m_nCurrentRow, lpProvider, handle);
}

HRESULT CIDSItemConfigPolicy::UpdatePolicy(LPARAM param) {
  if (m_manager) return m_manager->UpdatePolicy(param);
  // The list was hidden while the sheet stayed open: the change is written
  // through a manager of its own rather than lost.
  auto change = ClaimPolicyChange(param);
  if (!change) {
    g_Logger.logEvent(ProLogger::eError, "CIDSItemConfigPolicy::UpdatePolicy no policy");
    return E_UNEXPECTED;
  }
  try {
    auto manager = MakeManager();
    if (!manager) return E_UNEXPECTED;
    manager->Load();
    // Load has just read the server's value; it is kept as the previous one before the change can
    // replace it.
    manager->PreviousMaxTrainingRecords = manager->MaxTrainingRecords;
    return manager->UpdatePolicy(std::move(change));
  } catch (const _com_error& e) {
    LogComError("CIDSItemConfigPolicy::UpdatePolicy error 0x%x %s", e);
    return e.Error();
  }
}

HRESULT CIDSItemConfigPolicy::OnPropChange(IConsole* pConsole, LPARAM param) {
  if (param == 0) return S_OK;
  // Taken before the update: a change written through the temporary manager has no shown rows to
  // redraw.
  const bool shown = m_manager != nullptr;
  const HRESULT hr = UpdatePolicy(param);
  if (FAILED(hr)) {
    g_Logger.logEvent(ProLogger::eError, "CIDSItemConfigPolicy::OnPropChange error 0x%x",
                      static_cast<unsigned>(hr));
    return hr;
  }
  // Only an exact S_OK redraws. Another success code, such as S_FALSE, is reported as S_OK but
  // leaves the rows as they are.
  if (hr == S_OK && shown && pConsole) RedrawRows(pConsole);
  return S_OK;
}

}  // namespace Policy
