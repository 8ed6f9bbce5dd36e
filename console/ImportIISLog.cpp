/*
 * Drives the dialog that counts or imports web-server log events through a run in the service, and
 * the small dialog that changes the training limit. The service holds the state of the run:
 * PollStatus reads it and sets captions, enabled buttons and the timer to match, once at opening,
 * after each start or stop, and on each timer tick. The captions in turn tell the click handlers
 * whether to start or stop. When a poll finds no run active, the timer ends and the training
 * figures are read again. Closing the dialog stops only the polling, so a later dialog can pick
 * the run up again.
 */
#include "console/ImportIISLog.h"

#include <cstdio>
#include <cstdlib>

#include "Common/admin/admin_activation.h"
#include "Common/admin/recordset_ref.h"
#include "Common/foundation/ProLogger.h"
#include "Common/rules/xml_text.h"
#include "Common/service/import_folders.h"
#include "Common/service/web_site_config.h"
#include "console/IDSItem.h"
#include "console/helpers.h"
#include "platform/com/com_error.h"
#include "platform/iislog/iislog.h"
#include "platform/ui/message_loop.h"
#include "platform/ui/pickers.h"

using qm::ui::ControlKind;
using namespace IISLog;

namespace {

constexpr DWORD kReadOnly = ES_READONLY | ES_AUTOHSCROLL | WS_TABSTOP;

// These captions are also state: OnImport and OnCalculate compare the button's text with them to
// choose between start and stop. PollStatus must therefore set exactly these strings, and the
// Calculate button's text in the template must equal kCalculate.
constexpr const char* kStartImport = "Start import";
constexpr const char* kStopImport = "Stop import";
constexpr const char* kCalculate = "Calculate";
constexpr const char* kStopCalculate = "Stop Calculate";

// The curly quotes are UTF-8 bytes in literals of their own. Joined to the next one, \x9C would
// also swallow the C of "Change", since C is a hexadecimal digit.
constexpr const char* kDatabaseFull =
    "Your Training Database is already full. To import and train on additional logs, click "
    "\xE2\x80\x9C"
    "Change"
    "\xE2\x80\x9D"
    " in the previous screen or double-click the Training Duration folder in the Policy node "
    "and increase the number of events.";
constexpr const char* kAskTrainingMode =
    "Quillmarch NX is currently in Monitoring Mode. Do you want to shift Quillmarch NX into "
    "Training Mode and Import additional logs now?";
constexpr const char* kTooManyRecords =
    "No more than 10000 records can be used for Training. Please designate a number <10000 and "
    "then click OK.";
constexpr const char* kBelowCurrent =
    "The number you have entered is smaller than the total of the Events currently in the "
    "Training Database and the Events to be Added.  Please increase the number so that it is "
    "equal or greater to the sum of these and click Ok.";

// Server modes: 2 is training.
constexpr std::int32_t kTrainingMode = 2;

// Why the service would not start a run on `folder`.
std::string RefusalText(const std::string& folder, HRESULT hr) {
  // E_ACCESSDENIED is treated as the answer for a folder outside the import folders and gets
  // advice instead of a code. Other failures show eight hex digits, such as 0x80004005 for E_FAIL;
  // that takes 11 bytes with the terminator, so the buffer of 16 is enough.
  if (hr == E_ACCESSDENIED)
    return "The service does not read logs from " + folder +
           ": choose a folder inside one of its log import folders (setting LogImportFolders).";
  char code[16];
  std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(hr));
  return "The service could not start the run on " + folder + " (error " + code + ").";
}

}  // namespace

