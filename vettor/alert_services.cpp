/*
 * Joins the engine state to the dispatcher, the blocked-address sets and the alert channels. The
 * dispatcher calls StateDispatchHost, which reads settings from CVettorState and hands the work to
 * AlertServices. Tray notices are posted to the notifier, while pager and network messages run as
 * its jobs. EnsureSets makes the address sets with the first worker, and CreateAlertNotifier has
 * to run before an alert can go out. m_lock guards the shared pointers and m_state; the alert
 * methods copy what they need under it and work after releasing it.
 */
#include "vettor/alert_services.h"

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/rulemaps/RequestElemMap.h"

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/foundation/util.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "Common/rules/xml_text.h"
#include "platform/com/variant.h"
#include "platform/com/bstr.h"
#include "vettor/CEventLogSource.h"
#include "vettor/CVettor.h"
#include "vettor/intrusion_log_fill.h"

namespace {

constexpr DWORD kClassObjectsWaitMs = 30000;

// A number of the Configuration key; left as it is when not a number.
void ReadConfigNumber(const char* name, std::int32_t& value) {
  CIDSConfigHelper helper;
  VARIANT out;
  VariantInit(&out);
  const HRESULT hr = helper.GetConfigParam(_bstr_t("Configuration"), _bstr_t(name), _variant_t(0L), &out);
  if (SUCCEEDED(hr) && out.vt == VT_I4) value = out.lVal;
  VariantClear(&out);
}

std::string ThisComputer() {
  try {
    return qm::BstrToUtf8(getComputerName());
  } catch (const _com_error&) {
    return std::string();
  }
}

// The dispatcher's host in the service: the engine state and the notifier.
class StateDispatchHost : public DispatchHost {
 public:
  StateDispatchHost(CVettorState& state, std::shared_ptr<AlertServices> services)
      : m_state(state), m_services(std::move(services)) {}

  std::int32_t EngineMode() override { return m_state.GetSysMode(); }
  std::int32_t IntrusionActions() override { return m_state.GetActions(); }
  bool IsNotify(const IntrusionFields& fields) override {
    return IsNotifyText(fields, m_state.GetNotifyFilter());
  }
  void ReportEventLog(const char* text) override { g_EventLogSource.ReportIntrusion(text); }
  void AutoBlock(const IntrusionFields& fields) override {
    if (auto sets = m_services->Sets()) sets->AutoBlock(fields);
  }
  void AwaitClassObjects() override {
    // When the event does not exist there is no wait. Otherwise the dispatcher waits up to 30
    // seconds and goes on whatever the result, so late class objects cannot hold it for good.
    qm::kernel::UniqueHandle event(OpenEvent(SYNCHRONIZE, FALSE, CVettor::kClassObjectsEvent));
    if (event) WaitForSingleObject(event.get(), kClassObjectsWaitMs);
  }
  std::string ManagementMachine() override { return getManagementMachine(); }
  std::string ComputerName() override { return ThisComputer(); }
  void SetManagementMachine(const std::string& name) override { setManagementMachine(name.c_str()); }
  void StopWebService() override {
    if (auto n = m_services->Notifier()) n->Post([] { stopService("W3SVC"); });
  }
  void TrayIntrusion(const std::string& text) override { m_services->NotifyTrayIntrusion(text); }
  void TrayAlert(const std::string& text) override {
    m_services->NotifyTrayAlert(text, m_state.GetSettings().passive);
  }
  void NetSend(const std::string& text) override { m_services->SendNetAlert(text); }
  void EmailAlert(const std::string& text) override {
    const CVettorState::Settings s = m_state.GetSettings();
    if (auto n = m_services->Notifier()) n->SendEmailAlert(text.c_str(), {s.smtpServer, s.fromEmail, s.notifyEmail});
  }
  void PagerAlert(const std::string& text) override { m_services->SendPagerAlert(text); }
  void TrayManagMachine(const std::string& name) override { m_services->NotifyTrayManagMachine(name); }

 private:
  // A plain reference, so the state must outlive the dispatcher. The services are co-owned, which
  // keeps them alive as long as this host.
  CVettorState& m_state;
  std::shared_ptr<AlertServices> m_services;
};

}  // namespace

