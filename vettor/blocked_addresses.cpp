/*
 * Keeps the blocked and the formerly blocked addresses and mirrors the blocked ones in the
 * firewall driver's table when the policy asks for it. Intrusions enter through AutoBlock, which
 * blocks a client at once or after enough attempts; the CBASUpdater thread calls a release hook on
 * a timer to let expired addresses go. m_lock guards both sets. The policy and reload hooks are
 * called without it, and methods that need the policy fetch it before locking, because
 * CurrentPolicy and Reload lock the same non-recursive mutex themselves.
 */
#include "vettor/blocked_addresses.h"

#include <arpa/inet.h>

#include <utility>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/rules/xml_text.h"
#include "platform/base/text.h"
#include "platform/com/com_error.h"
#include "platform/registry/registry.h"
#include "vettor/QVXFirewall.h"

namespace {

class FirewallFilter : public AddressFilter {
 public:
  bool IsClosed() override { return g_Firewall.IsClosed(); }
  bool AddAddress(std::uint32_t address) override { return g_Firewall.AddAddress(address); }
  void UploadTable(bool force) override { g_Firewall.UploadTable(force); }
  void SyncAddresses(const ASHelper* set) override { g_Firewall.SyncAddresses(set); }
  void ClearTable() override { g_Firewall.ClearTable(); }
};

std::mutex g_setsLock;
std::shared_ptr<BlockedAddresses> g_sets;

constexpr const char* kConfigKey = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";
constexpr std::size_t kMaxLogPath = 518;

}  // namespace

std::shared_ptr<AddressFilter> ServiceFirewall() { return std::make_shared<FirewallFilter>(); }

std::uint32_t ParseDottedIPv4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

void SetServiceBlockedAddresses(std::shared_ptr<BlockedAddresses> sets) {
  std::lock_guard<std::mutex> lock(g_setsLock);
  g_sets = std::move(sets);
}

std::shared_ptr<BlockedAddresses> ServiceBlockedAddresses() {
  std::lock_guard<std::mutex> lock(g_setsLock);
  return g_sets;
}

// m_blocker takes the clock from m_hooks because the parameter has been moved from by then;
// m_hooks must therefore be declared before m_blocker in the class.
BlockedAddresses::BlockedAddresses(std::shared_ptr<AddressFilter> filter, Hooks hooks)
    : m_filter(std::move(filter)), m_hooks(std::move(hooks)), m_blocker(m_hooks.clock) {}

HRESULT BlockedAddresses::InitAddressesSets(bool update, const std::string* rules) {
  const Policy p = CurrentPolicy();
  std::lock_guard<std::mutex> lock(m_lock);
  // A given text is read once; later writes go to the model (or the test's
  // text holder).
  std::u16string given;
  std::u16string* source = m_hooks.rulesText;
  if (rules && !rules->empty()) {
    given = qm::Utf8ToUtf16(*rules);
    source = &given;
  }
  ASHelper::InitAddressesSet(m_blocked, "blocked", source, m_hooks.clock);
  ASHelper::InitAddressesSet(m_prev, "prevblocked", source, m_hooks.clock);
  // The sets may have been read from the local text, which ends with this call, so they are
  // pointed back to the lasting holder before anything is written.
  for (ASHelper* set : {m_blocked.get(), m_prev.get()}) {
    if (set) set->UseRulesText(m_hooks.rulesText);
  }
  if (update && m_blocked) m_blocked->UpdateAddressesSet(m_hooks.rulesText);
  SyncLocked(p);
  return S_OK;
}

// Needs m_lock held. With filterBlock off the table is cleared rather than left alone, so
// addresses mirrored earlier do not stay in the driver.
void BlockedAddresses::SyncLocked(const Policy& p) {
  if (m_filter->IsClosed()) return;
  if (p.filterBlock) {
    m_filter->SyncAddresses(m_blocked.get());
  } else {
    m_filter->ClearTable();
  }
}

void BlockedAddresses::SyncDriverTable() {
  const Policy p = CurrentPolicy();
  std::lock_guard<std::mutex> lock(m_lock);
  SyncLocked(p);
}

bool BlockedAddresses::AddLocked(std::uint32_t address, std::int32_t hours, std::int32_t notify,
                                 const Policy& p) {
  if (m_blocked && !m_blocked->AddSingleIP(address, false, hours, notify)) return false;
  if (p.filterBlock && !m_filter->IsClosed() && m_filter->AddAddress(address)) {
    m_filter->UploadTable(false);
  }
  return true;
}

bool BlockedAddresses::BlockAddress(std::uint32_t address, std::int32_t hours, std::int32_t notify) {
  if (address == 0) return false;
  const Policy p = CurrentPolicy();
  std::lock_guard<std::mutex> lock(m_lock);
  // Free may have run since the policy was read; AddLocked would then skip the missing set and
  // could still put the address into the driver table.
  if (m_freed) return false;
  if (m_blocked && m_blocked->isAddressInRange(address, nullptr)) return false;
  return AddLocked(address, hours, notify, p);
}

