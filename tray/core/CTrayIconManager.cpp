/*
 * Takes notices about alerts, imports and configuration, keeps the resulting texts and flags, and
 * posts messages that make the tray's windows open or refresh. DispatchNotice picks the handler;
 * the handler changes the state under m_lock, releases it, then posts and, if another computer is
 * set as notification machine, forwards the notice there. Windows fetch the state with Read and
 * report back through the setters, which decide whether the next notice opens a window or
 * refreshes it. Service calls work on copies of a target, so the lock is never held during them.
 * The mutex is not recursive: a method that locks must not be called with it held.
 */
#include "tray/core/CTrayIconManager.h"

#include "platform/base/text.h"

#include <strings.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "Common/foundation/ProLogger.h"
#include "Common/rules/xml_text.h"
#include "platform/base/error_text.h"
#include "platform/base/text.h"

namespace tray {

// Each "#" gives its own line break, so "a##b" becomes "a", an empty line and "b".
std::string ShownText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '#') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

std::string Field(const std::string& record, const char* tag) { return fnGetXmlValue(record, tag, true); }

// Case is ignored, so "FARM1" and "farm1" count as one computer. Addresses are compared with it as
// well.
bool SameName(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

// The query the client sent, when the record carries it (records of older
// writers do not).
std::optional<std::string> QueryString(const std::string& record) {
  // A missing tag and an empty one must stay apart: FormatAlertTarget falls back to the Parameters
  // only when the tag is missing.
  if (record.find("<QueryString>") == std::string::npos) return std::nullopt;
  return Field(record, "QueryString");
}

}  // namespace

std::string FormatAlertText(const std::string& record, const std::string& firstTime, const std::string& computer) {
  std::string text = "Time: " + Field(record, "Time") + "\r\nMost Recent Un-reviewed Alert: " + firstTime +
                     "\r\nSource IP Address: " + Field(record, "ClientHost") +
                     "\r\nTarget IP Address: " + Field(record, "ServerIP") +
                     "\r\nHTTP Method: " + Field(record, "Operation") +
                     "\r\nHTTP Status: " + Field(record, "ServiceStatus") +
                     "\r\nProcessing Time: " + Field(record, "ProcessingTime") +
                     "\r\nBytes Received: " + Field(record, "BytesRecvd") +
                     "\r\nBytes Sent: " + Field(record, "BytesSent") + "\r\nURL Query String:";
  const std::optional<std::string> query = QueryString(record);
  // The label already ends in a colon, so the space is added only together with a query.
  if (query && !query->empty()) text += " " + *query;
  if (!computer.empty()) text = "Server Name: " + computer + "\r\n" + text;
  return text;
}

// Target "/a.asp" with the query "x=1" gives "/a.asp?x=1". A query that is present but empty gives
// "/a.asp" alone, without a look at the Parameters.
std::string FormatAlertTarget(const std::string& record) {
  const std::string target = Field(record, "Target");
  // The request as the client sent it; a record without its query shows
  // the parameters' values it has.
  const std::string query = QueryString(record).value_or(Field(record, "Parameters"));
  return query.empty() ? target : target + "?" + query;
}

std::string FormatRecentAlertLine(const std::string& record) {
  return "Time: " + Field(record, "Time") + " | Target IP: " + Field(record, "ServerIP") +
         " | Source IP: " + Field(record, "ClientHost") + " | HTTP Method: " + Field(record, "Operation") +
         " | Target URL: " + Field(record, "Target") + " | ";
}

std::string FormatAttentionText(const std::string& computer) {
  return "Security Alert Database Location on machine \"" + computer +
         "\" was changed to local database. Please check the destination machine \"" + computer +
         "\" or network connectivity!";
}

}  // namespace tray

using tray::RemoteCall;
using tray::TrayWindow;

namespace {

// "0x%x %s": the code and its message text, as every failure line has them.
std::string ErrorText(HRESULT hr) { return qm::SystemMessageText(static_cast<std::uint32_t>(hr)); }

}  // namespace

