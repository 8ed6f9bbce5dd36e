/*
 * Adapts the engine state, the service's blocked-address sets and the packet-filter client to the
 * interface the administration class calls, and holds the process's current engine. Mode, settings
 * and log-import calls go to the state given at construction, blocks to the sets, filter questions
 * to g_Firewall. Without a state the adapter still answers, with fixed values. Setter and getter
 * share g_engine under g_engineLock, and a caller's shared_ptr keeps its engine alive when another
 * replaces it.
 */
#include "vettor/CIDSAdminEngine.h"

#include <mutex>
#include <utility>

#include "Common/foundation/ProLogger.h"
#include "platform/base/text.h"
#include "vettor/CVettorState.h"
#include "vettor/QVXFirewall.h"
#include "vettor/blocked_addresses.h"

namespace {

// The values the web-server module reads again when it is told to reload
// (the others it reads when it starts, at a mode switch, or on every
// request).
bool ModuleReadsAtReload(const std::string& ns, const std::string& name) {
  const auto same = [](const std::string& a, const char* b) { return qm::EqualsNoCase(a, b); };
  // A Policy value is decided here alone: "Policy" with "MultipartLimit" answers false, while
  // "configuration" with "https_pci" answers true because case is ignored.
  if (same(ns, "Policy")) return same(name, "OnIntrusionAttempt");
  return same(ns, "Configuration") && (same(name, "MultipartLimit") || same(name, "HTTPS_PCI"));
}

class VettorStateAdminEngine final : public CIDSAdminEngine {
 public:
  explicit VettorStateAdminEngine(std::shared_ptr<CVettorState> state)
      : m_state(std::move(state)) {}

  std::int32_t GetSysMode() override { return m_state ? m_state->GetSysMode() : 2; }
  HRESULT SetSysMode(std::int32_t mode, bool reload) override {
    return m_state ? m_state->SetSysMode(mode, reload) : E_UNEXPECTED;
  }
  bool BlockAddress(std::uint32_t address, std::int32_t hours, std::int32_t notify) override {
    // The sets are looked up at the call, not kept, so blocking works as soon as they exist. Until
    // then the answer is false, as for an address already blocked, and the warning tells the two
    // apart.
    if (auto sets = ServiceBlockedAddresses()) return sets->BlockAddress(address, hours, notify);
    g_Logger.logEvent(ProLogger::eWarning,
                      "BlockAddress(%u): no blocked-address set in this engine",
                      static_cast<unsigned>(address));
    return false;
  }
  bool BlockRange(const ASRange::CRange& range) override {
    if (auto sets = ServiceBlockedAddresses()) return sets->BlockRange(range);
    g_Logger.logEvent(ProLogger::eWarning,
                      "BlockRange(%s-%s): no blocked-address set in this engine",
                      range.GetStartText().c_str(), range.GetEndText().c_str());
    return false;
  }
  void MessagetoBrackwatch(bool reinit) override {
    if (m_state) m_state->MessagetoBrackwatch(reinit);
  }
  void SettingsChanged(const std::string& ns, const std::string& name) override {
    if (!m_state) return;
    // The state reads its settings before the module is told, so the module does not reload ahead
    // of the engine.
    m_state->ReloadSettings();
    if (ModuleReadsAtReload(ns, name)) m_state->MessagetoBrackwatch(false);
  }
  HRESULT AddIISLog(std::int32_t simulate, const std::string& folder) override {
    if (m_state) return m_state->AddIISLog(simulate, folder);
    g_Logger.logEvent(ProLogger::eWarning, "AddIISLog('%s'): no log import in this engine",
                      folder.c_str());
    return S_OK;
  }
  HRESULT StopAddIISLog() override { return m_state ? m_state->StopAddIISLog() : S_OK; }
  std::string GetStatusAddIISLog() override {
    std::string status;
    // Partial text from a failed call is dropped, so a failure reads as an empty status.
    if (m_state && FAILED(m_state->GetStatusAddIISLog(&status))) status.clear();
    return status;
  }
  bool FirewallClosed() override { return g_Firewall.IsClosed(); }
  HRESULT FirewallStatusText(std::string& text) override { return g_Firewall.GetStatusText(text); }

 private:
  std::shared_ptr<CVettorState> m_state;
};

std::mutex g_engineLock;
std::shared_ptr<CIDSAdminEngine> g_engine;

}  // namespace

std::shared_ptr<CIDSAdminEngine> MakeVettorStateAdminEngine(std::shared_ptr<CVettorState> state) {
  return std::make_shared<VettorStateAdminEngine>(std::move(state));
}

void SetIDSAdminEngine(std::shared_ptr<CIDSAdminEngine> engine) {
  // A replaced engine may be destroyed while this lock is held, so its destructor must not call
  // back into these two functions.
  std::lock_guard<std::mutex> lock(g_engineLock);
  g_engine = std::move(engine);
}

std::shared_ptr<CIDSAdminEngine> IDSAdminEngine() {
  std::lock_guard<std::mutex> lock(g_engineLock);
  // After a reset to null the next caller gets a stateless adapter, which is stored and shared, so
  // the answer is not null.
  if (!g_engine) g_engine = MakeVettorStateAdminEngine(nullptr);
  return g_engine;
}
