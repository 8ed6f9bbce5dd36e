/*
 * Builds, starts, reconfigures and ends the service's engine. Init makes the model proxy and the
 * workers and reads the settings, Initialize starts what was made, and Term joins both threads
 * before it frees the workers. ReadValues gathers settings in a local copy and CommitLocked
 * publishes them under m_lock, so readers do not wait while the configuration is read. SetSysMode
 * writes Mode first, reads the values back and, when asked to reload, restarts the crawler to
 * match; SwitchToMonitoring reaches it through the control thread. Messages to the web modules
 * leave on the second thread, fed by two flags.
 */
#include "vettor/CVettorState.h"

#include <chrono>
#include <exception>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/mapping/CModelProxy3.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "Common/rules/ClientModelProxy.h"
#include "Common/service/import_folders.h"
#include "platform/com/bstr.h"
#include "platform/com/com_error.h"
#include "platform/com/variant.h"
#include "platform/db/connection.h"
#include "platform/kernel/kernel.h"
#include "platform/registry/registry.h"
#include "vettor/alert_services.h"

namespace {

// The OnIntrusionAttempt bits that survive training and passive monitoring, together 0xAE3. Bits
// 0x8 and 0x100 lie outside the mask, so autoBlock and filterBlock, which are derived from them,
// come out false in those modes.
constexpr std::int32_t kAllowedWhileLearning = 0x1 | 0x2 | 0x20 | 0x40 | 0x80 | 0x200 | 0x800;

// A stand-in worker: does nothing, successfully.
class IdleWorker : public VettorAddressUpdater {
 public:
  HRESULT start() override { return S_OK; }
  HRESULT stop(DWORD) override { return S_OK; }
  HRESULT Init() override { return S_OK; }
  void Reset() override {}
};

class IdleFSWorker : public CFSDataWorker {
 public:
  HRESULT start() override { return S_OK; }
  HRESULT stop(DWORD) override { return S_OK; }
  bool IsActive() override { return false; }
};

// Reads configuration and policy values through the configuration helper;
// `last` is the HRESULT of the latest read.
struct ValueReader {
  CIDSConfigHelper helper;
  HRESULT last = S_OK;

  // Answers fallback both when the read fails and when the value is not a VT_I4. Only a failed
  // read shows in `last`, so a value of another type counts as read.
  std::int32_t Number(bool policy, const char* name, std::int32_t fallback) {
    VARIANT out;
    VariantInit(&out);
    const _variant_t def(fallback);
    last = policy ? helper.GetPolicyValue(_bstr_t(name), def, &out)
                  : helper.GetConfigParam(_bstr_t("Configuration"), _bstr_t(name), def, &out);
    std::int32_t value = fallback;
    if (SUCCEEDED(last) && out.vt == VT_I4) value = out.lVal;
    VariantClear(&out);
    return value;
  }
  std::string Text(const char* name, const std::string& fallback) {
    VARIANT out;
    VariantInit(&out);
    const _variant_t def(fallback.c_str());
    last = helper.GetConfigParam(_bstr_t("Configuration"), _bstr_t(name), def, &out);
    std::string value = fallback;
    // The text is copied into a std::string before VariantClear frees the BSTR that out owns.
    if (SUCCEEDED(last) && out.vt == VT_BSTR) value = qm::BstrToUtf8(out.bstrVal);
    VariantClear(&out);
    return value;
  }
};

}  // namespace

std::unique_ptr<VettorWorker> VettorServices::MakeDispatcher(CVettorState&) {
  return std::make_unique<IdleWorker>();
}
std::unique_ptr<VettorAddressUpdater> VettorServices::MakeAddressUpdater(CVettorState&) {
  return std::make_unique<IdleWorker>();
}
HRESULT VettorServices::InitAddressesSets(bool, const std::string&) { return S_OK; }
void VettorServices::SendTestMessages(std::int32_t, std::int32_t) {}

// Init takes the two functions singly: services may supply a crawler and leave dbUpdater empty, or
// the reverse, and only the empty slot gets its idle worker.
static CFSDataWorkerFactory IdleFSDataWorkers() {
  CFSDataWorkerFactory f;
  f.crawler = [](CFSData*) { return std::make_unique<IdleFSWorker>(); };
  f.dbUpdater = [](CFSData*, short) { return std::make_unique<IdleFSWorker>(); };
  return f;
}

