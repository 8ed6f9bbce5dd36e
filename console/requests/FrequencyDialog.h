// The request-frequency rule dialog: a URL signature, a number of requests
// within a number of seconds, and the rule's notify, enable, automatic
// blocking and unblocking settings. It edits one rule in place and stores it
// only when every field checks out.
#pragma once

#include "Common/rulemaps/RequestElemMap.h"
#include "console/requests/BlockingFields.h"
#include "platform/ui/dialog.h"

namespace RequestElemMap {

inline constexpr int IDD_FREQUENCY_RULE = 1163;
inline constexpr int IDC_FREQ_SIGNATURE = 227;
inline constexpr int IDC_FREQ_REQUESTS = 318;
inline constexpr int IDC_FREQ_SECONDS = 319;

extern const qm::ui::DialogTemplate kFrequencyRuleTemplate;

class CTargetRollupPenaltyURLDialog : public qm::ui::Dialog {
 public:
  CTargetRollupPenaltyURLDialog(STokenRule* rule, HWND owner = nullptr);

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;

 private:
  STokenRule* m_rule;
  CBlockingFields m_blocking;
};

}  // namespace RequestElemMap