CTrayIconManager::CTrayIconManager(std::string localComputer, tray::TraySystem& system, tray::TrayRemote& remote,
                                   tray::TrayPoster& poster)
    : m_localComputer(std::move(localComputer)), m_system(system), m_remote(remote), m_poster(poster) {
  // Entry 0 must be this computer: the service calls treat index 0 as local, and SetTargetLogin
  // refuses to give it an account.
  CONNECTINFO self;
  self.machine = m_localComputer;
  m_targets.push_back(std::move(self));
  const bool single = m_system.ReadWebFarmServers();
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_singleServer = single;
  }
  // Takes m_lock itself, so it has to run after the block above has released it.
  ReadNotificationMachine();
}

CTrayIconManager::~CTrayIconManager() = default;

void CTrayIconManager::Post(TrayWindow to, UINT message, std::string text, tray::WPARAM wParam) {
  tray::TrayMessage m;
  m.message = message;
  m.wParam = wParam;
  m.text = std::move(text);
  m_poster.Post(to, std::move(m));
}

// For the two remote kinds text holds the content and text2 the computer it came from; the other
// kinds use text alone, with value as the protect number of an alert.
void CTrayIconManager::DispatchNotice(const TrayNotice& notice) {
  switch (notice.kind) {
    case kTrayCreateConfiguration:
      Post(TrayWindow::Listener, tray::kCreateConfiguration);
      break;
    case kTrayManagMachineChanged:
      NotifyManagMachineChanged(notice.text);
      break;
    case kTrayRecentAlert:
      AddRecentAlert(notice.text);
      break;
    case kTrayImportStatus:
      NotifyIISImport(notice.text);
      break;
    case kTrayModeChanged:
      ReadNotificationMachine();
      break;
    case kTrayAlertLogFull:
      NotifyAlertLogFull(notice.text);
      break;
    case kTrayAlert:
      Notify(notice.text, notice.value);
      break;
    case kTrayRemoteImportStatus:
      PostRemoteIISImport(notice.text, notice.text2);
      break;
    case kTrayRemoteAlert:
      OpenIISTool(notice.text, notice.text2);
      break;
    case kTrayQuit:
      PostQuit();
      break;
    default:
      break;
  }
}

void CTrayIconManager::PostQuit() { Post(TrayWindow::Listener, tray::kQuitTray); }

// The flags are copied while the lock is held and used after it is released, because
// FormatAlertDetails and the forwarding lock again. The empty computer name marks a local alert,
// which gets no "Server Name" line.
void CTrayIconManager::Notify(const std::string& record, std::int32_t protect) {
  bool attentionOpen;
  bool remote;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_alertReceived = true;
    m_protect = protect;
    m_currentAlert = record;
    attentionOpen = m_attentionOpen;
    remote = m_notificationRemote;
  }
  FormatAlertDetails(record, std::string());
  if (attentionOpen) Post(TrayWindow::Attention, tray::kRaiseAttention);
  // Comes last since the remote call is synchronous: this computer's own windows have been
  // notified before it can wait on the network.
  if (remote) ForwardAlert(record);
}

// Handles an alert sent by another computer. It is shown here but never forwarded, so it cannot
// travel on from tray to tray.
void CTrayIconManager::OpenIISTool(const std::string& record, const std::string& computer) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_alertReceived = true;
    const bool known = std::any_of(m_targets.begin(), m_targets.end(),
                                   [&](const CONNECTINFO& t) { return tray::SameName(t.machine, computer); });
    // A computer joins the list with its first alert and without an account, so TargetNeedsLogin
    // is true for it. Entries are only appended, never removed, which keeps the indexes held by
    // the windows valid.
    if (!known) {
      CONNECTINFO added;
      added.machine = computer;
      m_targets.push_back(std::move(added));
    }
    m_currentAlert = record;
  }
  FormatAlertDetails(record, computer);
}

void CTrayIconManager::FormatAlertDetails(const std::string& record, const std::string& computer) {
  const std::string shown = tray::ShownText(record);
  bool wasOpen;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // The time is taken from the first alert of a run and kept for the following ones. With alerts
    // at 10:00 and 10:05, the second text shows 10:05 as its Time and 10:00 as the most recent
    // un-reviewed alert, until StartNewRun is called.
    if (m_newRun) {
      m_firstAlertTime = fnGetXmlValue(shown, "Time", true);
      m_newRun = false;
    }
    // Raw request bytes that are no text are shown as %XX.
    m_alertDetails = qm::ReadableUtf8(tray::FormatAlertText(shown, m_firstAlertTime, computer));
    m_alertTarget = qm::ReadableUtf8(tray::FormatAlertTarget(shown));
    wasOpen = m_alertDialogOpen;
    // Set here and not when the dialog appears: a second alert that arrives before the listener
    // has opened it then posts a refresh instead of asking for a second dialog.
    m_alertDialogOpen = true;
  }
  if (wasOpen) {
    Post(TrayWindow::AlertDialog, tray::kShowNewTexts);
    // The last argument tells the listener whether this alert asked for the dialog to be opened
    // (1) or met one already marked open (0).
    Post(TrayWindow::Listener, tray::kRefreshIcon, std::string(), 0);
  } else {
    Post(TrayWindow::Listener, tray::kOpenAlertDialog);
    Post(TrayWindow::Listener, tray::kRefreshIcon, std::string(), 1);
  }
}

