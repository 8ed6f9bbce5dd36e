// The alerting, blocking and training policy of one managed server, read
// from that server's service as one record: the rows of the Policy folder
// (name and summary), the property pages of a row, the write-back of what a
// page sends, and the switch of the blocking actions when the server's
// engine mode changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/foundation/CONNECTINFO.h"
#include "Common/foundation/util.h"
#include "platform/mmc/mmc.h"

namespace Policy {

// Bits of OnIntrusionAttempt.
enum AttemptAction : std::int32_t {
  kAttemptAlert = 0x1,          // visual and audio alert
  kAttemptRecentAlerts = 0x2,   // the 20 most recent security alerts
  kAttemptStopWeb = 0x4,        // stop web services
  kAttemptBlock = 0x8,          // add untrusted addresses to the blocked list
  kAttemptPost404 = 0x10,       // 404 status for blocked addresses
  kAttemptEmail = 0x20,         // security alerts by e-mail
  kAttemptSms = 0x40,           // alerts by SMS text or pager
  kAttemptNetSend = 0x80,       // Messenger-service alert
  kAttemptFirewall = 0x100,     // packet filter: close all ports to blocked addresses
  kAttemptAppLog = 0x200,       // application event log
  kAttemptCookieSql = 0x800,    // cookie SQL-injection filter
};

// Bits of CollectTrainingRecords.
enum CollectFlags : std::int32_t {
  kCollectTrusted = 1,
  kCollectUntrusted = 2,
  kCollectDuplicates = 4,
};

// Bits of SecurityLogPolicy.
enum SecurityLogFlags : std::int32_t {
  kLogUntrusted = 1,
  kLogTrusted = 2,
  kLogDuplicates = 4,
};

// Bits of NotifyFilter: which detections raise notifications.
enum NotifyFilterFlags : std::int32_t {
  kNotifyRules = 1,
  kNotifyBlocked = 2,
  kNotifyBehavioral = 4,
  kNotifyFrequency = 8,
};

// The working copy the two Threat Management pages share.
struct ThreatManagementSettings {
  std::int32_t flags = 0;  // OnIntrusionAttempt
  std::string SMTPServer, FromEmail, NotifyEmail;
  std::int32_t PagerCarrier = 0;  // position in the service's carrier list; -1 none
  std::string PagerNumber, PagerSmtp, PagerFromEmail;
  std::vector<PagingCarrier> Carriers;  // name and mail server only
  std::int64_t BASCount = 1;
  std::int64_t BASTimeDiff = 0;
  bool ActionsLocked = false;
  bool PacketFilterUnavailable = false;
  std::int32_t NotifyFilter = 0;
  std::int32_t BASLimit = 0;  // hours; 0 = never released
  std::uint32_t BASNotify = 0;
  std::string NetSendNotify;
  std::uint32_t MultipartLimit = 10240;
  bool HTTPS_PCI = true;
};

// What a page sends: the new value of row 1 or 2, or the settings of row 0.
struct PolicyChange {
  std::int32_t row = -1;
  std::int64_t value = 0;                              // rows 1 and 2
  std::unique_ptr<ThreatManagementSettings> settings;  // row 0
};

// Sends a change through the sheet's notify handle. Until the Policy folder
// claims it (ClaimPolicyChange) the change belongs to a process-wide table;
// when the notification cannot be queued it is freed at once. The result of
// the notification.
HRESULT PostPolicyChange(LONG_PTR notifyHandle, std::unique_ptr<PolicyChange> change);
// The change a property-change notification carries; null for a param that
// is no change posted by PostPolicyChange (or one claimed already).
std::unique_ptr<PolicyChange> ClaimPolicyChange(LPARAM param);
// Frees every change that was posted and never claimed (its node had gone).
void DiscardUnclaimedPolicyChanges();

class CPolicyManager {
 public:
  // Connects its own client to the computer; a failure is logged by the
  // client and the manager then works on the defaults.
  explicit CPolicyManager(const CONNECTINFO* pConnectInfo);
  virtual ~CPolicyManager();
  CPolicyManager(const CPolicyManager&) = delete;
  CPolicyManager& operator=(const CPolicyManager&) = delete;

  // Re-reads the whole record from the service.
  void Load();
  // Name and one-line summary of rows 0 to 2; false (and an empty text) for
  // any other row.
  bool GetPolicyName(int row, std::string& text) const;
  bool GetPolicyDescription(int row, std::string& text) const;

  // Adds the pages of the row to the sheet and sets row to -1; E_NOTIMPL
  // for a row outside 0 to 2 (row left as it was).
  virtual HRESULT CreatePropertyPages(int& row, LPPROPERTYSHEETCALLBACK lpProvider,
                                      LONG_PTR handle);
  // Writes one change to the server, reloads and resets the engine. S_FALSE
  // for no change, E_NOTIMPL for a row outside 0 to 2 (nothing written);
  // otherwise S_OK or the first failing write's code (every write is tried,
  // and one error box tells of the failure).
  virtual HRESULT UpdatePolicy(std::unique_ptr<PolicyChange> change);
  // The same for the param of a property-change notification.
  HRESULT UpdatePolicy(LPARAM param) { return UpdatePolicy(ClaimPolicyChange(param)); }

  // Adjusts OnIntrusionAttempt for a change of engine mode (see
  // Common/admin/attempt_policy.h). noBlocking is true for training or
  // inactive monitoring, false for active monitoring; wasNoBlocking is the
  // same for the server's stored Mode and Protect before the change.
  HRESULT SwitchAttemptPolicy(bool wasNoBlocking, bool noBlocking);

  // The record as last loaded.
  std::int32_t MaxTrainingRecords = 0;
  std::int32_t CollectTrainingRecords = -1;
  std::int32_t SecurityLogPolicy = -1;
  std::int32_t OnIntrusionAttempt = 0;
  std::int32_t NotifyFilter = 0;
  std::string SMTPServer, FromEmail, NotifyEmail;
  std::int32_t PagerCarrier = 0;
  std::string PagerNumber, PagerSmtp, PagerFromEmail;
  std::vector<PagingCarrier> Carriers;
  std::int64_t BASCount = 1;
  std::int64_t BASTimeDiff = 0;
  std::int32_t BASLimit = 0;
  std::uint32_t BASNotify = 0;
  std::int32_t PreviousMaxTrainingRecords = 0;
  std::string NetSendNotify;
  std::uint32_t MultipartLimit = 10240;
  bool HTTPS_PCI = true;

  CIDSAdminConfig& Service() { return m_service; }

 private:
  ThreatManagementSettings MakeSettings();

  CIDSAdminConfig m_service;
};

}  // namespace Policy
