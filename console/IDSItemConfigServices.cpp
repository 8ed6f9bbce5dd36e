/*
 * Shows one row with a service's state and writes back the settings, blocking and mode that its
 * property pages change. RefreshState copies the server's answers into members, and the console's
 * cell requests read only those members, so a redraw never calls the server. While a node is shown
 * it is the single target of a process-wide timer, whose ticks repeat the status part of that
 * reading. OnPropChange goes the other way: it writes the settings, then the blocking actions,
 * then the mode, and stops at the first failure. Reading never starts a stopped service; that is
 * left to the menu command.
 */
#include "console/IDSItemConfigServices.h"

#include <chrono>
#include <vector>

#include "Common/admin/attempt_policy.h"
#include "Common/foundation/ProLogger.h"
#include "Common/foundation/util.h"
#include "console/helpers.h"
#include "console/resource.h"
#include "console/resources.h"
#include "console/services/ServicePages.h"
#include "platform/base/text.h"
#include "platform/com/rpc/activation.h"
#include "platform/registry/registry.h"
#include "platform/ui/message_loop.h"
#include "platform/ui/window.h"

namespace {

constexpr const char* kConfigurationKey = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";
constexpr UINT kDefaultIntervalSeconds = 15;
constexpr UINT kMaxIntervalSeconds = 3600;

// The refresh timer serves one node of the process: the Services list shown
// last. Everything here runs on the GUI thread.
struct RefreshTarget {
  CIDSItemConfigServices* node = nullptr;
  CComPtr<IConsole> console;
  qm::ui::TimerToken timer = 0;
  qm::ui::MessageLoop* loop = nullptr;
};

RefreshTarget& Target() {
  static RefreshTarget target;
  return target;
}

// The timer is stopped only on the loop that started it, and only while that loop is the current
// one. Otherwise the stored pointer is just compared and dropped, never dereferenced.
void StopRefreshTimer() {
  RefreshTarget& t = Target();
  if (t.timer && t.loop && t.loop == qm::ui::CurrentMessageLoop()) t.loop->StopTimer(t.timer);
  t.timer = 0;
  t.loop = nullptr;
}

void StartRefreshTimer(UINT seconds) {
  // Stopping the earlier timer first keeps at most one running, however often nodes are shown.
  StopRefreshTimer();
  qm::ui::MessageLoop* loop = qm::ui::CurrentMessageLoop();
  if (!loop) {
    g_Logger.logEvent(ProLogger::eWarning,
                      "CIDSItemConfigServices::OnShow warning - no message loop, no refresh timer");
    return;
  }
  RefreshTarget& t = Target();
  t.loop = loop;
  t.timer = loop->StartTimer(std::chrono::seconds(seconds),
                             [] { CIDSItemConfigServices::ServicesRefreshTimerProc(); });
}

}  // namespace

const char* ServiceStatusText(std::int32_t status) {
  switch (status) {
    case 1: return "Down";
    case 2: return "Running";
    default: return "Unknown";
  }
}

// The inactive flag counts only in mode 1: mode 2 gives "Training" whatever the flag holds, and
// mode 0, which RefreshState leaves after a failed reading, gives "Unknown".
const char* SecurityModeText(std::int32_t mode, std::int32_t inactive) {
  if (mode == 2) return "Training";
  if (mode == 1) return inactive ? "Monitoring - Inactive" : "Monitoring - Active";
  return "Unknown";
}

// Zero alone means on, so RefreshState stores 1 when it has no answer from the server.
const char* FirewallStatusText(std::int32_t pfStatus) { return pfStatus == 0 ? "On" : "Off"; }

std::string AlertLogStatusText(const CIDSAdminConfig::SALDBStatus& status) {
  // Fullness outranks the count. A log that is not full, with 120 rows and a limit of 5000, gives
  // "OK (120 of 5000)".
  if (status.full) return "Full - new alerts not saved";
  if (status.rows < 0) return "Unknown";
  return "OK (" + std::to_string(status.rows) + " of " + std::to_string(status.limit) + ")";
}

CIDSItemConfigServices::CIDSItemConfigServices(const CONNECTINFO* pConnectInfo)
    : CIDSListNode(pConnectInfo, IDS_SERVICES, IMG_SERVICES) {}

CIDSItemConfigServices::~CIDSItemConfigServices() {
  // If another node has become the target, its console and timer must stay; if it is this one, a
  // later tick would call into a destroyed object.
  if (Target().node == this) {
    Target().node = nullptr;
    Target().console.Release();
    StopRefreshTimer();
  }
}

CIDSItemConfigServices* CIDSItemConfigServices::ShownNode() { return Target().node; }

