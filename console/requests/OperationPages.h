// The HTTP-method page of the "Operation" map and its rule dialog.
#pragma once

#include <memory>
#include <string>

#include "console/requests/BlockingFields.h"
#include "console/requests/RuleMapPages.h"
#include "platform/ui/dialog.h"

namespace RequestElemMap {

// The methods of a map with their status, and the box that allows or
// forbids the methods Outlook Web Access sends.
class CIDSRequestMapPage : public CRuleMapPage {
 public:
  CIDSRequestMapPage(LONG_PTR handle, MapRef map, bool owner, std::string title, bool adminMode);

  // Whether the last change to the working copy was the Outlook Web Access
  // box.
  bool OWAChangedLast() const { return owaLast_; }

 protected:
  BOOL OnInitDialog() override;
  BOOL OnKillActive() override;
  BOOL OnApply() override;

 private:
  void SetUpColumns();
  void FillRows();
  void SetRow(int row);
  void UpdateControls();
  void OnChange();
  void OnOWA();
  int SelectedRow() const;

  bool owaLast_ = false;
};

// One HTTP method: status or weight, and the blocking field group.
class CReqMapPropDialog : public qm::ui::Dialog {
 public:
  // templateId: 1161 (normal mode) or 218; the item is not owned and may be
  // null.
  CReqMapPropDialog(int templateId, STokenRule* item, HWND owner = nullptr);

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;

 private:
  int templateId_;
  STokenRule* item_;
  std::unique_ptr<CBlockingFields> blocking_;
};

}  // namespace RequestElemMap
