#include "vettor/alert_services.h"

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/foundation/util.h"
#include "Common/rules/xml_text.h"
#include "platform/com/bstr.h"
#include "vettor/CEventLogSource.h"
#include "vettor/CVettor.h"

namespace {

constexpr DWORD kClassObjectsWaitMs = 30000;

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
  std::int32_t IntrusionActions() override { return m_state.GetSettings().actions; }
  bool IsNotify(const char* text) override {
    return IsNotifyText(text, m_state.GetSettings().notifyFilter);
  }
  void ReportEventLog(const char* text) override { g_EventLogSource.ReportIntrusion(text); }
  void AutoBlock(const char*) override {}
  void AwaitClassObjects() override {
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
  void NetSend(const std::string&) override {}
  void EmailAlert(const std::string&) override {}
  void PagerAlert(const std::string&) override {}
  void TrayManagMachine(const std::string& name) override { m_services->NotifyTrayManagMachine(name); }

 private:
  CVettorState& m_state;
  std::shared_ptr<AlertServices> m_services;
};

}  // namespace

bool IsNotifyText(const char* text, std::int32_t filter) {
  check_error(text != nullptr, E_POINTER);
  const bool yes = fnGetXmlValueSz(text, "notify", false) == "yes";
  switch (fnGetXmlIntSz(text, "BlockingTypeDW")) {
    case 2: return yes && (filter & 0x2);
    case 3: return yes && (filter & 0x8);
    case 4: return yes && (filter & 0x1);
    case 5: return (filter & 0x4) != 0;
    default: return false;
  }
}

AlertServices::~AlertServices() { TermNotifier(); }

std::unique_ptr<VettorWorker> AlertServices::MakeDispatcher(CVettorState& state) {
  return std::make_unique<CDispatcher>(std::make_shared<StateDispatchHost>(state, shared_from_this()),
                                       MakeIntrusionLog());
}

void AlertServices::CreateAlertNotifier() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_notifier) m_notifier = std::make_shared<CAlertNotifier>(ThisComputer());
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
  if (auto n = Notifier()) {
    n->Post([n = n.get(), kind, text1, value, text2] { n->SendTrayNotice(kind, text1, 0, value, text2); });
  }
}

void AlertServices::ModeNotice() { Tray(5, std::string(), 0, std::string()); }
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