// Uses the same open-or-refresh step as FormatAlertDetails, but the line travels in the message
// itself, because the manager keeps no list of recent alerts.
void CTrayIconManager::AddRecentAlert(const std::string& record) {
  std::string line = tray::FormatRecentAlertLine(tray::ShownText(record));
  bool wasOpen;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    wasOpen = m_recentAlertsOpen;
    m_recentAlertsOpen = true;
  }
  if (wasOpen) {
    Post(TrayWindow::RecentAlerts, tray::kShowNewTexts, std::move(line));
  } else {
    Post(TrayWindow::Listener, tray::kOpenRecentAlerts, std::move(line));
  }
}

void CTrayIconManager::NotifyManagMachineChanged(const std::string& computer) {
  bool forward;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Only this computer's own fall-back goes on: a notice about another
    // computer came from there already, and sending it back would bounce it
    // between two trays for ever.
    forward = m_notificationRemote && tray::SameName(computer, m_localComputer);
    m_attentionText = tray::FormatAttentionText(tray::ShownText(computer));
  }
  // Called after the lock is released, since Forward locks again to read the machine name. The
  // notice is shown on this computer whether or not it was forwarded.
  if (forward) ForwardMachineChanged();
  Post(TrayWindow::Listener, tray::kOpenAttention);
}

void CTrayIconManager::NotifyAlertLogFull(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Shares its text with NotifyManagMachineChanged, so the later of the two notices replaces the
    // earlier one.
    m_attentionText = tray::ShownText(text);
  }
  Post(TrayWindow::Listener, tray::kOpenAttention);
}

void CTrayIconManager::NotifyIISImport(const std::string& status) {
  bool remote;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    remote = m_notificationRemote;
  }
  // Unlike an alert, an import status is shown in one place only: on the notification machine if
  // that is another computer, otherwise here.
  if (remote) {
    ForwardImportStatus(status);
  } else {
    Post(TrayWindow::Listener, tray::kImportStatus, tray::ShownText(status));
  }
}

// Shows the status without checking m_notificationRemote; forwarding a status that came from
// another tray could send it round in a circle.
void CTrayIconManager::PostRemoteIISImport(const std::string& status, const std::string& /*computer*/) {
  Post(TrayWindow::Listener, tray::kImportStatus, tray::ShownText(status));
}

void CTrayIconManager::ReadNotificationMachine() {
  const std::string machine = m_system.NotificationMachine();
  bool remote = !machine.empty();
  // A match by name settles the question without any address lookup.
  if (remote && tray::SameName(machine, m_localComputer)) remote = false;
  if (remote) {
    // This computer is every address it answers on: its resolved name (on
    // Debian 127.0.1.1), its interfaces and loopback.
    std::vector<std::string> own = m_system.HostAddresses(m_localComputer);
    for (std::string& a : m_system.InterfaceAddresses()) own.push_back(std::move(a));
    for (const std::string& address : m_system.HostAddresses(machine)) {
      if (std::any_of(own.begin(), own.end(), [&](const std::string& o) { return tray::SameName(o, address); })) {
        remote = false;
        break;
      }
    }
  }
  // Locked only now, so that handlers and windows need not wait for the lookups. Name and flag
  // change together, and Read never returns a new name with an old flag.
  std::lock_guard<std::mutex> lock(m_lock);
  m_notificationMachine = machine;
  m_notificationRemote = remote;
}