UINT CIDSItemConfigServices::RefreshIntervalSeconds() {
  HKEY key = nullptr;
  DWORD value = 0;
  bool read = false;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kConfigurationKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD type = 0;
    DWORD size = sizeof value;
    read = RegQueryValueEx(key, "UpdateInterval", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                           &size) == ERROR_SUCCESS &&
           type == REG_DWORD && size == sizeof value;
    RegCloseKey(key);
  }
  // A value counts only if it was read as a full-size REG_DWORD. For example, 0 gives 15, 30 stays
  // 30 and 7200 becomes 3600.
  if (!read || value < 1) return kDefaultIntervalSeconds;
  return value > kMaxIntervalSeconds ? kMaxIntervalSeconds : static_cast<UINT>(value);
}

void CIDSItemConfigServices::ServicesRefreshTimerProc() {
  RefreshTarget& t = Target();
  if (t.node && t.console) t.node->OnRefresh(t.console);
}

HRESULT CIDSItemConfigServices::Connect() {
  // A connected client is reused: it reconnects by itself when the server
  // went away, and an unreachable server costs one bounded connect.
  if (m_client.IsConnected()) return S_OK;
  return m_client.GetAdminConfig(m_pConnectInfo);
}

void CIDSItemConfigServices::RefreshState(bool statusOnly) {
  // Looking at the state never brings back a service its administrator
  // stopped: neither the connect nor the client's reconnect starts it.
  qm::com::rpc::NoServerStart onlyLooking;
  // Mode and status start from "Unknown", so an early return below cannot leave the previous
  // reading's values on show.
  m_mode = 0;
  m_serviceStatus = 0;
  m_alertLog = CIDSAdminConfig::SALDBStatus{};
  m_stopped = false;
  const HRESULT connected = Connect();
  // Serves both a failed connect and a first call that fails on a client still marked as
  // connected, as when the service stopped since the last reading. Status 1 shows as "Down" and
  // blocking 1 as "Off".
  auto notRunning = [this] {
    // The client's defaults would read as the server's state.
    m_stopped = true;
    m_serviceStatus = 1;
    m_mode = 0;
    m_pfStatus = 1;
    m_pfText.clear();
  };
  if (!m_client.IsConnected()) {
    if (connected == RPC_S_SERVER_UNAVAILABLE_HR) {
      notRunning();
      return;
    }
    // Nothing can be said of an unreachable server.
    m_pfStatus = 1;
    m_pfText.clear();
    return;
  }
  // Cleared so that LastError below speaks for GetMode alone; an older failure could otherwise
  // pass for a stopped service.
  m_client.ResetLastError();
  m_mode = m_client.GetMode();
  if (m_client.LastError() == RPC_S_SERVER_UNAVAILABLE_HR) {
    notRunning();
    return;
  }
  // With mode 0 the status is not asked and stays "Unknown". Otherwise the server's 4 is kept as 2
  // ("Running") and its 1 as 1 ("Down"); other values leave 0.
  if (m_mode != 0) {
    const std::int32_t status = m_client.GetStatus();
    if (status == 4) m_serviceStatus = 2;
    else if (status == 1) m_serviceStatus = 1;
  }
  m_pfStatus = m_client.GetPFStatus();
  m_client.GetPFStatus(m_pfText);
  m_client.GetSALDBStatus(m_alertLog);
  // A timer tick ends here: the fields below are the ones the pages edit, and reading them on each
  // tick would overwrite edits not yet written.
  if (statusOnly) return;
  m_client.GetManagementMachine(m_managementMachine);
  m_client.GetNotificationMachine(m_notificationMachine);
  m_inactive = m_client.GetProtect() ? 0 : 1;
  m_engine = m_client.GetRMEngineMode();
  m_owaMode = m_client.GetOWAMode();
  m_engineFilter = m_client.GetEngineFilter();
  m_untrustedThreshold = m_client.GetEngineThresholdUntrusted();
  m_trustedThreshold = m_client.GetEngineThresholdTrusted();
  m_enginePercentage = m_client.GetEnginePercentage();
}

HRESULT CIDSItemConfigServices::ApplyBlockingMode(std::int32_t mode) {
  if (!m_policy) m_policy = std::make_unique<Policy::CPolicyManager>(m_pConnectInfo);
  // The direction the server is in, before anything of it changes.
  const bool wasNoBlocking = attempt_policy::StoredNoBlocking(m_client);
  // Training means no blocking and leaves Protect as it is. In mode 1 with m_inactive at 1,
  // Protect is written as 0 and the attempt policy goes to no blocking; with m_inactive at 0,
  // Protect is 1 and blocking applies.
  if (mode == 2) return m_policy->SwitchAttemptPolicy(wasNoBlocking, true);
  if (!m_client.SetProtect(m_inactive ? 0 : 1)) return E_FAIL;
  return m_policy->SwitchAttemptPolicy(wasNoBlocking, m_inactive != 0);
}

