// The pages of the URL-path and header signature maps: the signature page,
// which writes the whole sheet back (the map, its allow child and its
// request-frequency child), and the request-frequency page, which hands its
// rules to the signature page when it is left.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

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

// What the list pages share: the list of the rules a page shows, one row
// each in item order, and its Add, Edit and Remove buttons, which open the
// page's rule dialog over the working copy.
class CRuleListPage : public CRuleMapPage {
 public:
  CRuleListPage(std::string title, LONG_PTR handle, bool owner, MapRef map, bool adminMode);

 protected:
  // Whether the list shows an item (all of them unless a page says not).
  virtual bool ShowsItem(const STokenRule& /*item*/) const { return true; }
  // The text a row starts with, and the cells of a row.
  virtual std::string RowText(const STokenRule& item) const { return item.signature; }
  virtual void SetRow(const STokenRule& item, int row) = 0;
  // Opens the page's rule dialog over an item; true for OK.
  virtual bool EditItem(STokenRule& item) = 0;
  // Whether a selected row may be removed.
  virtual bool Removable(int row) const { return row >= 0; }

  // Sets up the list with its columns (heading, width) and its rows, the
  // buttons and the sheet's caption.
  void InitList(const std::vector<std::pair<std::string, int>>& columns);
  // The index in the working copy of the item a row stands for (the row-th
  // item the list shows); npos when there is none.
  std::size_t ItemOfRow(int row) const;
  qm::ui::ListView& List() const;
  int SelectedRow() const;
  int ListWidth() const;

 private:
  void SetButtons();
  void OnAdd();
  void OnEdit();
  void OnRemove();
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
  void SetRow(const STokenRule& item, int row) override;
  bool EditItem(STokenRule& item) override;

 private:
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
  std::string RowText(const STokenRule& item) const override;
  void SetRow(const STokenRule& item, int row) override;
  bool EditItem(STokenRule& item) override;
  // The first rule (the rule for any target page) stays.
  bool Removable(int row) const override { return row > 0; }
};

}  // namespace RequestElemMap