// The target carries the machine name but no account. A failure is only logged, so the calling
// handler carries on; failureLine must take the code first and its text second.
void CTrayIconManager::Forward(const char* failureLine, const std::vector<RemoteCall>& calls) {
  CONNECTINFO target;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    target.machine = m_notificationMachine;
  }
  const HRESULT hr = m_remote.Call(kAccessorProgId, target, calls, nullptr);
  if (FAILED(hr)) {
    g_Logger.logEvent(ProLogger::eError, failureLine, static_cast<unsigned>(hr), ErrorText(hr).c_str());
  }
}

// Sends the record as it arrived, with each "#" still in place; the replacement is left to the
// tray that displays it.
void CTrayIconManager::ForwardAlert(const std::string& record) {
  Forward("CTrayIconManager::Notify: failed, error = 0x%x %s",
          {RemoteCall{"OpenRemoteInt", {_variant_t(m_localComputer), _variant_t(record)}},
           RemoteCall{"OpenRemoteIISTool", {_variant_t(m_localComputer), _variant_t(record)}}});
}

void CTrayIconManager::ForwardMachineChanged() {
  Forward("CTrayIconManager::NotifyManagMachineChanged error: 0x%x %s",
          {RemoteCall{"NotifyManagMachineChanged", {_variant_t(m_localComputer)}}});
}

void CTrayIconManager::ForwardImportStatus(const std::string& status) {
  Forward("CTrayIconManager::NotifyIISImport: failed, error = 0x%x %s",
          {RemoteCall{"NotifyRemoteIISImport", {_variant_t(m_localComputer), _variant_t(status)}}});
}

// Returns a copy, account included, so that the caller can make a slow service call without the
// lock. An index past the end gives a default CONNECTINFO.
CONNECTINFO CTrayIconManager::Target(std::size_t index) const {
  std::lock_guard<std::mutex> lock(m_lock);
  return index < m_targets.size() ? m_targets[index] : CONNECTINFO();
}

// An empty user name is the mark for "no account". This computer and indexes past the end never
// ask for one.
bool CTrayIconManager::TargetNeedsLogin(std::size_t index) const {
  std::lock_guard<std::mutex> lock(m_lock);
  return index > 0 && index < m_targets.size() && m_targets[index].user.empty();
}

void CTrayIconManager::SetTargetLogin(std::size_t index, const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (index == 0 || index >= m_targets.size()) return;
  m_targets[index].user = user;
  // Wiped before the assignment, because storing a shorter password need not overwrite the whole
  // of the old one.
  m_targets[index].WipePassword();
  m_targets[index].password = password;
}

HRESULT CTrayIconManager::GetServiceStatus(const char* name, std::size_t index, DWORD* state) {
  // Reading the local state needs no service call, unlike changing it, which OperateService sends
  // through the service even for index 0.
  if (index == 0) return m_system.QueryServiceState(name, state);
  const CONNECTINFO target = Target(index);
  _variant_t result;
  const HRESULT hr = m_remote.Call(kAdminProgId, target, {RemoteCall{"GetServiceStatus", {_variant_t(name)}}},
                                   &result);
  if (FAILED(hr)) {
    g_Logger.logEvent(ProLogger::eError, "CTrayIconManager::GetServiceStatus error: 0x%x %s",
                      static_cast<unsigned>(hr), ErrorText(hr).c_str());
    return hr;
  }
  _variant_t number;
  // The reply may come in any type that converts to a 32-bit integer. One that does not gives
  // DISP_E_TYPEMISMATCH and leaves *state as it was.
  if (FAILED(VariantChangeType(&number, &result, 0, VT_I4))) return DISP_E_TYPEMISMATCH;
  *state = static_cast<DWORD>(number.lVal);
  return S_OK;
}

HRESULT CTrayIconManager::OperateService(std::size_t index, std::int32_t operation) {
  // Any non-zero operation starts the local server; for another computer the number is sent on
  // unchanged.
  if (index == 0) return ControlIISService(kIISService, operation != 0);
  const CONNECTINFO target = Target(index);
  const HRESULT hr = m_remote.Call(kAdminProgId, target, {RemoteCall{"OperateService", {_variant_t(operation)}}},
                                   nullptr);
  if (FAILED(hr)) {
    {
      // Every failure, not just a refused login, drops the account, so TargetNeedsLogin asks for
      // it again before the next try. The call ran on a copy, so the stored entry has to be found
      // again by its index under the lock.
      std::lock_guard<std::mutex> lock(m_lock);
      if (index < m_targets.size()) {
        m_targets[index].user.clear();
        m_targets[index].WipePassword();
      }
    }
    g_Logger.logEvent(ProLogger::eError, "CTrayIconManager::OperateService error: 0x%x %s",
                      static_cast<unsigned>(hr), ErrorText(hr).c_str());
    return hr;
  }
  return S_OK;
}