// The captions of IDOK and IDCANCEL and the four status lines are only starting values; PollStatus
// replaces them once it has a status.
const qm::ui::DialogTemplate kImportIISLogTemplate{
    IDD_IMPORT_IIS_LOG, "Import IIS Log", 263, 182,
    {
        {IDC_STATIC, ControlKind::Static, "IIS Path Log:", 0, 7, 9, 80, 8},
        {IDC_LOG_FOLDER, ControlKind::Edit, "", kReadOnly, 90, 7, 110, 14},
        {IDC_BROWSE_FOLDER, ControlKind::PushButton, "Browse...", WS_TABSTOP, 206, 7, 50, 14},
        {IDC_STATIC, ControlKind::Static, "Events in IIS Log:", 0, 7, 29, 80, 8},
        {IDC_EVENTS_IN_LOG, ControlKind::Edit, "", kReadOnly, 150, 27, 50, 14},
        {IDC_CALCULATE, ControlKind::PushButton, "Calculate", WS_TABSTOP, 206, 27, 50, 14},
        {IDC_STATIC, ControlKind::Static, "Events Currently in Training Database:", 0, 7, 49, 140, 8},
        {IDC_EVENTS_IN_DB, ControlKind::Edit, "", kReadOnly, 150, 47, 50, 14},
        {IDC_STATIC, ControlKind::Static, "Training Database Size:", 0, 7, 69, 140, 8},
        {IDC_DB_SIZE, ControlKind::Edit, "", kReadOnly, 150, 67, 50, 14},
        {IDC_CHANGE_SIZE, ControlKind::PushButton, "Change", WS_TABSTOP, 206, 67, 50, 14},
        {IDC_STATIC, ControlKind::Static, "Events to be Added:", 0, 7, 89, 140, 8},
        {IDC_EVENTS_TO_ADD, ControlKind::Edit, "", kReadOnly, 150, 87, 50, 14},
        {IDC_IMPORT_STATUS, ControlKind::Static, "Status1\nStatus2\nStatus3\nStatus4", 0, 7, 109,
         249, 44},
        {IDOK, ControlKind::PushButton, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 150, 161, 50, 14},
        {IDCANCEL, ControlKind::PushButton, "Close", WS_TABSTOP, 206, 161, 50, 14},
    },
    qm::ui::kDefaultDialogStyle, qm::ui::DialogFont{8, "MS Sans Serif"}};

// ES_NUMBER only restricts what is typed; the range is checked in OnOK.
const qm::ui::DialogTemplate kTrainingDurationTemplate{
    IDD_TRAINING_DURATION, "Training duration", 206, 74,
    {
        {IDC_STATIC, ControlKind::Group, "Training Duration", 0, 7, 7, 192, 38},
        {IDC_STATIC, ControlKind::Static, "Stop training after:", 0, 15, 23, 65, 8},
        {IDC_TRAINING_EVENTS, ControlKind::Edit, "", ES_NUMBER | ES_AUTOHSCROLL | WS_TABSTOP, 82,
         21, 40, 14},
        // Wide enough for the text in the desktop's font (it wrapped to
        // "events" in 50 units).
        {IDC_STATIC, ControlKind::Static, "events (<10000)", 0, 126, 23, 70, 8},
        {IDOK, ControlKind::PushButton, "Ok", BS_DEFPUSHBUTTON | WS_TABSTOP, 93, 53, 50, 14},
        {IDCANCEL, ControlKind::PushButton, "Cancel", WS_TABSTOP, 149, 53, 50, 14},
    },
    qm::ui::kDefaultDialogStyle, qm::ui::DialogFont{8, "MS Sans Serif"}};

