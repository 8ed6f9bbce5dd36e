/*
 * Backs a virtual MMC list of training events and carries out the changes made from it. OnShow and
 * OnRefresh build m_cache; the list then takes its length from RowCount and its cells through
 * GetChildColumnInfo, while the rows stay in the cache. Handlers turn selected rows into vector
 * ids or addresses, ask the user, call the cache or m_admin, and reload through OnRefresh after
 * they reclassify or delete. m_nCurrentRow picks the row for single-row work and is -1 when there
 * is none. Changes go in before ResetEA is called, and a refused change skips that call.
 */
#include "console/IDSItemDB.h"

#include <cstdio>
#include <string>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "console/EventDialog.h"
#include "console/helpers.h"
#include "platform/base/text.h"
#include "platform/ui/controls.h"

using qm::ui::ControlKind;

namespace {

constexpr int kIdRetrainIcon = 225;
// What the status bar says when the retrain question is answered No.
constexpr const char* kClassUnchanged = "Not reclassified: the change was not confirmed.";
constexpr int kIdRetrainText = 1000;

// OnMenuCommand accepts just the range 101 to 104 and sends whatever has no case of its own to
// Classify, so a new command needs both a wider range and its own case.
constexpr LONG kClassifyTrusted = 101;
constexpr LONG kClassifyUntrusted = 102;
constexpr LONG kEventDetails = 103;
constexpr LONG kBlockAddress = 104;

using MenuEntry = ContextMenuEntry;  // a command 0 is a separator
// The singular and plural entries share a command: the handler reads the selection itself and does
// not need to know which caption was shown.
constexpr MenuEntry kTrusted = {u"Classify Event as Trusted", u"Set selected item as trusted event",
                                kClassifyTrusted};
constexpr MenuEntry kTrustedMany = {u"Classify Events as Trusted",
                                    u"Set selected items as trusted events", kClassifyTrusted};
constexpr MenuEntry kUntrusted = {u"Classify Event as UnTrusted",
                                  u"Set selected item as untrusted event", kClassifyUntrusted};
constexpr MenuEntry kUntrustedMany = {u"Classify Events as UnTrusted",
                                      u"Set selected items as untrusted events", kClassifyUntrusted};
constexpr MenuEntry kDetails = {u"Event Details", u"Event details information and management",
                                kEventDetails};
constexpr MenuEntry kBlock = {u"Add IP to Blocked List", u"Add Source IP to Bloked List", kBlockAddress};
constexpr MenuEntry kSeparator = {u"", u"", 0};

// The format must take an unsigned first and a string second, as in "0x%x %s"; the arguments are
// passed in that fixed order.
void logComError(const char* format, const _com_error& e) {
  g_Logger.logEvent(ProLogger::eError, format, static_cast<unsigned>(e.Error()),
                    qm::ComErrorText(e).c_str());
}

// Shows why the service refused a change.
void ShowErrorText(HWND owner, HRESULT hr) {
  console::ShowMessageBox(owner, qm::ComErrorText(_com_error(hr)), "Quillmarch NX",
                          MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

}  // namespace

// Yes is IDOK and No is IDCANCEL. Just OnOK is overridden, so No leaves both result flags as
// OnInitDialog cleared them.
const qm::ui::DialogTemplate kRetrainTemplate{
    150, "Ravelmoor", 248, 79,
    {
        {kIdRetrainIcon, ControlKind::Icon, "225", 0, 10, 10, 32, 32},
        {kIdRetrainText, ControlKind::Static, "Retrain Training Data for Behavioral Engine Now?", 0,
         50, 14, 190, 16},
        {IDS_RETRAIN_NOW, ControlKind::CheckBox, "Retrain Metabase Now",
         BS_AUTOCHECKBOX | WS_TABSTOP, 50, 36, 190, 12},
        {IDOK, ControlKind::PushButton, "Yes", BS_DEFPUSHBUTTON | WS_TABSTOP, 70, 58, 50, 14},
        {IDCANCEL, ControlKind::PushButton, "No", WS_TABSTOP, 128, 58, 50, 14},
    }};

CRetrainDalog::CRetrainDalog(HWND owner) : Dialog(kRetrainTemplate, owner) {}

BOOL CRetrainDalog::OnInitDialog() {
  SetText("Quillmarch NX");
  // The box starts checked, so a plain Yes asks for the retrain as well; the user has to clear it
  // to change the class alone.
  Item<qm::ui::Button>(IDS_RETRAIN_NOW)->SetCheck(BST_CHECKED);
  // Cleared on opening, so that a second DoModal on the same object cannot report the answer of
  // the first.
  m_bConfirmed = m_bRetrainNow = false;
  return TRUE;
}

void CRetrainDalog::OnOK() {
  m_bConfirmed = true;
  // The box is read before EndDialog closes the window; callers look at the two flags after
  // DoModal instead of at its return value.
  m_bRetrainNow = Item<qm::ui::Button>(IDS_RETRAIN_NOW)->GetCheck() == BST_CHECKED;
  EndDialog(IDOK);
}

// ---- the node ---------------------------------------------------------------

CIDSItemDB::CIDSItemDB(const CONNECTINFO* pConnectInfo)
    : CIDSListNode(pConnectInfo, IDS_TRAINING_DATA, IMG_TRAINING_DATA) {}

CIDSItemDB::~CIDSItemDB() = default;

// S_FALSE with a null view type keeps the console's standard list. OWNERDATALIST makes it virtual:
// it is told a row count and asks for cells as it draws them.
HRESULT CIDSItemDB::GetResultViewType(LPOLESTR* ppViewType, LONG* pViewOptions) {
  if (!ppViewType || !pViewOptions) return E_POINTER;
  *ppViewType = nullptr;
  *pViewOptions = MMC_VIEW_OPTIONS_OWNERDATALIST | MMC_VIEW_OPTIONS_MULTISELECT |
                  MMC_VIEW_OPTIONS_NOLISTVIEWS;
  return S_FALSE;
}

HRESULT CIDSItemDB::QueryPagesFor(DATA_OBJECT_TYPES type) {
  return type == CCT_SCOPE || type == CCT_RESULT ? S_OK : S_FALSE;
}

// Without a cache the count is 0, so SetItemCount and the status text can be used after a failed
// load.
int CIDSItemDB::RowCount() const {
  return m_cache ? static_cast<int>(m_cache->GetTotalRecords()) : 0;
}

// Replaces the cache and opens it. If the constructor throws, m_cache stays null; if OpenDb fails,
// the new object stays in place. Callers therefore have to look at the result and not just at the
// pointer.
HRESULT CIDSItemDB::InitCache() {
  try {
    m_cache.reset();
    m_cache = std::make_unique<CTrainingDbCacheSorted>(m_pConnectInfo);
    return m_cache->OpenDb();
  } catch (const _com_error& e) {
    logComError("CIDSItemDB::InitCache: error 0x%x %s", e);
    return e.Error();
  }
}

HRESULT CIDSItemDB::SetStatus(IConsole* pConsole, IResultData* pResultData) {
  if (!pConsole || !pResultData) {
    g_Logger.logEvent(ProLogger::eError, "CIDSItemDB::SetStatus: no console");
    return E_POINTER;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%d Events", RowCount());
  // Kept in a named, writable string because both text calls take a non-const pointer into it.
  std::u16string wide = qm::Utf8ToUtf16(text);
  pResultData->SetDescBarText(wide.data());
  CComPtr<IConsole2> console2 = QueryAs<IConsole2>(pConsole);
  return console2 ? console2->SetStatusText(wide.data()) : E_NOINTERFACE;
}

// Drops the old cache on selecting and on leaving alike; leaving does nothing more than that and
// clearing the current row. Selecting loads the admin settings, opens the cache, adds the columns
// and sets the row count last, since the list may ask for cells as soon as it knows its length.
HRESULT CIDSItemDB::OnShow(LPARAM selecting, LPARAM, IConsole* pConsole) {
  HRESULT hr = S_OK;
  m_cache.reset();
  try {
    if (selecting) {
      m_admin.GetAdminConfig(m_pConnectInfo);
      hr = InitCache();
      CComPtr<IHeaderCtrl> header = QueryAs<IHeaderCtrl>(pConsole);
      CComPtr<IResultData> result = QueryResultData(pConsole);
      if (SUCCEEDED(hr) && m_cache && header) hr = m_cache->PopulateColumns(header);
      if (result) {
        result->DeleteAllRsltItems();
        // The second argument names styles to remove: with them gone, several rows can be selected
        // and a click on a header can sort.
        result->ModifyViewStyle(0, MMC_SINGLESEL | MMC_NOSORTHEADER);
        const HRESULT count = result->SetItemCount(RowCount(), 0);
        // The first failure wins: the result of the count is used when the earlier steps
        // succeeded, so it does not hide an error from opening the cache.
        if (SUCCEEDED(hr)) hr = count;
        SetStatus(pConsole, result);
      }
    }
  } catch (const _com_error& e) {
    logComError("error CIDSItemDB::OnShow: error 0x%x %s", e);
    hr = e.Error();
  } catch (...) {
    g_Logger.logEvent(ProLogger::eError, "error CIDSItemDB::OnShow");
    hr = 1;
  }
  // An index from the previous list means nothing in the new one; -1 makes the single-row commands
  // refuse until a row is current again.
  m_nCurrentRow = -1;
  return hr;
}

// Reloads the data but leaves the columns alone, because the header outlives the cache. This runs
// after changes too, so pointers or row indexes taken from the old cache must not be used after
// it.
HRESULT CIDSItemDB::OnRefresh(IConsole* pConsole) {
  try {
    if (const HRESULT hr = InitCache(); FAILED(hr)) return hr;
    if (CComPtr<IResultData> result = QueryResultData(pConsole)) {
      // Option 0 lets the list repaint its rows even when the count is the same, which is what
      // makes a changed class visible.
      const HRESULT hr = result->SetItemCount(RowCount(), 0);
      SetStatus(pConsole, result);
      return hr;
    }
    return S_OK;
  } catch (const _com_error& e) {
    logComError("error CIDSItemDB::OnRefresh: error 0x%x %s", e);
    return e.Error();
  } catch (...) {
    g_Logger.logEvent(ProLogger::eError, "error CIDSItemDB::OnRefresh");
    return 1;
  }
}

// Sets the standard verbs when something becomes selected. The node itself hides Properties and
// Delete, a row enables Delete, and both get Refresh. If the verb interface cannot be had, the
// verbs are left alone and the selection still succeeds.
HRESULT CIDSItemDB::OnSelect(BOOL bScope, BOOL bSelect, IConsole* pConsole) {
  if (!bSelect || !pConsole) return S_OK;
  CComPtr<IConsoleVerb> verb;
  if (FAILED(pConsole->QueryConsoleVerb(&verb)) || !verb) return S_OK;
  if (bScope) {
    verb->SetVerbState(MMC_VERB_PROPERTIES, HIDDEN, TRUE);
    verb->SetVerbState(MMC_VERB_DELETE, HIDDEN, TRUE);
  } else {
    verb->SetVerbState(MMC_VERB_DELETE, ENABLED, TRUE);
  }
  verb->SetVerbState(MMC_VERB_REFRESH, ENABLED, TRUE);
  return S_OK;
}

HRESULT CIDSItemDB::OnDblClick(IConsole* pConsole) {
  // With no current row the double-click is taken as one on the node and moves the console to it.
  if (m_nCurrentRow < 0) return SelectOwnScopeItem(pConsole);
  OnMenuCommand(pConsole, kEventDetails);
  return S_OK;
}

HRESULT CIDSItemDB::GetChildColumnInfo(RESULTDATAITEM* pResultDataItem) {
  check_NE_error(pResultDataItem != nullptr, E_POINTER);
  check_NE_error(m_cache != nullptr, E_UNEXPECTED);
  return m_cache->GetItem(pResultDataItem);
}

HRESULT CIDSItemDB::CacheHint(int nStartIndex, int nEndIndex) {
  check_NE_error(m_cache != nullptr, E_UNEXPECTED);
  return m_cache->CacheHint(nStartIndex, nEndIndex);
}

// Sorting is left to the cache, and afterwards an index can name a different event; only the
// vector id keeps pointing to the same one.
HRESULT CIDSItemDB::SortItems(int nColumn, DWORD dwSortOptions, LPARAM lUserParam) {
  check_NE_error(m_cache != nullptr, E_UNEXPECTED);
  return m_cache->SortItems(nColumn, static_cast<int>(dwSortOptions), static_cast<long>(lUserParam));
}

// Unpacks the class from bit 31 and the id from the rest. For example 0x80000005 sets vector 5 to
// class 1, and 0x00000005 sets it to class 0.
HRESULT CIDSItemDB::ChangeEvent(std::uint32_t packed) {
  check_NE_error(m_cache != nullptr, E_UNEXPECTED);
  return m_cache->Reclassify(static_cast<std::int32_t>(packed & ~kUntrustedBit),
                             (packed & kUntrustedBit) ? 1 : 0);
}

std::vector<int> CIDSItemDB::SelectedRows(IConsole* pConsole) { return SelectedResultRows(pConsole); }

// Offers the classes a row does not have yet: class 0 can become untrusted, class 1 can become
// trusted or have its source blocked. For another class, or a mixed selection, both directions are
// offered and blocking is not.
HRESULT CIDSItemDB::OnAddMenuItems(LPCONTEXTMENUCALLBACK pCallback, LONG* pInsertionAllowed,
                                   bool multiSelect, IConsole* pConsole) {
  if (!pCallback || !pInsertionAllowed) return E_POINTER;
  if (*pInsertionAllowed == 0) return S_OK;
  check_NE_error(m_cache != nullptr, E_UNEXPECTED);
  std::vector<MenuEntry> entries;
  try {
    if (!multiSelect) {
      check_NE_error(m_nCurrentRow >= 0, E_UNEXPECTED);
      switch (m_cache->GetItemClassFromIndex(m_nCurrentRow)) {
        case 0: entries = {kDetails, kUntrusted}; break;
        case 1: entries = {kDetails, kTrusted, kSeparator, kBlock}; break;
        default: entries = {kTrustedMany, kUntrustedMany}; break;
      }
    } else {
      // Both flags start true and each row can only clear them. Classes 0, 0, 1 clear all1 at the
      // first row and all0 at the third, which leads to the mixed menu.
      bool all0 = true, all1 = true;
      for (int row : SelectedRows(pConsole)) {
        const std::int32_t c = m_cache->GetItemClassFromIndex(row);
        all0 = all0 && c == 0;
        all1 = all1 && c == 1;
      }
      if (all0) entries = {kUntrusted};
      else if (all1) entries = {kTrusted, kSeparator, kBlock};
      else entries = {kTrustedMany, kUntrustedMany};
    }
  } catch (const _com_error& e) {
    logComError("CIDSItemDB::OnAddMenuItems: error 0x%x %s", e);
    return e.Error();
  }
  return AddContextMenuEntries(pCallback, entries, CCM_INSERTIONPOINTID_PRIMARY_TOP);
}

void CIDSItemDB::AfterChange(IConsole* pConsole, bool retrain) {
  // The reset needs both the user's wish and mode 1; the reload below happens in either case, so
  // the new classes show.
  if (retrain && m_admin.GetMode() == 1) m_admin.ResetEA(1);
  OnRefresh(pConsole);
}

HRESULT CIDSItemDB::Classify(IConsole* pConsole, std::int32_t newClass) {
  check_NE_error(m_cache != nullptr, E_UNEXPECTED);
  std::vector<std::int32_t> ids;
  // The ids are taken before the prompt and the first change, so the loop below does not depend on
  // rows keeping their positions.
  for (int row : SelectedRows(pConsole)) ids.push_back(m_cache->GetItemIDFromIndex(row));
  CRetrainDalog prompt(MainWindowOf(pConsole));
  prompt.DoModal();
  if (!prompt.m_bConfirmed) {
    // No: the question confirms the change; nothing was reclassified.
    SetConsoleStatus(pConsole, kClassUnchanged);
    return S_OK;
  }
  HRESULT failed = S_OK;
  // One refusal does not stop the rest. With ids 4, 7 and 9 and 7 refused, 4 and 9 are still
  // changed, and the error of 7 is what gets shown and returned.
  for (std::int32_t id : ids) {
    const HRESULT hr = m_cache->Reclassify(id, newClass);
    if (FAILED(hr) && SUCCEEDED(failed)) failed = hr;
  }
  if (FAILED(failed)) {
    // The list shows the real state; no retrain after a refused change.
    OnRefresh(pConsole);
    ShowErrorText(MainWindowOf(pConsole), failed);
    return failed;
  }
  AfterChange(pConsole, prompt.m_bRetrainNow);
  return S_OK;
}

HRESULT CIDSItemDB::OnMenuCommand(IConsole* pConsole, LONG command) {
  // Keeps foreign command numbers away from the default case, which would otherwise treat them as
  // a reclassification to class 1.
  if (command <= 100 || command >= 105) return S_OK;
  try {
    switch (command) {
      case kEventDetails:
        return ShowEventDialog(pConsole);
      case kBlockAddress: {
        check_NE_error(m_cache != nullptr, E_UNEXPECTED);
        std::vector<std::uint32_t> addresses;
        // Two rows with the same source add its address twice; this loop does not drop repeats.
        for (int row : SelectedRows(pConsole))
          addresses.push_back(m_cache->GetItemClientHostFromIndex(row));
        if (!ConfirmBlocking(MainWindowOf(pConsole), addresses)) return S_OK;
        const HRESULT hr = m_admin.AddToBlocked(addresses, 0, 0);
        if (FAILED(hr)) {
          ShowErrorText(MainWindowOf(pConsole), hr);
          return hr;
        }
        SayBlocked(pConsole, addresses.size());
        return S_OK;
      }
      default:
        // Just 101 and 102 get here, so "not trusted" can only mean kClassifyUntrusted.
        return Classify(pConsole, command == kClassifyTrusted ? 0 : 1);
    }
  } catch (const _com_error& e) {
    logComError("CIDSItemDB::OnMenuCommand: error 0x%x %s", e);
    return e.Error();
  }
}

// Shows the current row and applies what was changed in the dialog. The dialog only records the
// change; it is sent by ChangeEvent once the retrain question has been answered Yes.
HRESULT CIDSItemDB::ShowEventDialog(IConsole* pConsole) {
  check_NE_error(m_nCurrentRow >= 0 && m_cache != nullptr, E_UNEXPECTED);
  auto record = std::make_unique<TrainingEvent::POST_EVENT_M>();
  if (const HRESULT hr = m_cache->Properties(m_nCurrentRow, record.get()); FAILED(hr)) {
    g_Logger.logEvent(ProLogger::eError, "CIDSItemDB::ShowEventDialog: error 0x%x", static_cast<unsigned>(hr));
    return hr;
  }
  const HWND owner = MainWindowOf(pConsole);
  // The dialog takes over the record but only borrows m_admin, which outlives it as a member of
  // this node.
  CEventDialog dialog(&m_admin, 0, std::move(record), false, owner);
  dialog.DoModal();
  if (!dialog.IsChanged()) return S_OK;
  CRetrainDalog prompt(owner);
  prompt.DoModal();
  if (!prompt.m_bConfirmed) {
    SetConsoleStatus(pConsole, kClassUnchanged);
    return S_OK;
  }
  if (const HRESULT hr = ChangeEvent(dialog.GetChange()); FAILED(hr)) {
    // The list shows the real state; no retrain after a refused change.
    OnRefresh(pConsole);
    ShowErrorText(owner, hr);
    return hr;
  }
  // Without a console there is no list to reload; the change itself has already been made.
  if (pConsole) AfterChange(pConsole, prompt.m_bRetrainNow);
  return S_OK;
}

// Asks first, then checks its preconditions; a No ends with S_FALSE and nothing deleted. The value
// returned at the end is that of SetItemCount, not that of the reload.
HRESULT CIDSItemDB::OnDelete(IConsole* pConsole) {
  if (!AskYesNo(MainWindowOf(pConsole), IDS_ASK_DELETE_RECORD)) {
    check_NE_error(false, S_FALSE);
  }
  check_NE_error(pConsole != nullptr, E_POINTER);
  check_NE_error(m_nCurrentRow >= 0, E_NOTIMPL);
  check_NE_error(m_cache != nullptr, E_UNEXPECTED);
  if (const HRESULT hr = m_cache->DeleteItem(m_nCurrentRow); FAILED(hr)) {
    g_Logger.logEvent(ProLogger::eError, "CIDSItemDB::OnDelete: error 0x%x", static_cast<unsigned>(hr));
    // The reload comes before the message box, so the list behind the box already shows what is
    // really stored.
    OnRefresh(pConsole);
    ShowErrorText(MainWindowOf(pConsole), hr);
    return hr;
  }
  CComPtr<IResultData> result = QueryResultData(pConsole);
  const HRESULT hr = result ? result->SetItemCount(RowCount(), 0) : E_NOINTERFACE;
  SetStatus(pConsole, result);
  // A deletion resets without the question and the mode test that AfterChange depends on.
  m_admin.ResetEA(1);
  OnRefresh(pConsole);
  return hr;
}

HRESULT CIDSItemDB::DeleteItems(IConsole* pConsole) {
  if (!AskYesNo(MainWindowOf(pConsole), IDS_ASK_DELETE_RECORDS)) {
    check_NE_error(false, S_FALSE);
  }
  check_NE_error(pConsole != nullptr, E_POINTER);
  check_NE_error(m_cache != nullptr, E_UNEXPECTED);
  try {
    std::vector<std::int32_t> ids;
    // Rows are turned into ids before anything is deleted. By index, deleting row 2 would move the
    // old row 3 to position 2, and the next deletion would hit the wrong event.
    for (int row : SelectedRows(pConsole)) ids.push_back(m_cache->GetItemIDFromIndex(row));
    HRESULT failed = S_OK;
    for (std::int32_t id : ids) {
      const HRESULT hr = m_cache->DeleteVectorID(id);
      // Keeps the first error and goes on, so one refused row does not hold back the others.
      if (FAILED(hr) && SUCCEEDED(failed)) failed = hr;
    }
    CComPtr<IResultData> result = QueryResultData(pConsole);
    const HRESULT hr = result ? result->SetItemCount(RowCount(), 0) : E_NOINTERFACE;
    SetStatus(pConsole, result);
    SelectOwnScopeItem(pConsole);
    if (FAILED(failed)) {
      OnRefresh(pConsole);
      ShowErrorText(MainWindowOf(pConsole), failed);
      return failed;
    }
    // Reached only when all deletions succeeded; a partial failure has already returned after
    // reloading the list.
    m_admin.ResetEA(1);
    OnRefresh(pConsole);
    return hr;
  } catch (const _com_error& e) {
    logComError("CIDSItemDB::DeleteItems: error 0x%x %s", e);
    return e.Error();
  }
}

// The parameter is a packed change as ChangeEvent reads it. The change is stored first and the
// restart is asked for afterwards, so answering No does not undo it.
HRESULT CIDSItemDB::OnPropChange(IConsole* pConsole, LPARAM param) {
  if (FAILED(ChangeEvent(static_cast<std::uint32_t>(param)))) return S_OK;
  if (!pConsole || !MainWindowOf(pConsole)) return S_OK;
  // The question appears only in mode 1, the same condition under which AfterChange resets.
  if (m_admin.GetMode() == 1 &&
      console::ShowMessageBox(MainWindowOf(pConsole),
                              "Do you want to apply changes and restart Quillmarch NX service?",
                              "Quillmarch NX", MB_YESNO | MB_ICONQUESTION) == IDYES) {
    m_admin.ResetEA(1);
    OnRefresh(pConsole);
  }
  return S_OK;
}
