// The pages of the parameter and value maps ("Parameters",
// "ProcessingTime", "BytesRecvd", "BytesSent"): the parameter signature page
// ("Deny/Allow") and the length page ("Length"), which edits the map's
// threshold, weight and blocking settings and writes them last.
#pragma once

#include <cstddef>
#include <string>

#include "console/requests/BlockingFields.h"
#include "console/requests/SignaturePages.h"

namespace RequestElemMap {

inline constexpr int IDD_LENGTH_PAGE = 219;
inline constexpr int IDC_LENGTH_HEADING = 341;
inline constexpr int IDC_LENGTH_THRESHOLD_LABEL = 226;
inline constexpr int IDC_LENGTH_THRESHOLD = 214;
inline constexpr int IDC_LENGTH_UNIT_LABEL = 227;
inline constexpr int IDC_LENGTH_WEIGHT_LABEL = 300;
inline constexpr int IDC_LENGTH_WEIGHT = 224;

extern const qm::ui::DialogTemplate kLengthPageTemplate;

// The parameter signatures of a map: one row per "Token" item.
class CIDSTargetMapParameterPage : public CRuleListPage {
 public:
  CIDSTargetMapParameterPage(LONG_PTR handle, MapRef map, bool owner, std::string title,
                             bool adminMode);

  // Sets the cells of a row from an item; a regular expression that does
  // not parse leaves them as they are (and is logged).
  void AddParamToRaw(const STokenRule& item, int row);

 protected:
  BOOL OnInitDialog() override;
  BOOL OnKillActive() override;
  BOOL OnApply() override;
  LRESULT OnQuerySiblings(WPARAM wParam, LPARAM lParam) override;
  // Only the "Token" items are signatures: row r is the r-th of them.
  bool ShowsItem(const STokenRule& item) const override;
  void SetRow(const STokenRule& item, int row) override { AddParamToRaw(item, row); }
  bool EditItem(STokenRule& item) override;
};

// The threshold and weight of a map and its own notify, enable and blocking
// settings.
class CIDSTargetMapPage : public CRuleMapPage {
 public:
  CIDSTargetMapPage(LONG_PTR handle, MapRef map, bool owner, std::string title, bool adminMode);

 protected:
  BOOL OnInitDialog() override;
  BOOL OnKillActive() override;
  BOOL OnApply() override;

 private:
  CBlockingFields m_blocking;
};

}  // namespace RequestElemMap
