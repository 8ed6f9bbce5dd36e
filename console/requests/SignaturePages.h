// The pages of the URL-path and header signature maps: the signature page,
// which writes the whole sheet back (the map, its allow child and its
// request-frequency child), and the request-frequency page, which hands its
// rules to the signature page when it is left.
#pragma once

#include <string>

#include "console/requests/RuleMapPages.h"
#include "platform/ui/dialog_template.h"

namespace RequestElemMap {

// The list page template the signature, frequency and parameter pages share.
inline constexpr int IDD_RULE_LIST_PAGE = 220;
inline constexpr int IDC_RULE_LIST_HINT = 2029;
inline constexpr int IDC_RULE_LIST = 215;
inline constexpr int IDC_RULE_ADD = 216;
inline constexpr int IDC_RULE_EDIT = 217;
inline constexpr int IDC_RULE_REMOVE = 218;

extern const qm::ui::DialogTemplate kRuleListPageTemplate;

// What the list pages share: the list, its buttons and the selected row.
class CRuleListPage : public CRuleMapPage {
 public:
  CRuleListPage(std::string title, LONG_PTR handle, bool owner, MapRef map, bool adminMode);

 protected:
  virtual void OnAdd() = 0;
  virtual void OnEdit() = 0;
  virtual void OnRemove() = 0;
  // Enables Edit and Remove for the selected row.
  virtual void SetButtons();

  qm::ui::ListView& List() const;
  int SelectedRow() const;
  int ListWidth() const;
  // Sets the whole sheet's caption to "Rules Properties".
  void SetSheetCaption();
};

// The signatures of a "URL Paths" or "HTTP Request Headers" map.
class CTargetRollupPenaltyPage : public CRuleListPage {
 public:
  // allowChild and frequencyChild may be null; the page then keeps an empty
  // copy of the absent child and writes only the children it has.
  CTargetRollupPenaltyPage(MapRef map, MapRef allowChild, MapRef frequencyChild, LONG_PTR handle,
                           bool owner, std::string title, bool adminMode);

  SMap& AllowCopy() { return allowCopy_; }
  SMap& FrequencyCopy() { return frequencyCopy_; }

 protected:
  BOOL OnInitDialog() override;
  BOOL OnKillActive() override;
  BOOL OnApply() override;
  LRESULT OnQuerySiblings(WPARAM wParam, LPARAM lParam) override;
  void OnAdd() override;
  void OnEdit() override;
  void OnRemove() override;

 private:
  void SetRow(int row);
  bool RunDialog(STokenRule& item);

  MapRef allow_;
  MapRef frequency_;
  SMap allowCopy_;
  SMap frequencyCopy_;
};

// The request-frequency rules of a "URL Paths" map's frequency child.
class CTargetRollupPenaltyURLPage : public CRuleListPage {
 public:
  CTargetRollupPenaltyURLPage(MapRef frequencyMap, LONG_PTR handle, bool owner, std::string title,
                              bool adminMode);

 protected:
  BOOL OnInitDialog() override;
  BOOL OnKillActive() override;
  void SetButtons() override;
  void OnAdd() override;
  void OnEdit() override;
  void OnRemove() override;

 private:
  void SetRow(int row);
};

}  // namespace RequestElemMap
