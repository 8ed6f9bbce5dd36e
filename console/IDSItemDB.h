// The "Training Data" node of a computer: a virtual list of the computer's
// training vectors, newest first, fed by the training-data page cache. From
// its rows the administrator reclassifies events (optionally retraining the
// engine), blocks their sources and deletes vectors.
#pragma once

#include <memory>
#include <vector>

#include "Common/admin/CIDSAdminConfig.h"
#include "console/ListNode.h"
#include "console/TrainingDbCache.h"
#include "platform/ui/dialog.h"

extern const qm::ui::DialogTemplate kRetrainTemplate;

// "Retrain Training Data for Behavioral Engine Now?" with Yes, No and the
// check box "Retrain Metabase Now" (checked at the start).
class CRetrainDalog : public qm::ui::Dialog {
 public:
  explicit CRetrainDalog(HWND owner = nullptr);
  bool m_bConfirmed = false;
  bool m_bRetrainNow = false;

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;
};

class CIDSItemDB : public CIDSListNode<CIDSItemDB> {
 public:
  static constexpr GUID kNodeType = {
      0x6077CD51, 0x0CFC, 0x4506, {0x85, 0xA9, 0xE8, 0x1D, 0x41, 0xD8, 0x16, 0x93}};
  static constexpr const char16_t* kSzNodeType = u"6077CD51-0CFC-4506-85A9-E81D41D81693";

  // A packed change: bit 31 the new class (1 untrusted), bits 0..30 the vector ID.
  static constexpr std::uint32_t kUntrustedBit = 0x80000000u;

  explicit CIDSItemDB(const CONNECTINFO* pConnectInfo);
  ~CIDSItemDB() override;

  HRESULT GetResultViewType(LPOLESTR* ppViewType, LONG* pViewOptions) override;
  HRESULT QueryPagesFor(DATA_OBJECT_TYPES type) override;
  HRESULT OnShow(LPARAM selecting, LPARAM scopeItem, IConsole* pConsole) override;
  HRESULT OnDblClick(IConsole* pConsole) override;
  HRESULT OnSelect(BOOL bScope, BOOL bSelect, IConsole* pConsole) override;
  HRESULT OnDelete(IConsole* pConsole) override;
  HRESULT OnPropChange(IConsole* pConsole, LPARAM param) override;
  HRESULT OnRefresh(IConsole* pConsole) override;

  // IChildSupporter
  HRESULT GetChildColumnInfo(RESULTDATAITEM* pResultDataItem) override;
  HRESULT CacheHint(int nStartIndex, int nEndIndex) override;
  HRESULT SortItems(int nColumn, DWORD dwSortOptions, LPARAM lUserParam) override;

  // The rows' menu (one row: by its class; several: by the classes of all).
  virtual HRESULT OnAddMenuItems(LPCONTEXTMENUCALLBACK pCallback, LONG* pInsertionAllowed,
                                 bool multiSelect, IConsole* pConsole);
  virtual HRESULT OnMenuCommand(IConsole* pConsole, LONG command);
  // Deletes every selected row after question 146.
  virtual HRESULT DeleteItems(IConsole* pConsole);
  virtual HRESULT ChangeEvent(std::uint32_t packed);
  // "%d Events" in the description bar and the status bar.
  virtual HRESULT SetStatus(IConsole* pConsole, IResultData* pResultData);

  HRESULT InitCache();
  HRESULT ShowEventDialog(IConsole* pConsole);
  CTrainingDbCache* Cache() { return m_cache.get(); }

 protected:
  int RowCount() const override;

 private:
  // The list indexes of the selected rows, in order.
  std::vector<int> SelectedRows(IConsole* pConsole);
  // Reclassifies the rows' vectors after the retrain prompt.
  HRESULT Classify(IConsole* pConsole, std::int32_t newClass);
  // After a change: retrain when asked in monitoring mode, refresh, redraw.
  void AfterChange(IConsole* pConsole, bool retrain);

  CIDSAdminConfig m_admin;
  std::unique_ptr<CTrainingDbCacheSorted> m_cache;
};