// The threads start in the body, once all members are initialised. The flags the messenger reads
// are declared after m_control, so starting the threads in the initialiser list could let one run
// ahead of the members it uses.
CVettorState::CVettorState(std::shared_ptr<VettorServices> services)
    : m_services(services ? std::move(services) : std::make_shared<VettorServices>()) {
  m_control = std::thread([this] { ControlLoop(); });
  m_messenger = std::thread([this] { MessageLoop(); });
}

// Term joins both threads; destroying a std::thread that is still joinable would terminate the
// process.
CVettorState::~CVettorState() { Term(); }

// A failed step raises a _com_error, which is logged and returned. What was made before it stays
// in the members until Term frees it.
HRESULT CVettorState::Init() {
  try {
    {  // 1. defaults
      std::lock_guard<std::mutex> lock(m_lock);
      m_settings = Settings{};
    }
    g_Logger.logEvent(ProLogger::eInformation, "CVettorState::Init() - creating proxy");
    CModelProxy3* proxy = nullptr;  // 2.
    {
      std::lock_guard<std::mutex> lock(m_proxyLock);
      // Tested under the same lock that AbortStartUp takes, so a stop cannot slip between: either
      // it came first and Init ends with E_ABORT, or the proxy exists by then and AbortStartUp
      // reaches it.
      check_error(!m_aborted, E_ABORT);
      m_modelProxy = std::make_unique<CModelProxy3>();
      proxy = m_modelProxy.get();
    }
    // Called after m_proxyLock is released; holding it here would keep AbortStartUp out for as
    // long as this call waits.
    checkHR_error(proxy->FinalConstruct());
    std::string rules;  // 3.
    checkHR_error(ClientModelProxy::GetModel(rules));
    m_dispatcher = m_services->MakeDispatcher(*this);  // 4.
    check_error(m_dispatcher, E_OUTOFMEMORY);
    m_logImport = m_services->MakeLogImport(*this);  // 5.
    check_error(m_logImport, E_OUTOFMEMORY);
    checkHR_error(m_logImport->Init());
    // Must come before GrayToColor, which opens the database named in the settings. If it fails,
    // start-up goes on with the defaults and whatever was read.
    ReadConfig();   // 6. only logged
    GrayToColor();  // 7. only logged
    CFSDataWorkerFactory workers = m_services->FSDataWorkers(*this);  // 8.
    const CFSDataWorkerFactory idle = IdleFSDataWorkers();
    if (!workers.crawler) workers.crawler = idle.crawler;
    if (!workers.dbUpdater) workers.dbUpdater = idle.dbUpdater;
    m_fsData = std::make_unique<CFSData>(std::move(workers));
    m_services->CreateAlertNotifier();  // 9.
    m_services->InitAddressesSets(true, rules);  // 10.
    checkHR_error(ClientModelProxy::PutModel(rules));  // 11.
    m_services->LoadNetSendRecipients();  // 12.
    m_addressUpdater = m_services->MakeAddressUpdater(*this);
    check_error(m_addressUpdater, E_OUTOFMEMORY);
    return S_OK;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CVettorState::Init error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
}

// The flag is not cleared again, so an Init that starts after this call also ends with E_ABORT.
void CVettorState::AbortStartUp() {
  std::lock_guard<std::mutex> lock(m_proxyLock);
  m_aborted = true;
  if (m_modelProxy) m_modelProxy->AbortStartUp();
}

HRESULT CVettorState::Initialize() {
  std::lock_guard<std::mutex> workers(m_workerLock);  // a stop meanwhile waits
  // All four are made by Init, so this refuses a state whose Init was not run, failed part-way or
  // was already followed by Term.
  check_NE_error(m_fsData && m_dispatcher && m_logImport && m_addressUpdater, E_UNEXPECTED);
  // The results of the starts are not looked at; only CrawlContent can give this method a failure
  // once the check above has passed.
  m_dispatcher->start();
  StartDbUpdateMode(true);
  m_logImport->start();
  m_addressUpdater->Init();
  const Settings s = GetSettings();
  // With mode 1 and engineSwitch 1 the crawler starts; mode 2, or mode 1 with engineSwitch 0,
  // leaves it stopped.
  if (s.mode != 2 && s.engineSwitch == 1) return m_fsData->CrawlContent();
  return S_OK;
}

void CVettorState::Term() {
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_ending = true;
  }
  m_queueWake.notify_all();
  // Joined before m_modeLock is taken below: the control thread may be inside SetSysMode or about
  // to enter it, and joining it while holding that lock would deadlock. The id test keeps a thread
  // from joining itself.
  if (m_control.joinable() && m_control.get_id() != std::this_thread::get_id()) m_control.join();
  {
    std::lock_guard<std::mutex> lock(m_messageLock);
    m_messengerEnding = true;
  }
  m_messageWake.notify_all();
  if (m_messenger.joinable() && m_messenger.get_id() != std::this_thread::get_id()) {
    m_messenger.join();
  }
  // A switch under way finishes before its workers go.
  std::lock_guard<std::mutex> mode(m_modeLock);
  std::lock_guard<std::mutex> workers(m_workerLock);
  m_fsData.reset();
  if (m_dispatcher) m_dispatcher->stop(kDispatcherStopMs);
  m_dispatcher.reset();
  if (m_logImport) m_logImport->stop(kDispatcherStopMs);
  m_logImport.reset();
  // Moved out under the lock and cleared outside it: AbortStartUp then finds a null pointer and is
  // not held up by clear.
  std::unique_ptr<CModelProxy3> proxy;
  {
    std::lock_guard<std::mutex> lock(m_proxyLock);
    proxy = std::move(m_modelProxy);
  }
  if (proxy) proxy->clear();
  if (m_addressUpdater) m_addressUpdater->stop(kAddressUpdaterStopMs);
  m_addressUpdater.reset();
  // Runs on each Term, the destructor's included, so an override has to bear a repeated call.
  m_services->FreeAddressesSets();
}