// The name plays no part in the call; the default CONNECTINFO stands for this computer and carries
// no account.
HRESULT CTrayIconManager::ControlIISService(const char* /*name*/, bool start) {
  // The web server of this computer is changed by its own service, which
  // checks that the caller is an administrator.
  const HRESULT hr = m_remote.Call(kAdminProgId, CONNECTINFO(),
                                   {RemoteCall{"OperateService", {_variant_t(std::int32_t{start ? 1 : 0})}}}, nullptr);
  if (FAILED(hr)) {
    g_Logger.logEvent(ProLogger::eError, "CTrayIconManager::ControlIISService error: 0x%x %s",
                      static_cast<unsigned>(hr), ErrorText(hr).c_str());
  }
  return hr;
}

// The index chooses the computer, not the alert: the record is the latest one stored by Notify or
// OpenIISTool. It is sent unformatted, without the line breaks put into the displayed texts. For
// index 0 the target stays a default CONNECTINFO.
HRESULT CTrayIconManager::ClassifyCurrentAlert(std::size_t index) {
  CONNECTINFO target;
  std::string record;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (index > 0 && index < m_targets.size()) target = m_targets[index];
    record = m_currentAlert;
  }
  // This computer's alert goes through its own service as well: adding
  // training data is an administrator's call.
  const HRESULT hr = m_remote.Call(
      kAccessorProgId, target, {RemoteCall{"Add2TrainDb", {_variant_t(record), _variant_t(std::int32_t{0})}}},
      nullptr);
  if (FAILED(hr)) {
    g_Logger.logEvent(ProLogger::eError, "IISAdmin error: 0x%x %s", static_cast<unsigned>(hr),
                      ErrorText(hr).c_str());
  }
  return hr;
}

// Returns the answer without storing it; the caller has to pass it to SetSingleServer for Read to
// show it.
bool CTrayIconManager::ReadWebFarmServers() { return m_system.ReadWebFarmServers(); }

// Copies under a single lock, so the details and the target box always belong to the same alert.
// Of the targets only the names are given out; users and passwords stay in the manager.
CTrayIconManager::Snapshot CTrayIconManager::Read() const {
  std::lock_guard<std::mutex> lock(m_lock);
  Snapshot s;
  s.alertDetails = m_alertDetails;
  s.alertTarget = m_alertTarget;
  s.firstAlertTime = m_firstAlertTime;
  s.attentionText = m_attentionText;
  s.currentAlert = m_currentAlert;
  for (const CONNECTINFO& t : m_targets) s.targets.push_back(t.machine);
  s.singleServer = m_singleServer;
  s.newRun = m_newRun;
  s.alertDialogOpen = m_alertDialogOpen;
  s.recentAlertsOpen = m_recentAlertsOpen;
  s.aboutOpen = m_aboutOpen;
  s.alertReceived = m_alertReceived;
  s.notificationRemote = m_notificationRemote;
  s.notificationMachine = m_notificationMachine;
  s.protect = m_protect;
  return s;
}

// FormatAlertDetails sets the flag itself, but only this call clears it. A dialog that closes
// without passing false would leave later alerts posting refreshes to a window that is gone.
void CTrayIconManager::SetAlertDialogOpen(bool open) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_alertDialogOpen = open;
}

// The same rule holds here: AddRecentAlert sets the flag and the closing window must clear it.
void CTrayIconManager::SetRecentAlertsOpen(bool open) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_recentAlertsOpen = open;
}

void CTrayIconManager::SetAboutOpen(bool open) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_aboutOpen = open;
}

// No handler sets this flag, so the window reports both its opening and its closing. While it is
// true, each alert passed to Notify also raises the attention window.
void CTrayIconManager::SetAttentionOpen(bool open) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_attentionOpen = open;
}

void CTrayIconManager::SetSingleServer(bool single) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_singleServer = single;
}

// Only marks the run as new; the old first-alert time remains readable until the next alert
// replaces it.
void CTrayIconManager::StartNewRun() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_newRun = true;
}