HRESULT CIDSItemConfigServices::ChangeMode(std::int32_t mode) {
  // Stored before the write, so after a failure m_mode can differ from the server's until
  // RefreshState reads it again, as OnPropChange makes it do.
  m_mode = mode;
  if (!m_client.SetMode(mode)) return E_FAIL;
  return m_client.ChangeEAMode(mode, 1);
}

HRESULT CIDSItemConfigServices::ApplyTrainingData() {
  Connect();
  RefreshState(false);
  m_client.SetManagementMachine(m_managementMachine);
  m_client.SetNotificationMachine(m_notificationMachine);
  // A failed reading leaves mode 0, so the switch is requested only when the server has just
  // answered with monitoring.
  if (m_mode == 1) ChangeMode(1);
  RefreshState(false);
  return S_OK;
}

HRESULT CIDSItemConfigServices::GetResultViewType(LPOLESTR* ppViewType, LONG* pViewOptions) {
  if (!ppViewType || !pViewOptions) return E_POINTER;
  *ppViewType = nullptr;
  *pViewOptions = MMC_VIEW_OPTIONS_NOLISTVIEWS | MMC_VIEW_OPTIONS_OWNERDATALIST;
  return S_OK;
}

HRESULT CIDSItemConfigServices::PopulateColumns(IHeaderCtrl* pHeader) {
  if (!pHeader) return E_POINTER;
  struct Column {
    const char16_t* title;
    int width;
  };
  // Least widths: the console widens a column to its title and its rows.
  // Together they fit the list of the console's window as it first opens,
  // the longest state of the alert log included.
  static constexpr Column kColumns[] = {
      {u"Service", 100},           {u"Status", 70}, {u"Security Mode", 100},
      {u"Network IP Blocking", 120}, {u"Security Alert Log", 160}};
  int index = 0;
  for (const Column& c : kColumns) {
    const HRESULT hr = pHeader->InsertColumn(index++, c.title, LVCFMT_LEFT, c.width);
    if (FAILED(hr)) {
      g_Logger.logEvent(ProLogger::eError,
                        "CIDSItemConfigServices::PopulateColumns InsertColumn error 0x%x",
                        static_cast<unsigned>(hr));
      return hr;
    }
  }
  return S_OK;
}

HRESULT CIDSItemConfigServices::OnShow(LPARAM selecting, LPARAM, IConsole* pConsole) {
  RefreshTarget& t = Target();
  if (!selecting) {
    // Another node may have taken over the target by now; its timer must then keep running.
    if (t.node == this) {
      t.node = nullptr;
      t.console.Release();
      StopRefreshTimer();
    }
    m_currentRow = -1;
    return S_OK;
  }
  t.node = this;
  t.console = pConsole;
  StartRefreshTimer(RefreshIntervalSeconds());

  // A full reading: the pages opened from this list need the settings, and the cells need the
  // state as soon as the row count is set.
  RefreshState(false);

  CComPtr<IHeaderCtrl> header = QueryAs<IHeaderCtrl>(pConsole);
  CComPtr<IResultData> result = QueryResultData(pConsole);
  if (!header || !result) {
    g_Logger.logEvent(ProLogger::eError, "CIDSItemConfigServices::OnShow no header or result pane");
    return E_NOINTERFACE;
  }
  HRESULT hr = PopulateColumns(header);
  if (SUCCEEDED(hr)) hr = result->DeleteAllRsltItems();
  if (SUCCEEDED(hr)) {
    result->SetViewMode(MMCLV_VIEWSTYLE_REPORT);
    hr = result->ModifyViewStyle(MMC_NOSORTHEADER, 0);
  }
  if (SUCCEEDED(hr)) hr = result->SetItemCount(1, 0);
  if (FAILED(hr)) {
    g_Logger.logEvent(ProLogger::eError, "CIDSItemConfigServices::OnShow error 0x%x",
                      static_cast<unsigned>(hr));
    return hr;
  }
  m_currentRow = -1;
  return S_OK;
}

HRESULT CIDSItemConfigServices::OnRefresh(IConsole* pConsole) {
  // A tick that arrives while a refresh still waits for the server is
  // skipped.
  if (m_refreshing) return S_OK;
  m_refreshing = true;
  RefreshState(true);
  m_refreshing = false;
  CComPtr<IResultData> result = QueryResultData(pConsole);
  if (!result) {
    g_Logger.logEvent(ProLogger::eError, "CIDSItemConfigServices::OnRefresh no result pane");
    return E_NOINTERFACE;
  }
  result->UpdateItem(0);
  return S_OK;
}