// Passive monitoring is held to the same mask as training. The default actions 0x11 become 0x01
// there, and 0x108 becomes 0; in mode 1 with passive false both stay as they are.
void CVettorState::ApplyRestrictions(Settings& s) {
  if (s.mode == 2 || (s.mode == 1 && s.passive)) s.actions &= kAllowedWhileLearning;
  if (s.maxTrainingRecords > kMaxTrainingRecordsLimit) s.maxTrainingRecords = kMaxTrainingRecordsLimit;
}

// The caller's s began as a snapshot, and the mode may have switched while values were read. A
// settings change therefore takes the engine's fields from m_settings and restricts the requested
// actions afresh. Example: 0x108 read under mode 2 was cut to 0; if the engine is now in mode 1
// and not passive, it is committed as 0x108 with autoBlock and filterBlock true.
void CVettorState::CommitLocked(Settings s, ReadPurpose purpose, std::int32_t requestedActions) {
  if (purpose == ReadPurpose::kSettingsChange) {
    s.connection = m_settings.connection;
    s.mode = m_settings.mode;
    s.passive = m_settings.passive;
    s.engineSwitch = m_settings.engineSwitch;
    s.actions = requestedActions;
    ApplyRestrictions(s);
    s.autoBlock = (s.actions & 0x8) != 0;
    s.filterBlock = (s.actions & 0x100) != 0;
  }
  m_settings = std::move(s);
}

