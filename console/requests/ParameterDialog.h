// The parameter signature dialog: a signature looked for in request
// parameters, its status (deny or allow), where it applies (the FtMask
// boxes), whether it is a regular expression, the URLs it does not apply to,
// and the blocking settings. It edits one item in place and stores it only
// when every field checks out.
#pragma once

#include <string>

#include "Common/rulemaps/RequestElemMap.h"
#include "console/requests/BlockingFields.h"
#include "platform/ui/dialog.h"

namespace RequestElemMap {

inline constexpr int IDD_PARAMETER_RULE = 222;
inline constexpr int IDC_PARAM_SIGNATURE = 227;
inline constexpr int IDC_PARAM_EXCLUDE = 228;
inline constexpr int IDC_PARAM_STATUS = 314;
inline constexpr int IDC_PARAM_GET = 264;
inline constexpr int IDC_PARAM_POST = 265;
inline constexpr int IDC_PARAM_COOKIE = 266;
inline constexpr int IDC_PARAM_URI_ENCODED = 267;
inline constexpr int IDC_PARAM_REGEX = 268;
inline constexpr int IDC_PARAM_HTTPS = 269;
inline constexpr int IDC_PARAM_EXCLUDE_LABEL = 354;

extern const qm::ui::DialogTemplate kParameterRuleTemplate;

// An item's FtMask as a number: 78 when empty, otherwise the text read as a
// decimal number.
unsigned ReadFtMask(const std::string& ftMask);

// Parses a pattern of the rules' regular-expression language without
// regard to case; the parse error code (0: it parses).
int ParseRuleRegExp(const std::string& pattern);

class CParameterRollupDialog : public qm::ui::Dialog {
 public:
  CParameterRollupDialog(STokenRule* item, HWND owner = nullptr);

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;

 private:
  void UpdateEnabling();
  bool Checked(int id) const;
  // Parses "{" + text + "}"; on failure logs, shows the error under the
  // caption and answers false.
  bool CheckPattern(const std::string& text, const char* caption);

  STokenRule* m_item;
  CBlockingFields m_blocking;
};

}  // namespace RequestElemMap