bool BlockedAddresses::BlockRange(const ASRange::CRange& range) {
  // A single address goes the way that also fills the driver table. A wider range enters the set
  // only; step 2 of AutoBlock can add its clients to the driver as they appear.
  if (range.Start == range.End) return BlockAddress(range.Start, range.release_hours, range.notify);
  std::lock_guard<std::mutex> lock(m_lock);
  return m_blocked && m_blocked->AddIP(range, true);
}

bool BlockedAddresses::IsNotBlocked(const char* address) {
  std::lock_guard<std::mutex> lock(m_lock);
  return !m_blocked || !m_blocked->isInRange(address ? address : "", nullptr);
}

void BlockedAddresses::AutoBlock(const char* text) {
  if (text != nullptr) AutoBlock(IntrusionFields(text));
}

void BlockedAddresses::AutoBlock(const IntrusionFields& fields) {
  const Policy p = CurrentPolicy();
  if (p.passive) return;  // 1.
  const std::uint32_t address = ParseDottedIPv4(fields.ClientHost());
  bool reload = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // 2. A client already in the set (perhaps inside a wider range) reaches
    // the driver table.
    if (fields.blockingType == 2 && p.filterBlock && !m_filter->IsClosed() &&
        address != 0 && m_filter->AddAddress(address)) {
      m_filter->UploadTable(false);
      return;
    }
    const bool forced = fields.autoBlockIp;  // 3.
    // A forced text overrides a switched-off autoBlock, but not the passive mode checked above.
    if (!p.autoBlock && !forced) return;                                          // 4.
    if (address == 0) return;                                                     // 6.
    if (m_blocked && m_blocked->isAddressInRange(address, nullptr)) return;       // 5.
    std::int32_t hours = fields.releaseHours;  // 7.
    std::int32_t notify = 0;
    if (!forced) {  // 8.
      m_blocker.SetLimits({p.basCount, static_cast<LONGLONG>(p.basTimeDiff)});
      if (!m_blocker.RegisterAttempt(address)) return;
      // Runs with m_lock held, so the hook must not call back into this object. For counted
      // clients it may replace the hours from the text; forced ones keep them.
      if (m_hooks.counterValues) m_hooks.counterValues(hours, notify);
    }
    if (!AddLocked(address, hours, notify, p)) return;  // 9.
    // 10. Normally step 9 put it into the driver table already.
    if (p.filterBlock && !m_filter->IsClosed() && m_filter->AddAddress(address)) {
      m_filter->UploadTable(false);
    } else {
      reload = true;
    }
  }
  if (reload) Reload();
}

void BlockedAddresses::ReleaseExpiredAddresses() {
  const Policy p = CurrentPolicy();
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_blocked || !m_prev) return;
    if (!m_blocked->ReleaseExpired(m_prev.get())) return;
    SyncLocked(p);
  }
  Reload();
}

BlockedAddresses::Policy BlockedAddresses::CurrentPolicy() {
  {
    // Once freed, the hook is not asked, since it may refer to an engine state that is going away.
    // The default policy makes AutoBlock return at its first step.
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_freed) return Policy{};  // passive, nothing mirrored
  }
  return m_hooks.policy ? m_hooks.policy() : Policy{};
}

void BlockedAddresses::Reload() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_freed) return;
  }
  if (m_hooks.reload) m_hooks.reload();
}

void BlockedAddresses::Free() {
  std::lock_guard<std::mutex> lock(m_lock);
  // Late callers that still hold the object find no sets: IsNotBlocked answers true, BlockAddress
  // false, and both lists are empty. The driver table is left as it stands.
  m_freed = true;
  m_blocked.reset();
  m_prev.reset();
}

ASHelper::Ranges BlockedAddresses::Blocked() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_blocked ? m_blocked->GetRanges() : ASHelper::Ranges{};
}

ASHelper::Ranges BlockedAddresses::PrevBlocked() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_prev ? m_prev->GetRanges() : ASHelper::Ranges{};
}

// ---- the updater

CBASUpdater::CBASUpdater(Hooks hooks, DWORD periodMs, LONGLONG firstDue)
    : m_hooks(std::move(hooks)), m_periodMs(periodMs), m_firstDue(firstDue) {}

CBASUpdater::~CBASUpdater() {
  if (hasThread()) stop(kStopMs);
  // The thread waits on the handles and uses the hooks, so it must be gone before the timer is
  // cancelled and the members are destroyed.
  joinOrEndProcess("CBASUpdater");
  if (m_timer) CancelWaitableTimer(m_timer.get());
}

