// The property pages of an address set: the general page (name and
// description, template 210) and the addresses page (its ranges, template
// 211), with the helpers that fit the addresses page to the built-in sets.
// Each page edits its own copy of the set; one apply sends the whole set to
// the server's service and tells the node to refresh its list.
#pragma once

#include <memory>
#include <string>

#include "Common/foundation/CONNECTINFO.h"
#include "Common/rules/ASRange.h"
#include "console/CfgASRecords.h"
#include "platform/mmc/property_page.h"
#include "platform/ui/controls.h"

namespace Helpers_CfgAs {

inline constexpr int IDD_AS_GENERAL = 210;
inline constexpr int IDD_AS_ADDRESSES = 211;
inline constexpr int IDC_AS_NAME = 213;
inline constexpr int IDC_AS_DESCRIPTION = 214;
inline constexpr int IDC_AS_LIST_LABEL = 2029;
inline constexpr int IDC_AS_LIST = 215;
inline constexpr int IDC_AS_ADD = 216;
inline constexpr int IDC_AS_EDIT = 217;
inline constexpr int IDC_AS_REMOVE = 218;
inline constexpr int IDC_AS_FIND_IP = 281;
inline constexpr int IDS_AS_FROM = 125;
inline constexpr int IDS_AS_TO = 126;
inline constexpr int IDS_AS_ADDRESSES = 129;
inline constexpr int IDS_AS_NO_MEMORY = 130;
inline constexpr int IDS_AS_NAME_EMPTY = 131;
inline constexpr int IDS_AS_NOTIFY = 194;
inline constexpr int IDS_AS_TIME = 200;
inline constexpr int IDS_AS_UNBLOCK_AFTER = 201;
inline constexpr int IDS_RULES_PROPERTIES = 205;
inline constexpr int IDS_AS_GENERAL = 212;

// The page template of that id (210 or 211); null for any other.
const qm::ui::DialogTemplate* AddressSetPageTemplate(int id);

// Fits the addresses page to one of the built-in sets.
class CIDSItemASAddressesPageHelper {
 public:
  virtual ~CIDSItemASAddressesPageHelper() = default;
  virtual void InitColumns(qm::ui::ListView& list) = 0;
  virtual void SetItemTexts(qm::ui::ListView& list, const ASRange::CRange& range, int row) = 0;
  virtual int GetRangeDialogId() = 0;
  virtual std::string GetLabel() = 0;
  virtual bool CanAddRanges() = 0;
  // After an accepted edit; true takes the range off the page.
  virtual bool OnRangeEdited(const ASRange::CRange& range) = 0;
};

// "internal": From and To.
class CIDSItemASAddressesPageHelperTrusted : public CIDSItemASAddressesPageHelper {
 public:
  void InitColumns(qm::ui::ListView& list) override;
  void SetItemTexts(qm::ui::ListView& list, const ASRange::CRange& range, int row) override;
  int GetRangeDialogId() override;
  std::string GetLabel() override;
  bool CanAddRanges() override { return true; }
  bool OnRangeEdited(const ASRange::CRange&) override { return false; }
};

// "blocked": From, To, Time, Unblock After, Notify.
class CIDSItemASAddressesPageHelperBlockedIP : public CIDSItemASAddressesPageHelper {
 public:
  void InitColumns(qm::ui::ListView& list) override;
  void SetItemTexts(qm::ui::ListView& list, const ASRange::CRange& range, int row) override;
  int GetRangeDialogId() override;
  std::string GetLabel() override;
  bool CanAddRanges() override { return true; }
  bool OnRangeEdited(const ASRange::CRange&) override { return false; }
};

// "prevblocked": From, To, Time; an accepted edit blocks the range again at
// once through the service.
class CIDSItemASAddressesPageHelperPrevBlocked : public CIDSItemASAddressesPageHelperTrusted {
 public:
  explicit CIDSItemASAddressesPageHelperPrevBlocked(const CONNECTINFO* info) : m_pConnectInfo(info) {}
  void InitColumns(qm::ui::ListView& list) override;
  void SetItemTexts(qm::ui::ListView& list, const ASRange::CRange& range, int row) override;
  int GetRangeDialogId() override;
  std::string GetLabel() override;
  bool CanAddRanges() override { return false; }
  bool OnRangeEdited(const ASRange::CRange& range) override;

 private:
  const CONNECTINFO* m_pConnectInfo;
};

// The helper of a set's id (exact): null for a set that is not built in.
std::unique_ptr<CIDSItemASAddressesPageHelper> MakeAddressesPageHelper(const std::string& id,
                                                                       const CONNECTINFO* info);

// What the two pages share: the computer, the page's copy of the set, and
// storing a set through a connection of its own.
class CIDSItemASPage : public CSnapInPropertyPage {
 public:
  CIDSItemASPage(int templateId, const char* className, const CONNECTINFO* info, LONG_PTR handle,
                 const CASDef& def, bool ownsHandle, const std::string& title);

  const CASDef& Record() const { return m_def; }
  // A copy of the page's record (the general page takes name and
  // description from its edits); null, after an error box, when it cannot be
  // made.
  virtual std::unique_ptr<CASDef> GetData();
  // SetExcludeSet over a new connection to the computer, then ResetEA(0);
  // the failing step's code.
  HRESULT ChangeItem(const CASDef* def);

 protected:
  // Stores the record and tells the node; false (after "Operation failed!")
  // when the server did not take it.
  bool Store();

  const CONNECTINFO* m_pConnectInfo;
  CASDef m_def;
  const char* m_className;
};

class CIDSItemASGeneralPage : public CIDSItemASPage {
 public:
  CIDSItemASGeneralPage(const CONNECTINFO* info, LONG_PTR handle, const CASDef& def, bool ownsHandle,
                        const std::string& title);
  std::unique_ptr<CASDef> GetData() override;

 protected:
  BOOL OnInitDialog() override;
  BOOL OnKillActive() override;
  BOOL OnApply() override;
  LRESULT OnQuerySiblings(WPARAM wParam, LPARAM lParam) override;

 private:
  bool Validate();
  bool m_initialising = false;
};

class CIDSItemASAddressesPage : public CIDSItemASPage {
 public:
  // adminMode: the general page is in the sheet and applies the set.
  CIDSItemASAddressesPage(std::unique_ptr<CIDSItemASAddressesPageHelper> helper, const CONNECTINFO* info,
                          LONG_PTR handle, const CASDef& def, bool ownsHandle, const std::string& title,
                          bool adminMode);

 protected:
  BOOL OnInitDialog() override;
  BOOL OnKillActive() override;
  BOOL OnApply() override;
  LRESULT OnQuerySiblings(WPARAM wParam, LPARAM lParam) override;

 private:
  qm::ui::ListView& List() const;
  void AddRow(const ASRange::CRange& range);
  void SetRowTexts(const ASRange::CRange& range, int row);
  void Refill();
  void UpdateButtons();
  int SelectedRow() const;
  void OnAdd();
  void OnEdit();
  void OnRemove();
  void OnFind();
  void OnColumnClick(int column);

  std::unique_ptr<CIDSItemASAddressesPageHelper> m_pHelper;
  bool m_adminMode;
  bool m_sortDescending = false;
};

// The sheet of one set: in administrator mode the general page (owning the
// handle, title 212) then the addresses page (title 129); otherwise the
// addresses page alone, owning the handle, with an empty title. A page the
// provider refuses is freed here.
HRESULT AddAddressSetPages(LPPROPERTYSHEETCALLBACK provider, LONG_PTR handle, const CASDef& def,
                           const CONNECTINFO* info, bool adminMode);

}  // namespace Helpers_CfgAs
