/*
 * Carries policy between the server's service, the rows of the Policy folder and the property
 * pages. Load copies the service's record into public members, and the row texts and pages are
 * built from those. A page sends its edit through PostPolicyChange, which parks it in a
 * process-wide table under its own address; UpdatePolicy then claims it, writes it to the service
 * and loads again. An edit therefore reaches the members by way of the reload, and until the first
 * Load they hold their defaults.
 */
#include "console/PolicyManager.h"

#include <map>
#include <mutex>

#include "Common/admin/attempt_policy.h"
#include "Common/foundation/ProLogger.h"
#include "console/IDSItem.h"
#include "console/helpers.h"
#include "console/policy/PolicyPages.h"
#include "console/resource.h"
#include "console/resources.h"

namespace Policy {
namespace {

// The summary texts of row 0, in the order they are listed.
struct BitText {
  std::int32_t bit;
  const char* text;
};
// Table order is display order, not bit order: flags 0x21 give "Visual and Audio Alert, Send
// Security Alerts to Email".
constexpr BitText kAttemptTexts[] = {
    {kAttemptAlert, "Visual and Audio Alert"},
    {kAttemptRecentAlerts, "Display 20 Most Recent Security Alerts"},
    {kAttemptEmail, "Send Security Alerts to Email"},
    {kAttemptSms, "Send Alerts via SMS"},
    {kAttemptAppLog, "Write to Application Log"},
    {kAttemptNetSend, "Notify by NetSend Service"},
    {kAttemptBlock, "Add Untrusted IP Addresses to the Blocked List"},
    {kAttemptStopWeb, "Stop Web Services"},
    {kAttemptFirewall, "Firewall"},
    {kAttemptPost404, "Post 404 Status Code"},
    {kAttemptCookieSql, "Enable cookie SQL Injection filter"},
};

// Changes posted to a sheet's notify handle and not yet claimed.
struct PendingChanges {
  std::mutex lock;
  // The key is the change's address, which is also the param of the notification.
  std::map<LPARAM, std::unique_ptr<PolicyChange>> changes;
};
PendingChanges& Pending() {
  static PendingChanges pending;
  return pending;
}

// Lets the setters that return bool report through the same first-failure check as those that
// return an HRESULT.
HRESULT FromBool(bool ok) { return ok ? S_OK : E_FAIL; }

}  // namespace

HRESULT PostPolicyChange(LONG_PTR notifyHandle, std::unique_ptr<PolicyChange> change) {
  if (!change) return E_POINTER;
  // The address is taken before the move below, which leaves change null.
  const LPARAM param = reinterpret_cast<LPARAM>(change.get());
  {
    // The change is stored before the notification goes out, so a receiver that reacts at once
    // finds it. The lock ends with this block because std::mutex is not recursive: a claim made on
    // this thread during the notification would otherwise deadlock.
    std::lock_guard<std::mutex> hold(Pending().lock);
    Pending().changes[param] = std::move(change);
  }
  const HRESULT hr = MMCPropertyChangeNotify(notifyHandle, param);
  if (FAILED(hr)) {
    g_Logger.logEvent(ProLogger::eWarning, "Policy: a property change could not be sent, error - %#x",
                      static_cast<unsigned>(hr));
    std::lock_guard<std::mutex> hold(Pending().lock);
    // Erasing by key is harmless if the change is gone already, and it frees the change if it is
    // still here.
    Pending().changes.erase(param);
  }
  return hr;
}

std::unique_ptr<PolicyChange> ClaimPolicyChange(LPARAM param) {
  std::lock_guard<std::mutex> hold(Pending().lock);
  // The param is only looked up, not dereferenced, so a foreign or already claimed value yields
  // null rather than a bad pointer. Extracting moves ownership out in the same locked step, so two
  // claims cannot both get the change.
  auto node = Pending().changes.extract(param);
  return node.empty() ? nullptr : std::move(node.mapped());
}

void DiscardUnclaimedPolicyChanges() {
  std::lock_guard<std::mutex> hold(Pending().lock);
  Pending().changes.clear();
}

// Only connects; the members keep their defaults until Load is called.
CPolicyManager::CPolicyManager(const CONNECTINFO* pConnectInfo) {
  m_service.GetAdminConfig(pConnectInfo);
}

CPolicyManager::~CPolicyManager() = default;

void CPolicyManager::Load() {
  // Init comes first, so that the getters below deliver the current record.
  m_service.Init();
  MaxTrainingRecords = m_service.GetMaxTrainingRecords();
  CollectTrainingRecords = m_service.GetCollectTrainingRecords();
  SecurityLogPolicy = m_service.GetSecurityLogPolicy();
  OnIntrusionAttempt = m_service.GetOnIntrusionAttempt();
  NotifyFilter = m_service.GetNotifyFilter();

  SMTPServer = m_service.GetSMTPServer();
  FromEmail = m_service.GetFromEmail();
  NotifyEmail = m_service.GetNotifyEmail();
  PagerCarrier = m_service.GetPagerCarrier();
  PagerNumber = m_service.GetPagerNumber();
  PagerSmtp = m_service.GetPagerSmtp();
  PagerFromEmail = m_service.GetPagerFromEmail();
  // Emptied first so that carriers of an earlier load cannot remain in the list.
  Carriers.clear();
  m_service.GetPagingCarrierList(Carriers);
  BASCount = m_service.GetBASCount();
  BASTimeDiff = m_service.GetBASTimeDiff();
  BASLimit = m_service.GetBASLimit();
  BASNotify = static_cast<std::uint32_t>(m_service.GetBASNotify());
  NetSendNotify = m_service.GetNetSendNotify();
  MultipartLimit = static_cast<std::uint32_t>(m_service.GetMultipartLimit());
  HTTPS_PCI = m_service.GetHTTPS_PCI();
}

bool CPolicyManager::GetPolicyName(int row, std::string& text) const {
  switch (row) {
    case 0: text = "Threat Management Options"; return true;
    case 1: text = "Training Duration"; return true;
    case 2: text = "Training Data"; return true;
    default: text.clear(); return false;
  }
}

bool CPolicyManager::GetPolicyDescription(int row, std::string& text) const {
  text.clear();
  switch (row) {
    case 0:
      // With no listed bit set the text stays empty, yet the row is valid and the result is true.
      for (const BitText& t : kAttemptTexts) {
        if (!(OnIntrusionAttempt & t.bit)) continue;
        if (!text.empty()) text += ", ";
        text += t.text;
      }
      return true;
    case 1:
      // Zero and negative limits both read as "Unlimited"; 500 reads as "500 Events".
      text = MaxTrainingRecords > 0 ? std::to_string(MaxTrainingRecords) + " Events" : "Unlimited";
      return true;
    case 2: {
      // The two source bits choose one phrase and the duplicates bit adds another: 5 gives
      // "Collect Only Trusted Events, Collect Duplicates", 4 only "Collect Duplicates" and 0 an
      // empty text. The unloaded default of -1 has every bit set and reads like 7.
      const bool trusted = CollectTrainingRecords & kCollectTrusted;
      const bool untrusted = CollectTrainingRecords & kCollectUntrusted;
      if (trusted && untrusted)
        text = "Collect All Events";
      else if (trusted)
        text = "Collect Only Trusted Events";
      else if (untrusted)
        text = "Collect Only Untrusted Events";
      if (CollectTrainingRecords & kCollectDuplicates) {
        if (!text.empty()) text += ", ";
        text += "Collect Duplicates";
      }
      return true;
    }
    default:
      return false;
  }
}

// Builds a copy for the pages to edit, so a cancelled sheet leaves the members as they were. Most
// values come from the last Load, but the two availability flags are asked of the service now.
ThreatManagementSettings CPolicyManager::MakeSettings() {
  ThreatManagementSettings s;
  s.flags = OnIntrusionAttempt;
  s.SMTPServer = SMTPServer;
  s.FromEmail = FromEmail;
  s.NotifyEmail = NotifyEmail;
  s.PagerCarrier = PagerCarrier;
  s.PagerNumber = PagerNumber;
  s.PagerSmtp = PagerSmtp;
  s.PagerFromEmail = PagerFromEmail;
  s.Carriers = Carriers;
  s.BASCount = BASCount;
  s.BASTimeDiff = BASTimeDiff;
  s.ActionsLocked = m_service.GetProtect() == 0 || m_service.GetMode() == 2;
  s.PacketFilterUnavailable = m_service.GetPFStatus() != 0;
  s.NotifyFilter = NotifyFilter;
  s.BASLimit = BASLimit;
  s.BASNotify = BASNotify;
  s.NetSendNotify = NetSendNotify;
  s.MultipartLimit = MultipartLimit;
  s.HTTPS_PCI = HTTPS_PCI;
  return s;
}

HRESULT CPolicyManager::CreatePropertyPages(int& row, LPPROPERTYSHEETCALLBACK lpProvider,
                                            LONG_PTR handle) {
  if (row < 0 || row > 2) return E_NOTIMPL;
  if (!lpProvider) return E_POINTER;
  const std::string title = isNotAdminMode() ? std::string() : console::LoadString8(IDS_POLICY_SETTINGS);
  std::vector<CSnapInPropertyPage*> pages;
  if (row == 1) {
    // Remembers the limit shown when the page opened; UpdatePolicy compares the new value with it
    // to decide on the mode reminder.
    PreviousMaxTrainingRecords = MaxTrainingRecords;
    pages.push_back(new CIDSItemPolicyLVPage(handle, true, title, MaxTrainingRecords));
  } else if (row == 2) {
    pages.push_back(new CIDSItemPolicyChoicePage(handle, true, title, CollectTrainingRecords));
  } else {
    // Both pages edit one settings object. The first page owns it and the second holds a plain
    // pointer, so the second must not use it once the first is destroyed.
    auto settings = std::make_unique<ThreatManagementSettings>(MakeSettings());
    ThreatManagementSettings* shared = settings.get();
    pages.push_back(new CIDSItemPolicyAttemptPage1(handle, std::move(settings)));
    pages.push_back(new CIDSItemPolicyAttemptPage2(handle, shared));
  }
  // The sheet owns a page once it is added; one it refused is ours to free.
  HRESULT result = S_OK;
  // After the first refusal no further page is offered; the refused page and those behind it are
  // deleted here, while pages accepted earlier stay with the sheet.
  for (CSnapInPropertyPage* page : pages) {
    if (SUCCEEDED(result)) result = lpProvider->AddPage(page->Create());
    if (FAILED(result)) delete page;
  }
  if (FAILED(result)) return result;
  row = -1;
  return S_OK;
}

HRESULT CPolicyManager::UpdatePolicy(std::unique_ptr<PolicyChange> change) {
  if (!change) return S_FALSE;
  if (change->row < 0 || change->row > 2) return E_NOTIMPL;
  // Kept from before the writes, to be compared with what the service reports after the reload.
  const std::int32_t maxBefore = MaxTrainingRecords;
  const std::int32_t collectBefore = CollectTrainingRecords;

  HRESULT first = S_OK;
  // Keeps the first failure and lets the later writes go on, so one refused field does not hold
  // back the rest.
  auto note = [&first](HRESULT hr) {
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  };
  if (change->row == 1) {
    const auto value = static_cast<std::int32_t>(change->value);
    note(m_service.SetMaxTrainingRecords(value));
    if (m_service.GetMode() == 1 && PreviousMaxTrainingRecords < value)
      console::ShowMessageBox(nullptr,
                              "For changes in Policy Settings to take effect, double click "
                              "Quillmarch NX in Services, and switch Mode to Training.",
                              kProductName8, MB_OK | MB_ICONWARNING);
  } else if (change->row == 2) {
    note(m_service.SetCollectTrainingRecords(static_cast<std::int32_t>(change->value)));
  } else if (const ThreatManagementSettings* s = change->settings.get()) {
    // Each field is written separately, so a failure midway leaves the other fields changed on the
    // server.
    note(m_service.SetOnIntrusionAttempt(s->flags));
    note(m_service.SetNotifyFilter(s->NotifyFilter));
    note(FromBool(m_service.SetSMTPServer(s->SMTPServer)));
    note(FromBool(m_service.SetFromEmail(s->FromEmail)));
    note(FromBool(m_service.SetNotifyEmail(s->NotifyEmail)));
    note(FromBool(m_service.SetPagerCarrier(s->PagerCarrier)));
    note(FromBool(m_service.SetPagerNumber(s->PagerNumber)));
    note(FromBool(m_service.SetPagerSmtp(s->PagerSmtp)));
    note(FromBool(m_service.SetPagerFromEmail(s->PagerFromEmail)));
    note(FromBool(m_service.SetBASCount(static_cast<int>(s->BASCount))));
    note(FromBool(m_service.SetBASTimeDiff(static_cast<int>(s->BASTimeDiff))));
    note(FromBool(m_service.SetBASLimit(s->BASLimit)));
    note(FromBool(m_service.SetBASNotify(static_cast<int>(s->BASNotify))));
    note(FromBool(m_service.SetNetSendNotify(s->NetSendNotify)));
    note(FromBool(m_service.SetMultipartLimit(static_cast<int>(s->MultipartLimit))));
    note(FromBool(m_service.SetHTTPS_PCI(s->HTTPS_PCI)));
  }
  // Frees the settings that s pointed to; nothing below may use them.
  change.reset();

  // Reloading even after a failed write makes the members show what the service holds, not what
  // was asked for.
  Load();
  // Only the two training values count here: raising the limit from 100 to 200 passes 1 to
  // ResetEA, while a change of the alert options alone passes 0.
  const bool changed = MaxTrainingRecords != maxBefore || CollectTrainingRecords != collectBefore;
  m_service.ResetEA(changed ? 1 : 0);
  if (FAILED(first)) {
    console::ShowMessageBox(nullptr, "Operation failed!", kProductName8,
                            MB_OK | MB_ICONERROR | MB_TASKMODAL);
    return first;
  }
  return S_OK;
}

// Works on the service directly and does not reload, so OnIntrusionAttempt in this object keeps
// its last loaded value until Load runs.
HRESULT CPolicyManager::SwitchAttemptPolicy(bool wasNoBlocking, bool noBlocking) {
  return attempt_policy::Switch(m_service, wasNoBlocking, noBlocking);
}

}  // namespace Policy