void CVettorState::ReadValues(ReadPurpose purpose) {
  Settings s = GetSettings();
  std::int32_t requested = s.actions;  // OnIntrusionAttempt before the mode restrictions
  ValueReader r;
  // Closes a group of reads by testing `last`, the result of the read just before it. On failure
  // the copy is committed as it stands and the error is raised, so later groups keep their former
  // values. m_lock is taken only here and at the end, not during the reads.
  const auto stepDone = [&] {
    if (FAILED(r.last)) {
      std::lock_guard<std::mutex> lock(m_lock);
      CommitLocked(s, purpose, requested);  // what was read stays
    }
    checkHR_error(r.last);
  };
  // Configuration: what the engine is switched with.
  if (purpose != ReadPurpose::kSettingsChange) {
    s.connection = r.Text("Database", kDefaultDatabase);
    if (FAILED(r.last)) s.connection = kDefaultDatabase;
    s.mode = r.Number(false, "Mode", 2);
    // Protect is stored the other way round: 0, which is also the fallback, means passive.
    s.passive = r.Number(false, "Protect", 0) == 0;
    s.engineSwitch = r.Number(false, "RMEngineMode", 1);
    stepDone();
  }
  // Policy.
  s.maxTrainingRecords = r.Number(true, "MaxTrainingRecords", s.maxTrainingRecords);
  s.collectFlags = r.Number(true, "CollectTrainingRecords", s.collectFlags);
  s.actions = r.Number(true, "OnIntrusionAttempt", s.actions);
  // Kept before ApplyRestrictions clears bits, because CommitLocked may have to restrict the same
  // value for a different mode.
  requested = s.actions;
  s.securityLog = r.Number(true, "SecurityLogPolicy", s.securityLog);
  s.notifyFilter = r.Number(true, "NotifyFilter", s.notifyFilter);
  stepDone();
  ApplyRestrictions(s);
  // E-mail.
  const auto text = [&](const char* name) {
    std::string v = r.Text(name, "");
    return FAILED(r.last) ? std::string() : v;
  };
  s.smtpServer = text("SMTPServer");
  s.fromEmail = text("FromEmail");
  s.notifyEmail = text("NotifyEmail");
  stepDone();
  // Pager.
  s.pagerNumber = text("PagerNumber");
  s.pagerSmtp = text("PagerSmtp");
  s.pagerFromEmail = text("PagerFromEmail");
  s.pagerCarrier = r.Number(false, "PagerCarrier", 0);
  stepDone();
  // Set early so that a mode switch which fails on the attempt limits still commits filterBlock
  // for the new actions. The full path computes it again below.
  if (purpose == ReadPurpose::kModeSwitch) s.filterBlock = (s.actions & 0x100) != 0;
  // Attempt counter limits.
  const std::int32_t count = r.Number(false, "BASCount", 1);
  s.basCount = FAILED(r.last) ? 1 : static_cast<DWORD>(count);
  const std::int32_t window = r.Number(false, "BASTimeDiff", 0);
  s.basTimeDiff = FAILED(r.last) ? 0 : static_cast<DWORD>(window);
  stepDone();
  s.autoBlock = (s.actions & 0x8) != 0;
  s.filterBlock = (s.actions & 0x100) != 0;
  std::lock_guard<std::mutex> lock(m_lock);
  CommitLocked(std::move(s), purpose, requested);
}

HRESULT CVettorState::ReadConfig() {
  try {
    ReadValues(ReadPurpose::kStart);
    return S_OK;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "Failed to read configuration, error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
}

// The old actions are taken before the read for the comparison below. A failed read does not skip
// the rest, since part of the new values may already be in effect.
HRESULT CVettorState::ReloadSettings() {
  const std::int32_t oldActions = GetSettings().actions;
  HRESULT hr = S_OK;
  try {
    ReadValues(ReadPurpose::kSettingsChange);
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "Failed to read configuration, error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    hr = e.Error();
  }
  const std::int32_t newActions = GetSettings().actions;
  g_Logger.logEvent(ProLogger::eInformation,
                    "CVettorState::ReloadSettings: settings read again, intrusion actions 0x%x (were 0x%x)",
                    static_cast<unsigned>(newActions), static_cast<unsigned>(oldActions));
  m_services->LoadNetSendRecipients();
  // Compares the restricted values. In passive monitoring a policy change from 0x11 to 0x19 gives
  // 0x01 both times, so no test messages go out.
  if (newActions != oldActions) m_services->SendTestMessages(oldActions, newActions);
  return hr;
}

std::int32_t CVettorState::GetSysMode() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_settings.mode;
}

std::int32_t CVettorState::GetActions() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_settings.actions;
}

std::int32_t CVettorState::GetNotifyFilter() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_settings.notifyFilter;
}

bool CVettorState::IsNotify(const char* text) { return IsNotifyText(text, GetNotifyFilter()); }

// Copies all fields under one lock, so the values a caller gets belong to the same commit.
CVettorState::Settings CVettorState::GetSettings() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_settings;
}

