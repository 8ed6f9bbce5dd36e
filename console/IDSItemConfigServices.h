// The "Services" node of a computer's Management folder: a one-row list with
// the service's state (running, security mode, network address blocking,
// whether the security alert log is full),
// refreshed on a timer while it is shown, and the writes a page's apply asks
// for (settings, blocking actions, mode switch).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Common/admin/CIDSAdminConfig.h"
#include "console/ListNode.h"
#include "console/PolicyManager.h"

class CIDSItemConfigServices : public CIDSListNode<CIDSItemConfigServices> {
 public:
  static constexpr GUID kNodeType = {
      0xEFA2BFC8, 0x6AF5, 0x4A82, {0x8D, 0xC3, 0xE6, 0xF9, 0x52, 0xFD, 0x41, 0xD9}};
  static constexpr const char16_t* kSzNodeType = u"EFA2BFC8-6AF5-4a82-8DC3-E6F952FD41D9";

  // The command of "Apply Training Data".
  static constexpr LONG kApplyTrainingData = 32768;
  // The command of "Start Service", offered while the service is stopped.
  static constexpr LONG kStartService = 32790;
  // The refresh timer's id on the console's main window.
  static constexpr UINT_PTR kRefreshTimer = 1;

  explicit CIDSItemConfigServices(const CONNECTINFO* pConnectInfo);
  ~CIDSItemConfigServices() override;

  HRESULT GetResultViewType(LPOLESTR* ppViewType, LONG* pViewOptions) override;
  HRESULT OnShow(LPARAM selecting, LPARAM, IConsole* pConsole) override;
  HRESULT OnRefresh(IConsole* pConsole) override;
  HRESULT OnPropChange(IConsole* pConsole, LPARAM param) override;
  HRESULT OnSelect(BOOL bScope, BOOL bSelect, IConsole* pConsole) override;
  HRESULT OnDblClick(IConsole* pConsole) override;
  HRESULT QueryPagesFor(DATA_OBJECT_TYPES type) override;
  // The service page and, on an administrator's console, the firewall
  // page, for the row; E_NOTIMPL for the scope item or without a row.
  HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK lpProvider, LONG_PTR handle, IUnknown* pUnk,
                              DATA_OBJECT_TYPES type) override;

  HRESULT GetChildColumnInfo(RESULTDATAITEM* pResultDataItem) override;
  HRESULT CacheHint(int, int) override { return S_FALSE; }
  HRESULT SortItems(int, DWORD, LPARAM) override { return S_OK; }

  virtual HRESULT PopulateColumns(IHeaderCtrl* pHeader);
  virtual HRESULT AddResultMenuItems(LPCONTEXTMENUCALLBACK piCallback, LONG* pInsertionAllowed);
  virtual HRESULT OnResultMenuCommand(IConsole* pConsole, LONG lCommandID);
  virtual HRESULT ApplyTrainingData();

  // Reads the server's state: the status, mode and blocking state always,
  // the settings too unless statusOnly. Reading never starts the service:
  // one that does not run (stopped by its administrator) shows "Down" with
  // the mode unknown and blocking off, until it runs again or is started
  // with "Start Service"; a server that cannot be reached for another
  // reason leaves mode and status at 0 ("Unknown").
  void RefreshState(bool statusOnly);
  // Whether the last reading found the service not running.
  bool IsStopped() const { return m_stopped; }
  // "Start Service": connects, which starts the service as its
  // registration allows, and reads the state again; a failure is shown.
  HRESULT StartService(IConsole* pConsole);
  // Adjusts the blocking actions for a mode: training only switches the
  // attempt policy to "no blocking"; monitoring writes Protect from the
  // inactive flag first. The first failure's code.
  HRESULT ApplyBlockingMode(std::int32_t mode);
  // Stores and writes the mode, then asks the engine to switch with
  // re-reading; the engine's answer.
  HRESULT ChangeMode(std::int32_t mode);

  std::int32_t GetMode() const { return m_mode; }
  std::int32_t GetServiceStatus() const { return m_serviceStatus; }
  std::int32_t GetPFStatus() const { return m_pfStatus; }
  std::int32_t GetInactive() const { return m_inactive; }
  const std::string& GetPFText() const { return m_pfText; }
  const CIDSAdminConfig::SALDBStatus& GetAlertLogStatus() const { return m_alertLog; }
  int CurrentRow() const { return m_currentRow; }

  // The shown Services node the refresh timer serves (null when none).
  static CIDSItemConfigServices* ShownNode();
  // The refresh period in seconds from the local configuration's
  // UpdateInterval: absent or below 1 gives 15, above 3600 gives 3600.
  static UINT RefreshIntervalSeconds();
  // The timer's tick: refreshes the shown node in its console.
  static void ServicesRefreshTimerProc();

  // Settings read from and written to the server; the pages edit them.
  std::string m_managementMachine;
  std::string m_notificationMachine;
  std::int32_t m_inactive = 0;
  std::int32_t m_engine = 0;
  std::int32_t m_owaMode = -1;  // -1: not read, never written
  std::int32_t m_engineFilter = 5;
  std::int32_t m_untrustedThreshold = 0;
  std::int32_t m_trustedThreshold = 0;
  std::int32_t m_enginePercentage = 0;

 protected:
  int RowCount() const override { return 1; }

 private:
  HRESULT Connect();

  CIDSAdminConfig m_client;
  std::unique_ptr<Policy::CPolicyManager> m_policy;
  std::int32_t m_mode = 0;
  std::int32_t m_serviceStatus = 0;
  std::int32_t m_pfStatus = 0;
  std::string m_pfText;
  CIDSAdminConfig::SALDBStatus m_alertLog;  // the security alert log's fill
  int m_currentRow = -1;
  bool m_refreshing = false;
  bool m_stopped = false;
  std::u16string m_cell;  // the last cell's text, valid until the next request
};

// The row's texts.
const char* ServiceStatusText(std::int32_t status);
const char* SecurityModeText(std::int32_t mode, std::int32_t inactive);
const char* FirewallStatusText(std::int32_t pfStatus);
// The security alert log's cell: "Full - new alerts not saved", "OK" or
// "Unknown".
std::string AlertLogStatusText(const CIDSAdminConfig::SALDBStatus& status);