bool IsNotifyText(const char* text, std::int32_t filter) {
  check_error(text != nullptr, E_POINTER);
  return IsNotifyText(IntrusionFields(text), filter);
}

bool IsNotifyText(const IntrusionFields& fields, std::int32_t filter) {
  const bool yes = fields.notify;
  // Filter 0x5, for example, lets through type 5 whatever the element says and type 4 with notify
  // on, but not type 2, whose bit 0x2 is off.
  switch (fields.blockingType) {
    case 2: return yes && (filter & 0x2);
    case 3: return yes && (filter & 0x8);
    case 4: return yes && (filter & 0x1);
    case 5: return (filter & 0x4) != 0;
    default: return false;
  }
}

AlertServices::~AlertServices() {
  FreeAddressesSets();
  TermNotifier();
}

// Pointer and state are taken out together under m_lock; the rest runs without it, because Free
// waits for the sets' own lock. A second call finds no sets and returns.
void AlertServices::FreeAddressesSets() {
  std::shared_ptr<BlockedAddresses> sets;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    sets = std::move(m_sets);
    m_state = nullptr;
  }
  if (!sets) return;
  if (ServiceBlockedAddresses() == sets) SetServiceBlockedAddresses(nullptr);
  // The updater's release hook and other callers may still hold the sets. Free empties them and
  // keeps later calls from reaching the hooks that refer to the engine state.
  sets->Free();
}

std::unique_ptr<VettorWorker> AlertServices::MakeDispatcher(CVettorState& state) {
  // Made before the host, so that its AutoBlock finds the sets from the first intrusion on.
  // shared_from_this also needs this object to be owned by a shared_ptr already; otherwise it
  // throws bad_weak_ptr.
  EnsureSets(state);
  return std::make_unique<CDispatcher>(std::make_shared<StateDispatchHost>(state, shared_from_this()),
                                       MakeIntrusionLog());
}

// Makes the sets once and hands out the same object until FreeAddressesSets. The hooks refer to
// the state of the call that made them, while m_state follows the latest call, so the workers have
// to be made with one and the same state.
std::shared_ptr<BlockedAddresses> AlertServices::EnsureSets(CVettorState& state) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_state = &state;
  if (!m_sets) {
    BlockedAddresses::Hooks hooks;
    hooks.policy = [&state] {
      const CVettorState::Settings s = state.GetSettings();
      BlockedAddresses::Policy p;
      p.passive = s.passive;
      p.autoBlock = s.autoBlock;
      p.filterBlock = s.filterBlock;
      p.basCount = s.basCount;
      p.basTimeDiff = s.basTimeDiff;
      return p;
    };
    hooks.reload = [&state] { state.MessagetoBrackwatch(false); };
    // Both numbers come in with the caller's values; a failed read or a value of another type
    // leaves them standing. AutoBlock calls this with the sets' lock held.
    hooks.counterValues = [](std::int32_t& limit, std::int32_t& notify) {
      ReadConfigNumber("BASLimit", limit);
      ReadConfigNumber("BASNotify", notify);
    };
    m_sets = std::make_shared<BlockedAddresses>(ServiceFirewall(), std::move(hooks));
    SetServiceBlockedAddresses(m_sets);
  }
  return m_sets;
}

std::shared_ptr<BlockedAddresses> AlertServices::Sets() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_sets;
}

HRESULT AlertServices::InitAddressesSets(bool first, const std::string& rules) {
  auto sets = Sets();
  if (!sets) return S_FALSE;
  // An empty text is passed as null, so the sets read their usual source instead of a given text.
  return sets->InitAddressesSets(first, rules.empty() ? nullptr : &rules);
}

bool ApplyOwaModeToRequestMaps(bool on) {
  // Through this computer's administration interface, as the console does:
  // build the request maps from the running rules, switch the methods and
  // the allowed targets, and store them without merging.
  CIDSAdminConfig admin;
  HRESULT hr = admin.GetAdminConfig(nullptr);
  if (FAILED(hr)) {
    g_Logger.logEvent(ProLogger::eError, "inst_OWAMode: no administration interface, error = 0x%x",
                      static_cast<unsigned>(hr));
    return false;
  }
  CRequest request(&admin, false);
  // Without records there is nothing to switch, and storing without merging could put empty maps
  // in place of the real ones.
  if (request.GetTotalRecords("") <= 0) {
    g_Logger.logEvent(ProLogger::eError, "inst_OWAMode: the request maps could not be read");
    return false;
  }
  request.SetOWAMode(on);
  request.Update(&admin, false);
  hr = request.LastUpdateResult();
  if (FAILED(hr)) {
    g_Logger.logEvent(ProLogger::eError, "inst_OWAMode: the request maps were not stored, error = 0x%x",
                      static_cast<unsigned>(hr));
    return false;
  }
  return true;
}

