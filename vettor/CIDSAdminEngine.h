// What the administration class asks of the rest of the service: the engine
// state's mode, its blocked-address set, the log import and the packet
// filter. CIDSAdmin reaches them only through this interface, so each piece
// can be swapped for the real one as it lands and tests give spies.
//
// The process has one engine (SetIDSAdminEngine, made at start-up); until one
// is set, IDSAdminEngine() answers a stand-in whose mode is 2 (training),
// which blocks nothing and reports the packet filter closed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Common/rules/ASRange.h"
#include "platform/base/hresult.h"

class CVettorState;

class CIDSAdminEngine {
 public:
  virtual ~CIDSAdminEngine() = default;

  // The engine mode (1 monitoring, 2 training) and the switch with reload.
  virtual std::int32_t GetSysMode() = 0;
  virtual HRESULT SetSysMode(std::int32_t mode, bool reload) = 0;

  // The blocked-address set, under its lock: true when the address (or the
  // range) was added, false for 0 or one already blocked.
  virtual bool BlockAddress(std::uint32_t address, std::int32_t hoursRelease,
                            std::int32_t notify) = 0;
  virtual bool BlockRange(const ASRange::CRange& range) = 0;
  // Tells the web-server module to reload its sets (true: re-initialise).
  virtual void MessagetoBrackwatch(bool reinit) = 0;

  // A Configuration or Policy value was written through the interface (ns
  // "Policy" for a policy value): the engine reads its settings again, and
  // the web-server module reloads when the value is one it reads at a
  // reload. Nothing by default.
  virtual void SettingsChanged(const std::string& ns, const std::string& name) { (void)ns, (void)name; }

  // The log import.
  virtual HRESULT AddIISLog(std::int32_t simulate, const std::string& folder) = 0;
  virtual HRESULT StopAddIISLog() = 0;
  virtual std::string GetStatusAddIISLog() = 0;

  // The packet-filter client.
  virtual bool FirewallClosed() = 0;
  virtual HRESULT FirewallStatusText(std::string& text) = 0;
};

// The engine over the service's engine state and packet-filter client. Blocks
// go to the service's address sets (ServiceBlockedAddresses) once they are
// made; the log import is not part of the engine state yet: it starts no
// import (logged).
std::shared_ptr<CIDSAdminEngine> MakeVettorStateAdminEngine(std::shared_ptr<CVettorState> state);

void SetIDSAdminEngine(std::shared_ptr<CIDSAdminEngine> engine);
std::shared_ptr<CIDSAdminEngine> IDSAdminEngine();