HRESULT CBASUpdater::Init() {
  try {
    m_stop.reset(CreateEvent(nullptr, FALSE, FALSE, kStopName));
    check_error(m_stop, HRESULT_FROM_WIN32(GetLastError()));
    m_reset.reset(CreateEvent(nullptr, FALSE, FALSE, kResetName));
    check_error(m_reset, HRESULT_FROM_WIN32(GetLastError()));
    m_timer.reset(CreateWaitableTimer(nullptr, FALSE, kTimerName));
    check_error(m_timer, HRESULT_FROM_WIN32(GetLastError()));
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "check_error in void __cdecl CBASUpdater::Init(void): 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
  // Comes after the handles and before the thread. A timer that cannot be set does not fail Init:
  // the thread starts, and the next Reset tries again.
  InitTimer();
  return start();
}

void CBASUpdater::InitTimer() {
  if (m_timerArmed || !m_timer) return;
  LARGE_INTEGER due{};
  // Counted in units of 100 nanoseconds, a negative value being relative to now: -10000000 is one
  // second ahead. The period passed beside it is in milliseconds.
  due.QuadPart = m_firstDue;
  if (!SetWaitableTimer(m_timer.get(), &due, static_cast<LONG>(m_periodMs), nullptr, nullptr, FALSE)) {
    g_Logger.logEvent(ProLogger::eError, "CBASUpdater::InitTimer SetWaitableTimer error 0x%x",
                      static_cast<unsigned>(HRESULT_FROM_WIN32(GetLastError())));
    return;
  }
  m_timerArmed = true;
}

void CBASUpdater::Reset() {
  if (m_reset) SetEvent(m_reset.get());
}

HRESULT CBASUpdater::stop(DWORD milliseconds) {
  if (!hasThread()) return E_UNEXPECTED;
  if (m_stop) SetEvent(m_stop.get());
  const HRESULT hr = CRunnable::stop(milliseconds);
  if (isTerminated()) g_Logger.logEvent(ProLogger::eError, "CBASUpdater::stop - TerminateThread!");
  // The thread may have left through its own stop event with the named one still signalled;
  // without this reset that signal could wake another updater later.
  if (m_stop) ResetEvent(m_stop.get());
  return hr;
}

DWORD CBASUpdater::run(void*) {
  g_Logger.logEvent(ProLogger::eInformation, "CBASUpdater::run: worker thread started.");
  if (m_hooks.applyInstallOptions) m_hooks.applyInstallOptions(stopEvent());
  // The named stop event is shared by name with every updater of the
  // namespace (another service starting or failing beside this one): its
  // signal may be taken by another holder, and one meant for another holder
  // may arrive here. The object's own stop event decides.
  const HANDLE waits[4] = {m_stop.get(), m_reset.get(), m_timer.get(), stopEvent()};
  for (;;) {
    const DWORD wait = WaitForMultipleObjects(4, waits, FALSE, INFINITE);
    if (wait == WAIT_OBJECT_0 && !isStopRequested()) continue;
    if (wait == WAIT_OBJECT_0 + 1) {
      InitTimer();
    } else if (wait != WAIT_OBJECT_0 + 2) {
      // Reached by the object's own stop event, a named stop that was requested, or a failed wait,
      // which would otherwise repeat here without end.
      break;
    }
    if (m_hooks.release) m_hooks.release();
  }
  g_Logger.logEvent(ProLogger::eInformation, "CBASUpdater::run returned 0x%x", 0u);
  return 0;
}

// ---- installation options

void ApplyInstallOptions(const InstallOptionHooks& hooks) {
  qm::registry::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kConfigKey, KEY_ALL_ACCESS) != ERROR_SUCCESS) return;
  DWORD owa = 0;
  // The value's presence is enough to call owaMode, and 0 switches the mode off. The reload
  // follows only when owaMode returned true, since the && chain stops at the first failure.
  if (key.QueryDword("inst_OWAMode", &owa) == ERROR_SUCCESS && hooks.owaMode &&
      hooks.owaMode(owa != 0) && hooks.reload) {
    hooks.reload();
  }
  DWORD import = 0;
  if (key.QueryDword("inst_Import", &import) == ERROR_SUCCESS && hooks.mode && hooks.mode() == 2 &&
      hooks.engineSwitch && hooks.engineSwitch() == 1) {
    std::string path;
    if (key.QueryString("pathToIISLog", &path) != ERROR_SUCCESS || path.empty() ||
        path.size() > kMaxLogPath) {
      g_Logger.logEvent(ProLogger::eError, "regOptions.QueryStringValue() failed!!! ");
    } else {
      g_Logger.logEvent(ProLogger::eInformation, "path to IIS Log %s", path.c_str());
      if (hooks.startImport) hooks.startImport(path);
    }
  }
  // Both are deleted whatever the steps above gave, so a failed option is not tried again at the
  // next start.
  key.DeleteValue("inst_OWAMode");
  key.DeleteValue("inst_Import");
}
