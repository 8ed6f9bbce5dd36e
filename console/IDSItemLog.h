// The "Security Alert Log" node of a computer: a virtual list of the
// computer's security alerts from the intrusion log, read page by page from
// the service that keeps the log. From its rows the administrator opens an
// event's details page, adds events to the training data (which removes
// them from the log), blocks their source addresses, and runs the two
// summary reports of the node's own task menu.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/admin/CIntrusionLogDbCache.h"
#include "console/AlertReports.h"
#include "console/ListNode.h"
#include "platform/ui/ui_types.h"

// The intrusion-log cache as the console's list uses it: the columns go into
// the result pane's header and the cells into the result items.
class CIntrusionLogListCache : public CIntrusionLogDbCache {
 public:
  using CIntrusionLogDbCache::CIntrusionLogDbCache;

  // The 16 columns, left-aligned, in order; the first failure is answered.
  virtual HRESULT PopulateColumns(IHeaderCtrl* pHeader);
  // The row's text of the item's column and the image of the row's class.
  virtual HRESULT GetItem(RESULTDATAITEM* pItem);

 private:
  std::u16string m_text;  // the last cell's text, valid until the next call
};

// The result-strip image of a row of that class; -1 (no image) for others.
int alertLogItemImage(std::int32_t Class);

// "res://<path of the helper server's library>/EVENTDETAILS.HTM", the
// library found through the registration of its classes (the
// InprocServer32 of QVXFSHelpers.Resolver); the path is empty when the class
// is not registered or its library cannot be loaded.
std::string eventDetailsAddress();

// Shows the event-details page at `address` modally over `owner` with the
// argument and the feature string, and answers what the page returned
// (empty when it returned nothing or could not be shown).
using EventDetailsOpener =
    std::function<std::string(const std::string& address, HWND owner, const std::string& argument,
                              const std::string& options)>;
// Installs the opener the node uses (empty: the page registered at the
// address, through CHtmlDialog); answers the previous one.
EventDetailsOpener SetEventDetailsOpener(EventDetailsOpener opener);

class CIDSItemLog : public CIDSListNode<CIDSItemLog> {
 public:
  static constexpr GUID kNodeType = {
      0x739619E6, 0x3604, 0x46B6, {0xA0, 0xA8, 0x91, 0x5F, 0xAD, 0x94, 0x81, 0xDD}};
  static constexpr const char16_t* kSzNodeType = u"739619E6-3604-46b6-A0A8-915FAD9481DD";

  static constexpr LONG kEventDetails = 101;
  static constexpr LONG kAddToTraining = 102;
  static constexpr LONG kBlockAddresses = 103;
  static constexpr LONG kTargetReport = 104;
  static constexpr LONG kSourceReport = 105;

  explicit CIDSItemLog(const CONNECTINFO* pConnectInfo);
  ~CIDSItemLog() override;

  HRESULT GetResultViewType(LPOLESTR* ppViewType, LONG* pViewOptions) override;
  HRESULT OnShow(LPARAM selecting, LPARAM scopeItem, IConsole* pConsole) override;
  HRESULT OnRefresh(IConsole* pConsole) override;
  HRESULT OnSelect(BOOL bScope, BOOL bSelect, IConsole* pConsole) override;
  HRESULT OnDblClick(IConsole* pConsole) override;

  // IChildSupporter
  HRESULT GetChildColumnInfo(RESULTDATAITEM* pResultDataItem) override;
  HRESULT CacheHint(int nStartIndex, int nEndIndex) override;
  HRESULT SortItems(int nColumn, DWORD dwSortOptions, LPARAM lUserParam) override;

  // The rows' menu (one row: by its class; several: by the classes of all).
  virtual HRESULT OnAddMenuItems(LPCONTEXTMENUCALLBACK pCallback, LONG* pInsertionAllowed,
                                 bool multiSelect, IConsole* pConsole);
  // The two reports on the node's task menu.
  virtual HRESULT AddNodeMenuItems(LPCONTEXTMENUCALLBACK pCallback, LONG* pInsertionAllowed);
  virtual HRESULT OnMenuCommand(IConsole* pConsole, LONG command);
  // "%d Events" in the description bar and the status bar.
  virtual HRESULT SetStatus(IConsole* pConsole, IResultData* pResultData);

  CIntrusionLogListCache* Cache() { return m_cache.get(); }
  std::int64_t RowCount64() const { return m_rowCount; }
  // Where the reports go and how their names are stamped (empty: the
  // user's report folder, the clock, the locale's time).
  alert_reports::ReportContext& ReportOptions() { return m_reportOptions; }

 protected:
  int RowCount() const override;
  // The cache of the computer's log read through the managing computer.
  virtual std::unique_ptr<CIntrusionLogListCache> MakeCache(const std::string& managingComputer,
                                                            const std::string& listedComputer);

 private:
  // Drops the cache, reconnects and builds a new one; RowCount follows.
  HRESULT Rebuild(const char* where);
  void DropCache();
  // After a failed rebuild: no rows, "0 Events"; answers the failure.
  HRESULT EmptyList(IConsole* pConsole, HRESULT failure);
  HRESULT ShowEventDetails(IConsole* pConsole);
  HRESULT AddToTrainingData(IConsole* pConsole);
  HRESULT BlockSources(IConsole* pConsole);
  HRESULT RunReport(LONG command);

  CIDSAdminConfig m_admin;
  std::unique_ptr<CIntrusionLogListCache> m_cache;
  std::int64_t m_rowCount = 0;
  alert_reports::ReportContext m_reportOptions;
};