HRESULT CIDSItemConfigServices::OnPropChange(IConsole* pConsole, LPARAM param) {
  if (param != 5 && param != 6) {
    g_Logger.logEvent(ProLogger::eWarning,
                      "*CIDSItemConfigServices::OnPropChange warning - warning lParam value, %x",
                      static_cast<unsigned>(param));
    return S_OK;
  }
  // A parameter of 5 asks for monitoring (mode 1) and 6 for training (mode 2).
  const std::int32_t mode = param == 5 ? 1 : 2;
  HRESULT hr = Connect();
  const char* step = "GetAdminConfig";
  // Takes a setter's bool or its HRESULT, keeps the first failure with its step name and turns a
  // plain false into E_FAIL. The SUCCEEDED tests around the calls below are still needed: the
  // setter is an argument, so it would run before this lambda could skip it.
  auto write = [&](const char* name, bool ok, HRESULT code = E_FAIL) {
    if (FAILED(hr)) return;
    if (!ok || FAILED(code)) {
      hr = FAILED(code) ? code : E_FAIL;
      step = name;
    }
  };
  if (SUCCEEDED(hr)) {
    write("SetManagementMachine", true, m_client.SetManagementMachine(m_managementMachine));
    if (SUCCEEDED(hr))
      write("SetNotificationMachine", true, m_client.SetNotificationMachine(m_notificationMachine));
    if (SUCCEEDED(hr)) write("SetRMEngineMode", m_client.SetRMEngineMode(m_engine), S_OK);
    if (SUCCEEDED(hr) && m_owaMode != -1)
      write("SetOWAMode", m_client.SetOWAMode(m_owaMode), S_OK);
    if (SUCCEEDED(hr)) write("SetEngineFilter", true, m_client.SetEngineFilter(m_engineFilter));
    if (SUCCEEDED(hr))
      write("SetEngineThresholdUntrusted",
            m_client.SetEngineThresholdUntrusted(m_untrustedThreshold), S_OK);
    if (SUCCEEDED(hr))
      write("SetEngineThresholdTrusted", m_client.SetEngineThresholdTrusted(m_trustedThreshold),
            S_OK);
    if (SUCCEEDED(hr))
      write("SetEnginePercentage", m_client.SetEnginePercentage(m_enginePercentage), S_OK);
  }
  if (SUCCEEDED(hr)) {
    // Settings and blocking are written before the mode, because the mode switch makes the engine
    // read again; switching first would let it pick up the old values.
    const HRESULT blocking = ApplyBlockingMode(mode);
    if (FAILED(blocking)) {
      hr = blocking;
      step = "ApplyBlockingMode";
    }
  }
  if (SUCCEEDED(hr)) {
    const HRESULT changed = ChangeMode(mode);
    if (FAILED(changed)) {
      hr = changed;
      step = "ChangeMode";
    }
  }
  if (FAILED(hr)) {
    ShowStepFailure(MainWindowOf(pConsole), "CIDSItemConfigServices::OnPropChange", step, hr);
    // ChangeMode may have stored a mode the server refused, so the real one is read back. The
    // reading is status only, which keeps the entered settings in their fields.
    RefreshState(true);
    if (CComPtr<IResultData> result = QueryResultData(pConsole)) result->UpdateItem(0);
    return hr;
  }
  if (CComPtr<IResultData> result = QueryResultData(pConsole)) result->UpdateItem(0);
  return S_OK;
}

HRESULT CIDSItemConfigServices::OnSelect(BOOL bScope, BOOL bSelect, IConsole* pConsole) {
  if (SelectRowVerbs(bScope, bSelect, pConsole) && !bScope) m_currentRow = 0;
  return S_OK;
}

HRESULT CIDSItemConfigServices::OnDblClick(IConsole* pConsole) {
  if (m_currentRow < 0) return SelectOwnScopeItem(pConsole);
  return S_FALSE;
}

HRESULT CIDSItemConfigServices::QueryPagesFor(DATA_OBJECT_TYPES type) {
  return type == CCT_SCOPE || type == CCT_RESULT ? S_OK : S_FALSE;
}

