// BlockedAddresses: the engine state's "blocked" and "prevblocked" address
// sets, the repeat-offender counter and their mirror in the packet filter.
//
// One lock guards both sets, the counter and the driver table against the
// COM thread (administrators' blocks), the dispatcher (automatic blocking)
// and the updater (releases). It is never held across a tray or network
// wait; the web-server module's reload is signalled after it is let go.
//
// Automatic blocking takes only a client that is a well-formed dotted IPv4
// address ("999.1.1.1" or "1.2.3" are not blocked).
//
// CBASUpdater: the worker that releases expired blocks, on its timer (first
// after 5 s, then every 15 minutes) and on every reset of the engine state,
// after it applied the installation options once.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Common/foundation/CRunnable.h"
#include "Common/rules/ASBlocker.h"
#include "Common/rules/ASHelper.h"
#include "Common/rules/ASRange.h"
#include "platform/base/hresult.h"
#include "platform/kernel/kernel.h"
#include "vettor/CVettorState.h"
#include "vettor/intrusion_fields.h"

// The packet-filter client as the sets use it (g_Firewall in the service).
class AddressFilter {
 public:
  virtual ~AddressFilter() = default;
  virtual bool IsClosed() = 0;
  virtual bool AddAddress(std::uint32_t address) = 0;
  virtual void UploadTable(bool force) = 0;
  virtual void SyncAddresses(const ASHelper* set) = 0;
  virtual void ClearTable() = 0;
};
std::shared_ptr<AddressFilter> ServiceFirewall();

// The dotted IPv4 address (first octet most significant), or 0 when the
// text is not exactly four decimal octets.
std::uint32_t ParseDottedIPv4(const std::string& text);

class BlockedAddresses {
 public:
  struct Policy {
    bool passive = true;
    bool autoBlock = false;    // OnIntrusionAttempt 0x8
    bool filterBlock = false;  // OnIntrusionAttempt 0x100
    DWORD basCount = 1;
    DWORD basTimeDiff = 0;
  };
  struct Hooks {
    std::function<Policy()> policy;
    std::function<void()> reload;  // the web-server module reloads its sets
    // BASLimit and BASNotify; each left as it is when not a number.
    std::function<void(std::int32_t& limit, std::int32_t& notify)> counterValues;
    ASHelper::Clock clock;            // the sets' and the counter's time
    std::u16string* rulesText = nullptr;  // tests: a rules text instead of the model
  };

  BlockedAddresses(std::shared_ptr<AddressFilter> filter, Hooks hooks);

  // Reloads both sets (from rules when given) and mirrors the blocked one.
  HRESULT InitAddressesSets(bool update, const std::string* rules);
  void AutoBlock(const char* text);
  // The same for a text already read.
  void AutoBlock(const IntrusionFields& fields);
  bool BlockAddress(std::uint32_t address, std::int32_t hoursRelease, std::int32_t notify);
  bool BlockRange(const ASRange::CRange& range);
  bool IsNotBlocked(const char* address);
  void ReleaseExpiredAddresses();
  void SyncDriverTable();
  // Lets both sets go and the hooks rest (the engine state's end).
  void Free();

  // Copies for tests and reports.
  ASHelper::Ranges Blocked();
  ASHelper::Ranges PrevBlocked();

 private:
  // Adds one address under the lock; false when the set refused it.
  bool AddLocked(std::uint32_t address, std::int32_t hours, std::int32_t notify, const Policy& p);
  void SyncLocked(const Policy& p);
  // The policy; after Free a passive one that mirrors nothing (the engine
  // state behind the hooks is gone).
  Policy CurrentPolicy();
  void Reload();

  std::shared_ptr<AddressFilter> m_filter;
  Hooks m_hooks;
  std::mutex m_lock;  // the sets, the counter and the driver table
  std::unique_ptr<ASHelper> m_blocked;
  std::unique_ptr<ASHelper> m_prev;
  ASBlocker m_blocker;
  bool m_freed = false;
};

// The process's sets, for the administration interface (set by the service's
// start-up; null before).
void SetServiceBlockedAddresses(std::shared_ptr<BlockedAddresses> sets);
std::shared_ptr<BlockedAddresses> ServiceBlockedAddresses();

class CBASUpdater : public CRunnable, public VettorAddressUpdater {
 public:
  static constexpr const char* kStopName = "BASUpdateStop";
  static constexpr const char* kResetName = "BASUpdateReset";
  static constexpr const char* kTimerName = "BASUpdateTimer";
  static constexpr DWORD kPeriodMs = 900000;
  static constexpr LONGLONG kFirstDue = -50000000;  // 5 s, relative, in 100 ns
  static constexpr DWORD kStopMs = 10000;

  struct Hooks {
    // Runs first on the worker; `stop` is set when the worker is to end, and
    // every wait of the hook holds it.
    std::function<void(HANDLE stop)> applyInstallOptions;
    std::function<void()> release;  // ReleaseExpiredAddresses
  };
  explicit CBASUpdater(Hooks hooks, DWORD periodMs = kPeriodMs, LONGLONG firstDue = kFirstDue);
  ~CBASUpdater() override;

  HRESULT Init() override;  // objects, timer, thread
  void InitTimer();
  void Reset() override;
  HRESULT start() override { return CRunnable::start(); }
  HRESULT stop(DWORD milliseconds) override;
  DWORD run(void* param) override;

 private:
  Hooks m_hooks;
  DWORD m_periodMs;
  LONGLONG m_firstDue;
  qm::kernel::UniqueHandle m_stop;
  qm::kernel::UniqueHandle m_reset;
  qm::kernel::UniqueHandle m_timer;
  bool m_timerArmed = false;
};

// The installation options, acted on once when the updater starts:
// inst_OWAMode switches every request-element map (seam: owaMode) and
// reloads, inst_Import starts an import of pathToIISLog in training mode with
// the engine on (seam: startImport); both values are deleted afterwards.
struct InstallOptionHooks {
  std::function<bool(bool on)> owaMode;  // true when the maps were switched
  std::function<void(const std::string& folder)> startImport;
  std::function<void()> reload;
  std::function<std::int32_t()> mode;
  std::function<std::int32_t()> engineSwitch;
};
void ApplyInstallOptions(const InstallOptionHooks& hooks);