std::unique_ptr<VettorAddressUpdater> AlertServices::MakeAddressUpdater(CVettorState& state) {
  auto sets = EnsureSets(state);
  CBASUpdater::Hooks hooks;
  // Holding the sets by value lets a release run after FreeAddressesSets: it then finds no set and
  // returns without asking the state.
  hooks.release = [sets] { sets->ReleaseExpiredAddresses(); };
  hooks.applyInstallOptions = [&state](HANDLE stop) {
    // The class objects first: the options go through the administration
    // interface of this computer. A stop meanwhile ends the wait, and the
    // options wait for the next start.
    qm::kernel::UniqueHandle event(OpenEvent(SYNCHRONIZE, FALSE, CVettor::kClassObjectsEvent));
    if (event) {
      const HANDLE waits[2] = {stop, event.get()};
      // The stop handle is first because the lowest signalled index is returned, so a stop wins
      // over class objects ready at the same moment. Returning here skips ApplyInstallOptions,
      // which deletes the registry values, so they remain. A timeout goes on and tries the options
      // anyway.
      if (WaitForMultipleObjects(2, waits, FALSE, kClassObjectsWaitMs) == WAIT_OBJECT_0) return;
    }
    InstallOptionHooks options;
    options.owaMode = [](bool on) { return ApplyOwaModeToRequestMaps(on); };
    options.startImport = [&state](const std::string& folder) {
      // The import's own folder check applies (LogImportFolders).
      const HRESULT hr = state.AddIISLog(0, folder);
      if (FAILED(hr))
        g_Logger.logEvent(ProLogger::eError, "inst_Import '%s': error = 0x%x", folder.c_str(),
                          static_cast<unsigned>(hr));
    };
    options.reload = [&state] { state.MessagetoBrackwatch(false); };
    options.mode = [&state] { return state.GetSysMode(); };
    options.engineSwitch = [&state] { return state.GetSettings().engineSwitch; };
    ApplyInstallOptions(options);
  };
  return std::make_unique<CBASUpdater>(std::move(hooks));
}

void AlertServices::CreateAlertNotifier() {
  {
    // Each object is made only when missing: a repeated call keeps those in use, and one after
    // TermNotifier makes a new notifier.
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_notifier) m_notifier = std::make_shared<CAlertNotifier>(ThisComputer());
    if (!m_netSend) m_netSend = std::make_shared<CNetSendNotifier>(ThisComputer());
  }
  // The fill handler belongs to the whole process and may outlive this object. A weak pointer lets
  // it notice that, where a shared one would keep the services alive as long as it is set.
  std::weak_ptr<AlertServices> self = weak_from_this();
  IntrusionLogFill::Process().SetFullHandler([self](std::int64_t rows) {
    if (auto services = self.lock()) services->IntrusionLogFull(rows);
  });
}

void AlertServices::IntrusionLogFull(std::int64_t rows) {
  CVettorState* state = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    state = m_state;
  }
  if (!state) return;
  const CVettorState::Settings s = state->GetSettings();
  const std::string text = "The security alert log of " + ThisComputer() + " is full (" +
                           std::to_string(rows) +
                           " entries): new security alerts are not saved until older ones are purged.";
  // With actions 0x42, bit 0x2 gives the tray notice and 0x40 the pager message, while 0x20 is off
  // and no mail goes out.
  if (s.actions & (0x1 | 0x2)) NotifyTrayAlertLogFull(text);
  if (s.actions & 0x20) {
    if (auto n = Notifier()) n->SendMail({s.smtpServer, s.fromEmail, s.notifyEmail, text, kAlertSubject, 2});
  }
  // Straight to SendPager, so the burst limit neither drops this notice nor counts it.
  if (s.actions & 0x40) SendPager(text);
}

