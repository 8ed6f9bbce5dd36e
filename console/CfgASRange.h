// The dialogs of an address set's addresses page: one address range
// (templates 209, 1168 and 1171, chosen by the set) and the address to find
// (template 227).
#pragma once

#include <cstdint>

#include "Common/rules/ASRange.h"
#include "platform/ui/dialog.h"

namespace Helpers_CfgAs {

inline constexpr int IDD_AS_RANGE_TRUSTED = 209;
inline constexpr int IDD_AS_RANGE_BLOCKED = 1168;
inline constexpr int IDD_AS_RANGE_PREVBLOCKED = 1171;
inline constexpr int IDD_AS_FIND = 227;
inline constexpr int IDC_AS_FROM = 217;
inline constexpr int IDC_AS_TO = 218;
inline constexpr int IDC_AS_TIME = 233;
inline constexpr int IDC_AS_UNBLOCK = 263;
inline constexpr int IDC_AS_RELEASE = 232;
inline constexpr int IDC_AS_RELEASE_UNIT = 321;
inline constexpr int IDC_AS_NOTIFY = 230;
inline constexpr int IDC_AS_FIND_ADDRESS = 283;
inline constexpr int IDS_AS_FROM_BELOW_TO = 127;

// The template of that id (209, 1168, 1171 or 227); null for any other.
const qm::ui::DialogTemplate* AddressSetTemplate(int id);

// Edits one range: its ends and, for blocked addresses, when the block ends
// and whether it raises an alert. Nothing is written before OK succeeds;
// DoModal answers 1 for OK and 0 for Cancel.
class CNewASRangeDialog : public qm::ui::Dialog {
 public:
  CNewASRangeDialog(ASRange::CRange* range, int templateId = IDD_AS_RANGE_TRUSTED,
                    HWND owner = nullptr);

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override { EndDialog(0); }

 private:
  // 232 and 321 follow 263; a release time that reads as 0 is emptied.
  void UpdateControls();

  ASRange::CRange* m_pRange;
};

// Asks for one address. OK stores it (1); Cancel stores 255.255.255.255 (0).
class CFindIpASRangeDialog : public qm::ui::Dialog {
 public:
  explicit CFindIpASRangeDialog(std::uint32_t* address, HWND owner = nullptr);

 protected:
  void OnOK() override;
  void OnCancel() override;

 private:
  std::uint32_t* m_pAddress;
};

}  // namespace Helpers_CfgAs
