// The signature rule dialog: one URL-path or header signature of a
// signature page. The dialog checks every field before it stores any, so a
// refused OK leaves the item as it was.
#pragma once

#include <memory>

#include "Common/rulemaps/RequestElemMap.h"
#include "console/requests/BlockingFields.h"
#include "platform/ui/dialog.h"

namespace RequestElemMap {

class CTargetRollupPenaltyDialog : public qm::ui::Dialog {
 public:
  // templateId: 221 (administrator mode), 243 (an allow map's item) or 242;
  // the item is not owned and may be null (the dialog then edits nothing).
  CTargetRollupPenaltyDialog(int templateId, STokenRule* item, bool adminMode, HWND owner = nullptr);

  int TemplateId() const { return templateId_; }

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;

 private:
  int templateId_;
  STokenRule* item_;
  bool adminMode_;
  std::unique_ptr<CBlockingFields> blocking_;
};

}  // namespace RequestElemMap
