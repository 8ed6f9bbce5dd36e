/*
 * Shows a server's address sets as a virtual list whose rows are positions in the CAS records.
 * OnShow loads the admin configuration, creates the records once and gives the list a count; the
 * console then fetches cell texts through GetChildColumnInfo. Deleting a set or storing a property
 * page ends in Refill, which renews that count. m_nCurrentRow links the selected row to the
 * property pages and to deletion, with a negative value meaning that no row is chosen.
 */
#include "console/CfgAS.h"

#include <strings.h>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/util.h"
#include "console/CfgASPages.h"
#include "console/helpers.h"

namespace Helpers_CfgAs {
namespace {

// "Import IPs" and "Export IPs" at the top of the node's menu, without
// status-bar text.
const qm::mmc::MenuResource& AddressSetMenu() {
  static const qm::mmc::MenuResource menu = [] {
    qm::mmc::MenuResource m;
    m.popups[0] = {
        {u"", 0, MF_SEPARATOR},
        {u"Import IPs", ID_IMPORT_IPS, MF_STRING},
        {u"Export IPs", ID_EXPORT_IPS, MF_STRING},
        {u"", 0, MF_SEPARATOR},
    };
    return m;
  }();
  return menu;
}

}  // namespace

CIDSCfgAS::CIDSCfgAS(const CONNECTINFO* pConnectInfo)
    : CIDSListNode(pConnectInfo, IDS_IP_ADDRESSES, IMG_RULES) {
  m_pMenu = &AddressSetMenu();
  m_menuStatusText = [](LONG) { return std::u16string(); };
}

// The span refers to a static array and so stays valid after the return.
std::span<const CIDSCfgAS::CommandEntry> CIDSCfgAS::CommandMap() {
  static const CommandEntry map[] = {
      {ID_EXPORT_IPS, &CIDSCfgAS::OnExportSet},
      {ID_IMPORT_IPS, &CIDSCfgAS::OnImportSet},
  };
  return map;
}

HRESULT CIDSCfgAS::QueryPagesFor(DATA_OBJECT_TYPES type) {
  return type == CCT_SCOPE || type == CCT_RESULT ? S_OK : S_FALSE;
}

HRESULT CIDSCfgAS::CreatePropertyPages(LPPROPERTYSHEETCALLBACK lpProvider, LONG_PTR handle, IUnknown*,
                                       DATA_OBJECT_TYPES type) {
  return CreatePropertyPages(lpProvider, handle, type, !isNotAdminMode());
}

HRESULT CIDSCfgAS::CreatePropertyPages(LPPROPERTYSHEETCALLBACK lpProvider, LONG_PTR handle,
                                       DATA_OBJECT_TYPES type, bool adminMode) {
  if (!lpProvider) return E_POINTER;
  // Just a selected result row has a sheet; the node itself gets E_NOTIMPL.
  if (type != CCT_RESULT || m_nCurrentRow < 0) return E_NOTIMPL;
  if (!m_pCAS) return E_UNEXPECTED;
  // Points to the description held by the records. The pages copy it, so edits do not show in the
  // list until they are stored.
  CASDef* def = nullptr;
  const HRESULT hr = m_pCAS->GetItemDescription(&def, m_nCurrentRow);
  if (FAILED(hr)) return hr;
  return AddAddressSetPages(lpProvider, handle, *def, m_pConnectInfo, adminMode);
}

// With an owner-data list no rows are inserted: the console is told a count and asks for each text
// when it draws it.
HRESULT CIDSCfgAS::GetResultViewType(LPOLESTR* ppViewType, LONG* pViewOptions) {
  if (!ppViewType || !pViewOptions) return E_POINTER;
  *ppViewType = nullptr;
  *pViewOptions = MMC_VIEW_OPTIONS_OWNERDATALIST | MMC_VIEW_OPTIONS_NOLISTVIEWS;
  return S_OK;
}

HRESULT CIDSCfgAS::PopulateColumns(IHeaderCtrl* pHeader) {
  if (!pHeader) return E_POINTER;
  HRESULT hr = pHeader->InsertColumn(0, u"Name", LVCFMT_LEFT, 120);
  if (SUCCEEDED(hr)) hr = pHeader->InsertColumn(1, u"Description", LVCFMT_LEFT, 160);
  if (SUCCEEDED(hr)) hr = pHeader->InsertColumn(2, u"IP Addresses", LVCFMT_LEFT, 600);
  return hr;
}

HRESULT CIDSCfgAS::GetChildColumnInfo(RESULTDATAITEM* pResultDataItem) {
  if (!pResultDataItem) return E_POINTER;
  if (!m_pCAS) return E_UNEXPECTED;
  return m_pCAS->GetItem(pResultDataItem);
}

// Uses m_pCAS untested, so callers check it first, as OnDelete and OnPropChange do.
HRESULT CIDSCfgAS::Refill(IConsole* pConsole) {
  CComPtr<IResultData> result = QueryResultData(pConsole);
  if (!result) return E_FAIL;
  return result->SetItemCount(static_cast<int>(m_pCAS->GetTotalRecords()), 0);
}

HRESULT CIDSCfgAS::OnShow(LPARAM selecting, LPARAM, IConsole* pConsole) {
  HRESULT hr = S_OK;
  if (selecting) {
    hr = m_admCfg.GetAdminConfig(m_pConnectInfo);
    // The records are kept when the node is shown again. They are given the address of m_admCfg,
    // which is declared before m_pCAS and so is destroyed after it.
    if (SUCCEEDED(hr) && !m_pCAS) m_pCAS = std::make_unique<CAS>(&m_admCfg);
    CComPtr<IHeaderCtrl> header;
    CComPtr<IResultData> result;
    if (SUCCEEDED(hr)) {
      header = QueryAs<IHeaderCtrl>(pConsole);
      result = QueryResultData(pConsole);
      if (!header || !result) hr = E_NOINTERFACE;
    }
    if (SUCCEEDED(hr)) {
      PopulateColumns(header);
      result->DeleteAllRsltItems();
      result->SetViewMode(MMCLV_VIEWSTYLE_REPORT);
      // Header clicks must not sort, since a row number is used as the position of a set.
      result->ModifyViewStyle(MMC_NOSORTHEADER, 0);
      hr = result->SetItemCount(static_cast<int>(m_pCAS->GetTotalRecords()), 0);
    }
    if (FAILED(hr))
      g_Logger.logEvent(ProLogger::eError, "IDSItemCfgAS: OnShow returned 0x%x",
                        static_cast<unsigned>(hr));
  }
  // Runs on showing, leaving and failure alike, so that no row number from an earlier list stays
  // in use.
  m_nCurrentRow = -1;
  return hr;
}

HRESULT CIDSCfgAS::OnSelect(BOOL bScope, BOOL bSelect, IConsole* pConsole) {
  if (!bSelect || !pConsole) return S_OK;
  CComPtr<IConsoleVerb> verb;
  if (FAILED(pConsole->QueryConsoleVerb(&verb)) || !verb) return E_FAIL;
  if (!bScope) {
    verb->SetVerbState(MMC_VERB_PROPERTIES, ENABLED, TRUE);
    // For a row, Delete stays visible without admin mode but is disabled; for the node both verbs
    // are hidden.
    verb->SetVerbState(MMC_VERB_DELETE, ENABLED, isNotAdminMode() ? FALSE : TRUE);
    verb->SetDefaultVerb(MMC_VERB_PROPERTIES);
  } else {
    verb->SetVerbState(MMC_VERB_PROPERTIES, HIDDEN, TRUE);
    verb->SetVerbState(MMC_VERB_DELETE, HIDDEN, TRUE);
  }
  return S_OK;
}

HRESULT CIDSCfgAS::OnDblClick(IConsole* pConsole) {
  // Without a current row the double-click was on the node's own entry, which is then opened.
  // S_FALSE leaves a row to the console's default verb, set to Properties in OnSelect.
  if (m_nCurrentRow < 0) return SelectOwnScopeItem(pConsole);
  return S_FALSE;
}

HRESULT CIDSCfgAS::OnDelete(IConsole* pConsole) {
  if (!AskYesNo(MainWindowOf(pConsole), IDS_ASK_DELETE_ADDRESS_SET)) return S_FALSE;
  if (m_nCurrentRow < 0) return E_NOTIMPL;
  if (!m_pCAS) return E_UNEXPECTED;
  CASDef* chosen = nullptr;
  HRESULT hr = m_pCAS->GetItemDescription(&chosen, m_nCurrentRow);
  if (FAILED(hr)) return hr;
  // Copied by value, because the next call re-reads the sets and the pointer should not be relied
  // on after it.
  const std::string id = chosen->id;
  // The service deletes by position: find where the chosen set stands now.
  m_pCAS->GetTotalRecords();
  // If row 3 was chosen and an earlier set has since gone, the id is found at 2 and 2 is deleted.
  // Using the old row would remove a different set.
  int position = -1;
  const auto& sets = m_pCAS->Sets();
  for (std::size_t i = 0; i < sets.size(); ++i)
    if (strcasecmp(sets[i].id.c_str(), id.c_str()) == 0) {
      position = static_cast<int>(i);
      break;
    }
  // A set that is already gone is no error: it is logged, and the list is refilled as after a
  // deletion.
  if (position >= 0) {
    hr = m_pCAS->DeleteItem(position);
    if (FAILED(hr)) return hr;
  } else {
    g_Logger.logEvent(ProLogger::eWarning, "IDSItemCfgAS: OnDelete: set \"%s\" is gone",
                      id.c_str());
  }
  return Refill(pConsole);
}

HRESULT CIDSCfgAS::OnPropChange(IConsole* pConsole, LPARAM) {
  if (!m_pCAS) return E_UNEXPECTED;
  if (!pConsole) return E_POINTER;
  const HRESULT hr = Refill(pConsole);
  if (FAILED(hr)) return hr;
  return S_OK;
}

}  // namespace Helpers_CfgAs