std::shared_ptr<CAlertNotifier> AlertServices::Notifier() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_notifier;
}

void AlertServices::TermNotifier() {
  std::shared_ptr<CAlertNotifier> n;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    n = std::move(m_notifier);
  }
  if (n) n->Term();
}

void AlertServices::Tray(int kind, const std::string& text1, int value, const std::string& text2) {
  // Without a tray nothing is queued (the notice would not be sent either).
  if (auto n = Notifier(); n && !n->TrayAbsent()) {
    // The texts are copied because the notice runs later. The notifier goes in as a plain pointer,
    // so a queued notice does not own it and must not run after it is gone.
    n->Post([n = n.get(), kind, text1, value, text2] { n->SendTrayNotice(kind, text1, 0, value, text2); });
  }
}

void AlertServices::SendTestMessages(std::int32_t oldActions, std::int32_t newActions) {
  auto n = Notifier();
  CVettorState* state = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    state = m_state;
  }
  if (!n || !state) return;
  const CVettorState::Settings s = state->GetSettings();
  // XOR leaves the bits that changed. From 0x20 to 0x60 it is 0x40: only the pager test is sent,
  // with the text for on. From 0x60 to 0x40 it is 0x20: only the mail test, with the text for off.
  if ((oldActions ^ newActions) & 0x40) SendPager(PagerTestText((newActions & 0x40) != 0));
  if ((oldActions ^ newActions) & 0x20) {
    n->SendMail({s.smtpServer, s.fromEmail, s.notifyEmail, EmailTestBody((newActions & 0x20) != 0),
                 kNotificationSubject, 1});
  }
}

void AlertServices::SendPagerAlert(const std::string& text) {
  if (m_pagerBurst.Take()) SendPager(PagerAlertText(text.c_str()));
}

void AlertServices::SendPager(const std::string& message) {
  auto n = Notifier();
  CVettorState* state = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    state = m_state;
  }
  if (!n || !state) return;
  const CVettorState::Settings s = state->GetSettings();
  // The values follow the field order of PagerJob. The job holds copies and no pointer to this
  // object or the state, so later changes of the settings do not reach it.
  const PagerJob job{s.pagerCarrier, s.pagerNumber, message, s.pagerSmtp, s.pagerFromEmail};
  n->RunJob([job] {
    SendPagerJob(job, pagingCarrierFile(), MakeSmsGateway, [](MailJob mail) { SendMailJob(mail); });
  });
}

void AlertServices::LoadNetSendRecipients() {
  std::shared_ptr<CNetSendNotifier> netSend;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    netSend = m_netSend;
  }
  if (netSend) netSend->Load();
}

void AlertServices::SendNetAlert(const std::string& text) {
  std::shared_ptr<CNetSendNotifier> netSend;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    netSend = m_netSend;
  }
  auto n = Notifier();
  if (!netSend || !n || netSend->Recipients().empty()) return;
  n->RunJob([netSend, text] { netSend->Send(text.c_str()); });
}

void AlertServices::ModeNotice() { Tray(5, std::string(), 0, std::string()); }
void AlertServices::TrayNotice(std::int32_t kind, const std::string& text1, const std::string& text2) {
  Tray(kind, text1, 0, text2);
}
bool AlertServices::IsNotBlocked(const std::string& address) {
  const auto sets = Sets();
  // Without sets nothing counts as blocked, so the answer is true.
  return !sets || sets->IsNotBlocked(address.c_str());
}
void AlertServices::NotifyTrayAlert(const std::string& text, bool passive) { Tray(6, text, passive ? 1 : 0, ""); }
void AlertServices::NotifyTrayIntrusion(const std::string& text) { Tray(3, text, 0, ""); }
void AlertServices::NotifyTrayManagMachine(const std::string& name) { Tray(2, name, 0, ""); }
void AlertServices::NotifyTrayIISImport(const std::string& status) { Tray(4, status, 0, ""); }
void AlertServices::NotifyTrayRemoteIISImport(const std::string& status, const std::string& computer) {
  Tray(7, status, 0, computer);
}
void AlertServices::NotifyTrayIISTool(const std::string& text, const std::string& computer) {
  Tray(9, text, 0, computer);
}
void AlertServices::NotifyTrayAlertLogFull(const std::string& text) { Tray(8, text, 0, ""); }