HRESULT CIDSItemConfigServices::CreatePropertyPages(LPPROPERTYSHEETCALLBACK lpProvider,
                                                    LONG_PTR handle, IUnknown*,
                                                    DATA_OBJECT_TYPES type) {
  if (type != CCT_RESULT || m_currentRow < 0) return E_NOTIMPL;
  if (!lpProvider) return E_POINTER;
  std::vector<CSnapInPropertyPage*> pages;
  pages.push_back(new CIDSItemServicePage(handle, this, true, kProductName8));
  if (!isNotAdminMode())
    pages.push_back(
        new CIDSItemServicePFPage(handle, this, false, console::LoadString8(IDS_FIREWALL)));
  // The sheet owns a page once it is added; one it refused is ours to free.
  HRESULT result = S_OK;
  // Once a page is refused, it and the pages after it are deleted, and the later ones are not
  // offered. If the first of two fails, both are freed here; if the second fails, the first stays
  // with the sheet.
  for (CSnapInPropertyPage* page : pages) {
    if (SUCCEEDED(result)) result = lpProvider->AddPage(page->Create());
    if (FAILED(result)) delete page;
  }
  return result;
}

HRESULT CIDSItemConfigServices::GetChildColumnInfo(RESULTDATAITEM* pResultDataItem) {
  if (!pResultDataItem) {
    g_Logger.logEvent(ProLogger::eError, "CIDSItemConfigServices::GetChildColumnInfo null item");
    return E_POINTER;
  }
  if (pResultDataItem->mask & RDI_STR) {
    std::string text;
    switch (pResultDataItem->nCol) {
      case 0: text = kProductName8; break;
      case 1: text = ServiceStatusText(m_serviceStatus); break;
      case 2: text = SecurityModeText(m_mode, m_inactive); break;
      case 3: text = FirewallStatusText(m_pfStatus); break;
      case 4: text = AlertLogStatusText(m_alertLog); break;
      default: break;
    }
    m_cell = qm::Utf8ToUtf16(text);
    pResultDataItem->str = m_cell.data();
  }
  // Image 9 is for a running service only; a stopped and an unknown one both get 10.
  if (pResultDataItem->mask & RDI_IMAGE) pResultDataItem->nImage = m_serviceStatus == 2 ? 9 : 10;
  return S_OK;
}

HRESULT CIDSItemConfigServices::AddResultMenuItems(LPCONTEXTMENUCALLBACK piCallback, LONG*) {
  // Tested first, as a stopped service has mode 0 and would leave at the mode test below without
  // an item.
  if (m_stopped) {
    // The only way back for a stopped service from here: asked for.
    if (!piCallback) return E_POINTER;
    std::u16string text(u"Start Service");
    std::u16string status(u"Starts the service, which the console never does by itself");
    CONTEXTMENUITEM item{text.data(), status.data(), kStartService,
                         CCM_INSERTIONPOINTID_PRIMARY_TOP, 0, 0};
    return piCallback->AddItem(&item);
  }
  if (m_mode != 1) return S_OK;
  if (!piCallback) return E_POINTER;
  std::u16string text(u"Apply Training Data");
  CONTEXTMENUITEM item{text.data(), text.data(), kApplyTrainingData,
                       CCM_INSERTIONPOINTID_PRIMARY_TOP, 0, 0};
  return piCallback->AddItem(&item);
}

// Calls GetAdminConfig directly, outside the NoServerStart scope that RefreshState holds; that
// scope is what keeps a plain reading from starting the service.
HRESULT CIDSItemConfigServices::StartService(IConsole* pConsole) {
  // Asked for: the connect may start the service (as its registration and
  // the caller's rights allow).
  const HRESULT hr = m_client.GetAdminConfig(m_pConnectInfo);
  if (FAILED(hr)) ShowStepFailure(MainWindowOf(pConsole), "CIDSItemConfigServices::StartService",
                                  "Start Service", hr);
  // Read after a failure too, so that the row and m_stopped, which decides the menu, follow what
  // the server now reports.
  RefreshState(false);
  if (CComPtr<IResultData> result = QueryResultData(pConsole)) result->UpdateItem(0);
  return hr;
}

HRESULT CIDSItemConfigServices::OnResultMenuCommand(IConsole* pConsole, LONG lCommandID) {
  if (lCommandID == kStartService) {
    // Tested again because a timer tick can change the state between opening the menu and choosing
    // the command.
    if (m_stopped) StartService(pConsole);
    return S_OK;
  }
  if (m_mode != 1 || lCommandID != kApplyTrainingData) return S_OK;
  if (console::ShowMessageBox(MainWindowOf(pConsole),
                              "Do you want to apply changes and restart Quillmarch NX service?",
                              kProductName8, MB_YESNO | MB_ICONQUESTION) == IDYES)
    ApplyTrainingData();
  return S_OK;
}
