// The blocking field group that the rule dialogs and some rule-map pages
// share: Notify, AutoBlockIP, "Unblock after" with its edit and unit list,
// and (where a dialog has it) Enable. The group works on the controls of
// the dialog that shows it; each dialog gives its own combo orders.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/dialog.h"

namespace RequestElemMap {

inline constexpr int IDC_BLOCK_NOTIFY = 230;
inline constexpr int IDC_BLOCK_ENABLE = 231;
inline constexpr int IDC_BLOCK_RELEASE = 232;
inline constexpr int IDC_BLOCK_AUTOBLOCK = 233;
inline constexpr int IDC_BLOCK_UNBLOCK = 263;
inline constexpr int IDC_BLOCK_UNIT = 321;

class CBlockingFields {
 public:
  struct Orders {
    std::vector<std::string> notify{"yes", "no"};
    std::vector<std::string> autoBlock{"no", "yes"};
  };
  // The command that re-runs the enabling rule.
  struct Trigger {
    int id;
    UINT code;
  };
  static const std::vector<Trigger>& EnableTriggers();

  CBlockingFields(qm::ui::Dialog& dialog, Orders orders);

  // Fills the lists and the unblock controls from the texts, then enables.
  void Fill(std::string_view notify, std::string_view autoBlockIp, std::string_view releaseHours);
  // Enables the unblock controls by AutoBlockIP and the check box, and
  // empties an edit that reads 0.
  void UpdateEnabling();
  // The selected texts ("" without a selection).
  std::string Notify() const;
  std::string AutoBlockIp() const;
  // release_hours in decimal, or nothing after the error box of a value
  // that is no number or negative (the dialog then stays open).
  std::optional<std::string> TakeReleaseHours() const;

  // The number a release_hours text reads as: leading digits after optional
  // blanks and a sign, 0 when there are none.
  static long ReadHours(std::string_view text);

 private:
  qm::ui::Dialog& dialog_;
  Orders orders_;
};

}  // namespace RequestElemMap