namespace IISLog {

std::string DefaultLogFolder() {
  // The folder the web site this installation runs writes its log into,
  // else that of Debian's own web server configuration, else where Debian's
  // web server writes its logs; the service decides which folders it reads
  // from.
  if (std::string site = WebSiteLogFolder(); !site.empty()) return site;
  return qm::iislog::ReadApacheLogFolder(qm::iislog::DefaultApacheConfigFiles())
      .value_or("/var/log/apache2");
}

CImportIISLog::CImportIISLog(CIDSAdminConfig* pComp, HWND owner)
    : Dialog(kImportIISLogTemplate, owner), m_pComp(pComp) {
  // IDOK is mapped to OnImport, which does not end the dialog, so it stays open during a run.
  // IDCANCEL is not mapped here and is handled by the OnCancel override.
  MapCommand(IDOK, BN_CLICKED, [this] { OnImport(); });
  MapCommand(IDC_CALCULATE, BN_CLICKED, [this] { OnCalculate(); });
  MapCommand(IDC_CHANGE_SIZE, BN_CLICKED, [this] { OnChangeSize(); });
  MapCommand(IDC_BROWSE_FOLDER, BN_CLICKED, [this] { OnBrowse(); });
  MapMessage(WM_TIMER, [this](WPARAM, LPARAM) {
    PollStatus();
    return LRESULT{0};
  });
}

// An id without a control is ignored here and in EnableItem, and ItemText answers an empty string
// for it, so callers need not check.
void CImportIISLog::SetItemText(int id, const std::string& text) {
  if (auto* w = child(id)) w->SetText(text);
}

std::string CImportIISLog::ItemText(int id) const {
  const auto* w = child(id);
  return w ? w->text() : std::string();
}

void CImportIISLog::EnableItem(int id, bool enable) {
  if (auto* w = child(id)) w->SetEnabled(enable);
}

void CImportIISLog::DisableActions() {
  // IDCANCEL is left out on purpose of the list, so the dialog can still be closed after an error.
  for (int id : {IDC_CALCULATE, IDOK, IDC_CHANGE_SIZE, IDC_BROWSE_FOLDER}) EnableItem(id, false);
}

void CImportIISLog::UpdateTrainingData() {
  m_eventsInDb = -1;
  m_dbSize = -1;
  // A missing recordset and a failed count both leave -1, which OnInitDialog takes as no access to
  // the database and OnImport as an unknown count.
  if (_RecordsetPtr rs = m_pComp->GetVectorRS()) {
    try {
      m_eventsInDb = rs->GetRecordCount();
    } catch (const _com_error& e) {
      g_Logger.logEvent(ProLogger::eError, "CImportIISLog::OnClickedOK: error 0x%x %s",
                        static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
      m_eventsInDb = -1;
    }
  }
  SetItemText(IDC_EVENTS_IN_DB, std::to_string(m_eventsInDb));
  m_pComp->Init();
  m_dbSize = m_pComp->GetMaxTrainingRecords();
  SetItemText(IDC_DB_SIZE, std::to_string(m_dbSize));
  // Widened to 64 bits before subtracting, because the count is 64-bit. A limit of 5000 with 1200
  // events shows 3800; with 6000 events the difference is -1000 and 0 is shown.
  const std::int64_t toAdd = static_cast<std::int64_t>(m_dbSize) - m_eventsInDb;
  SetItemText(IDC_EVENTS_TO_ADD, std::to_string(toAdd < 0 ? 0 : toAdd));
}

BOOL CImportIISLog::OnInitDialog() {
  m_eventsInDb = -1;
  m_dbSize = -1;
  if (!m_pComp) {
    SetItemText(IDC_IMPORT_STATUS, "Error: m_pComp=NULL");
    DisableActions();
    return TRUE;
  }
  UpdateTrainingData();
  // This must return before PollStatus, which would enable the buttons again and overwrite the
  // error text.
  if (m_eventsInDb == -1) {
    SetItemText(IDC_IMPORT_STATUS, "Error while getting access to Trainig DataBase");
    DisableActions();
    return TRUE;
  }
  // Also finds a run that was already going when the dialog opened: the matching button then
  // offers to stop it, and the timer starts.
  PollStatus();
  m_folder = DefaultLogFolder();
  SetItemText(IDC_LOG_FOLDER, m_folder);
  return TRUE;
}

// The timer id is fixed, so setting it again restarts the same timer instead of adding a second
// one.
void CImportIISLog::StartTimer() { m_timer = ::SetTimer(hwnd(), kPollTimer, kPollMs); }

void CImportIISLog::StopTimer() {
  if (m_timer) ::KillTimer(hwnd(), m_timer);
  // Zero marks the timer as stopped. PollStatus relies on this to decide whether to start it, and
  // a repeated StopTimer does nothing.
  m_timer = 0;
}

void CImportIISLog::PollStatus() {
  std::string status;
  // Without a status, the controls and the timer stay as they are, so a running timer simply tries
  // again at the next tick.
  if (!m_pComp || !m_pComp->GetStatusAddIISLog(status)) return;
  // The idle state is set first and the branches below only take away from it, so nothing disabled
  // by an earlier poll stays disabled by mistake.
  SetItemText(IDOK, kStartImport);
  SetItemText(IDC_CALCULATE, kCalculate);
  for (int id : {IDC_CALCULATE, IDC_BROWSE_FOLDER, IDOK, IDC_CHANGE_SIZE}) EnableItem(id, true);
  const bool simulation = fnGetXmlInt(status, "Simulate") == 1;
  // With RunningState 1 and Simulate 0, Calculate, Browse and Change are disabled and IDOK reads
  // "Stop import". With Simulate 1, IDOK and Change are disabled, Calculate reads "Stop Calculate"
  // and Browse stays enabled.
  if (fnGetXmlInt(status, "RunningState") == 1) {
    if (simulation) {
      EnableItem(IDOK, false);
      SetItemText(IDC_CALCULATE, kStopCalculate);
    } else {
      EnableItem(IDC_CALCULATE, false);
      EnableItem(IDC_BROWSE_FOLDER, false);
      SetItemText(IDOK, kStopImport);
    }
    EnableItem(IDC_CHANGE_SIZE, false);
    SetItemText(IDCANCEL, "Hide");
    // After StartRun the timer is already set; this covers a run found at opening and one still
    // active after a stop request.
    if (!m_timer) StartTimer();
  } else {
    SetItemText(IDCANCEL, "Close");
    StopTimer();
    // A finished import may have changed the number of events, so the figures are read again. As
    // the timer has just been stopped, this does not repeat every second.
    UpdateTrainingData();
  }
  SetItemText(IDC_IMPORT_STATUS, fnGetXmlValue(status, "Status", true));
  // Only a calculation fills this field, so the figure it found remains visible during a later
  // import.
  if (simulation) SetItemText(IDC_EVENTS_IN_LOG, fnGetXmlValue(status, "Processed", true));
}

bool CImportIISLog::IsLocalService() const {
  return m_pComp && admin_link::IsLocalMachine(m_pComp->GetConnectInfo().machine);
}

bool CImportIISLog::StartRun(std::int32_t simulate) {
  // `simulate` is 1 to count only and 0 to import. After a refusal callers return without polling,
  // since PollStatus would replace the reason shown here.
  if (!m_pComp->AddIISLog(simulate, m_folder)) {
    SetItemText(IDC_IMPORT_STATUS, RefusalText(m_folder, m_pComp->LastError()));
    return false;
  }
  StartTimer();
  return true;
}

void CImportIISLog::OnCalculate() {
  if (!m_pComp) return;
  if (ItemText(IDC_CALCULATE) == kCalculate) {
    if (!StartRun(1)) return;
  } else {
    m_pComp->StopAddIISLog();
    // If the service still reports the run as active, the poll below starts the timer again;
    // otherwise it restores the idle buttons.
    StopTimer();
  }
  PollStatus();
}

void CImportIISLog::OnImport() {
  if (!m_pComp) return;
  if (ItemText(IDOK) == kStartImport) {
    // An unknown count (-1) never counts as full.
    if (m_eventsInDb != -1 && m_dbSize != -1 && m_eventsInDb >= m_dbSize) {
      console::ShowMessageBox(hwnd(), kDatabaseFull, kProductName8, MB_ICONWARNING);
      return;
    }
    // The mode is kept from before the switch, so that a refused run can put it back.
    const std::int32_t mode = m_pComp->GetMode();
    if (mode != kTrainingMode) {
      // A folder this computer's service will refuse switches nothing.
      if (IsLocalService() && !IsImportFolderAllowed(m_folder)) {
        SetItemText(IDC_IMPORT_STATUS, RefusalText(m_folder, E_ACCESSDENIED));
        return;
      }
      // No and Cancel both leave the mode unchanged and start nothing.
      if (console::ShowMessageBox(hwnd(), kAskTrainingMode, kProductName8,
                                  MB_YESNOCANCEL | MB_ICONWARNING) != IDYES)
        return;
      m_pComp->ChangeEAMode(kTrainingMode, 1);
    }
    if (!StartRun(0)) {
      // Refused: the server goes back to the mode it was in.
      if (mode != kTrainingMode) m_pComp->ChangeEAMode(mode, 1);
      return;
    }
  } else {
    m_pComp->StopAddIISLog();
    StopTimer();
  }
  PollStatus();
}

void CImportIISLog::OnChangeSize() {
  if (!m_pComp) return;
  // An unknown limit (-1) is passed as 0, so that it does not wrap to a huge unsigned number; any
  // entry from 1 to 9999 is then accepted.
  CTrainigDuration duration(m_dbSize < 0 ? 0u : static_cast<std::uint32_t>(m_dbSize), hwnd());
  if (duration.DoModal() != IDOK) return;
  m_pComp->SetMaxTrainingRecords(static_cast<std::int32_t>(duration.Size()));
  m_pComp->ResetEA(1);
  // The figures are read back from the client instead of being copied from the dialog, so the
  // fields show what it now reports.
  UpdateTrainingData();
}

void CImportIISLog::OnBrowse() {
  qm::ui::FolderRequest request;
  request.owner = child(IDC_BROWSE_FOLDER) ? child(IDC_BROWSE_FOLDER)->hwnd() : hwnd();
  request.title = "Choose location of IIS logs";
  // Browsing starts in a folder the service reads: the current one when it
  // is one, else the first log import folder (known for this computer only).
  request.initialDir = m_folder;
  if (IsLocalService() && !IsImportFolderAllowed(m_folder)) {
    const std::vector<std::string> allowed = LogImportFolders();
    if (!allowed.empty()) request.initialDir = allowed.front();
  }
  request.flags = 0x51;
  // A cancelled picker or an empty answer keeps the current folder. The choice is not checked
  // here; that happens when a run is started.
  if (const auto chosen = qm::ui::RunFolderPicker(request); chosen && !chosen->empty()) {
    m_folder = *chosen;
    SetItemText(IDC_LOG_FOLDER, m_folder);
  }
}

void CImportIISLog::OnCancel() {
  // A running import or calculation goes on in the service.
  StopTimer();
  EndDialog(IDCANCEL);
}

CTrainigDuration::CTrainigDuration(std::uint32_t size, HWND owner)
    : Dialog(kTrainingDurationTemplate, owner), m_size(size) {}

BOOL CTrainigDuration::OnInitDialog() {
  auto* edit = Item<qm::ui::Edit>(IDC_TRAINING_EVENTS);
  // One digit more than a valid number has, so that 10000 and above reach
  // the check and its message rather than losing a digit unseen.
  edit->LimitText(5);
  edit->SetText(std::to_string(m_size));
  return TRUE;
}

void CTrainigDuration::OnOK() {
  const std::string text = Item<qm::ui::Edit>(IDC_TRAINING_EVENTS)->text();
  // Read as an unsigned number: leading digits only, anything else is 0.
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  // An empty field reads as 0 and is refused, 9999 passes and 10000 does not. A minus sign makes
  // strtoull wrap to a huge value, which this test refuses too. Returning without EndDialog keeps
  // the dialog open for another try.
  if (value == 0 || value >= kLimit) {
    console::ShowMessageBox(hwnd(), kTooManyRecords, kProductName8, MB_ICONINFORMATION);
    return;
  }
  // The entry is compared with the size the dialog was opened with: from 5000, 4999 is refused and
  // 5000 is accepted.
  if (value < m_size) {
    console::ShowMessageBox(hwnd(), kBelowCurrent, kProductName8, MB_ICONINFORMATION);
    return;
  }
  // The range check above ensures that the cast loses nothing. The size is changed only here, so
  // after Cancel Size() still answers the old value.
  m_size = static_cast<std::uint32_t>(value);
  EndDialog(IDOK);
}

}  // namespace IISLog