// Holds m_modeLock to the end. Term takes that lock before it frees the workers, so the pointers
// used here outlive the switch.
HRESULT CVettorState::SetSysMode(std::int32_t mode, bool reload) {
  std::lock_guard<std::mutex> serial(m_modeLock);
  try {
    g_Logger.logEvent(ProLogger::eInformation, "CVettorState::SetSysMode(%d, %d)",
                      static_cast<int>(mode), reload ? 1 : 0);
    m_services->ModeNotice();
    GrayToColor();
    // Taken before ReadValues replaces them; SendTestMessages needs both the old and the new
    // actions.
    const std::int32_t oldActions = GetSettings().actions;
    {
      CIDSConfigHelper helper;
      // Written before the read because ReadValues takes the mode from the configuration, not from
      // the argument.
      checkHR_error(helper.SetConfigParam(_bstr_t("Configuration"), _bstr_t("Mode"), _variant_t(mode)));
    }
    ReadValues(ReadPurpose::kModeSwitch);
    const Settings s = GetSettings();
    m_services->InitAddressesSets(false, std::string());
    if (m_addressUpdater) m_addressUpdater->Reset();
    m_services->LoadNetSendRecipients();
    m_services->SendTestMessages(oldActions, s.actions);
    if (reload && m_fsData) {
      m_fsData->StopCrawlContent();
      // A switch to mode 1 leaves the update mode running as it is; a switch to mode 2 stops it
      // and starts it again.
      if (s.mode != 1) {
        StopDbUpdateMode();
        StartDbUpdateMode(true);
      }
      if (s.mode != 2 && s.engineSwitch == 1) m_fsData->CrawlContent();
    }
    MessagetoBrackwatch(reload);
    return S_OK;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CVettorState::SetSysMode error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
}

// Does not take m_modeLock, so a worker can call it while a switch is under way. Coming from mode
// 2, the actions in m_settings stay right until the queued switch reads them again, since passive
// mode 1 has the same mask.
void CVettorState::SwitchToMonitoring() {
  {
    qm::registry::RegKey key;
    if (key.Create(HKEY_LOCAL_MACHINE, CModelProxy3::kConfigKey, KEY_ALL_ACCESS) == ERROR_SUCCESS) {
      key.SetDword("Protect", 0);
      key.SetDword("Mode", 1);
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_settings.passive = true;
    m_settings.mode = 1;
  }
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    // Once Term has begun nothing is queued, but Mode 1 and Protect 0 are already written for the
    // next start to read.
    if (m_ending) return;
    ++m_queuedSwitches;
  }
  // The control thread and WaitForQueuedSwitches share this condition variable; notify_one could
  // wake a waiter and leave the request lying.
  m_queueWake.notify_all();
}

// False when the time runs out. A switch that is running counts as well as a queued one.
bool CVettorState::WaitForQueuedSwitches(DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(m_queueLock);
  return m_queueWake.wait_for(lock, std::chrono::milliseconds(milliseconds),
                              [&] { return m_queuedSwitches == 0 && !m_switchRunning; });
}

void CVettorState::ControlLoop() {
  std::unique_lock<std::mutex> lock(m_queueLock);
  for (;;) {
    m_queueWake.wait(lock, [&] { return m_ending || m_queuedSwitches > 0; });
    if (m_ending) return;
    m_queuedSwitches = 0;  // several requests make one switch
    // Set under the same lock that zeroes the count, so a waiter cannot see an idle state between
    // taking the request and running it.
    m_switchRunning = true;
    // Released during the switch so that SwitchToMonitoring can queue meanwhile. Such a request
    // raises the count again and gives one more pass.
    lock.unlock();
    SetSysMode(1, true);
    lock.lock();
    m_switchRunning = false;
    m_queueWake.notify_all();
  }
}

// Turns Dist 2 into 0 and 3 into 1, marking the rows Modified. Neither result matches a condition
// again, so a repeated call changes no further rows.
HRESULT CVettorState::GrayToColor() {
  try {
    qm::db::Connection connection;
    try {
      connection.Open(GetSettings().connection, "", "", -1);
    } catch (const _com_error& e) {
      checkHR_error(e.Error());
    }
    connection.Execute("update Vectors set Modified=1, Dist=0 where Dist=2");
    connection.Execute("update Vectors set Modified=1, Dist=1 where Dist=3");
    return S_OK;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CVettorState::GrayToColor error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  } catch (const std::exception&) {
    g_Logger.logEvent(ProLogger::eError, "CVettorState::GrayToColor error");
    return E_FAIL;
  }
}

// The preconditions are tested outside the try block: a failure there is not logged here and
// leaves the outputs alone. A later _com_error sets count and dimension to 0, while name is
// written only after GetMMName succeeded.
HRESULT CVettorState::GetRawMatrix(std::string* name, std::int32_t* count, std::int32_t* dimension) {
  check_NE_error(count && dimension, E_POINTER);
  check_NE_error(m_fsData, E_UNEXPECTED);
  try {
    *count = m_fsData->GetVectorCount();
    *dimension = m_fsData->GetDimension();
    g_Logger.logEvent(ProLogger::eInformation,
                      "CVettorState::GetRawMatrix: dim = %d, number of vectors = %d",
                      static_cast<int>(*dimension), static_cast<int>(*count));
    BSTR mm = nullptr;
    checkHR_error(m_fsData->GetMMName(&mm));
    if (name) *name = qm::BstrToUtf8(mm);
    SysFreeString(mm);
    return S_OK;
  } catch (const _com_error& e) {
    *count = 0;
    *dimension = 0;
    g_Logger.logEvent(ProLogger::eError, "CVettorState::GetRawMatrix error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
}

// The folder is checked before the importer is touched. Afterwards the answer is S_OK even when
// there is no importer or it ignores the request.
HRESULT CVettorState::AddIISLog(std::int32_t simulate, const std::string& folder) {
  if (!IISLog::IsImportFolderAllowed(folder)) {
    g_Logger.logEvent(ProLogger::eError,
                      "CVettorState::AddIISLog: the folder is not one of the log import folders");
    return E_ACCESSDENIED;
  }
  // Held during the call so that Term cannot free the importer under it.
  std::lock_guard<std::mutex> workers(m_workerLock);
  if (m_logImport) m_logImport->Request(simulate, folder);
  return S_OK;
}

HRESULT CVettorState::StopAddIISLog() {
  std::lock_guard<std::mutex> workers(m_workerLock);
  if (m_logImport) m_logImport->RequestStop();
  return S_OK;
}

HRESULT CVettorState::GetStatusAddIISLog(std::string* status) {
  check_NE_error(status != nullptr, E_POINTER);
  std::lock_guard<std::mutex> workers(m_workerLock);
  *status = m_logImport ? m_logImport->Status() : std::string();
  return S_OK;
}

// Does not take m_workerLock: Initialize calls this while holding it, and a std::mutex must not be
// locked twice by one thread.
HRESULT CVettorState::StartDbUpdateMode(short create) {
  check_NE_error(m_fsData, E_UNEXPECTED);
  return m_fsData->StartDbUpdateMode(create);
}

HRESULT CVettorState::StopDbUpdateMode() {
  check_NE_error(m_fsData, E_UNEXPECTED);
  return m_fsData->StopDbUpdateMode();
}

// Sets a flag instead of queueing, so repeated calls before the messenger wakes give one message.
void CVettorState::MessagetoBrackwatch(bool reinit) {
  g_Logger.logEvent(ProLogger::eInformation, "CVettorState::MessagetoBrackwatch(%d)", reinit ? 1 : 0);
  {
    std::lock_guard<std::mutex> lock(m_messageLock);
    (reinit ? m_reInitDue : m_reloadDue) = true;
  }
  m_messageWake.notify_one();
}

void CVettorState::MessageLoop() {
  std::unique_lock<std::mutex> lock(m_messageLock);
  for (;;) {
    m_messageWake.wait(lock, [&] { return m_messengerEnding || m_reloadDue || m_reInitDue; });
    // Tested before the due flags, so messages still waiting when Term begins are dropped.
    if (m_messengerEnding) return;
    const bool reinit = m_reInitDue;
    // Cleared before the lock is released: a request made while MessageModules runs sets its flag
    // anew and is sent in the next round. If both were due, one re-initialisation goes out.
    m_reInitDue = false;
    m_reloadDue = false;  // a re-initialisation reloads too
    lock.unlock();
    // Each web-server process has its own event "<name>.<pid>"; an event of
    // the bare name is set too.
    const event_channel::ModuleMessage sent = event_channel::MessageModules(reinit);
    if (sent.error != 0) {
      g_Logger.logEvent(ProLogger::eError, "*** CVettorState::MessagetoBrackwatch(%d) error = %d",
                        reinit ? 1 : 0, static_cast<int>(sent.error));
    }
    lock.lock();
  }
}
