// AlertServices: the engine state's services with the real dispatcher and
// alert notifier in place of the stand-ins, and the tray forwarders of the
// engine state (one per notice kind).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vettor/CAlertNotifier.h"
#include "vettor/CDispatcher.h"
#include "vettor/CVettorState.h"
#include "vettor/CNetSendNotifier.h"
#include "vettor/alert_pager.h"
#include "vettor/blocked_addresses.h"

class AlertServices : public VettorServices, public std::enable_shared_from_this<AlertServices> {
 public:
  std::unique_ptr<VettorWorker> MakeDispatcher(CVettorState& state) override;
  void CreateAlertNotifier() override;
  std::unique_ptr<VettorAddressUpdater> MakeAddressUpdater(CVettorState& state) override;
  HRESULT InitAddressesSets(bool first, const std::string& rules) override;
  void FreeAddressesSets() override;
  void LoadNetSendRecipients() override;
  // The Messenger message of one intrusion, on a job thread.
  void SendNetAlert(const std::string& text);
  void SendTestMessages(std::int32_t oldActions, std::int32_t newActions) override;
  void ModeNotice() override;  // kind 5
  void TrayNotice(std::int32_t kind, const std::string& text1, const std::string& text2) override;
  bool IsNotBlocked(const std::string& address) override;

  // The notifier once CreateAlertNotifier ran (the forwarders do nothing
  // before).
  std::shared_ptr<CAlertNotifier> Notifier();
  void TermNotifier();
  // The address sets, made with the dispatcher.
  std::shared_ptr<BlockedAddresses> Sets();

  // Pager: the burst limit, then SendPager.
  void SendPagerAlert(const std::string& text);
  void SendPager(const std::string& message);

  void NotifyTrayAlert(const std::string& text, bool passive);  // kind 6
  void NotifyTrayIntrusion(const std::string& text);            // kind 3
  void NotifyTrayManagMachine(const std::string& name);         // kind 2
  void NotifyTrayIISImport(const std::string& status);          // kind 4
  void NotifyTrayRemoteIISImport(const std::string& status, const std::string& computer);  // 7
  void NotifyTrayIISTool(const std::string& text, const std::string& computer);            // 9
  void NotifyTrayAlertLogFull(const std::string& text);                                      // 8

  // The intrusion log became full: one alert through the channels the alert
  // policy has on (tray, e-mail, pager), on their threads.
  void IntrusionLogFull(std::int64_t rows);

  ~AlertServices() override;

 private:
  // Queues one tray notice on the alert thread.
  void Tray(int kind, const std::string& text1, int value, const std::string& text2);

  std::mutex m_lock;
  std::shared_ptr<CAlertNotifier> m_notifier;
  std::shared_ptr<BlockedAddresses> m_sets;
  PagerBurst m_pagerBurst;
  std::shared_ptr<CNetSendNotifier> m_netSend;  // dispatcher thread only
  CVettorState* m_state = nullptr;  // from the first worker made to FreeAddressesSets
  std::shared_ptr<BlockedAddresses> EnsureSets(CVettorState& state);
};

// inst_OWAMode: the request maps of this computer's rules switched to allow
// (or not) the web-mail methods and targets, stored; false when not stored.
bool ApplyOwaModeToRequestMaps(bool on);

// The engine state's notify filter for one intrusion text (raises E_POINTER
// for null): BlockingTypeDW 2, 3, 4 need the element notify "yes" and filter
// bit 0x2, 0x8, 0x1; type 5 needs bit 0x4 only; others never notify.
bool IsNotifyText(const char* text, std::int32_t notifyFilter);
// The same for a text already read.
bool IsNotifyText(const IntrusionFields& fields, std::int32_t notifyFilter);
